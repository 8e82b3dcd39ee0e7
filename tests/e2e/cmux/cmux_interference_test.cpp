/*
 * Commands of different CMUX channels that share what a command keeps
 * beyond its line, as a matrix:
 *
 * - Per family, two channels each run the family's command at once (one
 *   in data mode, the other inline or in data mode too), each on an object
 *   of its own: each channel's bytes reach its own peer, or the family
 *   takes one user at a time and the second channel gets ERROR at once;
 *   it never takes over the first.
 * - Per command that waits (on channel 1), every way the host or another
 *   channel interferes while it waits: a close of its object from another
 *   channel, DISC of its DLCI, DISC on DLCI 0, the close-down message,
 *   "AT#XCMUXCLD", a DTR drop and every hold thread taken; a few commands
 *   also a modem reset, or a close and a new socket, from elsewhere.
 *
 * Each row first sees that the command waits (no final result yet) and
 * then interferes. The module reports no sanitizer fault and stays up,
 * each command gets exactly one final result (or its documented URC), the
 * bytes of each channel reach its own peer only, and every channel still
 * open, or the plain UART once the multiplexer has gone, answers "AT" at
 * once. Real time against loopback peers; the rows are split into shards
 * (CORVANE_TEST_SHARD), and CMUX_ROW=<part of a row's name> runs only the
 * rows it names. A row with a reason is left out until its fault is mended
 * (CMUX_DISABLED=1 runs it anyway).
 */
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "cmux_fixture.h"
#include "test_shard.h"

namespace {

using namespace cmux_test;
using cmux_fixture::Cmux;
using cmux_fixture::now_ms;

size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) {
    n++;
  }
  return n;
}

size_t finals(const std::string &s) { return count(s, "\r\nOK\r\n") + count(s, "\r\nERROR\r\n"); }

/* The rows this run takes: its shard's, those CMUX_ROW names, and the
 * disabled ones only with CMUX_DISABLED set. Row numbers count across the
 * tests of this file, so that the shards split the whole matrix. */
class row_filter {
 public:
  bool takes(const std::string &name, const char *disabled) {
    const size_t k = next_++;
    if (!shard_.takes(k)) {
      return false;
    }
    if (const char *only = std::getenv("CMUX_ROW"); only && name.find(only) == std::string::npos) {
      return false;
    }
    if (disabled && !std::getenv("CMUX_DISABLED")) {
      std::cout << "[ DISABLED ] " << name << ": " << disabled << std::endl;
      return false;
    }
    return true;
  }
  static row_filter &instance() {
    static row_filter f;
    return f;
  }

 private:
  test_shard shard_ = test_shard_from_env();
  size_t next_ = 0;
};

class CmuxInterference : public Cmux {
 protected:
  /* A module that dies is a failure to report, not a write that ends the
   * test. */
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    Cmux::SetUp();
  }
  void TearDown() override {
    close_fds();
    Cmux::TearDown();
  }
  /* A fresh module in real time, multiplexing with channels 1 to 4. */
  void start_module(const char *scenario, const std::function<void()> &before_start) {
    close_fds();
    if (before_start) {
      m.stop();
      before_start();
    }
    ASSERT_NO_FATAL_FAILURE(restart_online(scenario, true));
    EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
    ASSERT_NO_FATAL_FAILURE(open({1, 2, 3, 4}));
  }
  /* What every row checks at its end. */
  void module_is_sound() {
    EXPECT_EQ(m.console().find("Sanitizer"), std::string::npos) << m.console();
    EXPECT_EQ(m.console().find("runtime error"), std::string::npos) << m.console();
    EXPECT_EQ(m.runs(), 1u) << "the module restarted";
    EXPECT_EQ(dec.errors, 0);
  }
  /* A file descriptor the row closes at its end. */
  int keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
  void close_fds() {
    for (int fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    fds.clear();
  }
  /* The connection the module made to the listener lfd, or -1. */
  int accept_from(int lfd, int timeout_ms = 5000) {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) {
      return -1;
    }
    return keep(::accept(lfd, nullptr, nullptr));
  }
  /* A TCP socket of channel d connected to 127.0.0.1:port; its handle. */
  std::string tcp_on(uint8_t d, uint16_t port) {
    const int h = field(at(d, "AT#XSOCKET=1,1,0"), "#XSOCKET");
    EXPECT_GE(h, 0);
    const std::string hs = std::to_string(h);
    const std::string rsp = at(d, "AT#XCONNECT=" + hs + ",\"127.0.0.1\"," + std::to_string(port));
    EXPECT_NE(rsp.find("#XCONNECT: " + hs + ",1\r\n"), std::string::npos) << rsp;
    return hs;
  }
  /* A listener of the test (receive buffer rcvbuf, 0: the system's). */
  int listener(uint16_t *port, int rcvbuf = 0) { return keep(tcp_listener(port, rcvbuf)); }
  /* A listener whose accept queue a connection of the test fills: a
   * connect to it waits. */
  int full_listener(uint16_t *port) {
    const int lfd = listener(port);
    EXPECT_EQ(::listen(lfd, 0), 0);
    const int filler = keep(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    pollfd p{filler, POLLOUT, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    return lfd;
  }
  /* Payload bytes c for channel d in data mode until the module stops the
   * host there (its piece waits on the peer) or n bytes went. */
  bool push_until_stopped(size_t n, uint8_t d = 1, char c = 'b') {
    pushed = 0;
    for (size_t i = 0; pushed + 200 <= n; i++) {
      if (stopped(d)) {
        return true;
      }
      const std::string tag = "d" + std::to_string(i);
      m.send(uih(d, std::string(100, c)) + uih(d, std::string(100, c)) + message(kMsgTest, tag));
      pushed += 200;
      if (!test_answered(tag)) {
        return false;
      }
    }
    return wait([&] { return stopped(d); }, 3000);
  }
  /* An MQTT connection of channel d to a broker of the test on a listener
   * with receive buffer rcvbuf: the broker's end of it. */
  int mqtt_connected(uint8_t d, int rcvbuf = 0) {
    uint16_t port = 0;
    const int lfd = listener(&port, rcvbuf);
    data[d].clear();
    m.send(uih(d, "AT#XMQTTCON=1,\"\",\"\",\"127.0.0.1\"," + std::to_string(port) + "\r"));
    const int broker = accept_from(lfd, 10000);
    EXPECT_GE(broker, 0);
    std::string connect;
    peers::loopback_read_to(broker, &connect, 2, 5000);
    const char connack[] = {0x20, 0x02, 0x00, 0x00};
    EXPECT_EQ(::send(broker, connack, sizeof(connack), 0), 4);
    EXPECT_TRUE(wait([&] { return data[d].find("#XMQTTEVT: 0,0\r\n") != std::string::npos; })) << data[d];
    data[d].clear();
    return broker;
  }
  /* The QoS 0 publications in what the broker read: topic and payload. */
  static std::vector<std::pair<std::string, std::string>> publications(const std::string &s) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t p = 0;
    while (p + 2 <= s.size()) {
      const auto type = static_cast<uint8_t>(s[p]);
      size_t len = 0, shift = 0, q = p + 1;
      for (; q < s.size(); q++) {
        len |= static_cast<size_t>(s[q] & 0x7F) << shift;
        shift += 7;
        if ((s[q] & 0x80) == 0) {
          break;
        }
      }
      q++;
      if (q + len > s.size()) {
        break;
      }
      if ((type >> 4) == 3 && len >= 2) {
        const size_t tlen = (static_cast<uint8_t>(s[q]) << 8) | static_cast<uint8_t>(s[q + 1]);
        out.emplace_back(s.substr(q + 2, tlen), s.substr(q + 2 + tlen, len - 2 - tlen));
      }
      p = q + len;
    }
    return out;
  }
  /* Sends "AT" on each channel and waits for its OK (or, with error_too,
   * its ERROR), within 2 s each. */
  void channels_answer(const std::vector<uint8_t> &left, bool error_too = false) {
    for (uint8_t d : left) {
      data[d].clear();
      m.send(uih(d, "AT\r"));
      EXPECT_TRUE(
          wait([&] { return has_final(data[d], "OK") || (error_too && has_final(data[d], "ERROR")); }, 2000))
          << "DLCI " << int(d) << ": " << data[d];
    }
  }
  /* The plain UART answers "AT" within about 2 s (the multiplexer's end
   * needs a moment): true once it did (with error_too, also ERROR). */
  bool uart_answers(bool error_too = false) {
    for (int i = 0; i < 10; i++) {
      m.send("AT\r");
      if (wait([&] { return has_final(dec.text, "OK") || (error_too && has_final(dec.text, "ERROR")); }, 200)) {
        return true;
      }
    }
    return false;
  }

  size_t pushed = 0;  // payload bytes push_until_stopped sent
  std::vector<int> fds;
};

