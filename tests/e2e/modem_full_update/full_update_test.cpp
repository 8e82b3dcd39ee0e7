/*
 * A modem that fails every normal start with an I/O error: after the
 * retry reboot and the bootloader-mode request, the module starts the
 * modem in bootloader mode, the modem's boot ROM answers, and the host is
 * told that the module waits for a full modem image.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "module_harness.h"
#include <unistd.h>

namespace {

TEST(ModemFullUpdate, RepeatedIoErrorsEndInBootloaderMode) {
  ModuleHarness m;
  ModuleHarness::Options o;
  o.capture_console = true;
  o.scenario = ::testing::TempDir() + std::to_string(getpid()) + "_full_update_eio.json";
  std::ofstream(o.scenario) << R"({"start": ["eio"]})";
  m.start(o);
  ASSERT_TRUE(m.expect_line("Bootloader mode ready", 30000)) << m.received() << m.console();
  EXPECT_EQ(m.received().find("Ready"), std::string::npos) << "no normal start: " << m.received();
  // Only the update commands and the reset are taken in this mode.
  m.clear_received();
  m.send_line("AT");
  ASSERT_TRUE(m.expect_line("ERROR")) << m.received();
  m.stop();
  EXPECT_EQ(m.console().find("Failed to initialize bootloader mode"), std::string::npos) << m.console();
}

}  // namespace
