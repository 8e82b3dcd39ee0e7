/*
 * Two CMUX channels each running a family's command at once, inline and
 * in data mode, each to a peer of its own: each channel's bytes reach its
 * own peer, each command has one final result and its own URCs, and the
 * module reports no sanitizer fault. Where a family takes one user at a
 * time, the second channel's command answers ERROR before it enters data
 * mode and the first goes on unharmed.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <tuple>
#include <vector>

#include "cmux_fixture.h"

namespace {

using namespace cmux_test;
using cmux_fixture::Cmux;
using cmux_fixture::now_ms;

class CmuxFamilies : public Cmux {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    Cmux::SetUp();
    ASSERT_NO_FATAL_FAILURE(restart_online(nullptr, true));
    EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
    open({1, 2, 3});
  }
  void TearDown() override {
    for (int fd : fds) {
      ::close(fd);
    }
    Cmux::TearDown();
  }
  /* A TCP socket of channel dlci connected to a listener of the test (its
   * connections' receive buffer rcvbuf bytes, 0: the system's); the peer's
   * end in *peer. Returns the handle text. */
  std::string tcp_on(uint8_t dlci, int *peer, int rcvbuf = 0) {
    int lfd = -1;
    const std::string hs = connected_tcp(&lfd, peer, rcvbuf, dlci);
    fds.push_back(lfd);
    fds.push_back(*peer);
    return hs;
  }
  /* What an HTTP server of the test read: the request head, then body
   * bytes of the body length. */
  static std::string http_body(int peer, size_t body_len) {
    std::string got;
    const int64_t deadline = now_ms() + 5000;
    size_t head_end = std::string::npos;
    while (now_ms() < deadline) {
      head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos && got.size() >= head_end + 4 + body_len) {
        break;
      }
      peers::loopback_read_to(peer, &got, got.size() + 1, 500);
    }
    return head_end == std::string::npos ? "<no head: " + got + ">" : got.substr(head_end + 4);
  }
  static void http_answer(int peer) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(::send(peer, ok.data(), ok.size(), 0), static_cast<ssize_t>(ok.size()));
  }
  static size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) {
      n++;
    }
    return n;
  }
  void expect_clean() {
    EXPECT_EQ(m.console().find("Sanitizer"), std::string::npos) << m.console();
    EXPECT_EQ(m.console().find("runtime error"), std::string::npos) << m.console();
    EXPECT_EQ(m.runs(), 1u) << "the module restarted";
    EXPECT_EQ(dec.errors, 0);
  }
  std::vector<int> fds;
};

/* Each channel streams an HTTP body to its own server on its own socket:
 * both start, each body reaches its own server whole, each channel gets
 * its own "#XDATAMODE: 0" and its own "#XHTTPCSTAT". */
TEST_F(CmuxFamilies, HttpBodiesOfTwoChannelsReachTheirOwnServers) {
  int peer[3] = {-1, -1, -1};
  std::string h[3];
  for (uint8_t d : {1, 2}) {
    h[d] = tcp_on(d, &peer[d]);
    EXPECT_EQ(at(d, "AT#XHTTPCREQ=" + h[d] + ",\"http://127.0.0.1/up" + std::to_string(d) + "\",1,1,0,20"),
              "\r\n#XHTTPCREQ: " + h[d] + "\r\n\r\nOK\r\n");
  }
  data[1].clear();
  data[2].clear();
  m.send(uih(1, std::string(20, 'a')) + uih(2, std::string(20, 'b')));
  for (uint8_t d : {1, 2}) {
    EXPECT_TRUE(wait([&] { return data[d].find("#XDATAMODE: ") != std::string::npos; })) << int(d) << data[d];
  }
  EXPECT_EQ(http_body(peer[1], 20), std::string(20, 'a'));
  EXPECT_EQ(http_body(peer[2], 20), std::string(20, 'b'));
  for (uint8_t d : {1, 2}) {
    http_answer(peer[d]);
  }
  for (uint8_t d : {1, 2}) {
    const std::string stat = "#XHTTPCSTAT: " + h[d] + ",200,0,0";
    EXPECT_TRUE(wait([&] { return data[d].find(stat) != std::string::npos; })) << int(d) << data[d];
  }
  quiet(300);
  for (uint8_t d : {1, 2}) {
    EXPECT_EQ(count(data[d], "\r\n#XDATAMODE: 0\r\n"), 1u) << int(d) << data[d];
    EXPECT_EQ(count(data[d], "#XHTTPCSTAT: "), 1u) << int(d) << data[d];
  }
  expect_clean();
}