/* ------------------------------------------------ two channels, one family */

TEST_F(CmuxInterference, TwoChannelsOfOneFamilyEachGetTheirOwnOrARefusal) {
  struct row {
    const char *name;
    /* Runs both channels' commands and checks what each peer got. */
    std::function<void()> run;
    const char *scenario = nullptr;
    std::function<void()> before_start = nullptr;
    const char *disabled = nullptr;  // the fault that keeps the row out
  };
  /* Channel 2's command while channel 1 is in data mode: its answer, and
   * whether it was refused (ERROR alone, at once). */
  auto second = [&](const std::string &line, const std::string &final_result = "OK") {
    data[2].clear();
    const int64_t t0 = now_ms();
    m.send(uih(2, line + "\r"));
    EXPECT_TRUE(wait([&] { return has_final(data[2], final_result) || has_final(data[2], "ERROR"); }, 10000))
        << line << ": " << data[2];
    const bool refused = data[2] == "\r\nERROR\r\n";
    if (refused) {
      EXPECT_LT(now_ms() - t0, 1000) << "a refusal comes at once";
    }
    return refused;
  };
  /* Sockets: channel 1 in data mode, channel 2 inline and then in data
   * mode, each to its own peer. */
  auto sockets = [&] {
    uint16_t p1 = 0, p2 = 0;
    const int l1 = listener(&p1), l2 = listener(&p2);
    const std::string h1 = tcp_on(1, p1), h2 = tcp_on(2, p2);
    const int peer1 = accept_from(l1), peer2 = accept_from(l2);
    EXPECT_EQ(at(1, "AT#XSEND=" + h1 + ",2,0"), "\r\nOK\r\n");
    m.send(uih(1, std::string(100, '1')));
    EXPECT_NE(at(2, "AT#XSEND=" + h2 + ",0,0,\"" + std::string(50, '2') + "\"").find("#XSEND: " + h2 + ",0,50"),
              std::string::npos);
    EXPECT_EQ(at(2, "AT#XSEND=" + h2 + ",2,0,60"), "\r\nOK\r\n");
    m.send(uih(2, std::string(30, '3')) + uih(1, std::string(100, '1')) + uih(2, std::string(30, '3')));
    EXPECT_TRUE(wait([&] { return data[2].find("\r\n#XDATAMODE: 0\r\n") != std::string::npos; })) << data[2];
    quiet(300);
    m.send(uih(1, "+++"));
    EXPECT_TRUE(wait([&] { return data[1].find("\r\n#XDATAMODE: 0\r\n") != std::string::npos; })) << data[1];
    std::string got1, got2;
    peers::loopback_read_to(peer1, &got1, 200, 3000);
    peers::loopback_read_to(peer2, &got2, 110, 3000);
    EXPECT_EQ(got1, std::string(200, '1'));
    EXPECT_EQ(got2, std::string(50, '2') + std::string(60, '3'));
  };
  /* HTTP: a body on each channel, each on its own socket to its own
   * server; channel 2's request comes while channel 1's body is half in. */
  auto http = [&] {
    uint16_t p1 = 0, p2 = 0;
    const int l1 = listener(&p1), l2 = listener(&p2);
    const std::string h1 = tcp_on(1, p1), h2 = tcp_on(2, p2);
    const int srv1 = accept_from(l1), srv2 = accept_from(l2);
    EXPECT_EQ(at(1, "AT#XHTTPCREQ=" + h1 + ",\"http://127.0.0.1/one\",1,1,0,20"),
              "\r\n#XHTTPCREQ: " + h1 + "\r\n\r\nOK\r\n");
    m.send(uih(1, std::string(10, '1')));
    const bool refused = second("AT#XHTTPCREQ=" + h2 + ",\"http://127.0.0.1/two\",1,1,0,20");
    if (!refused) {
      EXPECT_EQ(data[2], "\r\n#XHTTPCREQ: " + h2 + "\r\n\r\nOK\r\n");
      m.send(uih(2, std::string(20, '2')));
      EXPECT_TRUE(wait([&] { return data[2].find("\r\n#XDATAMODE: ") != std::string::npos; })) << data[2];
      EXPECT_NE(data[2].find("\r\n#XDATAMODE: 0\r\n"), std::string::npos) << data[2];
    }
    m.send(uih(1, std::string(10, '1')));
    EXPECT_TRUE(wait([&] { return data[1].find("\r\n#XDATAMODE: ") != std::string::npos; })) << data[1];
    EXPECT_NE(data[1].find("\r\n#XDATAMODE: 0\r\n"), std::string::npos) << data[1];
    std::string got1, got2;
    peers::loopback_read_to(srv1, &got1, 4096, 1000);
    peers::loopback_read_to(srv2, &got2, 4096, refused ? 300 : 1000);
    /* A request's body: what follows its head. */
    auto body = [](const std::string &req) {
      const size_t p = req.find("\r\n\r\n");
      return p == std::string::npos ? std::string() : req.substr(p + 4);
    };
    EXPECT_EQ(got1.rfind("POST /one ", 0), 0u) << got1;
    EXPECT_EQ(body(got1), std::string(20, '1')) << "channel 1's server got another body";
    if (refused) {
      EXPECT_EQ(got2, "");
    } else {
      EXPECT_EQ(got2.rfind("POST /two ", 0), 0u) << got2;
      EXPECT_EQ(body(got2), std::string(20, '2')) << "channel 2's server got another body";
    }
  };
  /* MQTT: channel 1 publishes on t1 in data mode, channel 2 inline on t2
   * and then in data mode on t3, on the one connection. */
  auto mqtt = [&] {
    const int broker = mqtt_connected(1);
    EXPECT_EQ(at(1, "AT#XMQTTPUB=\"t1\""), "\r\nOK\r\n");
    m.send(uih(1, std::string(20, '1')));
    const bool refused = second("AT#XMQTTPUB=\"t2\",\"" + std::string(20, '2') + "\"");
    const bool refused3 = second("AT#XMQTTPUB=\"t3\",\"\",0,0,20");
    if (!refused3) {
      m.send(uih(2, std::string(20, '3')));
      EXPECT_TRUE(wait([&] { return data[2].find("\r\n#XDATAMODE: ") != std::string::npos; })) << data[2];
    }
    m.send(uih(1, std::string(20, '1')));
    quiet(300);
    m.send(uih(1, "+++"));
    EXPECT_TRUE(wait([&] { return data[1].find("\r\n#XDATAMODE: ") != std::string::npos; })) << data[1];
    EXPECT_NE(data[1].find("\r\n#XDATAMODE: 0\r\n"), std::string::npos) << data[1];
    std::string got;
    peers::loopback_read_to(broker, &got, 4096, 1000);
    std::map<std::string, std::string> by_topic;
    for (const auto &[topic, payload] : publications(got)) {
      EXPECT_EQ(by_topic.count(topic), 0u) << topic;
      by_topic[topic] = payload;
    }
    EXPECT_EQ(by_topic["t1"], std::string(40, '1'));
    EXPECT_EQ(by_topic.count("t2"), refused ? 0u : 1u);
    if (!refused) {
      EXPECT_EQ(by_topic["t2"], std::string(20, '2'));
    }
    EXPECT_EQ(by_topic.count("t3"), refused3 ? 0u : 1u);
    if (!refused3) {
      EXPECT_EQ(by_topic["t3"], std::string(20, '3'));
    }
    EXPECT_EQ(by_topic.size(), 1u + !refused + !refused3) << got;
  };
  /* Pings: four on channel 1, two on channel 2 at once; each channel gets
   * its own replies. */
  auto pings = [&] {
    data[1].clear();
    m.send(uih(1, "AT#XPING=\"127.0.0.1\",32,1000,4,500\r"));
    EXPECT_TRUE(wait([&] { return has_final(data[1], "OK"); })) << data[1];
    const bool refused = second("AT#XPING=\"127.0.0.1\",32,1000,2,500");
    EXPECT_TRUE(wait([&] { return data[1].find("#XPING: average ") != std::string::npos; }, 8000)) << data[1];
    if (!refused) {
      EXPECT_TRUE(wait([&] { return data[2].find("#XPING: average ") != std::string::npos; }, 8000)) << data[2];
    }
    quiet(300);
    EXPECT_EQ(count(data[1], "#XPING: "), 5u) << data[1];
    EXPECT_EQ(finals(data[1]), 1u) << data[1];
    EXPECT_EQ(count(data[2], "#XPING: "), refused ? 0u : 3u) << data[2];
    EXPECT_EQ(finals(data[2]), 1u) << data[2];
  };
  /* CoAP: an upload in data mode on channel 1, a request on channel 2,
   * each to its own peer. */
  auto coap = [&] {
    peers::udp_peer peer1, peer2;
    const std::string h1 = std::to_string(field(at(1, "AT#XSOCKET=1,2,0"), "#XSOCKET"));
    at(1, "AT#XCONNECT=" + h1 + ",\"127.0.0.1\"," + std::to_string(peer1.port));
    const std::string h2 = std::to_string(field(at(2, "AT#XSOCKET=1,2,0"), "#XSOCKET"));
    at(2, "AT#XCONNECT=" + h2 + ",\"127.0.0.1\"," + std::to_string(peer2.port));
    EXPECT_EQ(at(1, "AT#XCOAPCREQ=" + h1 + ",\"one\",2,1,0,1,0,40"), "\r\nOK\r\n");
    m.send(uih(1, std::string(20, '1')));
    const bool refused = second("AT#XCOAPCREQ=" + h2 + ",\"two\",1,1,0,1");
    m.send(uih(1, std::string(20, '1')));
    std::string got1, got2;
    sockaddr_in from{};
    EXPECT_TRUE(peer1.recv(&got1, &from, 5000)) << "channel 1's upload never came";
    EXPECT_NE(got1.find("one"), std::string::npos);
    EXPECT_NE(got1.find(std::string(40, '1')), std::string::npos);
    EXPECT_EQ(got1.find("two"), std::string::npos) << "channel 2's request went to channel 1's peer";
    if (refused) {
      EXPECT_FALSE(peer2.recv(&got2, &from, 300)) << got2;
    } else {
      EXPECT_TRUE(peer2.recv(&got2, &from, 5000)) << "channel 2's request never came";
      EXPECT_NE(got2.find("two"), std::string::npos);
      EXPECT_EQ(got2.find('1'), std::string::npos) << got2;
    }
    at(1, "AT#XCOAPCCANCEL=" + h1);
    if (!refused) {
      at(2, "AT#XCOAPCCANCEL=" + h2);
    }
  };
  /* The modem's update area erase (3 s of the modem's time): a second
   * one meanwhile is refused. */
  auto fota_erase = [&] {
    data[1].clear();
    m.send(uih(1, "AT#XFOTA=9\r"));
    quiet(300);
    EXPECT_EQ(finals(data[1]), 0u) << "the erase did not wait: " << data[1];
    EXPECT_TRUE(second("AT#XFOTA=9")) << data[2];
    EXPECT_TRUE(wait([&] { return has_final(data[1], "OK"); }, 8000)) << data[1];
  };
  /* Modem resets from two channels (the modem's restart takes 3 s): the
   * second is refused. */
  auto modem_resets = [&] {
    data[1].clear();
    m.send(uih(1, "AT#XMODEMRESET\r"));
    EXPECT_TRUE(wait([&] { return m.console().find("Forwarding \"AT+CFUN=0\" to modem") != std::string::npos; }))
        << m.console();
    EXPECT_TRUE(second("AT#XMODEMRESET")) << data[2];
    EXPECT_TRUE(wait([&] { return has_final(data[1], "OK"); }, 10000)) << data[1];
    EXPECT_EQ(data[1], "\r\n#XMODEMRESET: 0\r\n\r\nOK\r\n");
  };
  const row rows[] = {
      {"socket data mode and socket inline", sockets},
      {"HTTP body and HTTP body", http},
      {"MQTT data-mode publication and inline publication", mqtt},
      {"ping and ping", pings},
      {"CoAP upload and CoAP request", coap},
      {"modem area erase and erase", fota_erase, R"({"dfu": {"erase_ms": 3000}})",
       [&] { std::ofstream(m.flash_path() + ".dfu") << "corvane-modem-dfu 1 - 1 0 0\n"; }},
      {"modem reset and modem reset", modem_resets, R"({"start": ["normal", {"delay_ms": 3000}]})"},
  };
  for (const row &r : rows) {
    if (!row_filter::instance().takes(r.name, r.disabled)) {
      continue;
    }
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(start_module(r.scenario, r.before_start));
    r.run();
    channels_answer({1, 2, 3, 4});
    module_is_sound();
  }
}

