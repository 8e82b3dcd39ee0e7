/*
 * Modem trace output through the AT channel of a whole module: "AT#XTRACE"
 * turns the modem's trace on and off, the second UART then carries the
 * modem's trace bytes unchanged and in order (each piece behind its 5-byte
 * header), and trace and console log exclude each other on that UART.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "module_harness.h"
#include "sim_modem/trace.h"

namespace {

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    ModuleHarness::Options o;
    o.capture_uart1 = true;
    m.start(o);
    ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
    // The start-up log has gone out once its hint is there.
    for (int waited = 0; waited < 5000 && m.uart1().find("AT#XLOG=1") == std::string::npos; waited += 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void TearDown() override { m.stop(); }

  std::string cmd(const std::string &line, const std::string &final_result = "OK") {
    m.clear_received();
    m.send_line(line);
    EXPECT_TRUE(m.expect_line(final_result)) << line << ":\n" << m.received();
    return m.received();
  }

  /* The trace data of slot 'c' framed in uart1 from `from`, once it holds
   * at least `want` bytes (bounded wait); stops at a broken frame. */
  std::string trace_data(size_t from, size_t want, int timeout_ms = 10000) {
    std::string data;
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
      data.clear();
      std::string out = m.uart1();
      size_t pos = from;
      while (pos + 5 <= out.size()) {
        auto b = [&](size_t i) { return static_cast<uint8_t>(out[pos + i]); };
        if (b(0) != 0xEF || b(1) != 0xBE || b(4) != 'c') {
          ADD_FAILURE() << "broken frame at " << pos - from;
          return data;
        }
        size_t len = b(2) | b(3) << 8;
        if (pos + 5 + len > out.size()) {
          break;
        }
        data += out.substr(pos + 5, len);
        pos += 5 + len;
      }
      if (data.size() >= want) {
        return data;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return data;
  }

  ModuleHarness m;
};

TEST_F(Trace, OnCarriesTheModemsTraceBytesInOrderAndOffStopsThem) {
  EXPECT_NE(cmd("AT#XTRACE?").find("#XTRACE: 0"), std::string::npos) << m.received();
  EXPECT_NE(cmd("AT#XTRACE=?").find("#XTRACE: (0,1)"), std::string::npos) << m.received();
  cmd("AT%XSIMTRACE=100", "ERROR");  // the modem's trace is off after start

  const size_t mark = m.uart1().size();
  cmd("AT#XTRACE=1");
  cmd("AT#XTRACE=1");  // again: no change
  EXPECT_NE(cmd("AT#XTRACE?").find("#XTRACE: 1"), std::string::npos) << m.received();
  // Switching on gives the first block; then far more than a ring holds.
  EXPECT_EQ(trace_data(mark, 14), sim_modem_trace_stream(0, 0, 14));
  cmd("AT%XSIMTRACE=20000");
  const std::string got = trace_data(mark, 20014);
  EXPECT_EQ(got.size(), 20014u);
  EXPECT_TRUE(got == sim_modem_trace_stream(0, 0, 20014)) << "trace bytes changed or out of order";

  cmd("AT#XTRACE=0");
  EXPECT_NE(cmd("AT#XTRACE?").find("#XTRACE: 0"), std::string::npos) << m.received();
  cmd("AT%XSIMTRACE=100", "ERROR");
  cmd("AT+CGMR");

  // On once more: the stream goes on where it was, right behind what came
  // before the switch off (nothing came while it was off).
  cmd("AT#XTRACE=1");
  const std::string all = trace_data(mark, 20028);
  EXPECT_EQ(all.size(), 20028u);
  EXPECT_TRUE(all == sim_modem_trace_stream(0, 0, 20028)) << "trace bytes while off, or the stream broke";
  cmd("AT#XTRACE=0");
}

TEST_F(Trace, BadValuesAndTheLogExcludeEachOther) {
  for (const char *bad : {"AT#XTRACE=2", "AT#XTRACE=-1", "AT#XTRACE=x", "AT#XTRACE"}) {
    cmd(bad, "ERROR");
  }
  cmd("AT#XTRACE=1");
  cmd("AT#XLOG=1", "ERROR");
  cmd("AT#XTRACE=0");
  cmd("AT#XLOG=1");
  cmd("AT#XTRACE=1", "ERROR");
  EXPECT_NE(cmd("AT#XTRACE?").find("#XTRACE: 0"), std::string::npos) << m.received();
  cmd("AT#XLOG=0");
  cmd("AT#XTRACE=1");
  cmd("AT#XTRACE=0");
}

}  // namespace
