/*
 * Whole-module start-up through the AT channel: the modem answers lines no
 * custom command takes, the application answers its own, and a modem that
 * fails to start with an I/O error escalates over two restarts, with the
 * retry flag kept in the settings on the module's flash.
 */
#include <gtest/gtest.h>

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
  // Every normal start of the modem fails with an I/O error.
  o.scenario = write_scenario("eio.json", R"({"start": ["eio"]})");
  o.max_runs = 4;
  m.start(o);
  // First start: retry flag 0 -> stored as 1, reboot. Second start: flag 1
  // read back from flash -> stored as 0, bootloader mode requested, reboot.
  // Third start: the modem comes up in bootloader mode.
  ASSERT_TRUE(m.expect_line("Bootloader mode ready", 30000)) << m.received();
  EXPECT_EQ(m.runs(), 3u);
  EXPECT_EQ(count(m.received(), "\r\nReady\r\n"), 0u) << m.received();
  m.stop();
}

}  // namespace