/* The host closes channel 1 under its HTTP body while a piece waits on a
 * server that stops reading; channel 2 starts a body of its own meanwhile.
 * The first piece's late end fails its own request only: channel 2's body
 * reaches its server and its request finishes. */
TEST_F(CmuxFamilies, ACutBodyLeavesAnotherChannelsBodyAlone) {
  int peer1 = -1, peer2 = -1;
  constexpr size_t kBody = 24000;
  const std::string h1 = tcp_on(1, &peer1, 1024);
  EXPECT_EQ(at(1, "AT#XSOCKETOPT=" + h1 + ",1,21,2"), "\r\nOK\r\n");
  EXPECT_EQ(at(1, "AT#XHTTPCREQ=" + h1 + ",\"http://127.0.0.1/up1\",1,1,0," + std::to_string(kBody)),
            "\r\n#XHTTPCREQ: " + h1 + "\r\n\r\nOK\r\n");
  /* Payload until the module stops the host on channel 1: its piece waits
   * on the server. */
  bool held = false;
  for (size_t i = 0, pushed = 0; pushed + 200 <= kBody && !held; i++, pushed += 200) {
    const std::string tag = "d" + std::to_string(i);
    m.send(uih(1, std::string(100, 'a')) + uih(1, std::string(100, 'a')) + message(kMsgTest, tag));
    ASSERT_TRUE(test_answered(tag));
    held = stopped(1);
  }
  ASSERT_TRUE(held || wait([&] { return stopped(1); }, 3000)) << "the body never waited on its server";
  const std::string h2 = tcp_on(2, &peer2);
  m.send(disc(1));
  EXPECT_EQ(at(2, "AT#XHTTPCREQ=" + h2 + ",\"http://127.0.0.1/up2\",1,1,0,20"),
            "\r\n#XHTTPCREQ: " + h2 + "\r\n\r\nOK\r\n");
  /* The cut piece comes back at its send time-out (2 s); its channel's
   * context goes once it is back. */
  EXPECT_TRUE(wait([&] { return m.console().find("Destroyed AT host ctx") != std::string::npos; }, 6000))
      << m.console();
  data[2].clear();
  m.send(uih(2, std::string(20, 'b')));
  EXPECT_TRUE(wait([&] { return data[2].find("#XDATAMODE: ") != std::string::npos; })) << data[2];
  EXPECT_EQ(http_body(peer2, 20), std::string(20, 'b'));
  http_answer(peer2);
  const std::string stat = "#XHTTPCSTAT: " + h2 + ",200,0,0";
  EXPECT_TRUE(wait([&] { return data[2].find(stat) != std::string::npos; })) << data[2];
  quiet(300);
  EXPECT_EQ(count(data[2], "\r\n#XDATAMODE: 0\r\n"), 1u) << data[2];
  EXPECT_EQ(count(data[2], "#XHTTPCSTAT: "), 1u) << data[2];
  expect_clean();
}

/* One publication as the broker of the test read it. */
struct publication {
  std::string topic;
  std::string payload;
  int id;
  bool operator<(const publication &o) const {
    return std::tie(topic, payload, id) < std::tie(o.topic, o.payload, o.id);
  }
};

/* An MQTT broker of the test on one connection: answers the connection and
 * every QoS 1 publication, and collects the publications. */
