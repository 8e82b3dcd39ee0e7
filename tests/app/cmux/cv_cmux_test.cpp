// The CMUX commands against a PPP unit the test controls: which channel is
// reserved when, that a running link keeps its channel, and that stopping
// hands the reservation back. The host's multiplexer drives the UART test
// pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_test_env.h"
#include "cmux_initiator.h"
#include "cv_cmux.h"
#include "cv_ppp.h"

using namespace cmux_test;

/* ---------------------------------------------------------- fake PPP */

namespace {
bool ppp_running;
std::vector<std::string> ppp_calls;

std::string channel_name(modem_pipe *pipe) {
  for (uint8_t a = 1; a <= CV_CMUX_DLCI_COUNT; a++) {
    if (cv_cmux_get_dlci(a) == pipe) {
      return "DLCI " + std::to_string(a);
    }
  }
  return "other";
}
}  // namespace

int cv_ppp_init(void) { return 0; }
int cv_ppp_attach(modem_pipe *pipe) {
  ppp_calls.push_back("attach " + channel_name(pipe));
  modem_pipe_release(pipe);
  return 0;
}
void cv_ppp_detach(void) { ppp_calls.emplace_back("detach"); }
void cv_ppp_detach_after_disconnect(void) { ppp_calls.emplace_back("detach after disconnect"); }
bool ppp_is_running(void) { return ppp_running; }
bool cv_ppp_owns_pipe(const modem_pipe *) { return false; }

/* The AT host's context move (linked wrapped), refused on demand the way
 * the host refuses it (a context gone, a channel without pipe), which no
 * host line brings about. */
namespace {
int set_pipe_refusals;
}
int real_set_pipe(cv_at_host_ctx *ctx, modem_pipe *pipe) __asm__(
    "__real__Z19cv_at_host_set_pipeP14cv_at_host_ctxP10modem_pipe");
int wrapped_set_pipe(cv_at_host_ctx *ctx, modem_pipe *pipe) __asm__(
    "__wrap__Z19cv_at_host_set_pipeP14cv_at_host_ctxP10modem_pipe");
int wrapped_set_pipe(cv_at_host_ctx *ctx, modem_pipe *pipe) {
  if (set_pipe_refusals > 0) {
    set_pipe_refusals--;
    return -EINVAL;
  }
  return real_set_pipe(ctx, pipe);
}

namespace {

using app_test::boot;
using app_test::modem;

decoder dec;

/* Feeds the host's bytes, lets the module run, decodes what it sent. */
void host(const std::string &bytes, int ms = 300) { dec.feed(app_test::send(bytes, ms)); }

std::string uart_at(const std::string &line) {
  dec.text.clear();
  host(line + "\r");
  std::string out = dec.text;
  dec.text.clear();
  return out;
}

std::string at(uint8_t dlci, const std::string &line) {
  dec.take_data(dlci);
  host(uih(dlci, line + "\r"));
  return dec.take_data(dlci);
}

void open(std::initializer_list<uint8_t> channels) {
  host(sabm(0));
  for (uint8_t d : channels) {
    host(sabm(d));
  }
  int ua = 0;
  while (!dec.empty()) {
    ua += dec.pop().is(kUa);
  }
  EXPECT_EQ(ua, static_cast<int>(channels.size()) + 1);
}

class CvCmux : public ::testing::Test {
 protected:
  void SetUp() override {
    app_test::reset_all();
    modem.custom = {{"AT+CMUX", handle_at_cmux},
                    {"AT#XCMUX", handle_at_xcmux},
                    {"AT#XCMUXCLD", handle_at_xcmuxcld},
                    {"AT#XCMUXURC", handle_at_xcmuxurc}};
    ppp_running = false;
    ppp_calls.clear();
    set_pipe_refusals = 0;
    dec = decoder{};
  }
};

/* A start whose context move is refused answers "OK" then "ERROR", stays
 * on the UART, and leaves no channel reserved for PPP. */
TEST_F(CvCmux, RefusedStartLeavesNoReservation) {
  struct Case {
    const char *line;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"AT#XCMUX", {"attach DLCI 2", "detach"}},
      {"AT#XCMUX=2", {"attach DLCI 1", "detach"}},
      {"AT+CMUX=0", {}},
  };
  for (const Case &c : cases) {
    SetUp();
    const int end = boot([&c] {
      app_test::settle();
      set_pipe_refusals = 1;
      EXPECT_EQ(uart_at(c.line), "\r\nOK\r\n\r\nERROR\r\n") << c.line;
      EXPECT_FALSE(cv_cmux_is_started()) << c.line;
      EXPECT_EQ(ppp_calls, c.calls) << c.line;
      EXPECT_EQ(uart_at("AT"), "\r\nOK\r\n") << c.line;
    });
    EXPECT_EQ(end, 0) << c.line;
  }
}

/* A refused switch of the AT channel leaves the channel and the PPP
 * reservation as they were. */
