// One RPC round trip through the modem library and the simulated modem
// core: a request allocated and sent on the data list, the modem's
// transmit-buffer return and response taken in the IPC interrupt, the
// waiter woken through its result cookie.
//
//   rpc_roundtrip                      Google Benchmark (time per round trip)
//   rpc_roundtrip --roundtrips=N       N round trips and nothing else, for
//                                      tools/insncount.py (host instructions)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "rpc.h"
#include "rtos/kernel.h"
#include "sim_modem/modem.h"
#include "soc/chip.h"
#include "vlk_modem.h"

namespace {

constexpr vlk_modem_init_params kParams = {
    {{0x20004000, 1256}, {0x20004728, 21592}, {0x20009C00, 8192}, {0x2000BC00, 16384}},
    0,
    [](const vlk_modem_fault_info *) {},
    [](uint32_t) {},
};

long g_roundtrips = -1;
int g_failures;

int round_trip() {
  uint32_t cookie;
  rpc_client_msg *msg = rpc_client_msg_alloc(4, 0);
  if (!msg) {
    return -ENOMEM;
  }
  return _delta_dfu_req_forward(9, msg, &cookie);
}

void BM_RpcRoundTrip(benchmark::State &state) {
  for (auto _ : state) {
    if (round_trip() != 0) {
      g_failures++;
    }
  }
  state.counters["failures"] = g_failures;
}
BENCHMARK(BM_RpcRoundTrip);

int bench_main() {
  k_thread_priority_set(k_current_get(), 14);
  if (vlk_modem_init(&kParams) != 0) {
    return 1;
  }
  sim_modem_service_register(RPC_CLIENT_DFU, [](sim_modem_request &r) {
    sim_modem_send_words(RPC_CLIENT_DFU, 0x8000 | r.msg_id, {r.param_word(0), 0, 4096});
  });
  if (g_roundtrips >= 0) {
    for (long i = 0; i < g_roundtrips; i++) {
      g_failures += round_trip() != 0;
    }
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  vlk_modem_shutdown();
  return g_failures ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--roundtrips=", 13) == 0) {
      g_roundtrips = std::atol(argv[i] + 13);
    }
  }
  if (g_roundtrips < 0) {
    benchmark::Initialize(&argc, argv);
  }
  sim_modem_attach();
  int rc = rtos_kernel_run(bench_main, RTOS_TIME_VIRTUAL);
  if (g_roundtrips < 0) {
    benchmark::Shutdown();
  }
  std::_Exit(rc);
}
