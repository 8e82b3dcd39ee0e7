// The crash kit's stand-in: metric kinds and their refusals, timers over
// virtual time, heartbeats that take and reset the values, the packetizer
// over events and collected logs (order, chunk flags, abort and resend,
// source masks), the event store giving way when full, and the heap
// statistics. The platform callbacks are a RAM storage here.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crashkit/boot.h"
#include "crashkit/coredump.h"
#include "crashkit/heap_stats.h"
#include "crashkit/log.h"
#include "crashkit/metrics.h"
#include "crashkit/packetizer.h"
#include "crashkit/platform.h"
#include "crashkit/trace_event.h"
#include "event_store.h"
#include "rtos/kernel.h"
#include "rtos/log.h"

// The module name is part of the line text that the packetizer test looks for in the collected
// log.
LOG_MODULE_REGISTER(crashkit_test, LOG_LEVEL_INF);

// ---- the platform, in RAM
std::vector<uint8_t> g_storage(4096, 0xFF);
// Set by the storage clear and reset by an erase. While it is set, memfault_coredump_read gives
// zeros although g_storage keeps its bytes.
bool g_cleared;
// Counts the calls of the heartbeat collection hook within one run; run_in_kernel sets it back to
// 0.
int g_collects;
// The coredump test searches the stored dump for this serial number.
void memfault_platform_get_device_info(sMemfaultDeviceInfo *info) {
  *info = {"serial-1", "app", "9.9.9", "hw"};
}
void memfault_platform_coredump_storage_get_info(sMfltCoredumpStorageInfo *info) { *info = {g_storage.size(), 0}; }
// A range may end exactly at the end of the storage. One that goes beyond is refused before
// anything is copied.
bool memfault_platform_coredump_storage_read(uint32_t off, void *d, size_t n) {
  if (off + n > g_storage.size()) return false;
  std::memcpy(d, g_storage.data() + off, n);
  return true;
}
// Reads through the cleared flag, unlike the raw storage read, so a cleared dump reads as zeros
// here.
bool memfault_coredump_read(uint32_t off, void *d, size_t n) {
  if (g_cleared) {
    std::memset(d, 0, n);
    return off + n <= g_storage.size();
  }
  return memfault_platform_coredump_storage_read(off, d, n);
}
// Fills the range with 0xFF, as erased flash reads, and drops the cleared flag so that data
// written afterwards can be seen by memfault_coredump_read.
bool memfault_platform_coredump_storage_erase(uint32_t off, size_t n) {
  std::fill(g_storage.begin() + off, g_storage.begin() + off + n, 0xFF);
  g_cleared = false;
  return true;
}
// Leaves g_cleared alone, so after a clear an erase has to come before the write for the new data
// to be readable through memfault_coredump_read.
bool memfault_platform_coredump_storage_write(uint32_t off, const void *d, size_t n) {
  if (off + n > g_storage.size()) return false;
  std::memcpy(g_storage.data() + off, d, n);
  return true;
}
// Only the flag changes; the bytes in g_storage stay until an erase or a write.
void memfault_platform_coredump_storage_clear(void) { g_cleared = true; }
void memfault_platform_metrics_connectivity_boot(void) {}
// Sets the band to 20 at each collection. The tests look for that 20 in the finished heartbeat and
// in its event, which shows that the hook ran before the values were taken.
void memfault_metrics_heartbeat_collect_data(void) {
  g_collects++;
  (void)memfault_metrics_heartbeat_set_unsigned(kMfltMetricsIndex_hdk_lte_band, 20);
}