TEST_F(CvCmux, RefusedSwitchKeepsTheAtChannel) {
  const int end = boot([] {
    app_test::settle();
    EXPECT_EQ(uart_at("AT#XCMUX"), "\r\nOK\r\n");
    open({1, 2});
    set_pipe_refusals = 1;
    EXPECT_EQ(at(1, "AT#XCMUX=2"), "\r\nOK\r\n\r\nERROR\r\n");
    EXPECT_EQ(at(1, "AT#XCMUX?"), "\r\n#XCMUX: 1,4\r\n\r\nOK\r\n");
    EXPECT_EQ(ppp_calls, (std::vector<std::string>{"attach DLCI 2"}));
    EXPECT_EQ(dec.errors, 0);
  });
  EXPECT_EQ(end, 0);
}

TEST_F(CvCmux, RunningLinkLocksTheAtChannelAndKeepsItsOwn) {
  boot([] {
    app_test::settle();
    EXPECT_EQ(uart_at("AT#XCMUX=2"), "\r\nOK\r\n");
    EXPECT_EQ(ppp_calls, (std::vector<std::string>{"attach DLCI 1"}));
    open({1, 2});
    EXPECT_EQ(at(2, "AT"), "\r\nOK\r\n");

    ppp_running = true;
    // Moving AT away from the running link's partner is refused...
    EXPECT_EQ(at(2, "AT#XCMUX=1"), "\r\nERROR\r\n");
    // ...and naming the channel in use leaves the link's channel alone.
    EXPECT_EQ(at(2, "AT#XCMUX=2"), "\r\nOK\r\n");
    EXPECT_EQ(ppp_calls, (std::vector<std::string>{"attach DLCI 1"}));
    EXPECT_EQ(at(2, "AT#XCMUX?"), "\r\n#XCMUX: 2,4\r\n\r\nOK\r\n");

    // With the link down the AT channel moves and the other one is reserved.
    ppp_running = false;
    EXPECT_EQ(at(2, "AT#XCMUX=1"), "\r\nOK\r\n");
    EXPECT_EQ(ppp_calls,
              (std::vector<std::string>{"attach DLCI 1", "attach DLCI 2", "detach after disconnect"}));
    EXPECT_EQ(at(1, "AT"), "\r\nOK\r\n");
    EXPECT_EQ(at(2, "AT"), "");

    // Stopping ends PPP and the reservation; AT is back on the UART.
    EXPECT_EQ(at(1, "AT#XCMUXCLD"), "\r\nOK\r\n");
    EXPECT_EQ(ppp_calls.back(), "detach");
    EXPECT_FALSE(cv_cmux_is_started());
    EXPECT_EQ(uart_at("AT#XCMUX?"), "\r\n#XCMUX: 1,4\r\n\r\nOK\r\n");
    EXPECT_EQ(dec.errors, 0);
  });
}

TEST_F(CvCmux, RunningLinkOnTheUartRefusesTheOtherAtChannel) {
  boot([] {
    app_test::settle();
    ppp_running = true;
    EXPECT_EQ(uart_at("AT#XCMUX=2"), "\r\nERROR\r\n");
    EXPECT_FALSE(cv_cmux_is_started());
    EXPECT_TRUE(ppp_calls.empty());
  });
}

TEST_F(CvCmux, PlainStartReservesNothingAndStopDetachesPpp) {
  boot([] {
    app_test::settle();
    EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
    EXPECT_TRUE(cv_cmux_is_started());
    EXPECT_TRUE(ppp_calls.empty());
    open({1, 2});
    EXPECT_EQ(at(2, "AT"), "\r\nOK\r\n");
    // The host closes the multiplexer.
    host(message(kMsgCld));
    EXPECT_FALSE(cv_cmux_is_started());
    EXPECT_EQ(ppp_calls, (std::vector<std::string>{"detach"}));
    EXPECT_EQ(uart_at("AT"), "\r\nOK\r\n");
    // Channel pipes were set up afresh, closed.
    for (uint8_t a = 1; a <= 4; a++) {
      ASSERT_NE(cv_cmux_get_dlci(a), nullptr);
      EXPECT_FALSE(modem_pipe_event_test(cv_cmux_get_dlci(a), MODEM_PIPE_EVENT_OPENED));
    }
    EXPECT_EQ(cv_cmux_get_dlci(0), nullptr);
    EXPECT_EQ(cv_cmux_get_dlci(5), nullptr);
  });
}

/* The host opens the multiplexer's channels in the same write as the
 * command that starts it: those bytes belong to the multiplexer, in order. */
TEST_F(CvCmux, FramesBehindTheStartCommandReachTheMultiplexer) {
  for (const char *start : {"AT+CMUX=0", "AT#XCMUX"}) {
    app_test::reset_all();
    modem.custom = {{"AT+CMUX", handle_at_cmux}, {"AT#XCMUX", handle_at_xcmux}};
    dec = decoder{};
    boot([start] {
      app_test::settle();
      host(std::string(start) + "\r" + sabm(0) + sabm(1) + uih(1, "AT\r"));
      EXPECT_EQ(dec.text, "\r\nOK\r\n") << start;
      EXPECT_TRUE(cv_cmux_is_started()) << start;
      EXPECT_EQ(dec.take_data(1), "\r\nOK\r\n") << start;
      int ua = 0;
      while (!dec.empty()) {
        ua += dec.pop().is(kUa);
      }
      EXPECT_EQ(ua, 2) << start;
      EXPECT_EQ(dec.errors, 0) << start;
    });
  }
}

}  // namespace
