// Test support: the modem library against the simulated modem core, one
// fresh kernel per test, and the check that every test leaves the transmit
// heap and the receive region empty.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "rpc.h"
#include "rtos/kernel.h"
#include "rtos/sys_heap.h"
#include "sim_modem/modem.h"
#include "soc/chip.h"
#include "vlk_modem.h"
#include "vlk_modem_os.h"

namespace modem_test {

inline constexpr vlk_modem_shmem_cfg kShmem = {
    {0x20004000, 1256}, {0x20004728, 21592}, {0x20009C00, 8192}, {0x2000BC00, 16384}};

struct record {
  int faults = 0;
  vlk_modem_fault_info last{};
  bool fault_in_isr = false;
  std::vector<uint32_t> dfu;
};
inline record g_rec;

inline void on_fault(const vlk_modem_fault_info *info) {
  g_rec.faults++;
  g_rec.last = *info;
  g_rec.fault_in_isr = k_is_in_isr();
}
inline void on_dfu(uint32_t result) { g_rec.dfu.push_back(result); }

inline const vlk_modem_init_params kParams = {kShmem, 0, on_fault, on_dfu};

// Lets the modem core and the IPC interrupt finish what is in flight.
inline void settle() {
  for (int i = 0; i < 3; i++) {
    k_msleep(5);
    sim_modem_sync();
  }
  k_msleep(5);
}

inline size_t tx_heap_allocated() {
  sys_memory_stats s{};
  k_heap_runtime_stats_get(&vlk_modem_lib_shmem_heap, &s);
  return s.allocated_bytes;
}

// The delta-update service answers request id with 0x8000 | id and status.
inline void dfu_answer_service(uint32_t status) {
  sim_modem_service_register(RPC_CLIENT_DFU, [status](sim_modem_request &r) {
    sim_modem_send_words(RPC_CLIENT_DFU, 0x8000 | r.msg_id, {r.param_word(0), status});
  });
}

// One request out, one response in, on the delta-update client.
inline int dfu_round_trip(uint16_t id = 9, size_t data_len = 0) {
  uint32_t cookie;
  rpc_client_msg *msg = rpc_client_msg_alloc(4, data_len);
  if (!msg) {
    return -ENOMEM;
  }
  return _delta_dfu_req_forward(id, msg, &cookie);
}

// After every test: a clean run with one round trip, everything given back,
// and a stop that finds no receive buffer outstanding.
inline void epilogue() {
  sim_modem_scenario_set({});
  if (!vlk_modem_is_initialized()) {
    (void)vlk_modem_shutdown();
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
  }
  dfu_answer_service(0);
  EXPECT_EQ(dfu_round_trip(9, 64), 0);
  settle();
  EXPECT_EQ(tx_heap_allocated(), 0u) << "transmit heap not back to empty";
  EXPECT_EQ(sim_modem_stats_get().rx_outstanding, 0u) << "receive region not back to empty";
  EXPECT_EQ(vlk_modem_shutdown(), 0);
  sim_modem_stats st = sim_modem_stats_get();
  EXPECT_EQ(st.rx_bad_release, 0u) << "receive buffer released twice or never handed out";
  EXPECT_EQ(st.rx_leaked_at_stop, 0u);
  EXPECT_EQ(st.protocol_errors, 0u);
}

inline std::function<void()> g_body;

// Runs body as the main thread of a fresh kernel (in virtual time unless
// told otherwise), with a freshly reset chip and modem core, then the
// epilogue.
inline void run(std::function<void()> body, rtos_time_mode mode = RTOS_TIME_VIRTUAL) {
  soc_reset();
  sim_modem_attach();
  sim_modem_reset();
  g_rec = {};
  g_body = std::move(body);
  int rc = rtos_kernel_run(
      [] {
        g_body();
        epilogue();
        return 0;
      },
      mode);
  EXPECT_EQ(rc, 0);
}

inline sim_modem_scenario starts(std::vector<sim_modem_start_outcome> outcomes) {
  sim_modem_scenario sc;
  sc.starts = std::move(outcomes);
  return sc;
}
inline sim_modem_start_outcome result(uint32_t r) { return {sim_modem_start_outcome::RESULT, r}; }
inline constexpr sim_modem_start_outcome kNormal{sim_modem_start_outcome::NORMAL, 0};
inline constexpr sim_modem_start_outcome kSilence{sim_modem_start_outcome::SILENCE, 0};

// A firmware thread running fn.
struct waiter {
  k_thread thread;
  k_thread_stack_t stack[1] = {{2048}};
  std::function<void()> fn;
  void start(int prio, std::function<void()> f) {
    fn = std::move(f);
    k_thread_create(
        &thread, stack, 2048, [](void *p, void *, void *) { static_cast<waiter *>(p)->fn(); }, this, nullptr,
        nullptr, prio, 0, K_NO_WAIT);
  }
  int join() { return k_thread_join(&thread, K_SECONDS(600)); }
};

}  // namespace modem_test
