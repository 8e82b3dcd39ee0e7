// Transport and RPC layer against the simulated modem core: round trips,
// sequence order across both lists, buffer ownership, dispatch by client
// id, masked data dispatch and the result-cookie statuses.
#include <array>
#include <atomic>
#include <cstring>

#include "modem_test.h"
#include "sim_modem/at.h"
#include "vlk_modem_at.h"

using namespace modem_test;

namespace {

std::array<uint8_t, 100> payload() {
  std::array<uint8_t, 100> p;
  for (size_t i = 0; i < p.size(); i++) {
    p[i] = static_cast<uint8_t>(i);
  }
  return p;
}

class RoundTrip : public ::testing::TestWithParam<bool> {};

// The transmit buffer's return (control list) and the response (data list)
// come with consecutive numbers; published in either list order they are
// taken in number order and every buffer comes back.
TEST_P(RoundTrip, EveryBufferComesBack) {
  bool reversed = GetParam();
  run([reversed] {
    sim_modem_scenario sc;
    sc.publish_reversed = reversed;
    sim_modem_scenario_set(sc);
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    static std::vector<uint8_t> seen;
    seen.clear();
    sim_modem_service_register(RPC_CLIENT_DFU, [](sim_modem_request &r) {
      seen.assign(r.data.begin(), r.data.end());
      auto p = payload();
      sim_modem_send_words(RPC_CLIENT_DFU, 0x8000 | r.msg_id, {r.param_word(0), 0}, p);
    });
    for (int i = 0; i < 20; i++) {
      uint32_t cookie;
      rpc_client_msg *msg = rpc_client_msg_alloc(4, 100);
      ASSERT_NE(msg, nullptr);
      auto p = payload();
      std::memcpy(rpc_client_msg_data(msg), p.data(), p.size());
      ASSERT_EQ(_delta_dfu_req_forward(4, msg, &cookie), 0);
      EXPECT_EQ(seen.size(), 100u);
      EXPECT_EQ(seen[99], 99);
    }
    settle();
    EXPECT_EQ(tx_heap_allocated(), 0u);
    sim_modem_stats st = sim_modem_stats_get();
    EXPECT_EQ(st.tx_returned, 20u);
    EXPECT_EQ(st.rx_sent, 20u);
    EXPECT_EQ(st.rx_released, 20u);
  });
}

INSTANTIATE_TEST_SUITE_P(PublicationOrder, RoundTrip, ::testing::Values(false, true));

// Payloads of clients without a handler, and of the receiving-only
// clients, are released once and nothing else happens.
TEST(ModemTransport, PayloadsWithoutAHandlerAreReleased) {
  run([] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    auto p = payload();
    const uint16_t clients[] = {5, 9, 10, 11, 12, 14, 0x0105, RPC_CLIENT_GNSS, RPC_CLIENT_SOFTSIM,
                                RPC_CLIENT_RS_CAPTURE, RPC_CLIENT_IP, RPC_CLIENT_DFU};
    for (uint16_t c : clients) {
      sim_modem_send_words(c, 0x4002, {0x1000}, p);
    }
    sim_modem_send_words(RPC_CLIENT_AT, 4, {0x11}, p);    // not an AT message
    sim_modem_send_words(RPC_CLIENT_AT, 4, {0xA7}, p);    // a notification
    settle();
    sim_modem_stats st = sim_modem_stats_get();
    EXPECT_EQ(st.rx_sent, std::size(clients) + 2);
    EXPECT_EQ(st.rx_released, st.rx_sent);
    EXPECT_EQ(st.rx_outstanding, 0u);
  });
}

// More data than the receive region holds is held back by the modem and
// flows as the library releases buffers.
TEST(ModemTransport, ReceiveRegionBackPressure) {
  run([] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    std::vector<uint8_t> big(3000, 0x5A);
    for (int i = 0; i < 12; i++) {
      sim_modem_send_words(5, 1, {0}, big);
    }
    settle();
    sim_modem_stats st = sim_modem_stats_get();
    EXPECT_EQ(st.rx_sent, 12u);
    EXPECT_EQ(st.rx_released, 12u);
    EXPECT_EQ(st.queued, 0u);
  });
}