/* ------------------------------------ a waiting command, interfered with */

/* Ways to interfere with the waiting command of channel 1. */
enum interference : unsigned {
  kCloseObject = 1u << 0,  // its object closed from channel 2
  kDiscOwn = 1u << 1,      // DISC of DLCI 1
  kDisc0 = 1u << 2,        // DISC on DLCI 0
  kCloseDown = 1u << 3,    // the close-down message
  kCmuxcld = 1u << 4,      // "AT#XCMUXCLD" on channel 2
  kDtr = 1u << 5,          // DTR dropped and asserted again
  kThreads = 1u << 6,      // every hold thread taken, the multiplexer closed, a waiting command on the UART
  kModemReset = 1u << 7,   // "AT#XMODEMRESET" on channel 2
  kReopen = 1u << 8,       // its socket closed from channel 2, a new one on channel 3
  kOtherHex = 1u << 9,     // a hexadecimal send of channel 2 on a socket of its own
  kEveryday = kCloseObject | kDiscOwn | kDisc0 | kCloseDown | kCmuxcld | kDtr | kThreads,
};

const char *interference_name(interference i) {
  switch (i) {
    case kCloseObject:
      return "close of its object from another channel";
    case kDiscOwn:
      return "DISC of its DLCI";
    case kDisc0:
      return "DISC on DLCI 0";
    case kCloseDown:
      return "close-down message";
    case kCmuxcld:
      return "AT#XCMUXCLD";
    case kDtr:
      return "DTR dropped";
    case kThreads:
      return "every hold thread taken";
    case kModemReset:
      return "AT#XMODEMRESET from another channel";
    case kReopen:
      return "socket close and a new socket";
    case kOtherHex:
      return "hexadecimal send on another channel";
    default:
      return "?";
  }
}

