/*
 * Whole-module start-up through the AT channel: the modem answers lines no
 * custom command takes, the application answers its own, and a modem that
 * fails to start with an I/O error escalates over two restarts, with the
 * retry flag kept in the settings on the module's flash.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "module_harness.h"

namespace {

std::string write_scenario(const std::string &name, const std::string &json) {
  std::string path = ::testing::TempDir() + name;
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
  o.scenario = write_scenario("eio.json", R"({"start": ["eio"]})");
  o.max_runs = 3;
  o.capture_uart1 = true;
  m.start(o);
  ASSERT_TRUE(m.wait_runs(3, 30000));
  m.stop();
  std::string log = m.uart1();
  // First start: flag 0 -> stored as 1 and reboot; second start: flag 1 ->
  // stored as 0, bootloader mode requested, reboot.
  EXPECT_EQ(count(log, "Rebooting 1/1, requesting bootloader mode"), 1u) << log;
  EXPECT_EQ(count(log, "Full modem firmware update required"), 1u) << log;
  EXPECT_LT(log.find("Rebooting 1/1"), log.find("Full modem firmware update required"));
}

}  // namespace