namespace {

// Runs body as the main function of a kernel run on virtual time, so sleeps advance the clock by
// set amounts and the timer tests can compare exact milliseconds. The lambda given to the kernel
// captures nothing, so body reaches it through a static. Storage, flag and counter are reset
// first, because they would otherwise carry over from the test before.
void run_in_kernel(std::function<void()> body) {
  static std::function<void()> current;
  current = std::move(body);
  g_storage.assign(g_storage.size(), 0xFF);
  g_cleared = false;
  g_collects = 0;
  // The kit's boot step runs with the init steps of the run.
  int rc = rtos_kernel_run(
      [] {
        current();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  EXPECT_EQ(rc, 0);
}

// Takes every chunk (at most `size` bytes each) until the packetizer has
// nothing more; returns the messages, each reassembled with its source.
struct Message {
  // The low six bits of a chunk's head byte; the bits above them are left for the chunk flags.
  uint8_t source;
  std::string bytes;
};
// Each chunk is one head byte and then payload. A chunk without the continuation flag opens a new
// message, and the others are appended to the last one. The first chunk taken must therefore open
// a message, so a half-sent one has to be aborted before draining.
std::vector<Message> drain(size_t size = 40) {
  std::vector<Message> out;
  std::vector<uint8_t> buf(size);
  // The bound ends the test if the packetizer keeps giving chunks for ever.
  for (int i = 0; i < 2000; i++) {
    // len goes in as the room in buf and comes back as the chunk's length, so it is set again on
    // each pass.
    size_t len = buf.size();
    if (!memfault_packetizer_get_chunk(buf.data(), &len)) {
      break;
    }
    const uint8_t head = buf[0];
    if (!(head & MEMFAULT_CHUNK_CONTINUATION)) {
      out.push_back({static_cast<uint8_t>(head & 0x3F), ""});
    }
    out.back().bytes.append(reinterpret_cast<char *>(buf.data()) + 1, len - 1);
  }
  return out;
}

TEST(Crashkit, MetricKindsAndRefusals) {
  run_in_kernel([] {
    struct Case {
      const char *what;
      int rc;
    };
    // The calls run while the array is being filled, in the order written. Their results are
    // matched with expected by position, so a new case needs its value at the same place below.
    const Case cases[] = {
        {"signed on a signed", memfault_metrics_heartbeat_set_signed(kMfltMetricsIndex_hdk_lte_rsrp_dbm, -90)},
        {"unsigned on a signed", memfault_metrics_heartbeat_set_unsigned(kMfltMetricsIndex_hdk_lte_rsrp_dbm, 1)},
        {"string on a number", memfault_metrics_heartbeat_set_string(kMfltMetricsIndex_hdk_lte_band, "x")},
        {"null string", memfault_metrics_heartbeat_set_string(kMfltMetricsIndex_hdk_lte_operator, nullptr)},
        {"unknown id", memfault_metrics_heartbeat_set_signed(static_cast<MfltMetricsIndex>(40), 1)},
        {"unused id", memfault_metrics_heartbeat_set_signed(static_cast<MfltMetricsIndex>(5), 1)},
        {"add to a string", memfault_metrics_heartbeat_add(kMfltMetricsIndex_hdk_lte_operator, 1)},
        {"timer on a counter", memfault_metrics_heartbeat_timer_start(kMfltMetricsIndex_hdk_lte_connection_loss_count)},
        {"stop a stopped timer", memfault_metrics_heartbeat_timer_stop(kMfltMetricsIndex_hdk_lte_on_time_ms)},
    };
    const int expected[] = {0, -EINVAL, -EINVAL, -EINVAL, -EINVAL, -EINVAL, -EINVAL, -EINVAL, -EALREADY};
    for (size_t i = 0; i < std::size(cases); i++) {
      EXPECT_EQ(cases[i].rc, expected[i]) << cases[i].what;
    }
    const std::string long_name(100, 'n');
    // A text that is too long is accepted and cut to MEMFAULT_METRICS_STRING_MAX_LEN, not refused.
    EXPECT_EQ(memfault_metrics_heartbeat_set_string(kMfltMetricsIndex_hdk_lte_operator, long_name.c_str()), 0);
    memfault_metrics_value v;
    ASSERT_EQ(memfault_metrics_heartbeat_read(kMfltMetricsIndex_hdk_lte_operator, &v), 0);
    EXPECT_EQ(std::string(v.text), long_name.substr(0, MEMFAULT_METRICS_STRING_MAX_LEN));
    // The one call on the band so far was the refused string, so this also shows that a refusal
    // leaves the metric unset.
    EXPECT_EQ(memfault_metrics_heartbeat_read(kMfltMetricsIndex_hdk_lte_band, &v), -ENODATA);
  });
}

TEST(Crashkit, TimersAndHeartbeats) {
  run_in_kernel([] {
    ASSERT_EQ(memfault_metrics_heartbeat_timer_start(kMfltMetricsIndex_hdk_lte_on_time_ms), 0);
    EXPECT_EQ(memfault_metrics_heartbeat_timer_start(kMfltMetricsIndex_hdk_lte_on_time_ms), -EALREADY);
    // The change to connected starts the connected-time timer. No virtual time passes between this
    // and the start above, so both timers reach 1500.
    memfault_metrics_connectivity_connected_state_change(kMemfaultMetricsConnectivityState_Connected);
    ASSERT_EQ(memfault_metrics_heartbeat_add(kMfltMetricsIndex_hdk_lte_connection_loss_count, 2), 0);
    memfault_metrics_connectivity_sync_failure();
    k_msleep(1500);
    memfault_metrics_heartbeat_debug_trigger();
    EXPECT_EQ(g_collects, 1);
    EXPECT_EQ(memfault_metrics_heartbeat_count(), 1u);
    // The pointer is fetched once and read again after the second heartbeat, so the test relies on
    // the next heartbeat filling the same array.
    const memfault_metrics_value *hb = memfault_metrics_heartbeat_last();
    EXPECT_EQ(hb[kMfltMetricsIndex_hdk_lte_on_time_ms].number, 1500);
    EXPECT_EQ(hb[kMfltMetricsIndex_connectivity_connected_time_ms].number, 1500);
    EXPECT_EQ(hb[kMfltMetricsIndex_hdk_lte_connection_loss_count].number, 2);
    EXPECT_EQ(hb[kMfltMetricsIndex_sync_failure].number, 1);
    EXPECT_EQ(hb[kMfltMetricsIndex_hdk_lte_band].number, 20) << "the collection hook ran first";
    EXPECT_FALSE(hb[kMfltMetricsIndex_hdk_lte_rsrp_dbm].set);

    // The next heartbeat: counters start again, a running timer goes on.
    k_msleep(500);
    // Both timers stop 500 ms into this heartbeat. The sleep that follows must not count, so each
    // reads 500 and not 1000.
    ASSERT_EQ(memfault_metrics_heartbeat_timer_stop(kMfltMetricsIndex_hdk_lte_on_time_ms), 0);
    memfault_metrics_connectivity_connected_state_change(kMemfaultMetricsConnectivityState_ConnectionLost);
    k_msleep(500);
    memfault_metrics_heartbeat_debug_trigger();
    EXPECT_EQ(hb[kMfltMetricsIndex_hdk_lte_on_time_ms].number, 500);
    EXPECT_EQ(hb[kMfltMetricsIndex_connectivity_connected_time_ms].number, 500);
    // A counter that nothing was added to comes out as not set, which is different from a 0.
    EXPECT_FALSE(hb[kMfltMetricsIndex_hdk_lte_connection_loss_count].set);
    EXPECT_EQ(memfault_metrics_connectivity_state(), kMemfaultMetricsConnectivityState_ConnectionLost);

    // The heartbeat period takes one on its own.
    k_sleep(K_SECONDS(CONFIG_MEMFAULT_METRICS_HEARTBEAT_INTERVAL_SECS));
    // The short extra wait lets the periodic heartbeat finish. The count is then 3: two triggered
    // by hand and one by the period.
    k_msleep(10);
    EXPECT_EQ(memfault_metrics_heartbeat_count(), 3u);
  });
}

TEST(Crashkit, PacketizerSendsEventsThenLogsAndResendsAnAbortedMessage) {
  run_in_kernel([] {
    memfault_metrics_heartbeat_debug_trigger();
    memfault_trace_event_with_log_capture(kMfltTraceReasonUser_modem_fault, "Modem fault: reason=0x%x pc=0x%x", 2,
                                          0x1234);
    LOG_INF("a line for the RAM log");
    // Sleeping lets other threads run before the collection takes what the RAM log holds.
    k_msleep(50);
    memfault_log_trigger_collection();
    ASSERT_TRUE(memfault_packetizer_data_available());

    // A coredump-only mask sees nothing; the events are kept.
    memfault_packetizer_set_active_sources(kMfltDataSourceMask_Coredump);
    EXPECT_FALSE(memfault_packetizer_data_available());
    // The mask stays in force until it is changed, so it has to be opened again before the chunks
    // below are taken.
    memfault_packetizer_set_active_sources(kMfltDataSourceMask_All);

    // Part of the first message, then an abort: it comes again in full.
    uint8_t buf[16];
    // Four bytes leave three for payload. The first message has eight, so this chunk cannot be its
    // last, and the head byte carries neither flag.
    size_t len = 4;
    ASSERT_TRUE(memfault_packetizer_get_chunk(buf, &len));
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(buf[0], kMfltDataSourceMask_Event) << "a first chunk, not the last";
    // Without the abort, drain would begin with a continuation chunk and have no message to append
    // it to.
    memfault_packetizer_abort();

    const std::vector<Message> msgs = drain();
    // Three events in the order they were stored, the boot's own first, and then the collected
    // log.
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0].source, kMfltDataSourceMask_Event);
    EXPECT_EQ(msgs[0].bytes, std::string("\x03unknown", 8)) << "the boot's reboot event";
    EXPECT_EQ(msgs[1].bytes[0], CRASHKIT_EVENT_HEARTBEAT);
    EXPECT_NE(msgs[1].bytes.find("23=20;"), std::string::npos) << msgs[1].bytes;
    // Two bytes come before the text in a trace event, so the comparison starts at offset 2.
    EXPECT_EQ(msgs[2].bytes.substr(2), "Modem fault: reason=0x2 pc=0x1234");
    EXPECT_EQ(msgs[3].source, kMfltDataSourceMask_Log);
    EXPECT_NE(msgs[3].bytes.find("<I> crashkit_test: a line for the RAM log\n"), std::string::npos) << msgs[3].bytes;
    EXPECT_FALSE(memfault_packetizer_data_available());
    len = 1;
    EXPECT_FALSE(memfault_packetizer_get_chunk(buf, &len)) << "too small a buffer";
  });
}

// A sender whose last chunk of a message failed aborts: the message
// comes again in full instead of being lost with its last chunk.
TEST(Crashkit, PacketizerResendsAMessageWhoseLastChunkWasAborted) {
  run_in_kernel([] {
    // Empties the store of what the boot left there, so that the trace event below is the next
    // message out.
    const std::vector<Message> before = drain();
    ASSERT_FALSE(before.empty());
    memfault_trace_event_with_log_capture(kMfltTraceReasonUser_modem_fault, "one chunk");
    uint8_t buf[64];
    size_t len = sizeof(buf);
    ASSERT_TRUE(memfault_packetizer_get_chunk(buf, &len));
    ASSERT_EQ(buf[0], kMfltDataSourceMask_Event | MEMFAULT_CHUNK_LAST) << "the whole message in one chunk";
    const std::string first(reinterpret_cast<char *>(buf), len);
    // Handing out the last chunk does not yet drop the message: an abort straight after it still
    // brings the message back.
    memfault_packetizer_abort();
    ASSERT_TRUE(memfault_packetizer_data_available());
    len = sizeof(buf);
    ASSERT_TRUE(memfault_packetizer_get_chunk(buf, &len));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), first);
    EXPECT_FALSE(memfault_packetizer_data_available()) << "taken without an abort: gone";
  });
}