/* Interferences left out for every command until their fault is mended:
 * the reason, or none. */
const char *interference_disabled(interference i) {
  switch (i) {
    default:
      return nullptr;
  }
}

/* A command that waits on channel 1. */
struct held_cmd {
  const char *name;
  /* Starts the command on channel 1 and returns once it has been sent;
   * its handle in *h. long_wait: the host is to close what it is on, so
   * the wait is made to outlast the row (the command must not have ended
   * when the host closes). Leaves in data[1] only what came after the
   * waiting command began. */
  std::function<void(std::string *h, bool long_wait)> start;
  /* The end to count on channel 1 (with h put for "%h"); empty: its final
   * result, OK or ERROR. */
  std::string end;
  /* The other channel's line that closes the command's object (with h
   * put for "%h"); empty: it has none. */
  std::string close;
  /* The interferences of its rows besides kEveryday's (without its close
   * where it has none). */
  unsigned extra = 0;
  /* For a command in data mode: what the host sends on channel 1 after
   * the interference, up to data mode's end. */
  std::function<void()> finish = nullptr;
  /* The modem core's scenario, and what goes into the module's files
   * before it starts. */
  const char *scenario = nullptr;
  std::function<void()> before_start = nullptr;
  /* What the command's peer got, checked once it ended (none: nothing). */
  std::function<void()> peer_check = nullptr;
  /* The command waits this long at most by itself (ms): a longer wait
   * that goes on after the interference is ended by its close. */
  int bound_ms = 3000;
  /* Rows left out until their fault is mended: the interference and the
   * fault. */
  std::vector<std::pair<unsigned, const char *>> disabled = {};
  /* After "AT#XCMUXCLD" its end comes on the plain UART (false: data mode
   * ended with the multiplexer). */
  bool end_on_uart = true;
  /* Once the host closed the multiplexer under it and the plain UART
   * answered: what the plain UART is to see of the command's object. */
  std::function<void(const std::string &h)> after_mux_close = nullptr;
  /* The modem library is down while it waits: every other line answers
   * ERROR meanwhile (at once), and the rows that need other lines to run
   * are left out. */
  bool library_down = false;
};

