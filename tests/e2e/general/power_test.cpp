/*
 * Shutdown, deep sleep and idle of the whole module: System OFF keeps the
 * module off while DTR stays deasserted and asserting DTR restarts it;
 * idle holds the host link (and its "Ready") until DTR is asserted again.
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

TEST(Power, DeepSleepEndsInSystemOffAndDtrRestarts) {
  ModuleHarness m;
  ASSERT_NO_FATAL_FAILURE(start_ready(m, RTOS_TIME_REAL));
  ASSERT_NO_FATAL_FAILURE(enter_off(m, "AT#XSLEEP=1"));
  expect_wake_on_dtr(m);
  m.stop();
}

TEST(Power, IdleHoldsTheLinkUntilDtrIsAsserted) {
  ModuleHarness m;
  ASSERT_NO_FATAL_FAILURE(start_ready(m, RTOS_TIME_VIRTUAL));
  EXPECT_EQ(command(m, "AT#XSLEEP=2"), (lines{"OK"}));
  // The link is down: nothing comes, and a line sent now is not answered.
  EXPECT_EQ(m.read_for(500, 1000), "");
  // Deasserting DTR alone leaves the module idle.
  m.set_dtr(false);
  EXPECT_EQ(m.read_for(500, 1000), "");
  EXPECT_EQ(m.ri_level(), 0) << "RI announces the held Ready";
  m.set_dtr(true);
  ASSERT_TRUE(m.expect_line("Ready", 5000)) << m.received();
  EXPECT_EQ(m.received(), "\r\nOK\r\nReady\r\n") << "nothing between the OK and the held Ready";
  EXPECT_EQ(command(m, "AT"), (lines{"OK"}));
  EXPECT_EQ(m.runs(), 1u);
  // Idle again, and back.
  EXPECT_EQ(command(m, "AT#XSLEEP=2"), (lines{"OK"}));
  EXPECT_EQ(m.read_for(300, 1000), "");
  m.set_dtr(false);
  m.read_for(100, 300);
  m.set_dtr(true);
  ASSERT_TRUE(m.expect_line("Ready", 5000)) << m.received();
  EXPECT_EQ(command(m, "AT#XCVVER"), (lines{"#XCVVER: \"v2.0.0\",\"3.4.1\"", "OK"}));
  // A pulse with nothing between its edges wakes it too.
  EXPECT_EQ(command(m, "AT#XSLEEP=2"), (lines{"OK"}));
  EXPECT_EQ(m.read_for(300, 1000), "");
  m.set_dtr(false);
  m.set_dtr(true);
  ASSERT_TRUE(m.expect_line("Ready", 5000)) << m.received();
  EXPECT_EQ(command(m, "AT"), (lines{"OK"}));
  m.stop();
}

}  // namespace