TEST(Crashkit, CoredumpFirstAndClearedOnceSent) {
  run_in_kernel([] {
    LOG_INF("before the crash");
    k_msleep(50);
    ASSERT_TRUE(memfault_coredump_save(3, nullptr));
    const size_t size = memfault_coredump_stored_size();
    ASSERT_GT(size, 12u);
    // A copy of the raw bytes, taken before sending, to compare with the message put together from
    // its chunks.
    const std::string stored(reinterpret_cast<char *>(g_storage.data()), size);
    EXPECT_NE(stored.find("serial-1"), std::string::npos);
    EXPECT_NE(stored.find("before the crash"), std::string::npos) << "the log tail";
    const std::vector<Message> msgs = drain(100);
    // The dump is followed by at least the boot's reboot event, so its place at the front is
    // really tested.
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].source, kMfltDataSourceMask_Coredump);
    EXPECT_EQ(msgs[0].bytes, stored);
    EXPECT_TRUE(g_cleared);
    // The zeros read after the clear count as no dump, although g_storage still holds the old
    // bytes.
    EXPECT_EQ(memfault_coredump_stored_size(), 0u);
  });
}

TEST(Crashkit, FullEventStoreDropsTheOldest) {
  run_in_kernel([] {
    const std::string text(100, 't');
    for (int i = 0; i < 40; i++) {
      // Each text starts with its number in two digits and is 102 characters long, so 40 of them
      // ask for more than 4000 bytes.
      memfault_trace_event_with_log_capture(kMfltTraceReasonUser_modem_fault, "%02d%s", i, text.c_str());
    }
    const size_t kept = crashkit_event_store_count();
    // Fewer than 40 shows that events were dropped; the lower bound shows that the store gave up
    // only some of them and was not emptied.
    EXPECT_LT(kept, 40u);
    EXPECT_GT(kept, 10u);
    const std::vector<Message> msgs = drain(64);
    ASSERT_EQ(msgs.size(), kept);
    // The two digits follow the two bytes before the text, so "39" is the event of the last pass.
    EXPECT_EQ(msgs.back().bytes.substr(2, 2), "39") << "the newest is kept";
  });
}

