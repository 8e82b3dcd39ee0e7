/*
 * The hold threads of a whole module with CMUX: a command that waits runs
 * on a hold thread or answers ERROR at once, never on the work queue every
 * channel shares; a data-mode piece cut short keeps only its own thread,
 * and nothing of it reaches the channel's next user; a command whose
 * channel the host closes ends with it, and nothing of it reaches the
 * plain UART; a close from another channel ends a connect still in its
 * name look-up. Real time against loopback peers.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "cmux_fixture.h"

namespace {

using namespace cmux_test;
using cmux_fixture::Cmux;
using cmux_fixture::now_ms;

/* A ping that waits in its interval after one reply. */
constexpr const char *kLongPing = "AT#XPING=\"127.0.0.1\",32,1000,2,60000";
/* One that sleeps 2 s after each of its two replies. */
constexpr const char *kPing2s = "AT#XPING=\"127.0.0.1\",32,1000,2,2000";

class CmuxHold : public Cmux {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    Cmux::SetUp();
  }
  void TearDown() override {
    for (int fd : fds) {
      ::close(fd);
    }
    Cmux::TearDown();
  }
  /* A TCP socket of channel dlci connected to a peer of the test whose
   * receive buffer is small; its handle text, the peer's end in *peer. */
  std::string connected_on(uint8_t dlci, int *peer) {
    int lfd = -1;
    const std::string hs = connected_tcp(&lfd, peer, 1024, dlci);
    fds.push_back(lfd);
    fds.push_back(*peer);
    return hs;
  }
  /* Channel dlci enters data mode on a socket to a peer that does not
   * read (send time-out send_s) and sends payload until the module has
   * stopped the host there for 1 s: a piece waits on the peer. */
  bool piece_waits(uint8_t dlci, int send_s) {
    int peer = -1;
    const std::string hs = connected_on(dlci, &peer);
    EXPECT_EQ(at(dlci, "AT#XSOCKETOPT=" + hs + ",1,21," + std::to_string(send_s)), "\r\nOK\r\n");
    EXPECT_EQ(at(dlci, "AT#XSEND=" + hs + ",2,0,65536"), "\r\nOK\r\n");
    for (int i = 0; i < 400; i++) {
      if (stopped(dlci)) {
        if (!wait([&] { return !stopped(dlci); }, 1000)) {
          return true;
        }
        continue;
      }
      const std::string tag = "d" + std::to_string(dlci) + "_" + std::to_string(i);
      m.send(uih(dlci, std::string(125, 'd')) + uih(dlci, std::string(125, 'd')) + message(kMsgTest, tag));
      if (!test_answered(tag)) {
        return false;
      }
    }
    return false;
  }
  /* A ping started on dlci that waits: its "OK" came and its sequence
   * started (its log line), its replies (held while it runs) not yet. */
  bool ping_waits(uint8_t dlci, const char *line = kLongPing) {
    data[dlci].clear();
    const size_t started = console_count("Ping target's IPv4 address");
    m.send(uih(dlci, std::string(line) + "\r"));
    return wait([&] { return has_final(data[dlci], "OK") && console_count("Ping target's IPv4 address") > started; }) &&
           data[dlci] == "\r\nOK\r\n";
  }
  /* A ping started on dlci while another channel's runs: the module took
   * its line (a test message behind it was answered), and it has no final
   * result yet. */
  bool ping_queued(uint8_t dlci) {
    data[dlci].clear();
    const std::string tag = "q" + std::to_string(dlci);
    m.send(uih(dlci, std::string(kLongPing) + "\r") + message(kMsgTest, tag));
    return test_answered(tag) && wait([&] { return data[dlci].empty(); }, 0);
  }
  size_t console_count(const std::string &text) {
    const std::string c = m.console();
    size_t n = 0;
    for (size_t p = c.find(text); p != std::string::npos; p = c.find(text, p + 1)) {
      n++;
    }
    return n;
  }
  /* "AT" on the plain UART every 200 ms (the first ones may still meet
   * the multiplexer) until one is answered; whether one was. */
  bool uart_answers() {
    dec.text.clear();
    for (int i = 0; i < 25; i++) {
      m.send("AT\r");
      if (wait([&] { return has_final(dec.text, "OK") || has_final(dec.text, "ERROR"); }, 200)) {
        return true;
      }
    }
    return false;
  }
  bool console_has(const std::string &text) { return m.console().find(text) != std::string::npos; }
  void no_sanitizer_report() {
    EXPECT_FALSE(console_has("runtime error")) << m.console();
    EXPECT_FALSE(console_has("Sanitizer")) << m.console();
  }
  std::vector<int> fds;
};

/* Every hold thread is busy on a channel the host then closes (DISC on
 * DLCI 0): a ping on the plain UART answers at once, on a hold thread once
 * one is free and with ERROR while none is, and never runs beside another
 * ping; nothing of the closed channels' commands reaches the UART. */
