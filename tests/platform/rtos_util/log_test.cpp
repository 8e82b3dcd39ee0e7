/*
 * Runs log statements in short kernel runs under virtual time and compares the text that reaches
 * the sinks. The Log fixture routes UART and console output into vectors, which the tests read
 * once run has returned. Messages logged in a run wait in a buffer until the log thread gets to
 * work, so the test bodies sleep, flush or panic to get their lines out. A further backend,
 * test_backend, stores its messages and counts its init and panic calls. The lambdas given to run
 * cannot capture, so results leave them through globals or static locals.
 */
#include "rtos/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log_helper.h"
#include "rtos/kernel.h"
#include "rtos/log_backend.h"
#include "rtos/printk.h"

// At debug level the module itself filters nothing in these tests; what goes missing was held back
// by a backend.
LOG_MODULE_REGISTER(log_test, LOG_LEVEL_DBG);

namespace {

// One entry per call of the sink, so the size counts the lines written and shows when they came
// out.
std::vector<std::string> uart_lines;
std::vector<std::string> console_out;

void uart_sink(const char *data, size_t len, void *) { uart_lines.emplace_back(data, len); }
void console_sink(const char *data, size_t len, void *) { console_out.emplace_back(data, len); }

/* A backend that records the messages it gets, not started automatically. */
std::vector<log_msg> test_msgs;
std::vector<std::string> test_texts;
int test_inits;
int test_panics;
void test_process(const log_backend *, const log_msg *msg) {
  test_msgs.push_back(*msg);
  test_texts.emplace_back(msg->text, msg->text_len);
}
void test_panic(const log_backend *) { ++test_panics; }
void test_init(const log_backend *) { ++test_inits; }
constexpr log_backend_api test_api = {test_process, test_panic, test_init, nullptr};

}  // namespace

LOG_BACKEND_DEFINE(test_backend, test_api, false);

namespace {

/* The line prefix that a message logged now gets. */
std::string prefix_now(const char *lvl, const char *module) {
  // Uses the uptime at this moment, so call it in the same tick as the log statement, with no
  // sleep or busy wait between them. An uptime of 3723.004 s splits into 01:02:03 and 004 ms.
  const uint64_t us = static_cast<uint64_t>(k_ticks_to_us_floor64(k_uptime_ticks()));
  const unsigned s = static_cast<unsigned>(us / 1000000);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "[%02u:%02u:%02u.%03u,%03u] <%s> %s: ", s / 3600, s / 60 % 60, s % 60,
                static_cast<unsigned>(us / 1000 % 1000), static_cast<unsigned>(us % 1000), lvl, module);
  return buf;
}

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    uart_lines.clear();
    console_out.clear();
    test_msgs.clear();
    test_texts.clear();
    test_inits = test_panics = 0;
    log_backend_uart_sink_set(uart_sink, nullptr);
    rtos_console_sink_set(console_sink, nullptr);
  }
  void TearDown() override {
    log_backend_uart_sink_set(nullptr, nullptr);
    rtos_console_sink_set(nullptr, nullptr);
  }
  // A lambda returns non-zero to report a failed step, which fails the assertion here.
  static void run(int (*fn)(void)) { ASSERT_EQ(rtos_kernel_run(fn, RTOS_TIME_VIRTUAL), 0); }
};

TEST_F(Log, LinesCarryUptimeLevelAndModule) {
  static std::vector<std::string> expected;
  // The static outlives the test, so a repeated run of it must start from an empty list.
  expected.clear();
  run([] {
    // 3723004 ms are 1 h, 2 min, 3 s and 4 ms, so each time field gets a different value.
    k_sleep(K_MSEC(3723004));
    k_busy_wait(123);
    const std::string p = prefix_now("err", "log_test");
    LOG_ERR("value %d", 42);
    expected.push_back(p + "value 42\r\n");
    LOG_WRN("w");
    expected.push_back(prefix_now("wrn", "log_test") + "w\r\n");
    LOG_INF("i %s", "text");
    expected.push_back(prefix_now("inf", "log_test") + "i text\r\n");
    LOG_DBG("%s: d", __func__);
    // Inside a lambda __func__ is "operator()".
    expected.push_back(prefix_now("dbg", "log_test") + "operator(): d\r\n");
    // helper_mod is registered at warning level, so just e7 and w7 of its four lines are expected.
    log_helper_all_levels(7);
    expected.push_back(prefix_now("err", "helper_mod") + "e7\r\n");
    expected.push_back(prefix_now("wrn", "helper_mod") + "w7\r\n");
    log_flush();
    return 0;
  });
  EXPECT_EQ(uart_lines, expected);
  EXPECT_EQ(console_out, expected); /* the console backend got the same */
  // Compares a literal, as a mistake shared by prefix_now and the logger would pass above. The 14
  // characters end before the microseconds.
  EXPECT_EQ(expected[0].substr(0, 14), "[01:02:03.004,");
}

