/*
 * The "#XSMS" commands through the AT channel of a whole module: start,
 * stop and send with their errors, messages sent to the module's own
 * number coming back as URCs, and concatenated messages from the
 * network assembled into one URC (parts out of order, too many parts,
 * another reference, an incomplete message timing out, repeated parts),
 * the senders by their type of address, and the texts the host receives: escaped so that no sender can end the
 * URC's line or quoted string, plain texts unchanged.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "module_harness.h"
#include "sim_modem/modem.h"
#include "sim_modem/sms.h"
#include <unistd.h>

namespace {

constexpr const char *kOwn = "358401234567";

std::string write_scenario(const std::string &name, const std::string &json) {
  std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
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
  ASSERT_TRUE(arrived(m, "#XSMS: \"26-12-15 14:30:00 UTC-05:00\",\"+358401234567\",\"Hello, [world] 5$\""))
      << m.received();

  // A long text travels as parts and comes back as one URC.
  std::string long_text;
  for (int i = 0; long_text.size() < 400; i++) {
    long_text += "line " + std::to_string(i) + "; ";
  }
  rx = command(m, "AT#XSMS=2,\"358401234567\",\"" + long_text + "\"");
  ASSERT_TRUE(ok(rx)) << rx;
  ASSERT_TRUE(arrived(m, "\",\"+358401234567\",\"" + long_text + "\"", 10000)) << m.received();

  // Stopped: nothing arrives; started again: it does.
  EXPECT_TRUE(ok(command(m, "AT#XSMS=0")));
  EXPECT_TRUE(error(command(m, "AT#XSMS=2,\"358401234567\",\"x\"")));
  EXPECT_TRUE(ok(command(m, "AT#XSMS=1")));
  rx = command(m, "AT#XSMS=2,\"358401234567\",\"again\"");
  ASSERT_TRUE(ok(rx)) << rx;
  ASSERT_TRUE(arrived(m, "\"+358401234567\",\"again\"")) << m.received();
  m.stop();
}

TEST(SmsModule, ConcatenatedMessagesFromTheNetwork) {
  // The test process builds the PDUs with the scenario's time stamp.
  ASSERT_TRUE(sim_modem_scenario_load_json(R"({"sms": {"time": "26/01/02,03:04:05", "timezone": 22}})"));
  std::vector<std::string> inbox = {
      part(7, 3, 2, "BBB"), part(7, 3, 3, "CCC"), part(7, 3, 1, "AAA"),  // out of order
      part(9, 11, 1, "too many"),                                           // 11 parts, the rest never comes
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

  ASSERT_TRUE(arrived(m, "#XSMS: \"26-01-02 03:04:05 UTC+05:30\",\"+4930123\",\"AAABBBCCC\""))
      << m.received();
  ASSERT_TRUE(arrived(m, "#XSMS: \"26-01-02 03:04:05 UTC+05:30\",\"+4930123\",\"new one\""))
      << m.received();
  ASSERT_TRUE(arrived(m, "\"+4930123\",\"plain\"", 10000)) << m.received();
  // The incomplete message goes after 180 s (virtual time): a message of
  // two parts with the same reference is then collected afresh, where it
  // would otherwise be dropped for its other part count.
  m.read_for(1500, 3000);
  const std::string rx = command(m, "AT#XSMS=2,\"358401234567\",\"" + std::string(161, 'z') + "\"");
  ASSERT_TRUE(ok(rx)) << rx;
  ASSERT_TRUE(arrived(m, "\"+358401234567\",\"" + std::string(161, 'z') + "\"", 10000)) << m.received();
  EXPECT_EQ(m.received().find("too many"), std::string::npos);
  EXPECT_EQ(m.received().find("lost"), std::string::npos);
  EXPECT_EQ(m.received().find("never"), std::string::npos);
  m.stop();
}

// Septets of a GSM 7-bit text written in ASCII: the characters that the
// default alphabet holds at their ASCII codes, "\\" through the escape.
std::vector<unsigned char> gsm(const std::string &s) {
  std::vector<unsigned char> out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out.insert(out.end(), {0x1B, 0x2F});
    } else {
      EXPECT_TRUE(c == '\r' || c == '\n' || (c >= ' ' && c <= 'z' && c != '$' && c != '@' && c != '_' &&
                                             !(c >= '[' && c <= '`')))
          << "no GSM character at its ASCII code: " << c;
      out.push_back(c);
    }
  }
  return out;
}

// The PDU of a message from +4930123 with the time stamp 26-12-15
// 14:30:00 in zone tz (quarter hours).
std::string deliver(int tz, unsigned dcs, const std::string &udh, const std::vector<unsigned char> &data) {
  EXPECT_TRUE(sim_modem_scenario_load_json(R"({"sms": {"time": "26/12/15,14:30:00", "timezone": )" +
                                           std::to_string(tz) + "}}"));
  return sim_modem_sms_deliver_pdu("4930123", dcs, udh, data);
}

std::string inbox_json(const std::vector<std::string> &pdus) {
  std::string list;
  for (const auto &pdu : pdus) {
    list += (list.empty() ? "\"" : ",\"") + pdu + "\"";
  }
  return R"({"inbox": [)" + list + "]}";
}

// The "#XSMS" lines in rx, in order.
std::vector<std::string> sms_urcs(const std::string &rx) {
  std::vector<std::string> out;
  for (size_t at = rx.find("\r\n#XSMS:"); at != std::string::npos; at = rx.find("\r\n#XSMS:", at + 1)) {
    const size_t end = rx.find("\r\n", at + 2);
    out.push_back(rx.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at));
  }
  return out;
}

std::string urc(const std::string &zone, const std::string &text) {
  return "\r\n#XSMS: \"26-12-15 14:30:00 UTC" + zone + "\",\"+4930123\",\"" + text + "\"\r\n";
}

TEST(SmsModule, TextsReachTheHostEscaped) {
  std::string plain160;
  while (plain160.size() < 160) {
    plain160 += "The quick brown fox jumps over the lazy dog 0123456789 (ok?) #1 ";
  }
  plain160.resize(160);
  std::vector<unsigned char> controls;
  std::string controls_rx;
  for (int c = 0; c <= 0x9F; c = c == 0x1F ? 0x7F : c + 1) {
    controls.push_back(static_cast<unsigned char>(c));
    char e[4];
    std::snprintf(e, sizeof(e), "\\%02X", c);
    controls_rx += e;
  }
  struct Case {
    const char *what;
    unsigned dcs;
    std::vector<unsigned char> data;
    std::string rx;
  };
  const std::vector<Case> cases = {
      {"plain", 0x00, gsm("Plain text, 123. (Yes!)"), "Plain text, 123. (Yes!)"},
      {"a forged final result", 0x00, gsm("\r\nOK\r\n"), "\\0D\\0AOK\\0D\\0A"},
      {"a forged URC", 0x00, gsm("\r\n#XFOTA: 5,0\r\n"), "\\0D\\0A#XFOTA: 5,0\\0D\\0A"},
      {"CR alone, LF alone", 0x00, gsm("a\rb\nc"), "a\\0Db\\0Ac"},
      {"quotes", 0x00, gsm("say \"hi\",\"x"), "say \\22hi\\22,\\22x"},
      {"backslashes", 0x00, gsm("C:\\temp \\41\\"), "C:\\temp \\5C41\\"},
      {"160 characters", 0x00, gsm(plain160), plain160},
      {"upper half of the character set", 0x00, {'c', 'a', 'f', 0x05, ' ', '5', 0x1B, 0x65}, "caf\xE9 5\xA4"},
      {"every control character, 8-bit", 0x04, controls, controls_rx},
      {"8-bit data", 0x04, {'A', 0x00, 'B', 0xFF, 0xA0, '"', 0x0D, 0x0A, '\\', 'f', '0', 'z'},
       "A\\00B\xFF\xA0\\22\\0D\\0A\\5Cf0z"},
  };
  std::vector<std::string> pdus;
  for (const Case &c : cases) {
    pdus.push_back(deliver(0, c.dcs, "", c.data));
  }
  // West of UTC by less than an hour keeps the sign.
  const std::vector<std::pair<int, std::string>> zones = {
      {-1, "-00:15"}, {-2, "-00:30"}, {-3, "-00:45"}, {-4, "-01:00"}, {1, "+00:15"}, {-21, "-05:15"}};
  for (const auto &z : zones) {
    pdus.push_back(deliver(z.first, 0x00, "", gsm("zone " + z.second)));
  }
  ModuleHarness m;
  start(m, "sms_texts.json", inbox_json(pdus));
  ASSERT_TRUE(ok(command(m, "AT#XSMS=1")));
  ASSERT_TRUE(arrived(m, "zone -05:15\"\r\n", 30000)) << m.received();
  const std::string rx = m.received();
  for (const Case &c : cases) {
    EXPECT_NE(rx.find(urc("+00:00", c.rx)), std::string::npos) << c.what << "\n" << rx;
  }
  for (const auto &z : zones) {
    EXPECT_NE(rx.find(urc(z.second, "zone " + z.second)), std::string::npos) << z.first << "\n" << rx;
  }
  // Nothing a sender wrote starts a line of its own.
  EXPECT_EQ(rx.find("\r\nOK\r\n", rx.find("\r\n#XSMS:")), std::string::npos) << rx;
  EXPECT_EQ(rx.find("#XFOTA: 5,0\r"), std::string::npos) << rx;
  m.stop();
}

TEST(SmsModule, RepeatedPartsAreTakenOnce) {
  const std::vector<std::string> pdus = {
      // 1, 2, 2 of three: complete only with part 3.
      deliver(0, 0x00, "00031E0301", gsm("one-")),
      deliver(0, 0x00, "00031E0302", gsm("two-")),
      deliver(0, 0x00, "00031E0302", gsm("two-")),
      deliver(0, 0x00, "00031E0303", gsm("three")),
      // 2, 2 of two: nothing before part 1, which brings the head.
      deliver(0, 0x00, "00031F0202", gsm("B")),
      deliver(0, 0x00, "00031F0202", gsm("B")),
      deliver(0, 0x00, "00031F0201", gsm("A")),
      deliver(0, 0x00, "", gsm("last")),
  };
  ModuleHarness m;
  start(m, "sms_repeated.json", inbox_json(pdus));
  ASSERT_TRUE(ok(command(m, "AT#XSMS=1")));
  ASSERT_TRUE(arrived(m, urc("+00:00", "last"), 30000)) << m.received();
  EXPECT_EQ(sms_urcs(m.received()),
            (std::vector<std::string>{urc("+00:00", "one-two-three"), urc("+00:00", "AB"), urc("+00:00", "last")}))
      << m.received();
  m.stop();
}

// The sender as the host reads it, by its type of address: a number with
// its "+" when international, a name (alphanumeric, as services send) as
// its characters, escaped as texts are. A message of more parts than the
// module keeps comes with the text of its first 10 parts once those are
// in; its other parts are not reported again.
TEST(SmsModule, SendersAndMessagesOfManyParts) {
  ASSERT_TRUE(sim_modem_scenario_load_json(R"({"sms": {"time": "26/12/15,14:30:00", "timezone": 0}})"));
  const struct {
    const char *what;
    std::string sender;
    unsigned type;
    std::string rx;
  } senders[] = {
      {"international", "4930123", 0x91, "+4930123"},
      {"national", "0401234567", 0xA1, "0401234567"},
      {"unknown type", "12345", 0x81, "12345"},
      {"name", "MyBank", 0xD0, "MyBank"},
      {"name of 11 characters", "InfoService", 0xD0, "InfoService"},
      {"name with a quote", "A\"B", 0xD0, "A\\22B"},
  };
  std::vector<std::string> pdus, expected;
  for (const auto &c : senders) {
    pdus.push_back(sim_modem_sms_deliver_pdu(c.sender, 0x00, "", gsm(c.what), c.type));
    expected.push_back("\r\n#XSMS: \"26-12-15 14:30:00 UTC+00:00\",\"" + c.rx + "\",\"" + c.what + "\"\r\n");
  }
  // Twelve parts, the last first: the first ten make the message.
  std::string ten;
  for (int seq : {12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) {
    char udh[16];
    std::snprintf(udh, sizeof(udh), "00032A0C%02X", seq);
    pdus.push_back(sim_modem_sms_deliver_pdu("MyBank", 0x00, udh, gsm("part " + std::to_string(seq) + ";"), 0xD0));
    if (seq <= 10) {
      ten += "part " + std::to_string(seq) + ";";
    }
  }
  pdus.push_back(deliver(0, 0x00, "", gsm("last")));
  expected.push_back("\r\n#XSMS: \"26-12-15 14:30:00 UTC+00:00\",\"MyBank\",\"" + ten + "\"\r\n");
  expected.push_back(urc("+00:00", "last"));
  ModuleHarness m;
  start(m, "sms_senders.json", inbox_json(pdus));
  ASSERT_TRUE(ok(command(m, "AT#XSMS=1")));
  ASSERT_TRUE(arrived(m, urc("+00:00", "last"), 30000)) << m.received();
  EXPECT_EQ(sms_urcs(m.received()), expected) << m.received();
  m.stop();
}

}  // namespace