TEST(Crashkit, HeapStatistics) {
  run_in_kernel([] {
    memfault_heap_stats before;
    // The counts are compared with this starting point, since other code in the run may already
    // hold blocks.
    memfault_heap_stats_get(&before);
    void *a = memfault_heap_stats_k_malloc(32);
    void *b = memfault_heap_stats_k_calloc(4, 8);
    ASSERT_TRUE(a && b);
    // 1 GiB is far more than the heap has. The call must return null and be counted as a failure,
    // not as a block in use.
    EXPECT_EQ(memfault_heap_stats_k_malloc(1u << 30), nullptr);
    memfault_heap_stats s;
    memfault_heap_stats_get(&s);
    EXPECT_EQ(s.in_use_blocks, before.in_use_blocks + 2);
    EXPECT_EQ(s.failed_allocations, before.failed_allocations + 1);
    memfault_heap_stats_k_free(a);
    memfault_heap_stats_k_free(b);
    // Freeing null must leave the counters alone; otherwise the blocks in use would end below the
    // starting count.
    memfault_heap_stats_k_free(nullptr);
    memfault_heap_stats_get(&s);
    EXPECT_EQ(s.in_use_blocks, before.in_use_blocks);
    // The maximum is a high-water mark, so it still includes the two blocks after they were freed.
    EXPECT_GE(s.max_in_use_blocks, before.in_use_blocks + 2);
  });
}

}  // namespace
