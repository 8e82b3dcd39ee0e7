// The multiplexer as the responding side, driven by a 27.010 initiator over
// a test pipe: channel set-up and close, data both ways, frames split and
// damaged, control-channel messages, flow control both ways, back-pressure
// of the pipe beneath, release and set-up afresh.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "cmux_initiator.h"
#include "kernel_run_end.h"
#include "modem/modem_cmux.h"
#include "modem_pipe_test.h"

namespace {

using namespace cmux_test;

constexpr int kChannels = 4;
constexpr size_t kDlciBuf = 4096;
constexpr size_t kSmallDlciBuf = 1024;

struct fixture {
  modem_pipe_test uart;
  modem_cmux cmux;
  uint8_t rx_buf[532];
  uint8_t tx_buf[532];
  modem_cmux_dlci dlci[kChannels];
  uint8_t dlci_buf[kChannels][kDlciBuf];
  modem_pipe *pipe[kChannels];
  std::vector<modem_cmux_event> events;
  std::vector<std::pair<int, modem_pipe_event>> pipe_events;
  decoder out;
};
fixture *f;

void on_event(modem_cmux *, modem_cmux_event e, void *user_data) {
  static_cast<fixture *>(user_data)->events.push_back(e);
}

void on_pipe_event(modem_pipe *, modem_pipe_event e, void *user_data) {
  f->pipe_events.emplace_back(static_cast<int>(reinterpret_cast<intptr_t>(user_data)), e);
}

modem_cmux_config config() {
  modem_cmux_config c{};
  c.callback = on_event;
  c.user_data = f;
  c.receive_buf = f->rx_buf;
  c.receive_buf_size = sizeof(f->rx_buf);
  c.transmit_buf = f->tx_buf;
  c.transmit_buf_size = sizeof(f->tx_buf);
  return c;
}

void setup_dlci(int i, size_t buf_size = kDlciBuf) {
  modem_cmux_dlci_config dc{static_cast<uint8_t>(i + 1), f->dlci_buf[i], buf_size};
  f->pipe[i] = modem_cmux_dlci_init(&f->cmux, &f->dlci[i], &dc);
  ASSERT_NE(f->pipe[i], nullptr);
  modem_pipe_attach(f->pipe[i], on_pipe_event, reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)));
}

/* Lets the multiplexer's work run, then decodes what it sent. */
void settle(int ms = 5) {
  k_msleep(ms);
  f->out.feed(modem_pipe_test_take_tx(&f->uart));
}

void host_sends(const std::string &bytes, int ms = 5) {
  modem_pipe_test_feed(&f->uart, bytes);
  settle(ms);
}

/* The next frame the module sent; fails the test when there is none. */
rx_frame next_frame() {
  if (f->out.empty()) {
    ADD_FAILURE() << "no frame";
    return {};
  }
  return f->out.pop();
}

void expect_response(uint8_t dlci, uint8_t type) {
  rx_frame r = next_frame();
  EXPECT_EQ(r.dlci, dlci);
  EXPECT_TRUE(r.is(type)) << std::hex << int(r.control);
  EXPECT_TRUE(r.pf());
  EXPECT_TRUE(r.cr);  // responses of the responding side
}

/* A control-channel message from the module: type and value. */
std::pair<uint8_t, std::string> next_message() {
  rx_frame r = next_frame();
  EXPECT_EQ(r.dlci, 0);
  EXPECT_TRUE(r.is(kUih));
  if (r.info.size() < 2) {
    ADD_FAILURE() << "short message";
    return {};
  }
  return {static_cast<uint8_t>(r.info[0]), r.info.substr(2, static_cast<uint8_t>(r.info[1]) >> 1)};
}

std::string read_all(modem_pipe *pipe) {
  std::string s;
  uint8_t buf[256];
  for (int i = 0; i < 100; i++) {
    int n = modem_pipe_receive(pipe, buf, sizeof(buf));
    if (n <= 0) {
      break;
    }
    s.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
  }
  return s;
}

