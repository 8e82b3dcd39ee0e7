// The trace channel against the simulated modem core: the rings-ready
// hand-shake, pieces with their header, acknowledgement in header and data
// bytes, ring wrap and back-pressure with the order kept, slot order, and
// the ends of a trace (coredump complete, stop, no rings).
#include <string>

#include "modem_test.h"
#include "sim_modem/at.h"
#include "sim_modem/trace.h"
#include "vlk_modem_at.h"
#include "vlk_modem_trace.h"

using namespace modem_test;

namespace {

void start_traced() {
  sim_modem_at_service_install();
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
  ASSERT_EQ(vlk_modem_at_printf("AT%%XMODEMTRACE=1,2"), 0);
  settle();
}

std::string bytes_of(const vlk_modem_trace_data &f) {
  return std::string(static_cast<const char *>(f.data), f.len);
}

// Reads and acknowledges pieces until want bytes of slot id came, checking
// every header; returns the data.
std::string drain(char id, size_t want, int max_reads = 400) {
  std::string got;
  for (int i = 0; i < max_reads && got.size() < want; i++) {
    vlk_modem_trace_data *f = nullptr;
    size_t n = 0;
    int err = vlk_modem_trace_get(&f, &n, 200);
    if (err) {
      ADD_FAILURE() << "read " << i << ": " << err;
      break;
    }
    EXPECT_EQ(n, 2u);
    const auto *h = static_cast<const uint8_t *>(f[0].data);
    EXPECT_EQ(f[0].len, 5u);
    EXPECT_EQ(h[0], 0xEF);
    EXPECT_EQ(h[1], 0xBE);
    EXPECT_EQ(size_t(h[2] | h[3] << 8), f[1].len);
    EXPECT_EQ(h[4], id);
    got += bytes_of(f[1]);
    EXPECT_EQ(vlk_modem_trace_processed(5 + f[1].len), 0);
    sim_modem_sync();
  }
  return got;
}

// Off until the first block's race with virtual time is found: it fails at times.
TEST(TraceChannel, FirstBlockWithHeaderAndAcknowledgementInParts) {
  run([] {
    start_traced();
    vlk_modem_trace_data *f = nullptr;
    size_t n = 0;
    // The modem core is a host thread: virtual time may pass a wait before
    // its first block lands, so a bounded number of waits.
    int err = -EAGAIN;
    for (int i = 0; i < 50 && err == -EAGAIN; i++) {
      err = vlk_modem_trace_get(&f, &n, 200);
      if (err == -EAGAIN) {
        sim_modem_sync();
      }
    }
    ASSERT_EQ(err, 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(bytes_of(f[0]), std::string("\xEF\xBE\x0E\x00" "c", 5));
    EXPECT_EQ(bytes_of(f[1]), sim_modem_trace_stream(0, 0, 14));
    EXPECT_EQ(vlk_modem_trace_get(&f, &n, 100), -EINPROGRESS);

    // 3 bytes are header bytes only; then 2 more header and 4 data bytes.
    EXPECT_EQ(vlk_modem_trace_processed(3), 0);
    EXPECT_EQ(vlk_modem_trace_get(&f, &n, 100), -EINPROGRESS);
    EXPECT_EQ(vlk_modem_trace_processed(0), -EINVAL);
    EXPECT_EQ(vlk_modem_trace_processed(2 + 14 + 1), -EINVAL) << "more than outstanding";
    EXPECT_EQ(vlk_modem_trace_processed(2 + 4), 0);
    EXPECT_EQ(vlk_modem_trace_get(&f, &n, 100), -EINPROGRESS);
    EXPECT_EQ(vlk_modem_trace_processed(10), 0);
    EXPECT_EQ(vlk_modem_trace_processed(1), -EINVAL) << "nothing outstanding";

    // Nothing more: the wait's own error.
    EXPECT_EQ(vlk_modem_trace_get(&f, &n, 50), -EAGAIN);
    EXPECT_EQ(vlk_modem_trace_get(nullptr, &n, 50), -EFAULT);
    EXPECT_EQ(vlk_modem_trace_get(&f, nullptr, 50), -EFAULT);
  });
}

TEST(TraceChannel, BackPressureWrapAndOrder) {
  run([] {
    start_traced();
    EXPECT_EQ(drain('c', 14), sim_modem_trace_stream(0, 0, 14));
    // Far more than the ring holds: the modem waits for space, nothing is
    // lost or reordered, and pieces stop at the ring end.
    sim_modem_trace_emit(0, 20000);
    sim_modem_trace_stats st = sim_modem_trace_stats_get();
    EXPECT_LT(st.written[0], 14u + 20000u);
    EXPECT_GT(st.pending[0], 0u);
    EXPECT_EQ(drain('c', 20000), sim_modem_trace_stream(0, 14, 20000));
    st = sim_modem_trace_stats_get();
    EXPECT_EQ(st.written[0], 20014u);
    EXPECT_EQ(st.pending[0], 0u);
    EXPECT_EQ(st.dropped, 0u);
  });
}

TEST(TraceChannel, SlotsInOrderCThenBThenOther) {
  run([] {
    start_traced();
    EXPECT_EQ(drain('c', 14).size(), 14u);
    sim_modem_trace_emit(2, 30);
    sim_modem_trace_emit(1, 20);
    sim_modem_trace_emit(0, 10);
    EXPECT_EQ(drain('c', 10), sim_modem_trace_stream(0, 14, 10));
    EXPECT_EQ(drain('b', 20), sim_modem_trace_stream(1, 0, 20));
    EXPECT_EQ(drain('m', 30), sim_modem_trace_stream(2, 0, 30));
  });
}

TEST(TraceChannel, TraceOffProducesNothing) {
  run([] {
    start_traced();
    EXPECT_EQ(drain('c', 14).size(), 14u);
    ASSERT_EQ(vlk_modem_at_printf("AT%%XMODEMTRACE=0"), 0);
    sim_modem_trace_emit(0, 100);
    vlk_modem_trace_data *f = nullptr;
    size_t n = 0;
    EXPECT_EQ(vlk_modem_trace_get(&f, &n, 50), -EAGAIN);
    EXPECT_NE(vlk_modem_at_printf("AT%%XMODEMTRACE=1,3"), 0) << "level 3 does not exist";
  });
}

TEST(TraceChannel, CoredumpCompleteEndsTheTrace) {
  run([] {
    start_traced();
    EXPECT_EQ(drain('c', 14).size(), 14u);
    sim_modem_trace_command(4);
    settle();
    vlk_modem_trace_data *f = nullptr;
    size_t n = 0;
    EXPECT_EQ(vlk_modem_trace_get(&f, &n, 50), -ENODATA);
    EXPECT_EQ(vlk_modem_trace_get(&f, &n, 50), -EPERM);
  });
}

TEST(TraceChannel, StopWakesTheReader) {
  run([] {
    start_traced();
    EXPECT_EQ(drain('c', 14).size(), 14u);
    static int result = 1;
    static k_thread th;
    static K_THREAD_STACK_DEFINE(stack, 1024);
    k_thread_create(
        &th, stack, K_THREAD_STACK_SIZEOF(stack),
        [](void *, void *, void *) {
          vlk_modem_trace_data *f = nullptr;
          size_t n = 0;
          result = vlk_modem_trace_get(&f, &n, VLK_MODEM_OS_FOREVER);
        },
        nullptr, nullptr, nullptr, 5, 0, K_NO_WAIT);
    k_msleep(100);
    EXPECT_EQ(result, 1) << "reader waits for data";
    EXPECT_EQ(vlk_modem_shutdown(), 0);
    EXPECT_EQ(k_thread_join(&th, K_SECONDS(2)), 0);
    EXPECT_EQ(result, -ESHUTDOWN);
  });
}

TEST(TraceChannel, NoRingsMeansNotSupported) {
  run([] {
    sim_modem_at_service_install();
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    vlk_modem_trace_data *f = nullptr;
    size_t n = 0;
    int64_t t0 = k_uptime_get();
    EXPECT_EQ(vlk_modem_trace_get(&f, &n, 5000), -ENOTSUP);
    EXPECT_GE(k_uptime_get() - t0, 1000);
    EXPECT_LT(k_uptime_get() - t0, 1100);
  });
}

}  // namespace
