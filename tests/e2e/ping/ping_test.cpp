/*
 * "AT#XPING" through the AT channel of a whole module. In virtual time the
 * modem core answers echo requests at once (a round trip of 0 ms); late
 * and missing replies come from its scenario.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "module_harness.h"
#include "regex_text.h"
#include <unistd.h>

namespace {

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

/* Reply lines, whatever round trip the loopback reply took. */
size_t replies(const std::string &text) {
  return regex_text::find_all(text, "#XPING: [0-9]+\\.[0-9]{3} seconds\r\n").size();
}

std::string write_scenario(const std::string &name, const std::string &json) {
  std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
  std::ofstream(path) << json;
  return path;
}

class Ping : public ::testing::Test {
 protected:
  // The names the tests look up come from the scenario's table.
  void SetUp() override {
    ModuleHarness::Options o;
    o.capture_uart1 = true;
    o.scenario = write_scenario(
        "ping_names.json", R"({"dns": {"hosts": {"localhost": "127.0.0.1"}, "fail": {"no.such.host.invalid": 6}}})");
    start(o);
  }
  void TearDown() override { m.stop(); }

  void start(const ModuleHarness::Options &o) {
    m.stop();
    m.start(o);
    ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
    cmd("AT+CFUN=1");
  }

  std::string cmd(const std::string &line, const std::string &final_result = "OK") {
    m.clear_received();
    m.send_line(line);
    EXPECT_TRUE(m.expect_line(final_result)) << line << ":\n" << m.received();
    return m.received();
  }

  /* Waits for n reply lines, then for quiet, so that extra lines show too. */
  std::string wait_replies(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(m.expect_line("#XPING: ", 10000)) << m.received();
    }
    m.read_for(300, 3000);
    return m.received();
  }

  ModuleHarness m;
};

TEST_F(Ping, OneRequestByDefaultAndOneUrcPerReply) {
  cmd("AT#XPING=\"127.0.0.1\",32,1000");
  ASSERT_TRUE(m.expect_line("#XPING: ")) << m.received();
  m.read_for(300, 3000);
  std::string out = m.received();
  // "OK" first; the service line has no leading CR LF. The round trip is
  // counted in whole milliseconds and takes a fraction of one in virtual
  // time: every message the modem library sends busy-waits a few
  // microseconds, a tick (30.5 us) of virtual time, and how many go out
  // before the reply depends on how the host schedules the modem core's
  // answers. So the reply reads 0 or 1 ms.
  EXPECT_TRUE(out.find("OK\r\n#XPING: 0.000 seconds\r\n") != std::string::npos ||
              out.find("OK\r\n#XPING: 0.001 seconds\r\n") != std::string::npos)
      << out;
  EXPECT_EQ(count(out, "#XPING:"), 1u) << out;

  // Three requests, three replies: each counts as received by its arrival,
  // a round trip of 0 ms too, so the average of the printed round trips
  // follows and the log counts no loss.
  cmd("AT#XLOG=1");
  cmd("AT#XPING=\"127.0.0.1\",1472,1000,3,100");
  out = wait_replies(3);
  int sum = 0;
  int n = 0;
  for (const regex_text::groups &g : regex_text::find_all(out, R"(#XPING: (\d+)\.(\d{3}) seconds\r\n)")) {
    sum += std::stoi(g[1]) * 1000 + std::stoi(g[2]);
    n++;
  }
  ASSERT_EQ(n, 3) << out;
  const auto avg = regex_text::search(out, R"(#XPING: average (\d+)\.(\d{3}) seconds\r\n)");
  ASSERT_TRUE(avg) << out;
  EXPECT_EQ(std::stoi((*avg)[1]) * 1000 + std::stoi((*avg)[2]), (sum + n / 2) / n) << out;
  EXPECT_EQ(count(out, "average"), 1u) << out;
  const std::string summary = "Packets sent=3 received=";
  std::string log;
  for (int i = 0; i < 100 && log.find(summary) == std::string::npos; i++) {
    m.read_for(20, 50);  // lets the log drain, bounded
    log = m.uart1();
  }
  EXPECT_NE(log.find(summary + "3 lost=0 (0% loss)"), std::string::npos) << log;
}

TEST_F(Ping, BadParametersAreRefusedAndNothingIsSent) {
  for (const char *line : {
           "AT#XPING=\"127.0.0.1\",1473,1000",   // too long for IPv4
           "AT#XPING=\"::1\",1453,1000",         // too long for IPv6
           "AT#XPING=\"127.0.0.1\",32,1000,0",   // count 0
           "AT#XPING=\"127.0.0.1\",32,60000,65535,60000",  // a sequence of 91 days
           "AT#XPING=\"127.0.0.1\",32,1000,1801,1000",     // just above an hour
           "AT#XPING=\"127.0.0.1\",32",          // no time-out
           "AT#XPING=\"no.such.host.invalid\",32,1000",
           "AT#XPING?",
           "AT#XPING=?",
       }) {
    cmd(line, "ERROR");
    m.read_for(200, 2000);
    const std::string out = m.received();
    EXPECT_EQ(out.find("#XPING:"), std::string::npos) << line << ":\n" << out;
  }
  // Without the packet data connection there is no local address.
  cmd("AT+CFUN=4");
  cmd("AT#XPING=\"127.0.0.1\",32,1000", "ERROR");
  m.read_for(200, 2000);
  const std::string out = m.received();
  EXPECT_EQ(out.find("#XPING:"), std::string::npos) << out;
}

