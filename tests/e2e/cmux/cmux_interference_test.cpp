/*
 * Commands of different CMUX channels that share what a waiting command
 * uses: channel 1 runs a command that waits (its socket's peer stops
 * reading, or a receive waits for data) while another channel or the host
 * cancels, closes or resets what it uses, or closes the multiplexer. The
 * module reports no sanitizer fault and stays up, the waiting command gets
 * exactly one final result (or its documented URC), and every channel still
 * open, or the plain UART once the multiplexer has gone, answers "AT"
 * within 2 s of that result.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "cmux_fixture.h"

namespace {

using namespace cmux_test;
using cmux_fixture::Cmux;
using cmux_fixture::now_ms;

class CmuxInterference : public Cmux {
 protected:
  /* A module that dies is a failure to report, not a write that ends the
   * test. */
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    Cmux::SetUp();
  }
  /* Payload bytes for channel 1 in data mode until the module stops the
   * host there (its piece waits on the peer) or n bytes went. */
  bool push_until_stopped(size_t n) {
    pushed = 0;
    for (size_t i = 0; pushed + 200 <= n; i++) {
      if (stopped(1)) {
        return true;
      }
      const std::string tag = "d" + std::to_string(i);
      m.send(uih(1, std::string(100, 'b')) + uih(1, std::string(100, 'b')) + message(kMsgTest, tag));
      pushed += 200;
      if (!test_answered(tag)) {
        return false;
      }
    }
    return wait([&] { return stopped(1); }, 3000);
  }
  size_t pushed = 0;  // payload bytes push_until_stopped sent
  static size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) {
      n++;
    }
    return n;
  }
};

/* How the waiting command ends: its final result or the URC its end is
 * documented with, each to come exactly once. */
struct held_cmd {
  const char *name;
  /* Starts the command on channel 1 and returns once it waits; its handle
   * in *h. */
  std::function<void(std::string *h)> start;
  /* The end to count on channel 1 (with h put for "%h"); empty: its final
   * result, OK or ERROR. */
  std::string end;
  /* For a command in data mode: what the host sends on channel 1 after
   * the interference, up to data mode's end. */
  std::function<void()> finish = nullptr;
  /* The modem core's scenario, and what goes into the module's files
   * before it starts. */
  const char *scenario = nullptr;
  std::function<void()> before_start = nullptr;
};