TEST_F(CmuxHold, EveryHoldThreadTakenByClosedChannels) {
  struct row {
    const char *name;
    std::function<bool(uint8_t dlci)> start;  // starts the waiting work on dlci; whether it waits
    const char *first;                        // the UART ping's first answer: OK (with its reply) or ERROR
    const char *end_log;                      // the closed channels' work has ended (its log line)
  };
  const row rows[] = {
      /* One sequence runs, the others wait for it; a ping ends with its
       * channel: the threads are free at once. */
      {"four pings", [&](uint8_t d) { return d == 1 ? ping_waits(d, kPing2s) : ping_queued(d); }, "OK",
       "Packets sent=2"},
      /* A piece cut short keeps its thread until its send's time-out. */
      {"four data-mode pieces", [&](uint8_t d) { return piece_waits(d, 10); }, "ERROR", "result dropped"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(restart_online(nullptr, true));
    EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
    open({1, 2, 3, 4});
    for (uint8_t d = 1; d <= 4; d++) {
      ASSERT_TRUE(r.start(d)) << "DLCI " << int(d) << ":\n" << data[d];
    }
    m.send(disc(0));
    ASSERT_TRUE(uart_answers()) << dec.text;
    const int64_t t0 = now_ms();
    const std::string first = uart_at("AT#XPING=\"127.0.0.1\",32,1000,1,0", r.first);
    EXPECT_LT(now_ms() - t0, 1500) << first;
    EXPECT_EQ(first, "\r\n" + std::string(r.first) + "\r\n");
    /* Once the threads are free again a ping runs (bounded: the pieces'
     * time-out is 10 s). What follows the answer stays in dec.text. */
    std::string ok = first == "\r\nOK\r\n" ? first : "";
    for (int i = 0; i < 15 && ok.empty(); i++) {
      dec.text.clear();
      m.send("AT#XPING=\"127.0.0.1\",32,1000,1,0\r");
      EXPECT_TRUE(wait([&] { return has_final(dec.text, "OK") || has_final(dec.text, "ERROR"); })) << dec.text;
      if (has_final(dec.text, "OK")) {
        ok = dec.text;
      } else {
        quiet(1000);
      }
    }
    ASSERT_FALSE(ok.empty());
    EXPECT_TRUE(wait([&] { return dec.text.find("#XPING: 0.") != std::string::npos; })) << dec.text;
    EXPECT_TRUE(wait([&] { return console_has("Packets sent=1 received=1"); })) << m.console();
    /* The closed channels' work has ended (the first channel's sequence
     * at its 4 s end at the latest, a piece at its time-out). */
    EXPECT_TRUE(wait([&] { return console_has(r.end_log); }, 8000)) << m.console();
    quiet(300);
    EXPECT_EQ(dec.text.find("#XSEND"), std::string::npos) << dec.text;
    EXPECT_EQ(dec.text.find("#XPING: 0."), dec.text.rfind("#XPING: 0.")) << "one reply only:\n" << dec.text;
    EXPECT_EQ(uart_at("AT"), "\r\nOK\r\n");
    no_sanitizer_report();
  }
}

/* A piece cut short by "AT#XCMUXCLD" keeps only its own thread: once the
 * multiplexer runs again, channel 1 (the same context) runs a ping on a
 * hold thread while channel 2 answers at once, and the piece's late end
 * writes nothing to channel 1 or the UART. */
TEST_F(CmuxHold, ACutPieceKeepsOnlyItsOwnThread) {
  ASSERT_NO_FATAL_FAILURE(restart_online(nullptr, true));
  EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
  open({1, 2});
  ASSERT_TRUE(piece_waits(1, 5)) << data[1];
  EXPECT_EQ(at(2, "AT#XCMUXCLD"), "\r\nOK\r\n");
  ASSERT_TRUE(uart_answers()) << dec.text;
  EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
  dec.frames.clear();
  data.clear();
  fc.clear();
  open({1, 2});
  ASSERT_TRUE(ping_waits(1)) << data[1];
  data[2].clear();
  const int64_t t0 = now_ms();
  m.send(uih(2, "AT\r"));
  ASSERT_TRUE(wait([&] { return has_final(data[2], "OK") || data[1].find("average") != std::string::npos; }, 5000,
                   true));
  EXPECT_EQ(data[2], "\r\nOK\r\n") << "channel 2 answered after channel 1's ping:\n" << data[1];
  EXPECT_LT(now_ms() - t0, 1000);
  /* The piece's send ends at its 5 s time-out. */
  ASSERT_TRUE(wait([&] { return console_has("result dropped"); }, 10000)) << m.console();
  quiet(300);
  EXPECT_EQ(data[1].find("#XSEND"), std::string::npos) << data[1];
  EXPECT_EQ(dec.text.find("#XSEND"), std::string::npos) << dec.text;
  EXPECT_EQ(at(2, "AT"), "\r\nOK\r\n");
  no_sanitizer_report();
}

/* The host closes the multiplexer (DISC on DLCI 0) while channel 1 runs a
 * command that waits: it ends with the channel. A timed receive takes no
 * byte of the plain UART and leaves what comes later in the socket; a
 * ping's further replies reach no channel. */
TEST_F(CmuxHold, ACommandEndsWithItsClosedChannel) {
  struct row {
    const char *name;
    /* Starts the command on channel 1; whether it waits. */
    std::function<bool(std::string *hs, int *peer)> start;
    /* After the UART answered: checks that nothing of the command came. */
    std::function<void(const std::string &hs, int peer)> after;
  };
  const row rows[] = {
      /* On channel 2, whose context the host keeps as the last one. */
      {"timed receive",
       [&](std::string *hs, int *peer) {
         *hs = connected_on(2, peer);
         data[2].clear();
         m.send(uih(2, "AT#XRECV=" + *hs + ",0,0,30\r"));
         EXPECT_EQ(at(1, "AT"), "\r\nOK\r\n");
         return data[2].empty();
       },
       [&](const std::string &hs, int peer) {
         EXPECT_EQ(::send(peer, "abc", 3, 0), 3);
         EXPECT_EQ(uart_at("AT#XRECV=" + hs + ",0,0,5"), "\r\n#XRECV: " + hs + ",0,3\r\nabc\r\nOK\r\n");
       }},
      {"ping",
       [&](std::string *, int *) {
         /* Replies a second apart: the next would come while the UART is
          * asked. */
         const bool waits = ping_waits(1, "AT#XPING=\"127.0.0.1\",32,1000,3,1000");
         EXPECT_EQ(at(2, "AT"), "\r\nOK\r\n");
         return waits;
       },
       [&](const std::string &, int) {
         EXPECT_TRUE(wait([&] { return console_has("Packets sent="); }, 10000)) << m.console();
         quiet(300);
         EXPECT_EQ(dec.text.find("#XPING"), std::string::npos) << dec.text;
       }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(restart_online(nullptr, true));
    EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
    open({1, 2});
    std::string hs;
    int peer = -1;
    ASSERT_TRUE(r.start(&hs, &peer)) << data[1] << data[2];
    m.send(disc(0));
    ASSERT_TRUE(uart_answers()) << dec.text;
    EXPECT_EQ(dec.text, "\r\nOK\r\n") << "the UART's first answer";
    r.after(hs, peer);
    EXPECT_EQ(uart_at("AT"), "\r\nOK\r\n");
    no_sanitizer_report();
  }
}

/* "AT#XCLOSE" from channel 2 while channel 1's "AT#XCONNECT" waits for its
 * name look-up (the modem answers it 10 s late): the connect ends with
 * ERROR at once, and channel 1 takes its next line. */
TEST_F(CmuxHold, ACloseEndsAConnectInItsLookUp) {
  constexpr int kLookUpMs = 10000;
  ASSERT_NO_FATAL_FAILURE(restart_online(R"({"dns": {"hosts": {"slow.test": ["127.0.0.1"]}},
      "sockets": {"dns_delay_ms": 10000}})",
                                         true));
  uint16_t port = 0;
  fds.push_back(tcp_listener(&port));
  EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
  open({1, 2});
  const int h = field(at(1, "AT#XSOCKET=1,1,0"), "#XSOCKET");
  ASSERT_GE(h, 0);
  const std::string hs = std::to_string(h);
  data[1].clear();
  const int64_t t0 = now_ms();
  m.send(uih(1, "AT#XCONNECT=" + hs + ",\"slow.test\"," + std::to_string(port) + "\r"));
  EXPECT_EQ(at(2, "AT"), "\r\nOK\r\n");
  ASSERT_EQ(data[1], "") << "the connect waits";
  ASSERT_LT(now_ms() - t0, kLookUpMs - 1000) << "the look-up is over";
  EXPECT_EQ(at(2, "AT#XCLOSE=" + hs), "\r\nOK\r\n");
  const int64_t t1 = now_ms();
  ASSERT_TRUE(wait([&] { return has_final(data[1], "ERROR") || has_final(data[1], "OK"); }, 40000)) << data[1];
  /* "#XCLOSE" goes to the socket's channel. */
  EXPECT_EQ(data[1], "\r\n#XCLOSE: " + hs + ",0\r\n\r\nERROR\r\n");
  EXPECT_LT(now_ms() - t1, 1000);
  EXPECT_EQ(at(1, "AT"), "\r\nOK\r\n");
  /* The look-up's late answer ends nothing more. */
  ASSERT_TRUE(wait([&] { return console_has("closed during its look-up"); }, kLookUpMs + 5000)) << m.console();
  quiet(300);
  EXPECT_EQ(data[1], "");
  EXPECT_EQ(at(1, "AT#XSOCKET?"), "\r\nOK\r\n") << "the slot is free";
  no_sanitizer_report();
}

}  // namespace