TEST_F(Ping, Ipv6RepliesAreChecked) {
  cmd("AT#XPING=\"::1\",1452,1000,2,100");
  const std::string out = wait_replies(2);
  EXPECT_EQ(replies(out), 2u) << out;
}

/* Replies whose IPv4 header carries options are read at the length the
 * header gives: every request gets its reply line. */
TEST_F(Ping, RepliesWithIpOptionsAreRead) {
  for (const char *options : {"4", "40"}) {
    SCOPED_TRACE(options);
    ModuleHarness::Options o;
    o.scenario = write_scenario(std::string("ping_options_") + options + ".json",
                                std::string(R"({"sockets": {"icmp_ip_options": )") + options + "}}");
    start(o);
    cmd("AT#XPING=\"127.0.0.1\",32,1000,2,100");
    const std::string out = wait_replies(2);
    EXPECT_EQ(replies(out), 2u) << out;
  }
}

TEST_F(Ping, NoReplyWithinTheTimeoutGivesNoUrc) {
  ModuleHarness::Options o;
  o.scenario = write_scenario("ping_silent.json", R"({"sockets": {"icmp_silent": true}})");
  start(o);
  cmd("AT#XPING=\"127.0.0.1\",64,500,2,100");
  // The sequence holds the command queue: this line is answered after it.
  m.send_line("AT+CGMI");
  ASSERT_TRUE(m.expect_line("VLK", 10000)) << m.received();
  ASSERT_TRUE(m.expect_line("OK")) << m.received();
  EXPECT_EQ(m.received().find("#XPING"), std::string::npos) << m.received();
}

TEST_F(Ping, CommandsWaitUntilTheSequenceEnds) {
  cmd("AT#XPING=\"localhost\",16,1000,3,2000");
  m.send_line("AT+CGMI");
  ASSERT_TRUE(m.expect_line("VLK", 20000)) << m.received();
  const std::string out = m.received();
  EXPECT_EQ(replies(out), 3u) << out;
  EXPECT_LT(out.rfind("#XPING:"), out.find("VLK")) << out;
}

/* The pdn parameter names a context: the socket binds to that context's
 * PDN id, which the log of the request shows. */
TEST_F(Ping, ContextIdBindsToItsPdn) {
  ModuleHarness::Options o;
  o.capture_uart1 = true;
  o.scenario = write_scenario("ping_pdn.json", R"({"pdn": {"contexts": [{"cid": 0}, {"cid": 1, "pdn_id": 5}]}})");
  start(o);
  cmd("AT#XLOG=2");  // debug level
  cmd("AT#XPING=\"127.0.0.1\",32,1000,1,100,1");
  ASSERT_TRUE(m.expect_line("#XPING: ")) << m.received();
  std::string log;
  for (int i = 0; i < 100 && log.find("Use PDN: ") == std::string::npos; i++) {
    m.read_for(20, 50);  // lets the log drain, bounded
    log = m.uart1();
  }
  EXPECT_NE(log.find("Use PDN: 5"), std::string::npos) << log;
  EXPECT_EQ(log.find("Use PDN: 1"), std::string::npos) << log;
}

TEST(PingRealTime, RoundTripTimesAndTheirAverage) {
  ModuleHarness m;
  ModuleHarness::Options o;
  o.mode = RTOS_TIME_REAL;
  o.scenario = write_scenario("ping_late.json", R"({"sockets": {"icmp_delay_ms": 400}})");
  m.start(o);
  ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
  m.send_line("AT+CFUN=1");
  ASSERT_TRUE(m.expect_line("OK")) << m.received();
  m.clear_received();
  m.send_line("AT#XPING=\"127.0.0.1\",32,2000,3,50");
  ASSERT_TRUE(m.expect_line("#XPING: average", 20000)) << m.received();
  const std::string out = m.received();
  m.stop();
  int replies = 0;
  int sum = 0;
  for (const regex_text::groups &g : regex_text::find_all(out, R"(#XPING: (\d+)\.(\d{3}) seconds\r\n)")) {
    const int ms = std::stoi(g[1]) * 1000 + std::stoi(g[2]);
    // The round trip counts from the send's return, which comes after the
    // modem took the request and started its 400 ms: a loaded host shortens
    // it by as long as it keeps the application from running, so the bound
    // leaves room for that.
    EXPECT_GE(ms, 200) << out;
    EXPECT_LT(ms, 2000) << out;
    sum += ms;
    replies++;
  }
  EXPECT_EQ(replies, 3) << out;
  const auto avg = regex_text::search(out, R"(#XPING: average (\d+)\.(\d{3}) seconds\r\n)");
  ASSERT_TRUE(avg) << out;
  const int avg_ms = std::stoi((*avg)[1]) * 1000 + std::stoi((*avg)[2]);
  EXPECT_EQ(avg_ms, (sum + replies / 2) / replies) << out;
}

}  // namespace