class script_broker {
 public:
  explicit script_broker(int fd) : fd_(fd) {}
  /* Reads the client's connect packet and accepts it. */
  bool accept_connect() {
    std::string pkt;
    if (!packet(&pkt) || (static_cast<uint8_t>(pkt[0]) >> 4) != 1) {
      return false;
    }
    const char connack[] = {0x20, 0x02, 0x00, 0x00};
    return ::send(fd_, connack, sizeof(connack), 0) == 4;
  }
  /* Reads n publications (fewer if none came for 5 s). */
  std::vector<publication> publications(size_t n) {
    std::vector<publication> got;
    std::string pkt;
    while (got.size() < n && packet(&pkt)) {
      const uint8_t type = static_cast<uint8_t>(pkt[0]);
      if ((type >> 4) != 3) {
        continue;
      }
      const int qos = (type >> 1) & 3;
      size_t p = 1;
      while (static_cast<uint8_t>(pkt[p]) & 0x80) p++;
      p++;
      const size_t tlen = (static_cast<uint8_t>(pkt[p]) << 8) | static_cast<uint8_t>(pkt[p + 1]);
      publication pub{pkt.substr(p + 2, tlen), "", 0};
      p += 2 + tlen;
      if (qos > 0) {
        pub.id = (static_cast<uint8_t>(pkt[p]) << 8) | static_cast<uint8_t>(pkt[p + 1]);
        p += 2;
        const char puback[] = {0x40, 0x02, pkt[p - 2], pkt[p - 1]};
        (void)::send(fd_, puback, sizeof(puback), 0);
      }
      pub.payload = pkt.substr(p);
      got.push_back(pub);
    }
    return got;
  }

 private:
  /* One whole packet of the stream into *pkt. */
  bool packet(std::string *pkt) {
    for (;;) {
      if (buf_.size() >= 2) {
        size_t len = 0, mul = 1, p = 1;
        bool whole = false;
        for (; p < buf_.size() && p < 5; p++) {
          len += (static_cast<uint8_t>(buf_[p]) & 0x7f) * mul;
          mul *= 128;
          if (!(static_cast<uint8_t>(buf_[p]) & 0x80)) {
            whole = true;
            break;
          }
        }
        if (whole && buf_.size() >= p + 1 + len) {
          *pkt = buf_.substr(0, p + 1 + len);
          buf_.erase(0, p + 1 + len);
          return true;
        }
      }
      const size_t had = buf_.size();
      peers::loopback_read_to(fd_, &buf_, had + 1, 5000);
      if (buf_.size() == had) {
        return false;
      }
    }
  }
  int fd_;
  std::string buf_;
};

/* Channel 1 publishes in data mode on its topic while channel 2 publishes
 * on its own, inline (taken) or in data mode (refused: one data-mode
 * publication at a time). Each publication goes out on its own topic with
 * its own message id, and channel 1's payload only on channel 1's topic. */
