/*
 * Shutdown, deep sleep and idle of the whole module: System OFF keeps the
 * module off while DTR stays deasserted and asserting DTR restarts it;
 * idle holds the host link (and its "Ready") until DTR is asserted again;
 * the reset pin restarts a module in System OFF too.
 *
 * System OFF comes 150 ms after the command's "OK"; these tests run in real
 * time so that DTR can be released within that window.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "general_at.h"

namespace {

using general_test::command;
using general_test::lines;

void start_ready(ModuleHarness &m, rtos_time_mode mode) {
  ModuleHarness::Options o;
  o.mode = mode;
  m.start(o);
  ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
}

/* Sends a command that ends in System OFF and releases DTR once its OK is in. */
void enter_off(ModuleHarness &m, const std::string &cmd) {
  m.clear_received();
  m.send_line(cmd);
  ASSERT_TRUE(m.expect_line("OK", 5000)) << m.received();
  m.set_dtr(false);
  for (int i = 0; i < 300 && m.last_exit() != SIM_EXIT_SYSTEM_OFF; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(m.last_exit(), SIM_EXIT_SYSTEM_OFF);
}

/* Off stays off while DTR is deasserted; asserting it restarts the module. */
void expect_wake_on_dtr(ModuleHarness &m) {
  // Driven again, the deasserted level returns once the pin sense has it:
  // by then a wrong wake would have started a run.
  EXPECT_TRUE(m.set_dtr(false)) << "the pin sense of the module in System OFF did not take DTR";
  EXPECT_EQ(m.runs(), 1u);
  m.clear_received();
  m.set_dtr(true);
  ASSERT_TRUE(m.wait_runs(2, 10000));
  ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
  EXPECT_EQ(command(m, "AT"), (lines{"OK"}));
}

TEST(Power, ShutdownEndsInSystemOffAndDtrRestarts) {
  ModuleHarness m;
  ASSERT_NO_FATAL_FAILURE(start_ready(m, RTOS_TIME_REAL));
  ASSERT_NO_FATAL_FAILURE(enter_off(m, "AT#XSHUTDOWN"));
  expect_wake_on_dtr(m);
  m.stop();
}

TEST(Power, ResetPinRestartsFromSystemOff) {
  ModuleHarness m;
  ASSERT_NO_FATAL_FAILURE(start_ready(m, RTOS_TIME_REAL));
  ASSERT_NO_FATAL_FAILURE(enter_off(m, "AT#XSHUTDOWN"));
  // Once the supervisor holds the module off (its pin sense took DTR), the
  // pin is pressed; DTR stays deasserted.
  ASSERT_TRUE(m.set_dtr(false));
  m.clear_received();
  m.reset();
  ASSERT_TRUE(m.wait_runs(2, 10000)) << "the reset pin did not wake the module";
  m.set_dtr(true);
  ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
  EXPECT_EQ(command(m, "AT"), (lines{"OK"}));
  m.stop();
}

TEST(Power, DeepSleepEndsInSystemOffAndDtrRestarts) {
  ModuleHarness m;
  ASSERT_NO_FATAL_FAILURE(start_ready(m, RTOS_TIME_REAL));
  ASSERT_NO_FATAL_FAILURE(enter_off(m, "AT#XSLEEP=1"));
  expect_wake_on_dtr(m);
  m.stop();
}

/* Requests idle as a host that lets the module sleep does: DTR released
 * with the command. Returns once the module holds its output back (RI). */
void request_idle(ModuleHarness &m) {
  m.clear_received();
  m.send_line("AT#XSLEEP=2");
  m.set_dtr(false);
  for (int i = 0; i < 5000 && m.ri_level() != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(m.ri_level(), 0) << "RI announces the held output";
}

/* What came besides the request's OK. */
std::string nothing_but_the_ok(const std::string &rx) { return rx == "\r\nOK\r\n" ? "" : rx; }

TEST(Power, IdleHoldsTheLinkUntilDtrIsAsserted) {
  ModuleHarness m;
  ASSERT_NO_FATAL_FAILURE(start_ready(m, RTOS_TIME_REAL));
  ASSERT_NO_FATAL_FAILURE(request_idle(m));
  // The link is down: nothing more comes (the OK may have gone out before
  // the release took effect).
  EXPECT_EQ(nothing_but_the_ok(m.read_for(500, 1000)), "");
  // Deasserting DTR again leaves the module idle.
  m.set_dtr(false);
  EXPECT_EQ(m.read_for(500, 1000), "");
  EXPECT_EQ(m.ri_level(), 0) << "RI announces the held Ready";
  m.set_dtr(true);
  ASSERT_TRUE(m.expect_line("Ready", 5000)) << m.received();
  EXPECT_EQ(m.received(), "\r\nOK\r\nReady\r\n") << "nothing between the OK and the held Ready";
  EXPECT_EQ(command(m, "AT"), (lines{"OK"}));
  EXPECT_EQ(m.runs(), 1u);
  // Idle again, and back.
  ASSERT_NO_FATAL_FAILURE(request_idle(m));
  EXPECT_EQ(nothing_but_the_ok(m.read_for(300, 1000)), "");
  m.set_dtr(true);
  ASSERT_TRUE(m.expect_line("Ready", 5000)) << m.received();
  EXPECT_EQ(command(m, "AT#XCVVER"), (lines{"#XCVVER: \"v2.0.0\",\"3.4.1\"", "OK"}));
  // A pulse with nothing between its edges wakes it too.
  ASSERT_NO_FATAL_FAILURE(request_idle(m));
  EXPECT_EQ(nothing_but_the_ok(m.read_for(300, 1000)), "");
  m.set_dtr(true);
  m.set_dtr(false);
  m.set_dtr(true);
  ASSERT_TRUE(m.expect_line("Ready", 5000)) << m.received();
  EXPECT_EQ(command(m, "AT"), (lines{"OK"}));
  m.stop();
}

/* A host that drops DTR right after "AT#XSLEEP=2" and asserts it again
 * before the module has gone idle (within the 50 ms before the sleep entry,
 * shorter than the DTR debounce or not, or as the OK comes) gets "Ready" and
 * an answering channel back without a second edge. Real time: the offsets
 * are the host's. */
TEST(Power, DtrAssertedRightAfterIdleRequestWakesTheModule) {
  struct row {
    const char *name;
    int offset_ms;  // DTR asserted this long after it was dropped; -1: as the OK comes
  };
  const row rows[] = {{"0 ms", 0}, {"1 ms", 1}, {"5 ms", 5}, {"20 ms", 20}, {"as the OK comes", -1}};
  ModuleHarness m;
  ASSERT_NO_FATAL_FAILURE(start_ready(m, RTOS_TIME_REAL));
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    m.clear_received();
    m.send_line("AT#XSLEEP=2");
    m.set_dtr(false);
    bool ok_seen = false;
    if (r.offset_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(r.offset_ms));
    } else {
      // The OK arrives, or it is held back and RI announces it.
      for (int i = 0; i < 5000 && !ok_seen && m.ri_level() != 0; i++) {
        ok_seen = m.expect_line("OK", 1);
      }
    }
    m.set_dtr(true);
    if (!ok_seen) {
      ASSERT_TRUE(m.expect_line("OK", 5000)) << m.received();
    }
    ASSERT_TRUE(m.expect_line("Ready", 5000)) << m.received();
    EXPECT_EQ(command(m, "AT"), (lines{"OK"}));
  }
  EXPECT_EQ(m.runs(), 1u);
  m.stop();
}

}  // namespace
