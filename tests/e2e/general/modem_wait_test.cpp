/*
 * Waits on the modem of the whole module through its AT channel, in
 * virtual time: name look-ups the modem answers late, and a modem that
 * answers a command late or never. Each wait is timed from the module's
 * log of the command line to its log of the final result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "module_harness.h"
#include "regex_text.h"
#include <unistd.h>

namespace {

std::string write_scenario(const std::string &name, const std::string &json) {
  std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
  std::ofstream(path) << json;
  return path;
}

class ModemWait : public ::testing::Test {
 protected:
  void TearDown() override { m.stop(); }

  void start(const std::string &name, const std::string &scenario) {
    ModuleHarness::Options o;
    o.capture_uart1 = true;
    o.scenario = write_scenario(name, scenario);
    m.stop();
    m.start(o);
    ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
    cmd("AT+CFUN=1");
    cmd("AT#XLOG=1");
  }

  std::string cmd(const std::string &line, const std::string &final_result = "OK") {
    m.clear_received();
    m.send_line(line);
    EXPECT_TRUE(m.expect_line(final_result, 20000)) << line << ":\n" << m.received();
    return m.received();
  }

  /* Firmware time in ms from the log of the line to the log of the final
   * result after it; -1 when either is missing. */
  int64_t took_ms(const std::string &line, const std::string &final_result) {
    const std::string rx = "RX: " + line + "\r\n";
    const std::string tx = "TX: " + final_result + "\r\n";
    std::string log;
    for (int i = 0; i < 100; i++) {
      log = m.uart1();
      const size_t at = log.rfind(rx);
      if (at != std::string::npos && log.find(tx, at) != std::string::npos) {
        return stamp(log, log.find(tx, at)) - stamp(log, at);
      }
      m.read_for(20, 50);  // lets the log drain, bounded
    }
    ADD_FAILURE() << line << " or its " << final_result << " not in the log:\n" << log;
    return -1;
  }

  /* The time stamp of the log line holding offset at, in ms. */
  static int64_t stamp(const std::string &log, size_t at) {
    const size_t begin = log.rfind('[', at);
    const auto g = regex_text::search(log.substr(begin, 20), R"(^\[(\d+):(\d+):(\d+)\.(\d+),)");
    if (!g) {
      return -1;
    }
    return ((std::stoll((*g)[1]) * 60 + std::stoll((*g)[2])) * 60 + std::stoll((*g)[3])) * 1000 + std::stoll((*g)[4]);
  }

  ModuleHarness m;
};

/* The modem answers look-ups 40 s late: a command that looks a name up
 * gives up after the look-up's 30 s, before its own waits begin. */
TEST_F(ModemWait, LateLookUpsEndAtTheirBound) {
  ASSERT_NO_FATAL_FAILURE(start("late_lookups.json", R"({"dns": {"hosts": {"slow.test": ["127.0.0.1"]}},
      "sockets": {"dns_delay_ms": 40000}})"));
  const std::string opened = cmd("AT#XSOCKET=1,1,0");
  const auto handle = regex_text::search(opened, R"(#XSOCKET: (\d+),)");
  ASSERT_TRUE(handle) << opened;
  for (const std::string &line : {"AT#XCONNECT=" + (*handle)[1] + ",\"slow.test\",80",
                                 std::string("AT#XPING=\"slow.test\",32,1000"),
                                 std::string("AT#XGETADDRINFO=\"slow.test\"")}) {
    SCOPED_TRACE(line);
    cmd(line, "ERROR");
    const int64_t ms = took_ms(line, "ERROR");
    EXPECT_GE(ms, 29900);
    EXPECT_LE(ms, 30500);
  }
}

/* A modem that answers "AT+CGMM" late (40 s) or never: the command ends
 * with ERROR at the client's 30 s; the modem command right behind it
 * waits for the unanswered one at most 30 s more, and once the late
 * answer came it gets its own answer, not that one. The module's own
 * commands answer as before. */
TEST_F(ModemWait, AModemThatStopsAnsweringHoldsNoChannel) {
  struct row {
    const char *name;
    const char *stall_ms;
    const char *next;  // the next command's final result
    int64_t next_ms;   // and when it comes after its line
  };
  for (const row &r : {row{"never", "-1", "ERROR", 30000}, row{"late", "40000", "OK", 10000}}) {
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(start(std::string("stall_") + r.name + ".json",
                                  std::string(R"({"at": {"stall_from": "AT+CGMM", "stall_ms": )") + r.stall_ms +
                                      "}}"));
    m.clear_received();
    m.send("AT+CGMM\rAT+CGMI\r");
    ASSERT_TRUE(m.expect_line("ERROR", 20000)) << m.received();
    ASSERT_TRUE(m.expect_line(r.next, 20000)) << m.received();
    const std::string out = m.received();
    int64_t ms = took_ms("AT+CGMM", "ERROR");
    EXPECT_GE(ms, 29900);
    EXPECT_LE(ms, 30500);
    ms = took_ms("AT+CGMI", r.next);
    EXPECT_GE(ms, r.next_ms - 200);
    EXPECT_LE(ms, r.next_ms + 500);
    EXPECT_EQ(out.find("ZT40"), std::string::npos) << "the late answer to AT+CGMM went nowhere:\n" << out;
    if (std::string(r.next) == "OK") {
      EXPECT_NE(out.find("VLK"), std::string::npos) << out;
    }
    cmd("AT#XCVVER");
  }
}

}  // namespace
