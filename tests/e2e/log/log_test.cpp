/*
 * Log output control through the AT channel of a whole module: the log on
 * the second UART is off after start-up until "AT#XLOG" turns it on, the
 * AT traffic is logged with sensitive commands and responses redacted in
 * mode 1, as hex dumps in mode 2, and not at all once logging is off.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "module_harness.h"

namespace {

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    ModuleHarness::Options o;
    o.capture_uart1 = true;
    // The cloud's name, looked up by its connection, comes from the
    // scenario's table: not found.
    o.scenario = ::testing::TempDir() + std::to_string(getpid()) + "_log_names.json";
    std::ofstream(o.scenario) << R"({"dns": {"fail": {"coap.cloud.vlk": 6}}})";
    m.start(o);
    ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
  }
  void TearDown() override { m.stop(); }

  std::string cmd(const std::string &line, const std::string &final_result = "OK") {
    m.clear_received();
    m.send_line(line);
    EXPECT_TRUE(m.expect_line(final_result)) << line << ":\n" << m.received();
    return m.received();
  }
  /* Waits (bounded) until the second UART has shown text after `from`. */
  bool uart1_shows(const std::string &text, size_t from = 0, int timeout_ms = 5000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      std::string out = m.uart1();
      if (out.size() > from && out.find(text, from) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  ModuleHarness m;
};

TEST_F(Log, OffAfterStartUpUntilTheHostTurnsItOn) {
  // The start-up log goes out, ending with the hint.
  ASSERT_TRUE(uart1_shows("Use AT#XLOG=1 to enable UART logging")) << m.uart1();
  EXPECT_NE(cmd("AT#XLOG?").find("#XLOG: 0"), std::string::npos) << m.received();
  cmd("AT+CGMR");  // not logged: checked once the log is on again (below)

  EXPECT_NE(cmd("AT#XLOG=?").find("#XLOG: (0,1,2)"), std::string::npos) << m.received();
  for (const char *bad : {"AT#XLOG=3", "AT#XLOG=-1", "AT#XLOG=x", "AT#XLOG"}) {
    cmd(bad, "ERROR");
  }
  EXPECT_NE(cmd("AT#XLOG?").find("#XLOG: 0"), std::string::npos) << m.received();

  cmd("AT#XLOG=1");
  EXPECT_NE(cmd("AT#XLOG?").find("#XLOG: 1"), std::string::npos) << m.received();
  cmd("AT+CGMI");
  EXPECT_TRUE(uart1_shows("<inf> cv_log: RX: AT+CGMI\r\n")) << m.uart1();
  EXPECT_TRUE(uart1_shows("<inf> cv_log: TX: VLK\r\n")) << m.uart1();
  // The log keeps its order: a line of the AT+CGMR sent while it was off
  // would have come before these.
  EXPECT_EQ(m.uart1().find("RX: AT+CGMR"), std::string::npos) << m.uart1();

  // Off again: nothing of the commands sent while it is off, which the log
  // would write before those of a command sent once it is on again.
  cmd("AT#XLOG=0");
  cmd("AT+CGMM");
  EXPECT_NE(cmd("AT#XLOG?").find("#XLOG: 0"), std::string::npos) << m.received();
  cmd("AT#XLOG=1");
  cmd("AT+CGSN");
  ASSERT_TRUE(uart1_shows("<inf> cv_log: RX: AT+CGSN\r\n")) << m.uart1();
  const std::string out = m.uart1();
  const size_t off = out.find("TX: VLK\r\n");
  const std::string gap = out.substr(off, out.find("RX: AT+CGSN") - off);
  // Only the lines of the two switches themselves may be there.
  size_t at = gap.find("\r\n") + 2;
  for (size_t eol; (eol = gap.find("\r\n", at)) != std::string::npos; at = eol + 2) {
    const std::string line = gap.substr(at, eol - at);
    EXPECT_TRUE(line.find("RX: AT#XLOG=0") != std::string::npos || line.find("RX: AT#XLOG=1") != std::string::npos ||
                line.find("TX: OK") != std::string::npos)
        << "logged while off: " << line;
  }
}

TEST_F(Log, SensitiveCommandsAndResponsesAreRedactedInModeOne) {
  cmd("AT#XLOG=1");
  const std::string secret = "-----BEGIN CERTIFICATE-----sekrit-----END CERTIFICATE-----";
  const std::string write = "AT%CMNG=0,4242,0,\"" + secret + "\"";
  cmd(write);
  // The name and the number of bytes after it: 12 + the quoted content.
  const std::string redacted = "RX: AT%CMNG [+" + std::to_string(write.size() - 7) + " B redacted]\r\n";
  EXPECT_TRUE(uart1_shows(redacted)) << m.uart1();
  // The test form is not sensitive (this modem answers it with ERROR).
  cmd("AT%CMNG=?", "ERROR");
  EXPECT_TRUE(uart1_shows("RX: AT%CMNG=?\r\n")) << m.uart1();

  // A listing: one redacted line with the count of every hidden line, then OK.
  cmd("AT%CMNG=0,4243,0,\"second\"");
  const std::string listing = cmd("AT%CMNG=1");
  size_t body = 0;
  size_t lines = 0;
  for (size_t at = listing.find("%CMNG: "); at != std::string::npos; at = listing.find("%CMNG: ", at + 1)) {
    body += listing.find("\r\n", at) - at;
    lines++;
  }
  ASSERT_GE(lines, 2u) << listing;
  const std::string tx = "TX: %CMNG: [+" + std::to_string(body - 6) + " B redacted]\r\n";
  ASSERT_TRUE(uart1_shows(tx)) << m.uart1();
  // The final result's line may reach the second UART a little later.
  EXPECT_TRUE(uart1_shows("TX: OK\r\n", m.uart1().find(tx))) << m.uart1();
  const std::string out = m.uart1();
  EXPECT_EQ(out.find("sekrit"), std::string::npos) << out;
  EXPECT_EQ(out.find("second"), std::string::npos) << out;
}

// The cloud FOTA command carries a project key like the observability
// commands: its parameters are hidden too.
TEST_F(Log, CloudFotaProjectKeyIsRedacted) {
  cmd("AT#XLOG=1");
  const std::string line = "AT#XVLKCLOUDFOTA=1,\"proj-key-sekrit\"";
  cmd(line, "OK");
  EXPECT_TRUE(uart1_shows("RX: AT#XVLKCLOUDFOTA [+" + std::to_string(line.size() - 16) + " B redacted]\r\n"))
      << m.uart1();
  EXPECT_EQ(m.uart1().find("proj-key-sekrit"), std::string::npos) << m.uart1();
}

TEST_F(Log, ModeTwoLogsTheTrafficAsHexDumps) {
  cmd("AT#XLOG=2");
  cmd("AT%CMNG=0,4244,0,\"plain\"");
  EXPECT_TRUE(uart1_shows("cv_log_rx_command: RX\r\n")) << m.uart1();
  EXPECT_TRUE(uart1_shows("cv_log_tx: TX\r\n")) << m.uart1();
  // The dump's printable column shows the unredacted line.
  EXPECT_TRUE(uart1_shows("plain")) << m.uart1();
  EXPECT_EQ(m.uart1().find("B redacted]"), std::string::npos) << m.uart1();

  // Back to mode 1: redaction again, the output stays on.
  cmd("AT#XLOG=1");
  cmd("AT%CMNG=3,4244,0");
  EXPECT_TRUE(uart1_shows("RX: AT%CMNG [+")) << m.uart1();
}

/* The GNSS, cloud and CoAP command units give their debug lines like the
 * other command units. */
TEST_F(Log, GnssCloudAndCoapUnitsLogAtDebugLevel) {
  cmd("AT#XLOG=2");
  cmd("AT+CFUN=1");
  size_t mark = m.uart1().size();
  cmd("AT#XGNSS=1,0,0");
  EXPECT_TRUE(uart1_shows("<dbg> cv_gnss: ", mark, 20000)) << m.uart1().substr(mark);
  cmd("AT#XGNSS=0");
  mark = m.uart1().size();
  cmd("AT#XVLKCLOUD=1");
  EXPECT_TRUE(uart1_shows("<dbg> cv_vlkcloud: vlkcloud_conn_work_fn: Connecting to VLK Cloud", mark))
      << m.uart1().substr(mark);
  cmd("AT#XVLKCLOUD=0");
  // A non-confirmable GET on a UDP socket towards a loopback port: the
  // request's path is a debug line.
  const std::string socket = cmd("AT#XSOCKET=1,2,0");
  const size_t at = socket.find("#XSOCKET: ");
  ASSERT_NE(at, std::string::npos) << socket;
  const std::string h = std::to_string(std::atoi(socket.c_str() + at + 10));
  EXPECT_NE(cmd("AT#XCONNECT=" + h + ",\"127.0.0.1\",5683").find("#XCONNECT: " + h + ",1"), std::string::npos)
      << m.received();
  mark = m.uart1().size();
  cmd("AT#XCOAPCREQ=" + h + ",\"dbg/path\",1");
  EXPECT_TRUE(uart1_shows("<dbg> cv_coap: CoAP path: dbg/path", mark)) << m.uart1().substr(mark);
}

}  // namespace
