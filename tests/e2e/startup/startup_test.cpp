/*
 * Whole-module start-up through the AT channel: the modem answers lines no
 * custom command takes, the application answers its own, and a modem that
 * fails to start with an I/O error escalates over two restarts, with the
 * retry flag kept in the settings on the module's flash.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "module_harness.h"
#include <unistd.h>

namespace {

std::string write_scenario(const std::string &name, const std::string &json) {
  std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
  std::ofstream(path) << json;
  return path;
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(Startup, LinesReachTheModemAndCustomCommandsTheApplication) {
  ModuleHarness m;
  m.start({});
  ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();

  m.send_line("AT+CGMR");
  ASSERT_TRUE(m.expect_line("OK")) << m.received();
  EXPECT_NE(m.received().find("mfw"), std::string::npos) << m.received();

  m.clear_received();
  m.send_line("AT#XNOSUCH");
  ASSERT_TRUE(m.expect_line("ERROR")) << m.received();

  m.clear_received();
  m.send_line("AT#XDATACTRL?");
  ASSERT_TRUE(m.expect_line("#XDATACTRL:")) << m.received();
  ASSERT_TRUE(m.expect_line("OK")) << m.received();
  m.stop();
}

TEST(Startup, IoErrorRebootsOnceThenRequestsBootloaderMode) {
  ModuleHarness m;
  ModuleHarness::Options o;
  // Every normal start of the modem fails with an I/O error.
  o.scenario = write_scenario("eio.json", R"({"start": ["eio"], "bootloader": {"present": false}})");
  o.max_runs = 5;
  o.capture_console = true;
  m.start(o);
  ASSERT_TRUE(m.wait_runs(5, 120000));  // run 4 has ended
  m.stop();
  // Run 1: retry flag 0 -> stored as 1, reboot. Run 2: flag 1, read back
  // from flash -> stored as 0, bootloader mode requested, reboot. Run 3:
  // the request is taken (and cleared); this modem has no bootloader mode,
  // so it reboots. Run 4 starts normally again with the flag at 0.
  const std::string log = m.console();
  const std::vector<std::string> steps = {
      "Rebooting 1/1, requesting bootloader mode", "Full modem firmware update required",
      "Bootloader mode request: disabled",         "Failed to initialize bootloader mode",
      "Rebooting 1/1, requesting bootloader mode",
  };
  size_t at = 0;
  for (const std::string &step : steps) {
    at = log.find(step, at);
    ASSERT_NE(at, std::string::npos) << "missing in order: " << step << "\n" << log;
    at += step.size();
  }
  // The host sees no readiness from any of these starts.
  EXPECT_EQ(count(m.received(), "Ready"), 0u) << m.received();
}

/* Waits, bounded, until the console holds n copies of text. */
bool console_count(ModuleHarness &m, const std::string &text, size_t n) {
  for (int i = 0; i < 3000; i++) {
    if (count(m.console(), text) >= n) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

/* The reset reason the firmware logs tells a power-up (no bit set) from a
 * reset request and a reset-pin press, and the supervisor records how each
 * run ended, also for the runs it ended itself. */
TEST(Startup, ResetReasonTellsPowerOnResetRequestAndResetPin) {
  ModuleHarness m;
  ModuleHarness::Options o;
  o.capture_console = true;
  m.start(o);
  ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
  ASSERT_TRUE(console_count(m, "Reset reason: 0x00000000", 1)) << "first power-up\n" << m.console();

  m.clear_received();
  m.send_line("AT#XRESET");
  ASSERT_TRUE(m.wait_runs(2, 20000));
  ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
  EXPECT_EQ(m.last_exit(), SIM_EXIT_REBOOT_COLD);
  ASSERT_TRUE(console_count(m, "Reset reason: 0x00000010", 1)) << m.console();

  m.clear_received();
  m.power(false);
  for (int i = 0; i < 3000 && m.last_exit() != SIM_EXIT_POWER_CUT; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(m.last_exit(), SIM_EXIT_POWER_CUT);
  m.power(true);
  ASSERT_TRUE(m.wait_runs(3, 20000));
  ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
  ASSERT_TRUE(console_count(m, "Reset reason: 0x00000000", 2)) << "power-up after the cut\n" << m.console();

  m.clear_received();
  m.reset();
  ASSERT_TRUE(m.wait_runs(4, 20000));
  ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
  EXPECT_EQ(m.last_exit(), SIM_EXIT_RESET_PIN);
  ASSERT_TRUE(console_count(m, "Reset reason: 0x00000001", 1)) << m.console();
  m.stop();
}

}  // namespace