TEST_F(Log, DeferredToTheLogThreadWithArgumentsCapturedAtTheCall) {
  static size_t before_sleep;
  run([] {
    char buf[16];
    std::strcpy(buf, "first");
    LOG_INF("text %s", buf);
    // Overwrites the argument while the message is still queued; "first" in the output shows that
    // the text was taken at the call.
    std::strcpy(buf, "changed");
    // Main has not slept yet, so the log thread had no turn and the count must be 0.
    before_sleep = uart_lines.size();
    k_sleep(K_MSEC(1)); /* the log thread runs now */
    return 0;
  });
  EXPECT_EQ(before_sleep, 0u);
  ASSERT_EQ(uart_lines.size(), 1u);
  EXPECT_NE(uart_lines[0].find("<inf> log_test: text first\r\n"), std::string::npos);
}

TEST_F(Log, FullBufferDropsTheOldestMessages) {
  static uint32_t dropped;
  run([] {
    // The loop never sleeps, so the log thread cannot drain the buffer and it overflows.
    for (int i = 0; i < 100; ++i) {
      LOG_INF("message number %03d", i);
    }
    dropped = log_dropped_count();
    log_flush();
    return 0;
  });
  ASSERT_GT(dropped, 0u);
  ASSERT_EQ(uart_lines.size(), 100 - dropped + 1);
  EXPECT_EQ(uart_lines[0], "--- " + std::to_string(dropped) + " messages dropped ---\r\n");
  for (size_t i = 1; i < uart_lines.size(); ++i) {
    char want[32];
    std::snprintf(want, sizeof(want), "message number %03zu\r\n", dropped + i - 1);
    EXPECT_NE(uart_lines[i].find(want), std::string::npos) << uart_lines[i];
  }
}

TEST_F(Log, InterruptContextLogsWithoutBlocking) {
  static bool was_isr;
  static k_timer timer;
  run([] {
    k_timer_init(&timer, [](k_timer *) {
      was_isr = k_is_in_isr();
      LOG_WRN("from timer");
      LOG_HEXDUMP_WRN("ab", 2, "dump");
    }, nullptr);
    k_timer_start(&timer, K_MSEC(10), K_NO_WAIT);
    // Outlasts the 10 ms timer and leaves the log thread time to write what the handler queued.
    k_sleep(K_MSEC(20));
    return 0;
  });
  EXPECT_TRUE(was_isr);
  // One line for the warning and two for the dump, its title and a single row for the 2 bytes.
  ASSERT_EQ(uart_lines.size(), 3u);
  EXPECT_NE(uart_lines[0].find("<wrn> log_test: from timer\r\n"), std::string::npos);
  EXPECT_NE(uart_lines[1].find("<wrn> log_test: dump\r\n"), std::string::npos);
}

TEST_F(Log, PanicFlushesPendingAndWritesLaterMessagesAtOnce) {
  static size_t at_panic, after_panic_log;
  run([] {
    LOG_ERR("pending 1");
    LOG_ERR("pending 2");
    log_panic();
    // Counted without a sleep or log_flush, so it was log_panic that wrote both lines. The next
    // count does the same for a message logged after it.
    at_panic = uart_lines.size();
    LOG_ERR("Resetting system");
    after_panic_log = uart_lines.size();
    return 0;
  });
  EXPECT_EQ(at_panic, 2u);
  EXPECT_EQ(after_panic_log, 3u);
  EXPECT_NE(uart_lines[2].find("Resetting system"), std::string::npos);
}

TEST_F(Log, BackendsAreFoundEnabledAndFilteredByLevel) {
  static std::vector<std::string> calls;
  calls.clear();
  run([] {
    const log_backend *uart = log_backend_get_by_name("log_backend_uart");
    const log_backend *test = log_backend_get_by_name("test_backend");
    if (uart == nullptr || test == nullptr || log_backend_get_by_name("none") != nullptr) {
      return 1;
    }
    // Packs four states into one string, active and initialised for each backend; "ai--" means
    // that the UART is up and test_backend untouched.
    calls.push_back(std::string(log_backend_is_active(uart) ? "a" : "-") +
                    (log_backend_is_initialized(uart) ? "i" : "-") + (log_backend_is_active(test) ? "a" : "-") +
                    (log_backend_is_initialized(test) ? "i" : "-"));
    log_backend_disable(uart);
    LOG_INF("unseen");
    // Drains the message while the UART is still disabled; otherwise it could come out after the
    // backend is enabled again.
    log_flush();
    // Initialised by hand before it is enabled; test_inits must end at 1, so enabling may not
    // initialise it a second time.
    log_backend_init(test);
    log_backend_enable(test, nullptr, LOG_LEVEL_INF);
    log_backend_enable(uart, nullptr, LOG_LEVEL_INF);
    LOG_INF("seen");
    LOG_DBG("filtered");
    log_flush();
    log_panic();
    return 0;
  });
  EXPECT_EQ(calls, std::vector<std::string>{"ai--"});
  ASSERT_EQ(uart_lines.size(), 1u);
  EXPECT_NE(uart_lines[0].find("seen"), std::string::npos);
  // Gets "unseen", "seen" and "filtered", whereas the other two backends stop at info level.
  EXPECT_EQ(console_out.size(), 3u); /* the console stayed at debug level */
  EXPECT_EQ(test_inits, 1);
  EXPECT_EQ(test_panics, 1);
  ASSERT_EQ(test_texts, std::vector<std::string>{"seen"});
  EXPECT_EQ(test_msgs[0].level, LOG_LEVEL_INF);
  EXPECT_STREQ(test_msgs[0].module, "log_test");
}