int transmit(modem_pipe *pipe, const std::string &s) {
  return modem_pipe_transmit(pipe, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

/* One kernel run: a multiplexer on an open test pipe with DLCI 1..4 set up
 * (DLCI 1 with small_first a 1024-byte buffer), attached, then body. */
test_kernel::run_end run(const std::function<void()> &body, bool small_first = false,
                         const std::source_location &where = std::source_location::current()) {
  static std::function<void()> g_body;
  static bool g_small;
  g_body = body;
  g_small = small_first;
  const int code = rtos_kernel_run(
      [] {
        static fixture fx;
        fx.~fixture();
        new (&fx) fixture();
        f = &fx;
        modem_pipe_test_init(&f->uart);
        EXPECT_EQ(modem_pipe_open(&f->uart.pipe, K_NO_WAIT), 0);
        modem_cmux_config c = config();
        EXPECT_EQ(modem_cmux_init(&f->cmux, &c), 0);
        for (int i = 0; i < kChannels; i++) {
          setup_dlci(i, i == 0 && g_small ? kSmallDlciBuf : kDlciBuf);
        }
        EXPECT_EQ(modem_cmux_attach(&f->cmux, &f->uart.pipe), 0);
        g_body();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  return {code, where};
}

/* The host opens the control channel and DLCI 1..n. */
void open_channels(int n) {
  host_sends(sabm(0));
  expect_response(0, kUa);
  for (int i = 1; i <= n; i++) {
    host_sends(sabm(static_cast<uint8_t>(i)));
    expect_response(static_cast<uint8_t>(i), kUa);
  }
  f->pipe_events.clear();
}

TEST(ModemCmux, FcsOfWellKnownFrames) {
  const uint8_t sabm0[] = {0x03, 0x3F, 0x01};
  const uint8_t ua0[] = {0x03, 0x73, 0x01};
  EXPECT_EQ(modem_cmux_fcs(sabm0, sizeof(sabm0)), 0x1C);
  EXPECT_EQ(modem_cmux_fcs(ua0, sizeof(ua0)), 0xD7);
  EXPECT_EQ(sabm(0), std::string("\xF9\x03\x3F\x01\x1C\xF9", 6));
}

TEST(ModemCmux, HostOpensControlChannelThenDataChannels) {
  run([] {
    // Nothing is answered before the host asks.
    settle();
    EXPECT_TRUE(f->out.empty());
    EXPECT_FALSE(modem_cmux_is_connected(&f->cmux));
    // A channel before the control channel is refused.
    host_sends(sabm(1));
    expect_response(1, kDm);
    EXPECT_TRUE(f->events.empty());

    host_sends(sabm(0));
    expect_response(0, kUa);
    EXPECT_EQ(f->events, std::vector<modem_cmux_event>{MODEM_CMUX_EVENT_CONNECTED});
    EXPECT_TRUE(modem_cmux_is_connected(&f->cmux));
    // A second SABM on DLCI 0 is answered, but connects nothing anew.
    host_sends(sabm(0));
    expect_response(0, kUa);
    EXPECT_EQ(f->events.size(), 1u);

    EXPECT_FALSE(modem_pipe_event_test(f->pipe[1], MODEM_PIPE_EVENT_OPENED));
    host_sends(sabm(2));
    expect_response(2, kUa);
    EXPECT_TRUE(modem_pipe_event_test(f->pipe[1], MODEM_PIPE_EVENT_OPENED));
    EXPECT_FALSE(modem_pipe_event_test(f->pipe[0], MODEM_PIPE_EVENT_OPENED));
    EXPECT_EQ(f->pipe_events, (std::vector<std::pair<int, modem_pipe_event>>{{2, MODEM_PIPE_EVENT_OPENED}}));
    // A DLCI nobody set up is refused.
    host_sends(sabm(5));
    expect_response(5, kDm);
    EXPECT_EQ(f->out.errors, 0);
  });
}

TEST(ModemCmux, ChannelCommandsAnswerByChannelState) {
  struct tc {
    const char *name;
    std::string frame;
    uint8_t dlci;
    uint8_t answer;
  };
  const tc cases[] = {
      {"DISC of a closed channel", disc(3), 3, kDm},
      {"DISC of an open channel", disc(1), 1, kUa},
      {"DISC of a channel nobody set up", disc(9), 9, kDm},
      {"SABM of an open channel again", sabm(2), 2, kUa},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    run([&] {
      open_channels(2);
      host_sends(c.frame);
      expect_response(c.dlci, c.answer);
      EXPECT_TRUE(f->out.empty());
    });
  }
  // Closing an open channel raises CLOSED on its pipe only.
  run([] {
    open_channels(2);
    host_sends(disc(1));
    EXPECT_FALSE(modem_pipe_event_test(f->pipe[0], MODEM_PIPE_EVENT_OPENED));
    EXPECT_TRUE(modem_pipe_event_test(f->pipe[1], MODEM_PIPE_EVENT_OPENED));
    EXPECT_EQ(f->pipe_events, (std::vector<std::pair<int, modem_pipe_event>>{{1, MODEM_PIPE_EVENT_CLOSED}}));
    EXPECT_EQ(transmit(f->pipe[0], "x"), -EPERM);
  });
}

TEST(ModemCmux, HostClosesTheMultiplexer) {
  // DISC on DLCI 0 and the CLD message both close every channel and end
  // with the disconnected event.
  for (bool by_cld : {false, true}) {
    SCOPED_TRACE(by_cld ? "CLD" : "DISC 0");
    run([&] {
      open_channels(3);
      if (by_cld) {
        host_sends(message(kMsgCld));
        auto [type, value] = next_message();
        EXPECT_EQ(type, response_of(kMsgCld));
        EXPECT_TRUE(value.empty());
      } else {
        host_sends(disc(0));
        expect_response(0, kUa);
      }
      EXPECT_EQ(f->events,
                (std::vector<modem_cmux_event>{MODEM_CMUX_EVENT_CONNECTED, MODEM_CMUX_EVENT_DISCONNECTED}));
      EXPECT_FALSE(modem_cmux_is_connected(&f->cmux));
      for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(modem_pipe_event_test(f->pipe[i], MODEM_PIPE_EVENT_OPENED)) << i;
      }
      EXPECT_EQ(f->pipe_events.size(), 3u);
      // Channels cannot open until the host opens DLCI 0 again.
      host_sends(sabm(1));
      expect_response(1, kDm);
    });
  }
}

TEST(ModemCmux, DataBothWaysInFramesOfTheFrameSize) {
  run([] {
    open_channels(2);
    host_sends(frame(1, true, 0x03, "ui"));  // UI frames carry data as well
    EXPECT_EQ(read_all(f->pipe[0]), "ui");
    f->pipe_events.clear();
    host_sends(uih(1, "AT\r") + uih(2, "ATE0\r"));
    EXPECT_EQ(read_all(f->pipe[0]), "AT\r");
    EXPECT_EQ(read_all(f->pipe[1]), "ATE0\r");
    EXPECT_EQ(f->pipe_events, (std::vector<std::pair<int, modem_pipe_event>>{
                                  {1, MODEM_PIPE_EVENT_RECEIVE_READY}, {2, MODEM_PIPE_EVENT_RECEIVE_READY}}));

    // 300 bytes go out as frames of at most 127 bytes of DLCI 1, C/R clear.
    std::string big;
    for (int i = 0; i < 300; i++) {
      big += static_cast<char>(i);  // flag bytes inside data need no escaping
    }
    EXPECT_EQ(transmit(f->pipe[0], big), 300);
    settle();
    std::vector<size_t> sizes;
    std::string got;
    while (!f->out.empty()) {
      rx_frame r = f->out.pop();
      EXPECT_EQ(r.dlci, 1);
      EXPECT_TRUE(r.is(kUih));
      EXPECT_FALSE(r.cr);
      sizes.push_back(r.info.size());
      got += r.info;
    }
    EXPECT_EQ(got, big);
    EXPECT_EQ(sizes, (std::vector<size_t>{127, 127, 46}));
    EXPECT_TRUE(modem_pipe_event_test(f->pipe[0], MODEM_PIPE_EVENT_TRANSMIT_IDLE));
    EXPECT_EQ(f->out.errors, 0);
  });
}

TEST(ModemCmux, FramesSplitAcrossReadsAndSharingFlags) {
  run([] {
    open_channels(1);
    // Byte by byte, with time passing between them.
    const std::string stream = uih(1, "split") + uih(1, std::string(200, 'x'));  // second: two-byte length
    for (char c : stream) {
      host_sends(std::string(1, c), 1);
    }
    EXPECT_EQ(read_all(f->pipe[0]), "split" + std::string(200, 'x'));
    // Two frames sharing one flag, and extra flags between frames.
    std::string a = uih(1, "one");
    std::string b = uih(1, "two");
    host_sends(a.substr(0, a.size() - 1) + b + "\xF9\xF9" + uih(1, "three"));
    EXPECT_EQ(read_all(f->pipe[0]), "onetwothree");
  });
}

TEST(ModemCmux, DamagedFramesAreDroppedAndTheNextOneCounts) {
  struct tc {
    const char *name;
    std::string bad;
  };
  std::string bad_fcs = uih(1, "bad");
  bad_fcs[bad_fcs.size() - 2] ^= 0x01;
  std::string no_close = uih(1, "open");
  no_close.back() = 'Z';
  std::string bad_address = uih(1, "addr");
  bad_address[1] &= ~1;  // EA bit clear
  // UI frames carry their information field in the FCS, UIH frames do not.
  std::string ui_bad = frame(1, true, 0x03, "ui");
  ui_bad[4] ^= 0x20;
  std::string sabm_bad_fcs = sabm(2);
  sabm_bad_fcs[4] ^= 0x40;
  const tc cases[] = {
      {"bad FCS", bad_fcs},
      {"no closing flag", no_close},
      {"address without EA", bad_address},
      {"larger than the receive buffer", uih(1, std::string(600, 'L'))},
      {"SABM with bad FCS", sabm_bad_fcs},
      {"UI frame with a damaged information field", ui_bad},
      {"line noise", "garbage\r\n"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    run([&] {
      open_channels(1);
      host_sends(c.bad + uih(1, "good"));
      EXPECT_EQ(read_all(f->pipe[0]), "good");
      EXPECT_FALSE(modem_pipe_event_test(f->pipe[1], MODEM_PIPE_EVENT_OPENED));
      EXPECT_TRUE(f->out.empty());
    });
  }
}

TEST(ModemCmux, ControlChannelMessages) {
  run([] {
    open_channels(1);
    // Test echoes its value; an unknown command gets the NSC response.
    host_sends(message(kMsgTest, "ping"));
    auto m = next_message();
    EXPECT_EQ(m.first, response_of(kMsgTest));
    EXPECT_EQ(m.second, "ping");
    host_sends(message(0x47, "?"));  // type 010001: not a basic-mode command
    m = next_message();
    EXPECT_EQ(m.first, kMsgNsc);
    EXPECT_EQ(m.second, "\x47");
    // Responses from the host need no answer; a malformed length is ignored.
    host_sends(message(response_of(kMsgMsc), "\x07\x8D"));
    host_sends(uih(0, std::string("\x23\x09", 2)));
    EXPECT_TRUE(f->out.empty());
    // Before the control channel is open, messages are ignored.
    host_sends(disc(0));
    expect_response(0, kUa);
    host_sends(message(kMsgTest, "x"));
    EXPECT_TRUE(f->out.empty());
  });
}

TEST(ModemCmux, ParameterNegotiationCapsTheFrameSize) {
  run([] {
    open_channels(1);
    // DLCI 1, UIH, priority 0, T1, N1 = 32, N2, window.
    const std::string pn_small("\x01\x00\x00\x0A\x20\x00\x03\x02", 8);
    host_sends(message(kMsgPn, pn_small));
    auto m = next_message();
    EXPECT_EQ(m.first, response_of(kMsgPn));
    EXPECT_EQ(m.second, pn_small);
    EXPECT_EQ(transmit(f->pipe[0], std::string(70, 'p')), 70);
    settle();
    std::vector<size_t> sizes;
    while (!f->out.empty()) {
      sizes.push_back(f->out.pop().info.size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{32, 32, 6}));
    // A larger size is capped at the system's 127.
    host_sends(message(kMsgPn, std::string("\x01\x00\x00\x0A\x00\x04\x03\x02", 8)));
    m = next_message();
    EXPECT_EQ(static_cast<uint8_t>(m.second[4]), 127);
    EXPECT_EQ(static_cast<uint8_t>(m.second[5]), 0);
  });
}

TEST(ModemCmux, HostFlowControlStopsAndRestartsTransmission) {
  struct tc {
    const char *name;
    std::string stop, go;
    uint8_t stop_answer, go_answer;
  };
  const tc cases[] = {
      {"MSC of the channel", msc(kMsgMsc, 1, true), msc(kMsgMsc, 1, false), response_of(kMsgMsc),
       response_of(kMsgMsc)},
      {"FCoff and FCon for all", message(kMsgFcoff), message(kMsgFcon), response_of(kMsgFcoff),
       response_of(kMsgFcon)},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    run([&] {
      open_channels(2);
      host_sends(c.stop);
      EXPECT_EQ(next_message().first, c.stop_answer);
      EXPECT_EQ(transmit(f->pipe[0], "held"), 0);
      settle();
      EXPECT_TRUE(f->out.empty());
      f->pipe_events.clear();
      host_sends(c.go);
      EXPECT_EQ(next_message().first, c.go_answer);
      EXPECT_EQ(f->pipe_events, (std::vector<std::pair<int, modem_pipe_event>>{{1, MODEM_PIPE_EVENT_TRANSMIT_IDLE}}));
      EXPECT_EQ(transmit(f->pipe[0], "held"), 4);
      settle();
      EXPECT_EQ(f->out.take_data(1), "held");
    });
  }
  // The MSC of one channel leaves the others alone.
  run([] {
    open_channels(2);
    host_sends(msc(kMsgMsc, 1, true));
    next_message();
    EXPECT_EQ(transmit(f->pipe[1], "free"), 4);
    settle();
    EXPECT_EQ(f->out.take_data(2), "free");
  });
}

TEST(ModemCmux, ReceiverStopsTheHostBeforeItsBufferOverflows) {
  run(
      [] {
        open_channels(1);
        // 1024-byte buffer: frames of 127 bytes until the module sets FC.
        std::string sent;
        int frames = 0;
        for (; frames < 12; frames++) {
          std::string chunk(127, static_cast<char>('a' + frames));
          host_sends(uih(1, chunk));
          sent += chunk;
          if (!f->out.empty()) {
            break;
          }
        }
        auto m = next_message();
        ASSERT_EQ(m.first, kMsgMsc);
        ASSERT_EQ(m.second.size(), 2u);
        EXPECT_EQ(static_cast<uint8_t>(m.second[0]) >> 2, 1);
        EXPECT_TRUE(m.second[1] & 0x02);  // FC
        // One frame more still fits: nothing is lost while the stop is on its way.
        EXPECT_LE(sent.size() + 127, kSmallDlciBuf);
        std::string more(127, 'z');
        host_sends(uih(1, more));
        sent += more;
        EXPECT_TRUE(f->out.empty());
        // Reading a little is not enough; emptying half lets the host go on.
        uint8_t buf[100];
        std::string got;
        int n = modem_pipe_receive(f->pipe[0], buf, sizeof(buf));
        got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        settle();
        EXPECT_TRUE(f->out.empty());
        got += read_all(f->pipe[0]);
        settle();
        m = next_message();
        EXPECT_EQ(m.first, kMsgMsc);
        EXPECT_FALSE(m.second[1] & 0x02);
        EXPECT_EQ(got, sent);
      },
      true);
}

// A channel of the module's size (4096 bytes) stops the host early enough
// for the frames a host has on their way: a whole window of frames of the
// frame size sent after the stop still fits, and none is lost.
TEST(ModemCmux, AWindowOfFramesSentAfterTheStopStillFits) {
  run([] {
    open_channels(1);
    std::string sent;
    for (int i = 0; i < 40 && f->out.empty(); i++) {  // 40 * 127 > 4096
      std::string chunk(CONFIG_MODEM_CMUX_MTU, static_cast<char>('a' + i % 26));
      host_sends(uih(1, chunk));
      sent += chunk;
    }
    auto m = next_message();
    ASSERT_EQ(m.first, kMsgMsc);
    ASSERT_EQ(m.second.size(), 2u);
    EXPECT_TRUE(m.second[1] & 0x02);  // FC
    for (size_t i = 0; i < MODEM_CMUX_FLOW_CONTROL_WINDOW; i++) {
      std::string chunk(CONFIG_MODEM_CMUX_MTU, static_cast<char>('A' + i));
      host_sends(uih(1, chunk));
      sent += chunk;
    }
    EXPECT_TRUE(f->out.empty());
    const std::string got = read_all(f->pipe[0]);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  });
}

TEST(ModemCmux, FullReceiveBufferDropsTheWholeFrame) {
  run(
      [] {
        open_channels(1);
        std::string sent;
        for (int i = 0; i < 9; i++) {  // 9 * 127 > 1024
          std::string chunk(127, static_cast<char>('a' + i));
          host_sends(uih(1, chunk));
          if (sent.size() + chunk.size() <= kSmallDlciBuf) {
            sent += chunk;
          }
        }
        EXPECT_EQ(read_all(f->pipe[0]), sent);
      },
      true);
}

TEST(ModemCmux, PipeBackPressureHoldsDataAndReportsRoom) {
  run([] {
    open_channels(1);
    f->uart.tx_blocked = true;
    std::string data;
    for (int i = 0; i < 2000; i++) {
      data += static_cast<char>('0' + i % 10);
    }
    size_t taken = 0;
    int idles = 0;
    for (int round = 0; round < 100 && taken < data.size(); round++) {
      int n = transmit(f->pipe[0], data.substr(taken));
      ASSERT_GE(n, 0);
      taken += static_cast<size_t>(n);
      if (taken < data.size()) {
        // Full: the UART beneath takes a little, room comes back.
        EXPECT_LT(n, 532);
        f->pipe_events.clear();
        modem_pipe_test_unblock(&f->uart);
        settle(1);
        f->uart.tx_blocked = true;
        for (auto &e : f->pipe_events) {
          idles += e.second == MODEM_PIPE_EVENT_TRANSMIT_IDLE;
        }
      }
    }
    EXPECT_EQ(taken, data.size());
    EXPECT_GT(idles, 0);
    modem_pipe_test_unblock(&f->uart);
    settle();
    EXPECT_EQ(f->out.take_data(1), data);
    EXPECT_EQ(f->out.errors, 0);
  });
}

TEST(ModemCmux, ControlAnswersGetThroughWhileDataFillsTheBuffer) {
  run([] {
    open_channels(1);
    f->uart.tx_blocked = true;
    for (int i = 0; i < 20 && transmit(f->pipe[0], std::string(127, 'd')) > 0; i++) {
    }
    host_sends(sabm(2));
    modem_pipe_test_unblock(&f->uart);
    settle();
    f->out.take_data(1);
    expect_response(2, kUa);
  });
}

TEST(ModemCmux, ReleaseClosesChannelsAndGivesThePipeBack) {
  run([] {
    open_channels(2);
    EXPECT_EQ(modem_cmux_attach(&f->cmux, &f->uart.pipe), -EALREADY);
    modem_cmux_release(&f->cmux);
    EXPECT_EQ(f->pipe_events, (std::vector<std::pair<int, modem_pipe_event>>{{1, MODEM_PIPE_EVENT_CLOSED},
                                                                            {2, MODEM_PIPE_EVENT_CLOSED}}));
    EXPECT_EQ(f->uart.pipe.callback, nullptr);
    EXPECT_TRUE(f->events.size() == 1);  // no event for the release
    // Bytes now stay in the pipe for its next user.
    modem_pipe_test_feed(&f->uart, sabm(0));
    settle();
    EXPECT_TRUE(f->out.empty());
    EXPECT_EQ(f->uart.rx.size(), sabm(0).size());
    f->uart.rx.clear();

    // Channels set up afresh, attached again: a new session.
    for (int i = 0; i < kChannels; i++) {
      setup_dlci(i);
    }
    EXPECT_EQ(modem_cmux_attach(&f->cmux, &f->uart.pipe), 0);
    open_channels(1);
    host_sends(uih(1, "again"));
    EXPECT_EQ(read_all(f->pipe[0]), "again");
    modem_cmux_release(&f->cmux);
    modem_cmux_release(&f->cmux);  // twice: nothing more
  });
}

TEST(ModemCmux, ChannelPipeOpensWithTheHostAndClosesWithDisc) {
  run([] {
    host_sends(sabm(0));
    next_frame();
    // Opening a channel's pipe waits for the host.
    EXPECT_EQ(modem_pipe_open(f->pipe[0], K_MSEC(10)), -EAGAIN);
    host_sends(sabm(1));
    next_frame();
    EXPECT_EQ(modem_pipe_open(f->pipe[0], K_MSEC(10)), 0);
    // Closing it from this side sends DISC (a command: C/R clear).
    EXPECT_EQ(modem_pipe_close(f->pipe[0], K_MSEC(10)), 0);
    settle();
    rx_frame r = next_frame();
    EXPECT_EQ(r.dlci, 1);
    EXPECT_TRUE(r.is(kDisc));
    EXPECT_FALSE(r.cr);
    host_sends(frame(1, false, kUa | kPf));  // the host's answer needs nothing
    EXPECT_TRUE(f->out.empty());
  });
}

TEST(ModemCmux, ConfigurationIsChecked) {
  run([] {
    struct tc {
      const char *name;
      std::function<void(modem_cmux_config &)> change;
      int result;
    };
    const tc cases[] = {
        {"no callback", [](modem_cmux_config &c) { c.callback = nullptr; }, -EINVAL},
        {"no receive buffer", [](modem_cmux_config &c) { c.receive_buf = nullptr; }, -EINVAL},
        {"receive buffer below a frame", [](modem_cmux_config &c) { c.receive_buf_size = 100; }, -EINVAL},
        {"transmit buffer below two frames", [](modem_cmux_config &c) { c.transmit_buf_size = 200; }, -EINVAL},
        {"power saving", [](modem_cmux_config &c) { c.enable_runtime_power_management = true; }, -ENOTSUP},
    };
    for (const tc &c : cases) {
      SCOPED_TRACE(c.name);
      modem_cmux cm;
      modem_cmux_config cfg = config();
      c.change(cfg);
      EXPECT_EQ(modem_cmux_init(&cm, &cfg), c.result);
    }
    modem_cmux_dlci extra;
    uint8_t buf[256];
    modem_cmux_dlci_config dc{0, buf, sizeof(buf)};
    EXPECT_EQ(modem_cmux_dlci_init(&f->cmux, &extra, &dc), nullptr);  // DLCI 0 is the control channel
    dc.dlci_address = 64;
    EXPECT_EQ(modem_cmux_dlci_init(&f->cmux, &extra, &dc), nullptr);
    dc.dlci_address = 2;
    EXPECT_EQ(modem_cmux_dlci_init(&f->cmux, &extra, &dc), nullptr);  // taken by another record
    dc.dlci_address = 9;
    dc.receive_buf_size = 16;
    EXPECT_EQ(modem_cmux_dlci_init(&f->cmux, &extra, &dc), nullptr);
    EXPECT_EQ(modem_cmux_attach(&f->cmux, nullptr), -EINVAL);
  });
}

}  // namespace