TEST_F(CmuxInterference, WhatAWaitingCommandUsesOutlivesACloseFromElsewhere) {
  int lfd = -1, peer = -1;
  /* More than the connection and the channel's ring take while the peer
   * does not read. */
  constexpr size_t kBody = 24000;
  /* A connection to a peer that stops reading, with a send time-out of 2 s
   * (10 s for a long wait). */
  auto full_socket = [&](std::string *h, bool long_wait) {
    uint16_t port = 0;
    lfd = listener(&port, 1024);
    *h = tcp_on(1, port);
    peer = accept_from(lfd);
    EXPECT_EQ(at(1, "AT#XSOCKETOPT=" + *h + ",1,21," + (long_wait ? "10" : "2")), "\r\nOK\r\n");
  };
  /* What a peer that stopped reading got in the end: only bytes c. */
  auto peer_got_only = [&](char c) {
    return [&, c] {
      std::string got;
      peers::loopback_read_to(peer, &got, 64000, 1000);
      EXPECT_EQ(got.find_first_not_of(c), std::string::npos) << "the peer got bytes of another: " << got.substr(0, 200);
    };
  };
  const std::string slow_names = R"({"dns": {"hosts": {"slow.test": ["127.0.0.1"]}}, "sockets": {"dns_delay_ms": 6000}})";
  std::unique_ptr<peers::udp_peer> coap_peer;  // the CoAP upload's server
  const held_cmd cmds[] = {
      {"socket send to a peer that stops reading",
       [&](std::string *h, bool long_wait) {
         full_socket(h, long_wait);
         data[1].clear();
         EXPECT_TRUE(send_paced(1, "AT#XSEND=" + *h + ",0,0,\"" + std::string(8000, 's') + "\"\r"));
       },
       "", "AT#XCLOSE=%h", kModemReset | kReopen, nullptr, nullptr, nullptr, peer_got_only('s'), 2000},
      {"socket data-mode piece to a peer that stops reading",
       [&](std::string *h, bool long_wait) {
         full_socket(h, long_wait);
         EXPECT_EQ(at(1, "AT#XSEND=" + *h + ",2,0"), "\r\nOK\r\n");
         data[1].clear();
         EXPECT_TRUE(push_until_stopped(kBody, 1, 'd')) << "the piece never waited on the peer";
       },
       "\r\n#XDATAMODE: ", "AT#XCLOSE=%h", kReopen,
       [&] {
         EXPECT_TRUE(wait([&] { return !stopped(1); }, 8000)) << "channel 1 stays stopped";
         m.send(uih(1, "+++"));
       },
       nullptr, nullptr, peer_got_only('d'), 4000, {}, false},
      {"HTTP body to a server that stops reading",
       [&](std::string *h, bool long_wait) {
         full_socket(h, long_wait);
         EXPECT_EQ(at(1, "AT#XHTTPCREQ=" + *h + ",\"http://127.0.0.1/up\",1,1,0," + std::to_string(kBody)),
                   "\r\n#XHTTPCREQ: " + *h + "\r\n\r\nOK\r\n");
         data[1].clear();
         EXPECT_TRUE(push_until_stopped(kBody)) << "the body never waited on the peer";
       },
       "#XHTTPCSTAT: %h,", "AT#XHTTPCCANCEL=%h", kModemReset,
       /* A fixed-length transfer that failed drops the rest of its length. */
       [&] { EXPECT_TRUE(send_paced(1, std::string(kBody - pushed, 'b'))) << "channel 1 stays stopped"; }, nullptr,
       nullptr,
       /* The server got the request's head and then body bytes only. */
       [&] {
         std::string got;
         peers::loopback_read_to(peer, &got, 64000, 1000);
         const size_t head = got.find("\r\n\r\n");
         ASSERT_NE(head, std::string::npos) << got.substr(0, 200);
         EXPECT_EQ(got.find_first_not_of('b', head + 4), std::string::npos) << "the server got bytes of another";
       },
       3000, {}, false},
      {"MQTT publish to a broker that stops reading",
       [&](std::string *, bool) {
         peer = mqtt_connected(1, 1024);
         EXPECT_TRUE(send_paced(1, "AT#XMQTTPUB=\"cv/t\",\"" + std::string(8000, 'p') + "\",0,0\r"));
       },
       "#XMQTTEVT: 1,", "AT#XMQTTCON=0", 0, nullptr, nullptr, nullptr, nullptr, 30000},
      {"receive with a time-out",
       [&](std::string *h, bool long_wait) {
         uint16_t port = 0;
         lfd = listener(&port);
         *h = tcp_on(1, port);
         peer = accept_from(lfd);
         data[1].clear();
         m.send(uih(1, "AT#XRECV=" + *h + ",0,0," + (long_wait ? "30" : "3") + "\r"));
       },
       "", "AT#XCLOSE=%h", 0, nullptr, nullptr, nullptr, nullptr, 3000, {}, true,
       /* The receive ended with its channel: data that comes now waits in
        * the socket, which the plain UART has, for its own receive. */
       [&](const std::string &h) {
         ASSERT_EQ(::send(peer, "late", 4, 0), 4);
         EXPECT_EQ(uart_at("AT#XRECV=" + h + ",0,0,2"), "\r\n#XRECV: " + h + ",0,4\r\nlate\r\nOK\r\n");
       }},
      {"ping",
       [&](std::string *, bool long_wait) {
         data[1].clear();
         m.send(uih(1, std::string("AT#XPING=\"127.0.0.1\",32,1000,") + (long_wait ? "30" : "3") + ",1000\r"));
         /* Its OK comes first; its replies wait on the channel until the
          * sequence ends. */
         EXPECT_TRUE(wait([&] { return has_final(data[1], "OK"); })) << data[1];
         quiet(200);
       },
       "#XPING: average ", "", kModemReset, nullptr, nullptr, nullptr, nullptr, 3000},
      {"connect to a peer that does not answer",
       [&](std::string *h, bool long_wait) {
         uint16_t port = 0;
         full_listener(&port);
         *h = std::to_string(field(at(1, "AT#XSOCKET=1,1,0"), "#XSOCKET"));
         EXPECT_EQ(at(1, "AT#XSOCKETOPT=" + *h + ",1,21," + (long_wait ? "20" : "3")), "\r\nOK\r\n");
         data[1].clear();
         m.send(uih(1, "AT#XCONNECT=" + *h + ",\"127.0.0.1\"," + std::to_string(port) + "\r"));
       },
       "", "AT#XCLOSE=%h", 0, nullptr, nullptr, nullptr, nullptr, 3000},
      {"connect in its name look-up",
       [&](std::string *h, bool) {
         uint16_t port = 0;
         lfd = listener(&port);
         *h = std::to_string(field(at(1, "AT#XSOCKET=1,1,0"), "#XSOCKET"));
         data[1].clear();
         m.send(uih(1, "AT#XCONNECT=" + *h + ",\"slow.test\"," + std::to_string(port) + "\r"));
       },
       "", "AT#XCLOSE=%h", 0, nullptr, slow_names.c_str(), nullptr, nullptr, 6000},
      {"name look-up",
       [&](std::string *, bool) {
         data[1].clear();
         m.send(uih(1, "AT#XGETADDRINFO=\"slow.test\"\r"));
       },
       "", "", 0, nullptr, slow_names.c_str(), nullptr, nullptr, 6000},
      {"MQTT connect in its name look-up",
       [&](std::string *, bool) {
         uint16_t port = 0;
         lfd = listener(&port);
         data[1].clear();
         m.send(uih(1, "AT#XMQTTCON=1,\"\",\"\",\"slow.test\"," + std::to_string(port) + "\r"));
       },
       "", "", 0, nullptr, slow_names.c_str(), nullptr, nullptr, 6000},
      {"CoAP upload cut short by the host",
       [&](std::string *h, bool) {
         coap_peer = std::make_unique<peers::udp_peer>();
         *h = std::to_string(field(at(1, "AT#XSOCKET=1,2,0"), "#XSOCKET"));
         at(1, "AT#XCONNECT=" + *h + ",\"127.0.0.1\"," + std::to_string(coap_peer->port));
         EXPECT_EQ(at(1, "AT#XCOAPCREQ=" + *h + ",\"up\",2,1,0,1,0,2000"), "\r\nOK\r\n");
         data[1].clear();
         for (int i = 0; i < 10; i++) {
           m.send(uih(1, std::string(100, 'p')));
         }
         std::string got;
         sockaddr_in from{};
         EXPECT_TRUE(coap_peer->recv(&got, &from, 5000)) << "no first block";
       },
       "#XCOAPCSTAT: %h,", "AT#XCOAPCCANCEL=%h", kModemReset,
       /* The rest of the announced length goes as payload, dropped. */
       [&] { EXPECT_TRUE(send_paced(1, std::string(1000, 'p'))); }, nullptr, nullptr, nullptr, 30000, {}, false},
      {"held modem reset",
       [&](std::string *, bool) {
         data[1].clear();
         m.send(uih(1, "AT#XMODEMRESET\r"));
         EXPECT_TRUE(
             wait([&] { return m.console().find("Forwarding \"AT+CFUN=0\" to modem") != std::string::npos; }))
             << m.console();
       },
       "#XMODEMRESET: ", "", 0, nullptr, R"({"start": ["normal", {"delay_ms": 3000}]})", nullptr, nullptr, 4000, {},
       true, nullptr, true},
      {"modem area erase",
       [&](std::string *, bool) {
         data[1].clear();
         m.send(uih(1, "AT#XFOTA=9\r"));
         quiet(300);
       },
       "", "", kModemReset, nullptr, R"({"dfu": {"erase_ms": 3000}})",
       [&] { std::ofstream(m.flash_path() + ".dfu") << "corvane-modem-dfu 1 - 1 0 0\n"; }, nullptr, 4000},
      /* A payload in hexadecimal to a connection already full (a send
       * before ended at its time-out): the send waits with its bytes
       * decoded. */
      {"hexadecimal send to a full connection",
       [&](std::string *h, bool) {
         full_socket(h, false);
         data[1].clear();
         EXPECT_TRUE(send_paced(1, "AT#XSEND=" + *h + ",0,0,\"" + std::string(8000, 'f') + "\"\r"));
         EXPECT_TRUE(wait([&] { return has_final(data[1], "ERROR"); })) << data[1];
         /* Time for the other channel's send before this one ends. */
         EXPECT_EQ(at(1, "AT#XSOCKETOPT=" + *h + ",1,21,20"), "\r\nOK\r\n");
         std::string x;
         for (int i = 0; i < 1400; i++) x += "41";
         data[1].clear();
         EXPECT_TRUE(send_paced(1, "AT#XSEND=" + *h + ",1,0,\"" + x + "\"\r"));
       },
       "\r\n#XSEND: %h,", "", kOtherHex},
  };
  int lfd2 = -1;  // the listener of a new socket's peer (kReopen)
  /* Sockets of channels 2 to 4 for their receives (kThreads), connected
   * before channel 1's command starts (it may hold the modem's look-ups). */
  std::vector<std::string> others;
  auto act = [&](const held_cmd &c, interference i, const std::string &h) -> std::vector<uint8_t> {
    auto with_h = [&](std::string l) {
      if (const size_t p = l.find("%h"); p != std::string::npos) {
        l.replace(p, 2, h);
      }
      return l;
    };
    switch (i) {
      case kCloseObject: {
        const int64_t t0 = now_ms();
        const std::string l = with_h(c.close);
        EXPECT_EQ(at(2, l), "\r\nOK\r\n") << l;
        EXPECT_LT(now_ms() - t0, 1000) << l << " did not answer at once";
        return {1, 2, 3, 4};
      }
      case kDiscOwn:
        m.send(disc(1));
        return {2, 3, 4};
      case kDisc0:
        m.send(disc(0));
        return {};
      case kCloseDown:
        m.send(message(kMsgCld));
        return {};
      case kCmuxcld:
        m.send(uih(2, "AT#XCMUXCLD\r"));
        return {};
      case kDtr:
        EXPECT_TRUE(m.set_dtr(false));
        EXPECT_TRUE(m.set_dtr(true));
        return {1, 2, 3, 4};
      case kThreads: {
        /* Channels 2 to 4 each run a ping (one waits for another's): with
         * channel 1's command every hold thread is taken. The host closes the
         * multiplexer; a ping on the plain UART then finds no free thread
         * (ERROR at once) or runs as a ping of its own. Where channel 1's
         * command holds the modem's name look-ups, the plain UART's
         * command is a receive of 1 s on channel 2's socket, which the
         * UART has now: ERROR either way (no thread, or its time-out). */
        for (uint8_t d = 2; d <= 4; d++) {
          data[d].clear();
          m.send(uih(d, "AT#XPING=\"127.0.0.1\",32,1000,3,1000\r"));
        }
        quiet(200);
        for (uint8_t d = 2; d <= 4; d++) {
          EXPECT_EQ(data[d].find("#XPING"), std::string::npos) << "DLCI " << int(d) << "'s ping did not wait";
        }
        m.send(disc(0));
        EXPECT_TRUE(uart_answers()) << "the plain UART does not answer:\n" << dec.text;
        dec.text.clear();
        if (c.scenario == slow_names.c_str()) {
          m.send("AT#XRECVFROM=" + others[0] + ",0,0,1\r");
        } else {
          m.send("AT#XPING=\"127.0.0.1\",32,1000,2,500\r");
        }
        EXPECT_TRUE(wait([&] { return has_final(dec.text, "OK") || has_final(dec.text, "ERROR"); }, 3000))
            << dec.text;
        if (has_final(dec.text, "OK")) {
          EXPECT_TRUE(wait([&] { return dec.text.find("#XPING: average ") != std::string::npos; }, 5000))
              << dec.text;
          EXPECT_EQ(count(dec.text, "#XPING: "), 3u) << dec.text;
        } else {
          EXPECT_EQ(dec.text, "\r\nERROR\r\n");
        }
        return {};
      }
      case kModemReset:
        EXPECT_NE(at(2, "AT#XMODEMRESET").find("\r\n#XMODEMRESET: 0\r\n"), std::string::npos);
        /* The modem starts again offline, its network down: the host takes
         * it back online, so that what goes on over the network (a ping's
         * later requests) has one again. */
        EXPECT_EQ(at(2, "AT+CFUN=1"), "\r\nOK\r\n");
        return {1, 2, 3, 4};
      case kReopen: {
        /* Its "#XCLOSE" goes to the socket's channel. */
        EXPECT_EQ(at(2, "AT#XCLOSE=" + h), "\r\nOK\r\n");
        EXPECT_TRUE(wait([&] { return data[1].find("#XCLOSE: " + h + ",0") != std::string::npos; })) << data[1];
        /* A new socket on a third channel, connected to a peer of its own:
         * the waiting command's bytes never go there. */
        uint16_t port2 = 0;
        lfd2 = listener(&port2);
        const std::string h2 = std::to_string(field(at(3, "AT#XSOCKET=1,1,0"), "#XSOCKET"));
        at(3, "AT#XCONNECT=" + h2 + ",\"127.0.0.1\"," + std::to_string(port2));
        return {1, 2, 3, 4};
      }
      case kOtherHex: {
        /* Another channel's hexadecimal send meanwhile; then the first
         * connection's peer reads: it gets the first payload, none of the
         * other. */
        uint16_t port2 = 0;
        const int l3 = listener(&port2);
        const std::string h2 = tcp_on(2, port2);
        std::string z;
        for (int k = 0; k < 1400; k++) z += "5a";
        data[2].clear();
        EXPECT_TRUE(send_paced(2, "AT#XSEND=" + h2 + ",1,0,\"" + z + "\"\r"));
        EXPECT_TRUE(wait([&] { return has_final(data[2], "OK"); })) << data[2];
        std::string got;
        peers::loopback_read_to(peer, &got, 16000, 1500);
        EXPECT_EQ(got.find('Z'), std::string::npos) << "the other channel's payload went on the first connection";
        EXPECT_EQ(got.size() >= 1400 ? got.substr(got.size() - 1400) : got, std::string(1400, 'A'));
        std::string got2;
        peers::loopback_read_to(accept_from(l3), &got2, 1400, 1500);
        EXPECT_EQ(got2, std::string(1400, 'Z'));
        return {1, 2, 3, 4};
      }
      default:
        return {1, 2, 3, 4};
    }
  };
  for (const held_cmd &c : cmds) {
    unsigned set = (kEveryday | c.extra) & ~(c.close.empty() ? kCloseObject : 0u) &
                   ~(c.library_down ? kCmuxcld | kThreads : 0u);
    if (c.extra & kOtherHex) {
      set = kOtherHex;
    }
    for (unsigned bit = 1; bit <= kOtherHex; bit <<= 1) {
      if ((set & bit) == 0) {
        continue;
      }
      const auto i = static_cast<interference>(bit);
      const char *disabled = interference_disabled(i);
      for (const auto &[which, why] : c.disabled) {
        if (which == bit) {
          disabled = why;
        }
      }
      const std::string name = std::string(c.name) + " x " + interference_name(i);
      if (!row_filter::instance().takes(name, disabled)) {
        continue;
      }
      SCOPED_TRACE(name);
      ASSERT_NO_FATAL_FAILURE(start_module(c.scenario, c.before_start));
      lfd = peer = lfd2 = -1;
      others.clear();
      if (bit == kThreads) {
        /* Bound UDP sockets: no name look-up, which channel 1's command
         * may hold. */
        for (uint8_t d = 2; d <= 4; d++) {
          const std::string hd = std::to_string(field(at(d, "AT#XSOCKET=1,2,0"), "#XSOCKET"));
          EXPECT_EQ(at(d, "AT#XBIND=" + hd + "," + std::to_string(peers::free_loopback_port())), "\r\nOK\r\n");
          others.push_back(hd);
        }
      }
      /* The host's closes are to find the command waiting, however long
       * their probes take. */
      const bool host_closes = (bit & (kDiscOwn | kDisc0 | kCloseDown)) != 0;
      std::string h;
      c.start(&h, host_closes);
      std::string end = c.end;
      if (const size_t p = end.find("%h"); p != std::string::npos) {
        end.replace(p, 2, h);
      }
      auto ended = [&](const std::string &s) { return end.empty() ? finals(s) > 0 : s.find(end) != std::string::npos; };
      /* It waits: nothing of its end yet. */
      ASSERT_FALSE(ended(data[1])) << "the command did not wait: " << data[1];
      const int64_t t_act = now_ms();
      const std::vector<uint8_t> left = act(c, i, h);
      const bool held_open = std::find(left.begin(), left.end(), 1) != left.end();
      if (held_open) {
        if (bit == kDtr) {
          /* DTR closes nothing: the command goes on. */
          quiet(200);
          if (c.bound_ms > 6000) {
            EXPECT_FALSE(ended(data[1])) << "the command ended with DTR: " << data[1];
            const std::string l = c.close.empty() ? std::string() : c.close;
            if (!l.empty()) {
              std::string lh = l;
              if (const size_t p = lh.find("%h"); p != std::string::npos) {
                lh.replace(p, 2, h);
              }
              EXPECT_EQ(at(2, lh), "\r\nOK\r\n") << lh;
            }
          }
        }
        if (c.finish) {
          c.finish();
          EXPECT_TRUE(wait([&] { return data[1].find("\r\n#XDATAMODE: ") != std::string::npos; }, 8000)) << data[1];
        }
        const int bound = (bit == kCloseObject || bit == kReopen || c.bound_ms <= 6000) ? 8000 : c.bound_ms + 5000;
        EXPECT_TRUE(wait([&] { return ended(data[1]); }, bound)) << data[1];
        const int64_t t_end = now_ms();
        quiet(500);
        if (end.empty()) {
          EXPECT_EQ(finals(data[1]), 1u) << data[1];
        } else {
          EXPECT_EQ(count(data[1], end), 1u) << data[1];
          EXPECT_LE(finals(data[1]), 1u) << data[1];
        }
        if (bit == kCloseObject) {
          EXPECT_LT(t_end - t_act, 3000) << "the close did not end the wait";
        }
        channels_answer(left, c.library_down);
      } else if (bit == kCmuxcld) {
        /* Channel 1's context is the oldest: it comes back on the plain
         * UART, and its command's end arrives there. */
        if (c.end_on_uart) {
          EXPECT_TRUE(wait([&] { return ended(dec.text); }, c.bound_ms + 5000)) << dec.text;
          quiet(300);
          if (end.empty()) {
            EXPECT_EQ(finals(dec.text), 1u) << dec.text;
          } else {
            EXPECT_EQ(count(dec.text, end), 1u) << dec.text;
          }
        } else {
          /* Data mode ended with the multiplexer: its piece's late result
           * goes nowhere, and its end comes at most once. */
          quiet(std::min(c.bound_ms, 4000) + 1000);
          EXPECT_LE(count(dec.text, end), 1u) << dec.text;
          EXPECT_EQ(dec.text.find("#XSEND"), std::string::npos) << "the cut piece's result came out:\n" << dec.text;
        }
        dec.text.clear();
        EXPECT_TRUE(uart_answers()) << "the plain UART does not answer:\n" << dec.text;
      } else {
        channels_answer(left, c.library_down);
        if (left.empty() && bit != kThreads) {
          /* The multiplexer is gone while the command waits: the plain
           * UART answers at once, its first line included, and nothing
           * of the command comes out there. */
          dec.text.clear();
          EXPECT_TRUE(uart_answers(c.library_down)) << "the plain UART does not answer:\n" << dec.text;
          EXPECT_LT(now_ms() - t_act, 3000) << "the plain UART waited for the command";
          quiet(1200);
          if (!c.library_down) {
            EXPECT_EQ(count(dec.text, "ERROR"), 0u) << "what the host sent on the UART went to the command:\n"
                                                    << dec.text;
          }
          EXPECT_EQ(dec.text.find('#'), std::string::npos) << "the command's output came on the UART:\n" << dec.text;
          if (c.after_mux_close) {
            c.after_mux_close(h);
          }
        }
      }
      if (peer >= 0 && c.peer_check && held_open) {
        c.peer_check();
      }
      if (lfd2 >= 0) {
        pollfd p{lfd2, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
          const int fd2 = ::accept(lfd2, nullptr, nullptr);
          char buf[64];
          EXPECT_LE(::recv(fd2, buf, sizeof(buf), MSG_DONTWAIT), 0) << "the old command's bytes reached the new socket";
          ::close(fd2);
        }
      }
      module_is_sound();
    }
  }
  m.stop();
}