TEST_F(Log, EveryKernelStartResetsTheBackends) {
  run([] {
    // Leaves both backends in a state other than the default; the second run must find the UART
    // active and test_backend uninitialised again.
    log_backend_disable(log_backend_get_by_name("log_backend_uart"));
    log_backend_init(log_backend_get_by_name("test_backend"));
    return 0;
  });
  static bool uart_active, test_initialized;
  run([] {
    uart_active = log_backend_is_active(log_backend_get_by_name("log_backend_uart"));
    test_initialized = log_backend_is_initialized(log_backend_get_by_name("test_backend"));
    return 0;
  });
  EXPECT_TRUE(uart_active);
  EXPECT_FALSE(test_initialized);
}

TEST_F(Log, HexDumpListsRowsOfSixteenBytes) {
  run([] {
    uint8_t data[20];
    for (int i = 0; i < 20; ++i) {
      data[i] = static_cast<uint8_t>(0x41 + i);
    }
    // A carriage return cannot be printed, so the text column shows a dot for it.
    data[1] = 0x0d;
    LOG_HEXDUMP_DBG(data, sizeof(data), "RX");
    log_flush();
    return 0;
  });
  ASSERT_EQ(uart_lines.size(), 3u);
  // Rows are indented by the width of the prefix, which puts them under the title.
  const std::string indent(std::string("[00:00:00.000,000] <dbg> log_test: ").size(), ' ');
  EXPECT_EQ(uart_lines[0], "[00:00:00.000,000] <dbg> log_test: RX\r\n");
  EXPECT_EQ(uart_lines[1], indent + "41 0d 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 |A.CDEFGHIJKLMNOP\r\n");
  // Each of the 12 missing bytes leaves three blanks, so the text column lines up with the full
  // row.
  EXPECT_EQ(uart_lines[2], indent + "51 52 53 54" + std::string(12 * 3, ' ') + " |QRST\r\n");
}

// A function of its own gives the debug line a name from __func__ that the expected texts can
// spell out.
void ratelimited_debug(int i) { LOG_DBG_RATELIMIT("%s: Forwarded %d", __func__, i); }

TEST_F(Log, RateLimitedLinesReportTheSkippedOnes) {
  run([] {
    /* One call per second: lines at 0 s, 5 s and 10 s. */
    for (int i = 0; i <= 10; ++i) {
      LOG_WRN_RATELIMIT("TX aborted: %d B", i);
      ratelimited_debug(i);
      k_sleep(K_MSEC(1000));
    }
    log_flush();
    return 0;
  });
  std::vector<std::string> texts;
  for (const auto &l : uart_lines) {
    // 10 is the length of "log_test: ", so just the message is left.
    texts.push_back(l.substr(l.find("log_test: ") + 10));
  }
  const std::vector<std::string> want = {
      "TX aborted: 0 B\r\n",
      "ratelimited_debug: Forwarded 0\r\n",
      "Skipped 4 messages\r\n",
      "TX aborted: 5 B\r\n",
      "ratelimited_debug: Skipped 4 messages\r\n",
      "ratelimited_debug: Forwarded 5\r\n",
      "Skipped 4 messages\r\n",
      "TX aborted: 10 B\r\n",
      "ratelimited_debug: Skipped 4 messages\r\n",
      "ratelimited_debug: Forwarded 10\r\n",
  };
  EXPECT_EQ(texts, want);
}

TEST_F(Log, OutsideTheKernelMessagesAndPrintkGoOutAtOnce) {
  LOG_INF("before start");
  printk("*** Booting %s ***\n", "test");
  // No run and no flush here: the log line reached both sinks at once, while printk went to the
  // console alone, as its second entry.
  ASSERT_EQ(uart_lines.size(), 1u);
  EXPECT_NE(uart_lines[0].find("log_test: before start\r\n"), std::string::npos);
  ASSERT_EQ(console_out.size(), 2u);
  EXPECT_EQ(console_out[1], "*** Booting test ***\n");
}

}  // namespace