struct mask_case {
  bool data_first;
  int nesting;
};

class MaskedDataDispatch : public ::testing::TestWithParam<mask_case> {};

// While data dispatch is masked, no data message is dispatched, not even
// from the control event's scan of both lists; control messages whose
// turn it is are taken. Unmasking delivers the rest.
TEST_P(MaskedDataDispatch, ExcludesEveryDataDispatch) {
  mask_case c = GetParam();
  run([c] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    auto p = payload();
    for (int i = 0; i < c.nesting; i++) {
      rpc_client_data_rx_suspend();
    }
    auto notify = [&p] { sim_modem_send_words(5, 1, {0}, p); };
    auto request = [] {
      rpc_client_msg *msg = rpc_client_msg_alloc(0, 64);
      ASSERT_NE(msg, nullptr);
      rpc_client_msg_send(9, 1, msg);  // no service: only the buffer comes back
    };
    if (c.data_first) {
      notify();
      settle();
      request();
    } else {
      request();
      settle();
      notify();
    }
    settle();
    EXPECT_EQ(sim_modem_stats_get().rx_released, 0u) << "data dispatched while masked";
    if (c.data_first) {
      EXPECT_GT(tx_heap_allocated(), 0u) << "the buffer's return waits for the data message's turn";
    } else {
      EXPECT_EQ(tx_heap_allocated(), 0u) << "a control message whose turn it is is taken";
    }
    for (int i = 0; i < c.nesting; i++) {
      EXPECT_EQ(sim_modem_stats_get().rx_released, 0u) << "masked until the last resume";
      rpc_client_data_rx_resume();
      settle();
    }
    EXPECT_EQ(sim_modem_stats_get().rx_released, 1u);
    EXPECT_EQ(tx_heap_allocated(), 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(Orders, MaskedDataDispatch,
                         ::testing::Values(mask_case{true, 1}, mask_case{false, 1}, mask_case{true, 2}));

TEST(ModemTransport, AllocationWithAllDataBuffersInUseLeavesTheHeapAlone) {
  run([] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    rpc_client_msg *held[8];
    for (auto &m : held) {
      m = rpc_client_msg_alloc(4, 0);
      ASSERT_NE(m, nullptr);
    }
    size_t before = tx_heap_allocated();
    EXPECT_EQ(rpc_client_msg_alloc(4, 100), nullptr);
    EXPECT_EQ(tx_heap_allocated(), before);
    EXPECT_EQ(rpc_client_msg_alloc(45, 0), nullptr) << "parameters beyond the message";
    for (auto *m : held) {
      rpc_client_msg_tx_free(m);
    }
    rpc_client_msg *again = rpc_client_msg_alloc(4, 100);
    ASSERT_NE(again, nullptr) << "buffers given back are reused";
    rpc_client_msg_data_tx_free(rpc_client_msg_data(again));
    rpc_client_msg_tx_free(again);
  });
}

TEST(ModemTransport, ReceiveReleaseAfterTheStopSendsNothing) {
  run([] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    ASSERT_EQ(vlk_modem_shutdown(), 0);
    uint32_t before = sim_modem_stats_get().lib_messages;
    rpc_client_msg_data_rx_free(soc_host_ptr(0x20009C00));
    settle();
    EXPECT_EQ(sim_modem_stats_get().lib_messages, before);
    EXPECT_EQ(sim_modem_stats_get().rx_bad_release, 0u);
  });
}

// Eight response releases fill the library's control list while the modem
// holds its entries; the ninth waits in the control allocation until the
// modem gives an entry back, or until the modem stops. Real time: the
// waiting thread spins once its 10 ms budget is used.
TEST(ModemTransport, ControlAllocationWaitsForAnEntryOrTheStop) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "the modem stops" : "an entry comes back");
    run(
        [stop] {
          sim_modem_at_service_install();
          ASSERT_EQ(vlk_modem_init(&kParams), 0);
          sim_modem_scenario sc;
          sc.hold_lib_ctrl = true;
          sim_modem_scenario_set(sc);
          for (int i = 0; i < 8; i++) {
            ASSERT_EQ(vlk_modem_at_printf("AT"), 0);
          }
          settle();
          ASSERT_EQ(sim_modem_stats_get().lib_ctrl_held, 8u);
          static std::atomic<bool> done;
          done = false;
          waiter w;
          w.start(5, [] {
            (void)vlk_modem_at_printf("AT");
            done = true;
          });
          settle();
          EXPECT_FALSE(done) << "the release waits for a control entry";
          if (stop) {
            sim_modem_fault(0x321, 0x1000);
          } else {
            sim_modem_scenario_set({});
          }
          ASSERT_EQ(w.join(), 0);
          EXPECT_TRUE(done);
          settle();
          if (!stop) {
            EXPECT_EQ(sim_modem_stats_get().lib_ctrl_held, 0u);
            EXPECT_EQ(sim_modem_stats_get().rx_outstanding, 0u) << "the ninth release reached the modem";
          }
        },
        RTOS_TIME_REAL);
  }
}