TEST_F(CmuxFamilies, MqttPublicationsOfTwoChannelsKeepTheirOwnTopics) {
  struct row {
    const char *name;
    std::string second;      // channel 2's command while channel 1 is in data mode
    std::string second_rsp;  // its answer
    std::set<std::pair<std::string, std::string>> expected;
  };
  const row rows[] = {
      {"inline beside data mode", "AT#XMQTTPUB=\"t2\",\"m2\",1,0", "\r\nOK\r\n", {{"t2", "m2"}, {"t1", "dm1"}}},
      {"data mode beside data mode", "AT#XMQTTPUB=\"t2\",\"\",1,0", "\r\nERROR\r\n", {{"t1", "dm1"}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    if (&r != rows) {
      ASSERT_NO_FATAL_FAILURE(restart_online(nullptr, true));
      EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
      open({1, 2, 3});
    }
    uint16_t port = 0;
    const int lfd = tcp_listener(&port);
    fds.push_back(lfd);
    data[1].clear();
    m.send(uih(1, "AT#XMQTTCON=1,\"\",\"\",\"127.0.0.1\"," + std::to_string(port) + "\r"));
    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    const int peer = ::accept(lfd, nullptr, nullptr);
    fds.push_back(peer);
    script_broker broker(peer);
    ASSERT_TRUE(broker.accept_connect());
    ASSERT_TRUE(wait([&] { return data[1].find("#XMQTTEVT: 0,0\r\n") != std::string::npos; })) << data[1];
    EXPECT_EQ(at(1, "AT#XMQTTPUB=\"t1\",\"\",1,0"), "\r\nOK\r\n");
    EXPECT_EQ(at(2, r.second, r.second_rsp == "\r\nOK\r\n" ? "OK" : "ERROR"), r.second_rsp);
    data[1].clear();
    m.send(uih(1, "dm1+++"));
    EXPECT_TRUE(wait([&] { return data[1].find("#XDATAMODE: ") != std::string::npos; })) << data[1];
    EXPECT_EQ(count(data[1], "\r\n#XDATAMODE: 0\r\n"), 1u) << data[1];
    std::vector<publication> got = broker.publications(r.expected.size());
    std::set<std::pair<std::string, std::string>> seen;
    std::set<int> ids;
    for (const publication &pub : got) {
      seen.insert({pub.topic, pub.payload});
      ids.insert(pub.id);
    }
    EXPECT_EQ(seen, r.expected);
    EXPECT_EQ(ids.size(), got.size()) << "two publications share a message id";
    /* Once channel 1's data mode ended, channel 2's own may start. */
    EXPECT_EQ(at(2, "AT#XMQTTPUB=\"t3\",\"\",1,0"), "\r\nOK\r\n");
    data[2].clear();
    m.send(uih(2, "dm3+++"));
    EXPECT_TRUE(wait([&] { return data[2].find("\r\n#XDATAMODE: 0\r\n") != std::string::npos; })) << data[2];
    got = broker.publications(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "t3");
    EXPECT_EQ(got[0].payload, "dm3");
    EXPECT_EQ(ids.count(got[0].id), 0u);
    expect_clean();
  }
}

/* Channel 1's send waits on a peer that does not read yet while channel 2
 * takes the same socket into data mode: channel 1's "#XSEND" and final
 * result go to channel 1, all of its payload reaches the peer. */
TEST_F(CmuxFamilies, ASendsAnswerStaysWithItsChannel) {
  int peer = -1;
  const std::string h = tcp_on(1, &peer, 1024);
  EXPECT_EQ(at(1, "AT#XSOCKETOPT=" + h + ",1,21,20"), "\r\nOK\r\n");
  data[1].clear();
  EXPECT_TRUE(send_paced(1, "AT#XSEND=" + h + ",0,0,\"" + std::string(8000, 's') + "\"\r"));
  /* Its send runs: the first bytes are at the peer. */
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(at(2, "AT#XSEND=" + h + ",2,0"), "\r\nOK\r\n");
  std::string got;
  peers::loopback_read_to(peer, &got, 8000, 5000);
  EXPECT_EQ(got, std::string(8000, 's'));
  EXPECT_TRUE(wait([&] { return has_final(data[1], "OK") || has_final(data[1], "ERROR"); })) << data[1];
  EXPECT_EQ(data[1], "\r\n#XSEND: " + h + ",0,8000\r\n\r\nOK\r\n");
  m.send(uih(2, "+++"));
  EXPECT_TRUE(wait([&] { return data[2].find("#XDATAMODE: ") != std::string::npos; })) << data[2];
  EXPECT_EQ(data[2].find("#XSEND: "), std::string::npos) << data[2];
  expect_clean();
}

/* Channel 1 writes a firmware chunk in data mode while channel 2 asks to
 * write one too: channel 2's is refused before its data mode, channel 1's
 * chunk is written whole, and channel 2's own chunk goes once channel 1's
 * has ended. */
TEST_F(CmuxFamilies, AFirmwareChunkWriteTakesOneChannelAtATime) {
  EXPECT_EQ(at(1, "AT#XDFUINIT=0,8192"), "\r\nOK\r\n");
  EXPECT_EQ(at(1, "AT#XDFUWRITE=0,0,4096"), "\r\nOK\r\n");
  EXPECT_EQ(at(2, "AT#XDFUWRITE=0,4096,4096", "ERROR"), "\r\nERROR\r\n");
  auto written = [&] {
    for (uint8_t d : {1, 2, 3}) {
      if (data[d].find("#XDFU: 0,1,") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  auto result = [&] {
    std::string all;
    for (uint8_t d : {1, 2, 3}) {
      const size_t p = data[d].find("#XDFU: 0,1,");
      if (p != std::string::npos) {
        const size_t n = data[d].find('\n', p) - p + 1;
        all += data[d].substr(p, n);
        data[d].erase(p, n);
      }
    }
    return all;
  };
  data[1].clear();
  EXPECT_TRUE(send_paced(1, std::string(4096, 'A')));
  EXPECT_TRUE(wait(written)) << data[1];
  EXPECT_EQ(result(), "#XDFU: 0,1,0\r\n");
  EXPECT_NE(data[1].find("\r\n#XDATAMODE: 0\r\n"), std::string::npos) << data[1];
  EXPECT_EQ(at(2, "AT#XDFUWRITE=0,4096,4096"), "\r\nOK\r\n");
  EXPECT_TRUE(send_paced(2, std::string(4096, 'B')));
  EXPECT_TRUE(wait(written)) << data[2];
  EXPECT_EQ(result(), "#XDFU: 0,1,0\r\n");
  expect_clean();
}

/* SMS reception is started by channel 1; channel 2's second start is
 * refused and takes nothing: a message that arrives goes to channel 1. */
TEST_F(CmuxFamilies, ARefusedSmsStartLeavesReceptionWithTheFirstChannel) {
  EXPECT_EQ(at(1, "AT#XSMS=1"), "\r\nOK\r\n");
  EXPECT_EQ(at(2, "AT#XSMS=1", "ERROR"), "\r\nERROR\r\n");
  data[2].clear();
  EXPECT_EQ(at(1, "AT#XSMS=2,\"358401234567\",\"hello\""), "\r\nOK\r\n");
  EXPECT_TRUE(wait([&] { return data[1].find("\"hello\"") != std::string::npos; }, 10000))
      << "DLCI 1: " << data[1] << "\nDLCI 2: " << data[2];
  EXPECT_EQ(data[2].find("#XSMS: "), std::string::npos) << data[2];
  expect_clean();
}

/* The host closes a channel in data mode with nothing of its payload out
 * yet: what that data mode used is given back. Its HTTP request ends, so
 * another channel may start one on the socket; another channel may start
 * a data-mode MQTT publication. */
TEST_F(CmuxFamilies, AChannelClosedInDataModeGivesBackWhatItsDataModeUsed) {
  int peer = -1;
  const std::string h = tcp_on(1, &peer);
  EXPECT_EQ(at(1, "AT#XHTTPCREQ=" + h + ",\"http://127.0.0.1/up\",1,1,0,20"),
            "\r\n#XHTTPCREQ: " + h + "\r\n\r\nOK\r\n");
  ASSERT_TRUE(answered(disc(1), 1, kUa));
  EXPECT_TRUE(wait([&] { return m.console().find("Destroyed AT host ctx") != std::string::npos; })) << m.console();
  EXPECT_EQ(at(2, "AT#XHTTPCREQ=" + h + ",\"http://127.0.0.1/again\",0"), "\r\n#XHTTPCREQ: " + h + "\r\n\r\nOK\r\n");
  expect_clean();
}

}  // namespace
