/*
 * The "#XSMS" commands through the AT channel of a whole module: start,
 * stop and send with their errors, messages sent to the module's own
 * number coming back as URCs, and concatenated messages from the
 * network assembled into one URC (parts out of order, too many parts,
 * another reference, an incomplete message timing out).
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "module_harness.h"
#include "sim_modem/modem.h"
#include "sim_modem/sms.h"

namespace {

constexpr const char *kOwn = "358401234567";

std::string write_scenario(const std::string &name, const std::string &json) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << json;
  return path;
}

std::vector<unsigned char> text(const std::string &s) { return {s.begin(), s.end()}; }

// A part of a concatenated 7-bit message from +4930123.
std::string part(int ref, int total, int seq, const std::string &body) {
  char udh[16];
  std::snprintf(udh, sizeof(udh), "0003%02X%02X%02X", ref, total, seq);
  return sim_modem_sms_deliver_pdu("4930123", 0x00, udh, text(body));
}

// Starts the module with the sms scenario section, online.
void start(ModuleHarness &m, const std::string &name, const std::string &sms) {
  ModuleHarness::Options o;
  o.scenario = write_scenario(name, "{\"sms\": " + sms + "}");
  m.start(o);
  ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
  m.send_line("AT+CFUN=1");
  ASSERT_TRUE(m.expect_line("OK")) << m.received();
}

// Sends line and waits for its final result ("OK" or "ERROR").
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

// Waits, bounded, for text in what arrived since the last command.
bool arrived(ModuleHarness &m, const std::string &what, int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms; waited += 200) {
    if (m.received().find(what) != std::string::npos) {
      return true;
    }
    m.read_for(100, 200);
  }
  return m.received().find(what) != std::string::npos;
}

bool ok(const std::string &rx) { return rx.find("\r\nOK\r\n") != std::string::npos; }
bool error(const std::string &rx) { return rx.find("ERROR\r\n") != std::string::npos; }

TEST(SmsModule, CommandsAndLoopback) {
  ModuleHarness m;
  start(m, "sms_loop.json", R"({"time": "26/12/15,14:30:00", "timezone": -20})");

  std::string rx = command(m, "AT#XSMS=?");
  EXPECT_NE(rx.find("\r\n#XSMS: (0,1,2),<number>,<message>\r\n"), std::string::npos) << rx;
  EXPECT_TRUE(ok(rx)) << rx;
  EXPECT_TRUE(error(command(m, "AT#XSMS?")));
  EXPECT_TRUE(error(command(m, "AT#XSMS=2,\"358401234567\",\"early\""))) << "send before start";
  EXPECT_TRUE(ok(command(m, "AT#XSMS=1")));
  EXPECT_TRUE(error(command(m, "AT#XSMS=1"))) << "started twice";
  EXPECT_TRUE(error(command(m, "AT#XSMS=3")));
  EXPECT_TRUE(error(command(m, "AT#XSMS=2,\"123456789012345678901\",\"x\""))) << "number too long";
  EXPECT_TRUE(error(command(m, "AT#XSMS=2,\"12a4\",\"x\""))) << "not a number";
  EXPECT_TRUE(error(command(m, "AT#XSMS=2,\"12\""))) << "no message";

  rx = command(m, "AT#XSMS=2,\"+358401234567\",\"Hello, [world] 5$\"");
  ASSERT_TRUE(ok(rx)) << rx;
  ASSERT_TRUE(arrived(m, "#XSMS: \"26-12-15 14:30:00 UTC-05:00\",\"358401234567\",\"Hello, [world] 5$\""))
      << m.received();

  // A long text travels as parts and comes back as one URC.
  std::string long_text;
  for (int i = 0; long_text.size() < 400; i++) {
    long_text += "line " + std::to_string(i) + "; ";
  }
  rx = command(m, "AT#XSMS=2,\"358401234567\",\"" + long_text + "\"");
  ASSERT_TRUE(ok(rx)) << rx;
  ASSERT_TRUE(arrived(m, "\",\"358401234567\",\"" + long_text + "\"", 10000)) << m.received();

  // Stopped: nothing arrives; started again: it does.
  EXPECT_TRUE(ok(command(m, "AT#XSMS=0")));
  EXPECT_TRUE(error(command(m, "AT#XSMS=2,\"358401234567\",\"x\"")));
  EXPECT_TRUE(ok(command(m, "AT#XSMS=1")));
  rx = command(m, "AT#XSMS=2,\"358401234567\",\"again\"");
  ASSERT_TRUE(ok(rx)) << rx;
  ASSERT_TRUE(arrived(m, "\"358401234567\",\"again\"")) << m.received();
  m.stop();
}

TEST(SmsModule, ConcatenatedMessagesFromTheNetwork) {
  // The test process builds the PDUs with the scenario's time stamp.
  ASSERT_TRUE(sim_modem_scenario_load_json(R"({"sms": {"time": "26/01/02,03:04:05", "timezone": 22}})"));
  std::vector<std::string> inbox = {
      part(7, 3, 2, "BBB"), part(7, 3, 3, "CCC"), part(7, 3, 1, "AAA"),  // out of order
      part(9, 11, 1, "too many"),                                           // 11 parts: ignored
      part(8, 2, 1, "lost"), part(5, 2, 1, "new "), part(5, 2, 2, "one"),  // another reference drops "lost"
      sim_modem_sms_deliver_pdu("4930123", 0x00, "", text("plain")),
      part(1, 3, 1, "never"), part(1, 3, 2, "complete"),  // times out
  };
  std::string list;
  for (const auto &pdu : inbox) {
    list += (list.empty() ? "\"" : ",\"") + pdu + "\"";
  }
  ModuleHarness m;
  start(m, "sms_concat.json", R"({"time": "26/01/02,03:04:05", "timezone": 22, "inbox": [)" + list + "]}");
  ASSERT_TRUE(ok(command(m, "AT#XSMS=1")));

  ASSERT_TRUE(arrived(m, "#XSMS: \"26-01-02 03:04:05 UTC+05:30\",\"4930123\",\"AAABBBCCC\""))
      << m.received();
  ASSERT_TRUE(arrived(m, "#XSMS: \"26-01-02 03:04:05 UTC+05:30\",\"4930123\",\"new one\""))
      << m.received();
  ASSERT_TRUE(arrived(m, "\"4930123\",\"plain\"", 10000)) << m.received();
  // The incomplete message goes after 180 s (virtual time): a message of
  // two parts with the same reference is then collected afresh, where it
  // would otherwise be dropped for its other part count.
  m.read_for(1500, 3000);
  const std::string rx = command(m, "AT#XSMS=2,\"358401234567\",\"" + std::string(161, 'z') + "\"");
  ASSERT_TRUE(ok(rx)) << rx;
  ASSERT_TRUE(arrived(m, "\"358401234567\",\"" + std::string(161, 'z') + "\"", 10000)) << m.received();
  EXPECT_EQ(m.received().find("too many"), std::string::npos);
  EXPECT_EQ(m.received().find("lost"), std::string::npos);
  EXPECT_EQ(m.received().find("never"), std::string::npos);
  m.stop();
}

}  // namespace