// Releases in the IPC interrupt (payloads without a handler) busy-wait for
// a control entry: with every entry held for 30 ms, twelve payloads are
// still all released, the last four after entries came back.
TEST(ModemTransport, InterruptReleasesBusyWaitForDelayedEntries) {
  run(
      [] {
        ASSERT_EQ(vlk_modem_init(&kParams), 0);
        sim_modem_scenario sc;
        sc.lib_ctrl_delay_ms = 30;
        sim_modem_scenario_set(sc);
        auto p = payload();
        int64_t t0 = k_uptime_get();
        for (int i = 0; i < 12; i++) {
          sim_modem_send_words(5, 1, {0}, p);
        }
        for (int i = 0; i < 200 && sim_modem_stats_get().rx_released < 12; i++) {
          k_msleep(5);
        }
        EXPECT_EQ(sim_modem_stats_get().rx_released, 12u);
        EXPECT_GE(k_uptime_get() - t0, 30) << "four releases waited for entries held 30 ms";
        sim_modem_scenario_set({});
      },
      RTOS_TIME_REAL);
}

struct status_case {
  uint32_t status;
  int result;
};

class IpStatus : public ::testing::TestWithParam<status_case> {};

// Response statuses of the IP client become errnos; statuses the table does
// not hold become EIO instead of reaching errno as a tagged value.
TEST_P(IpStatus, MapsToAPositiveErrno) {
  status_case c = GetParam();
  run([c] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    sim_modem_service_register(RPC_CLIENT_IP, [c](sim_modem_request &r) {
      sim_modem_send_words(RPC_CLIENT_IP, 0x8000 | (r.msg_id & 0xFF), {r.param_word(0), r.param_word(1), c.status});
    });
    uint32_t cookie;
    rpc_client_msg *msg = rpc_client_msg_alloc(28, 0);
    ASSERT_NE(msg, nullptr);
    msg->param.words[1] = 3;
    EXPECT_EQ(_req_forward(0x7005, msg, &cookie), c.result);
  });
}

INSTANTIATE_TEST_SUITE_P(Table, IpStatus,
                         ::testing::Values(status_case{0, 0}, status_case{1, ENOMEM}, status_case{21, EAGAIN},
                                           status_case{12, ECONNRESET}, status_case{105, ECONNREFUSED},
                                           status_case{109, EPROTO}, status_case{112, EOPNOTSUPP},
                                           status_case{28, EIO}, status_case{113, EIO},
                                           status_case{99999, EIO}, status_case{0xFFFFFFFF, EIO}));

// The delta-update client returns the negated raw status, so the modem's
// negated codes arrive positive.
TEST(ModemRpc, DeltaUpdateStatusIsNegated) {
  run([] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    for (auto [status, expected] : {std::pair{0u, 0}, std::pair{3u, -3}, std::pair{0xFFFFFFEFu, 17}}) {
      dfu_answer_service(status);
      EXPECT_EQ(dfu_round_trip(8), expected) << status;
    }
  });
}

}  // namespace
