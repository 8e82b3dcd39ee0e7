/*
 * The crash kit in a whole module: the connectivity state follows the
 * registration and functional-mode notifications (its log lines on the
 * second UART and the console), the kit's own registration subscription reaches the host
 * only when the host subscribed, and the coredump partition stays empty
 * in a run without a fatal error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "module_harness.h"

namespace {

class Crashkit : public ::testing::Test {
 protected:
  void SetUp() override {
    ModuleHarness::Options o;
    o.capture_uart1 = true;
    o.capture_console = true;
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
  /* Waits (bounded) until the second UART shows text after `from`. */
  bool uart1_shows(const std::string &text, size_t from = 0, int timeout_ms = 5000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      const std::string out = m.uart1();
      if (out.size() > from && out.find(text, from) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  ModuleHarness m;
};

TEST_F(Crashkit, ConnectivityStateFollowsTheModem) {
  // At start the modem is offline: the registration read says so (in the
  // start-up log, before the second UART carries it).
  EXPECT_NE(m.console().find("memfault_integration: Connected state: connection lost"), std::string::npos)
      << m.console();
  cmd("AT#XLOG=1");

  struct Step {
    const char *line;
    const char *log;
  };
  const Step steps[] = {
      {"AT+CFUN=1", "Connected state: connected"},
      {"AT%XSIMNOTIFY=\"+CFUN: 4\"", "Connected state: stopped"},
      {"AT+CFUN=4", "Connected state: connection lost"},
      {"AT%XSIMNOTIFY=\"+CFUN: 21\"", "Connected state: started"},
  };
  for (const Step &s : steps) {
    const size_t mark = m.uart1().size();
    const std::string answer = cmd(s.line);
    EXPECT_TRUE(uart1_shows(s.log, mark)) << s.line << ":\n" << m.uart1().substr(mark);
    if (std::string(s.line) == "AT+CFUN=1") {
      // The kit subscribed the modem to registration reports; the host did
      // not. The report that made the log line above would reach the host
      // before the answer to a next command.
      m.send_line("AT");
      EXPECT_TRUE(m.expect_line("OK")) << m.received();
      EXPECT_EQ(m.received().find("+CEREG"), std::string::npos) << m.received();
    }
  }
  const std::vector<uint8_t> head = m.read_flash(0xFB000, 16);
  EXPECT_EQ(head, std::vector<uint8_t>(16, 0xFF)) << "no coredump without a fatal error";
}

}  // namespace
