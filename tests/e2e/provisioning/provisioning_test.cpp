/*
 * The "#XVLKPROV" command through the AT channel of a whole module: the
 * client is initialised at start ("Ready", no "INIT ERROR"), the test and
 * read forms, a parameter refused, and a triggered attempt whose service
 * cannot be reached ending in the failure URC.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "module_harness.h"

namespace {

std::string command(ModuleHarness &m, const std::string &line) {
  m.clear_received();
  m.send_line(line);
  for (int i = 0; i < 50; i++) {
    const std::string &rx = m.received();
    if (rx.find("\r\nOK\r\n") != std::string::npos || rx.find("ERROR\r\n") != std::string::npos) {
      return rx;
    }
    m.read_for(50, 200);
  }
  return m.received();
}

bool arrived(ModuleHarness &m, const std::string &what, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 200) {
    if (m.received().find(what) != std::string::npos) {
      return true;
    }
    m.read_for(100, 200);
  }
  return m.received().find(what) != std::string::npos;
}

TEST(ProvisioningModule, CommandFormsAndAFailedAttempt) {
  ModuleHarness m;
  // The service's name is not found in the scenario's table.
  ModuleHarness::Options o;
  o.scenario = ::testing::TempDir() + std::to_string(getpid()) + "_provisioning_names.json";
  std::ofstream(o.scenario) << R"({"dns": {"fail": {"coap.vlkcloud.com": 6}}})";
  m.start(o);
  ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
  EXPECT_EQ(m.received().find("INIT ERROR"), std::string::npos);

  EXPECT_EQ(command(m, "AT#XVLKPROV=?"), "\r\n#XVLKPROV\r\n\r\nOK\r\n");
  EXPECT_NE(command(m, "AT#XVLKPROV?").find("ERROR"), std::string::npos);
  EXPECT_NE(command(m, "AT#XVLKPROV=1").find("ERROR"), std::string::npos);
  EXPECT_NE(command(m, "AT#XVLKPROV=").find("ERROR"), std::string::npos);

  // Registered, so the modem has network time; the service's name does
  // not resolve, so the attempt fails.
  ASSERT_NE(command(m, "AT+CFUN=1").find("OK"), std::string::npos);
  const std::string rx = command(m, "AT#XVLKPROV");
  EXPECT_NE(rx.find("\r\nOK\r\n"), std::string::npos) << rx;
  EXPECT_TRUE(arrived(m, "\r\n#XVLKPROV: -1\r\n", 30000)) << m.received();
}

}  // namespace