TEST_F(CmuxInterference, WhatAWaitingCommandUsesOutlivesACloseFromElsewhere) {
  int lfd = -1, peer = -1;
  int lfd2 = -1;
  /* More than the connection and the channel's ring take while the peer
   * does not read. */
  constexpr size_t kBody = 24000;
  auto full_socket = [&](std::string *h) {
    *h = connected_tcp(&lfd, &peer, 1024);
    EXPECT_EQ(at(1, "AT#XSOCKETOPT=" + *h + ",1,21,2"), "\r\nOK\r\n");
  };
  const held_cmd http_body{"HTTP body to a server that stops reading",
                           [&](std::string *h) {
                             full_socket(h);
                             EXPECT_EQ(at(1, "AT#XHTTPCREQ=" + *h + ",\"http://127.0.0.1/up\",1,1,0," +
                                                std::to_string(kBody)),
                                       "\r\n#XHTTPCREQ: " + *h + "\r\n\r\nOK\r\n");
                             data[1].clear();
                             EXPECT_TRUE(push_until_stopped(kBody)) << "the body never waited on the peer";
                           },
                           "#XHTTPCSTAT: %h,",
                           /* A fixed-length transfer that failed drops the rest of its length. */
                           [&] {
                             EXPECT_TRUE(send_paced(1, std::string(kBody - pushed, 'b'))) << "channel 1 stays stopped";
                           }};
  const held_cmd socket_datamode{"socket data mode",
                                 [&](std::string *h) {
                                   *h = connected_tcp(&lfd, &peer);
                                   EXPECT_EQ(at(1, "AT#XSEND=" + *h + ",2,0"), "\r\nOK\r\n");
                                   m.send(uih(1, "first"));
                                   std::string got;
                                   peers::loopback_read_to(peer, &got, 5, 5000);
                                   EXPECT_EQ(got, "first");
                                 },
                                 "\r\n#XDATAMODE: ",
                                 [&] {
                                   m.send(uih(1, "second"));
                                   quiet(300);
                                   m.send(uih(1, "+++"));
                                 }};
  const held_cmd socket_send{"socket send to a peer that stops reading",
                             [&](std::string *h) {
                               full_socket(h);
                               data[1].clear();
                               EXPECT_TRUE(
                                   send_paced(1, "AT#XSEND=" + *h + ",0,0,\"" + std::string(8000, 's') + "\"\r"));
                             },
                             "\r\nERROR\r\n"};
  const held_cmd timed_recv{"receive with a time-out",
                            [&](std::string *h) {
                              *h = connected_tcp(&lfd, &peer);
                              data[1].clear();
                              m.send(uih(1, "AT#XRECV=" + *h + ",0,0,3\r"));
                              quiet(200);
                            },
                            "\r\nERROR\r\n"};
  const held_cmd ping{"ping",
                      [&](std::string *) {
                        data[1].clear();
                        m.send(uih(1, "AT#XPING=\"127.0.0.1\",32,1000,3,1000\r"));
                        EXPECT_TRUE(wait([&] { return data[1].find("#XPING: ") != std::string::npos; })) << data[1];
                      },
                      "#XPING: average "};
  /* Connected to a broker that answers the connection, then stops reading
   * (its window about 1 KB): a publication larger than that waits. */
  const held_cmd mqtt_publish{"MQTT publish to a broker that stops reading",
                              [&](std::string *) {
                                uint16_t port = 0;
                                lfd = tcp_listener(&port, 1024);
                                data[1].clear();
                                m.send(uih(1, "AT#XMQTTCON=1,\"\",\"\",\"127.0.0.1\"," + std::to_string(port) + "\r"));
                                pollfd p{lfd, POLLIN, 0};
                                ASSERT_EQ(::poll(&p, 1, 10000), 1);
                                peer = ::accept(lfd, nullptr, nullptr);
                                std::string connect;
                                peers::loopback_read_to(peer, &connect, 2, 5000);
                                const char connack[] = {0x20, 0x02, 0x00, 0x00};
                                ASSERT_EQ(::send(peer, connack, sizeof(connack), 0), 4);
                                ASSERT_TRUE(wait([&] { return data[1].find("#XMQTTEVT: 0,0\r\n") != std::string::npos; }))
                                    << data[1];
                                data[1].clear();
                                EXPECT_TRUE(send_paced(1, "AT#XMQTTPUB=\"cv/t\",\"" + std::string(8000, 'p') + "\",0,0\r"));
                                quiet(300);
                              },
                              "#XMQTTEVT: 1,"};
  /* A payload in hexadecimal to a connection already full (a send before
   * ended at its time-out): the send waits with its bytes decoded. */
  const std::string hex_a = [] {
    std::string x;
    for (int i = 0; i < 1400; i++) x += "41";
    return x;
  }();
  const held_cmd hex_send{"hexadecimal send to a full connection",
                          [&](std::string *h) {
                            full_socket(h);
                            data[1].clear();
                            EXPECT_TRUE(send_paced(1, "AT#XSEND=" + *h + ",0,0,\"" + std::string(8000, 'f') + "\"\r"));
                            EXPECT_TRUE(wait([&] { return has_final(data[1], "ERROR"); })) << data[1];
                            /* Time for the other channel's send before this one ends. */
                            EXPECT_EQ(at(1, "AT#XSOCKETOPT=" + *h + ",1,21,20"), "\r\nOK\r\n");
                            data[1].clear();
                            EXPECT_TRUE(send_paced(1, "AT#XSEND=" + *h + ",1,0,\"" + hex_a + "\"\r"));
                          },
                          "\r\n#XSEND: %h,"};
  /* The modem's update area holds an applied image; its erase takes 3 s of
   * the modem's time. */
  const held_cmd fota_erase{"modem area erase",
                            [&](std::string *) {
                              data[1].clear();
                              m.send(uih(1, "AT#XFOTA=9\r"));
                              quiet(300);
                            },
                            "",
                            nullptr,
                            R"({"dfu": {"erase_ms": 3000}})",
                            [&] { std::ofstream(m.flash_path() + ".dfu") << "corvane-modem-dfu 1 - 1 0 0\n"; }};
  struct row {
    const held_cmd *cmd;
    const char *interference;
    /* Interferes from elsewhere; returns the channels still open after it
     * (none: the multiplexer is gone, the plain UART is probed). */
    std::function<std::vector<uint8_t>(const std::string &h)> act;
  };
  auto on_channel_2 = [&](const std::string &line) {
    return [&, line](const std::string &h) {
      std::string l = line;
      if (const size_t p = l.find("%h"); p != std::string::npos) {
        l.replace(p, 2, h);
      }
      const int64_t t0 = now_ms();
      EXPECT_EQ(at(2, l), "\r\nOK\r\n") << l;
      EXPECT_LT(now_ms() - t0, 1000) << l << " did not answer at once";
      return std::vector<uint8_t>{1, 2, 3};
    };
  };
  auto close_and_reopen = [&](const std::string &h) {
    /* Its "#XCLOSE" goes to the socket's channel. */
    EXPECT_EQ(at(2, "AT#XCLOSE=" + h), "\r\nOK\r\n");
    EXPECT_TRUE(wait([&] { return data[1].find("#XCLOSE: " + h + ",0") != std::string::npos; })) << data[1];
    /* A new socket on a third channel, connected to a peer of its own: the
     * waiting send's bytes never go there. */
    uint16_t port2 = 0;
    lfd2 = tcp_listener(&port2);
    const std::string h2 = std::to_string(field(at(3, "AT#XSOCKET=1,1,0"), "#XSOCKET"));
    at(3, "AT#XCONNECT=" + h2 + ",\"127.0.0.1\"," + std::to_string(port2));
    return std::vector<uint8_t>{1, 2, 3};
  };
  /* Another channel's hexadecimal send meanwhile; then the first
   * connection's peer reads: it gets the first payload, none of the other. */
  auto other_hex_send = [&](const std::string &) {
    uint16_t port2 = 0;
    const int lfd3 = tcp_listener(&port2);
    const std::string h2 = std::to_string(field(at(2, "AT#XSOCKET=1,1,0"), "#XSOCKET"));
    at(2, "AT#XCONNECT=" + h2 + ",\"127.0.0.1\"," + std::to_string(port2));
    std::string z;
    for (int i = 0; i < 1400; i++) z += "5a";
    data[2].clear();
    EXPECT_TRUE(send_paced(2, "AT#XSEND=" + h2 + ",1,0,\"" + z + "\"\r"));
    EXPECT_TRUE(wait([&] { return has_final(data[2], "OK"); })) << data[2];
    std::string got;
    peers::loopback_read_to(peer, &got, 16000, 1500);
    EXPECT_EQ(got.find('Z'), std::string::npos) << "the other channel's payload went on the first connection";
    EXPECT_EQ(got.size() >= 1400 ? got.substr(got.size() - 1400) : got, std::string(1400, 'A'));
    ::close(lfd3);
    return std::vector<uint8_t>{1, 2, 3};
  };
  auto modem_reset = [&](const std::string &) {
    EXPECT_NE(at(2, "AT#XMODEMRESET").find("\r\n#XMODEMRESET: 0\r\n"), std::string::npos);
    return std::vector<uint8_t>{1, 2, 3};
  };
  auto cmuxcld = [&](const std::string &) {
    m.send(uih(2, "AT#XCMUXCLD\r"));
    return std::vector<uint8_t>{};
  };
  auto host_close = [&](std::string frames, std::vector<uint8_t> left) {
    return [&, frames, left](const std::string &) {
      m.send(frames);
      return left;
    };
  };
  auto dtr_drop = [&](const std::string &) {
    EXPECT_TRUE(m.set_dtr(false));
    EXPECT_TRUE(m.set_dtr(true));
    return std::vector<uint8_t>{1, 2, 3};
  };
  const row rows[] = {
      {&http_body, "HTTP cancel from another channel", on_channel_2("AT#XHTTPCCANCEL=%h")},
      {&http_body, "socket close from another channel", on_channel_2("AT#XCLOSE=%h")},
      {&http_body, "AT#XCMUXCLD", cmuxcld},
      {&http_body, "AT#XMODEMRESET from another channel", modem_reset},
      {&socket_send, "AT#XMODEMRESET from another channel ", modem_reset},
      {&ping, "AT#XMODEMRESET from another channel  ", modem_reset},
      {&fota_erase, "AT#XMODEMRESET from another channel   ", modem_reset},
      {&socket_send, "socket close and a new socket", close_and_reopen},
      {&hex_send, "hexadecimal send on another channel", other_hex_send},
      {&mqtt_publish, "MQTT disconnect from another channel", on_channel_2("AT#XMQTTCON=0")},
      {&socket_datamode, "socket close and a new socket ", close_and_reopen},
      {&socket_send, "DISC of the held channel", host_close(disc(1), {2, 3})},
      {&timed_recv, "DISC on DLCI 0", host_close(disc(0), {})},
      {&ping, "DISC on DLCI 0 ", host_close(disc(0), {})},
      {&ping, "close-down message", host_close(message(kMsgCld), {})},
      {&ping, "AT#XCMUXCLD ", cmuxcld},
      {&timed_recv, "DTR dropped", dtr_drop},
  };
  for (const row &r : rows) {
    /* CMUX_ROW=<part of an interference's name> runs only the rows it names. */
    if (getenv("CMUX_ROW") && std::string(r.interference).find(getenv("CMUX_ROW")) == std::string::npos) {
      continue;
    }
    SCOPED_TRACE(std::string(r.cmd->name) + " x " + r.interference);
    if (r.cmd->before_start) {
      m.stop();
      r.cmd->before_start();
    }
    ASSERT_NO_FATAL_FAILURE(restart_online(r.cmd->scenario, true));
    EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
    open({1, 2, 3});
    std::string h;
    r.cmd->start(&h);
    std::string end = r.cmd->end;
    if (const size_t p = end.find("%h"); p != std::string::npos) {
      end.replace(p, 2, h);
    }
    const std::vector<uint8_t> left = r.act(h);
    const bool held_open = std::find(left.begin(), left.end(), 1) != left.end();
    if (held_open && r.cmd->finish) {
      r.cmd->finish();
      EXPECT_TRUE(wait([&] { return data[1].find("\r\n#XDATAMODE: ") != std::string::npos; }, 6000)) << data[1];
    }
    if (held_open) {
      /* The send time-out is 2 s: the end comes within that. */
      const auto finals = [&] { return count(data[1], "\r\nOK\r\n") + count(data[1], "\r\nERROR\r\n"); };
      EXPECT_TRUE(wait([&] { return end.empty() ? finals() > 0 : data[1].find(end) != std::string::npos; }, 6000))
          << data[1];
      const int64_t ended = now_ms();
      quiet(500);
      if (end.empty()) {
        EXPECT_EQ(finals(), 1u) << data[1];
      } else {
        EXPECT_EQ(count(data[1], end), 1u) << data[1];
        EXPECT_LE(finals(), 1u) << data[1];
      }
      for (uint8_t d : left) {
        data[d].clear();
        m.send(uih(d, "AT\r"));
        EXPECT_TRUE(wait([&] { return has_final(data[d], "OK"); }, 2000)) << "DLCI " << int(d) << ": " << data[d];
      }
      EXPECT_LT(now_ms() - ended, 2000 + 500);
    } else {
      /* The held command ends within its send or receive time-out (2 or
       * 3 s) with its channel gone; what is left answers within 2 s of
       * that. */
      for (uint8_t d : left) {
        data[d].clear();
        m.send(uih(d, "AT\r"));
        EXPECT_TRUE(wait([&] { return has_final(data[d], "OK"); }, 2000)) << "DLCI " << int(d) << ": " << data[d];
      }
      if (left.empty()) {
        dec.text.clear();
        bool answered = false;
        for (int i = 0; i < 25 && !answered; i++) {
          m.send("AT\r");
          answered = wait([&] { return has_final(dec.text, "OK"); }, 200);
        }
        EXPECT_TRUE(answered) << "the plain UART does not answer:\n" << dec.text;
      }
    }
    if (lfd2 >= 0) {
      pollfd p{lfd2, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        const int fd2 = ::accept(lfd2, nullptr, nullptr);
        char buf[64];
        EXPECT_LE(::recv(fd2, buf, sizeof(buf), MSG_DONTWAIT), 0) << "the old send's bytes reached the new socket";
        ::close(fd2);
      }
      ::close(lfd2);
      lfd2 = -1;
    }
    EXPECT_EQ(m.console().find("Sanitizer"), std::string::npos) << m.console();
    EXPECT_EQ(m.console().find("runtime error"), std::string::npos) << m.console();
    EXPECT_EQ(m.runs(), 1u) << "the module restarted";
    EXPECT_EQ(dec.errors, 0);
    if (peer >= 0) {
      ::close(peer);
      ::close(lfd);
      peer = lfd = -1;
    }
  }
  m.stop();
}

}  // namespace