/* An MQTT connection after one that published inline and was closed: its
 * publish to a broker that stops reading waits on channel 1, and a
 * disconnect from channel 2 answers at once, ends the publish within
 * moments (not at its send time-out) and frees its socket. */
TEST_F(CmuxInterference, DisconnectFromElsewhereEndsAPublishOfALaterConnection) {
  const std::string name = "MQTT publish of a later connection x close of its object from another channel";
  if (!row_filter::instance().takes(name, nullptr)) {
    return;
  }
  SCOPED_TRACE(name);
  ASSERT_NO_FATAL_FAILURE(start_module(nullptr, nullptr));
  (void)mqtt_connected(1);
  EXPECT_EQ(at(1, "AT#XMQTTPUB=\"cv/t\",\"first\",0,0"), "\r\nOK\r\n");
  EXPECT_EQ(at(1, "AT#XMQTTCON=0"), "\r\nOK\r\n");
  const int broker = mqtt_connected(1, 1024);
  ASSERT_GE(broker, 0);
  EXPECT_TRUE(send_paced(1, "AT#XMQTTPUB=\"cv/t\",\"" + std::string(8000, 'p') + "\",0,0\r"));
  /* The publish sends: the broker's socket has its first bytes. */
  EXPECT_TRUE(wait([&] {
    int queued = 0;
    return ::ioctl(broker, FIONREAD, &queued) == 0 && queued > 0;
  })) << "the publish never reached the broker";
  ASSERT_EQ(finals(data[1]), 0u) << "the publish did not wait: " << data[1];
  const int64_t t0 = now_ms();
  EXPECT_EQ(at(2, "AT#XMQTTCON=0"), "\r\nOK\r\n");
  EXPECT_LT(now_ms() - t0, 1000) << "the disconnect did not answer at once";
  EXPECT_TRUE(wait([&] { return finals(data[1]) > 0; }, 2000)) << "the publish did not end with the disconnect";
  EXPECT_LT(now_ms() - t0, 2500);
  for (int i = 0; i < 8; i++) {
    EXPECT_NE(at(2, "AT#XSOCKET=1,1,0").find("#XSOCKET: "), std::string::npos) << "socket " << i + 1;
  }
  module_is_sound();
  m.stop();
}

}  // namespace
