/*
 * What the PPP link carries, through the AT channel of a whole module:
 * every packet toward the host fits the link (the connection's MTU and the
 * MRU the host asked for), TCP downloads are byte-exact at the small MTUs
 * of cellular networks, datagrams up to IPv4's largest pass in fragments
 * both ways, and a burst of them is not lost. Real time: the PPP timers
 * run against a peer in another process.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cmux_initiator.h"
#include "module_harness.h"
#include "ppp_peer.h"
#include "udp_peer.h"

namespace {

constexpr uint8_t kPdnAddr[4] = {10, 64, 0, 2};
constexpr uint8_t kGateway[4] = {10, 0, 2, 2};

std::string scenario_with_mtu(unsigned mtu) {
  const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_ppp_link.json";
  std::ofstream(path) << R"({"pdn": {"contexts": [{"cid": 0, "ipv4": "10.64.0.2", "ipv6": "",
    "dns4": ["10.64.0.53", "10.64.0.54"], "mtu": )"
                      << mtu << "}]}}";
  return path;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class PppLink : public ::testing::Test {
 protected:
  void TearDown() override { m.stop(); }

  /* A fresh module on a connection of pdn_mtu, and the link up with a
   * host that asks for mru (0: none). */
  void start(unsigned pdn_mtu, uint16_t mru) {
    ModuleHarness::Options o;
    o.mode = RTOS_TIME_REAL;
    o.scenario = scenario_with_mtu(pdn_mtu);
    m.stop();
    m.start(o);
    ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
    cmd("AT+CFUN=1");
    cmd("AT#XPPP=1");
    ASSERT_TRUE(wait_text("#XPPP: 1,0,0\r\n", 10000)) << m.received();
    peer = std::make_unique<PppPeer>(m);
    peer->mru = mru;
    peer->start_at(m.received().find("#XPPP: 1,0,0\r\n"));
    ASSERT_TRUE(peer->negotiate()) << "negotiation failed";
  }

  std::string cmd(const std::string &line, const std::string &final_result = "OK") {
    m.clear_received();
    m.send_line(line);
    EXPECT_TRUE(wait_text(final_result, 10000)) << line << ":\n" << m.received();
    return m.received();
  }

  bool wait_text(const std::string &text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (m.received().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      m.read_for(5, 20);
    }
    return true;
  }

  /* A TCP download of `body` from a loopback server through the link: the
   * host's SYN offers mss; every segment is acknowledged as it comes in
   * order. What arrived, up to the server's FIN. */
  std::string tcp_download(const std::string &body, uint16_t mss, uint16_t *offered_mss, size_t *largest) {
    uint16_t port = 0;
    const int lfd = peers::loopback_bound(SOCK_STREAM, &port);
    EXPECT_EQ(::listen(lfd, 1), 0);
    std::thread server([&] {
      pollfd pl{lfd, POLLIN, 0};
      if (::poll(&pl, 1, 20000) != 1) {
        return;
      }
      const int cfd = ::accept(lfd, nullptr, nullptr);
      for (size_t at = 0; cfd >= 0 && at < body.size();) {
        const ssize_t n = ::write(cfd, body.data() + at, body.size() - at);
        if (n <= 0) {
          break;
        }
        at += static_cast<size_t>(n);
      }
      ::close(cfd);
    });
    const uint16_t sport = 41500;
    auto from_server = [&](TcpView *v, int timeout_ms) {
      std::vector<uint8_t> p;
      if (!peer->wait_ip_reassembled(
              [&](const std::vector<uint8_t> &pkt) {
                TcpView t;
                return tcp_view(pkt, &t) && t.sport == port && t.dport == sport;
              },
              timeout_ms, &p)) {
        return false;
      }
      EXPECT_TRUE(ipv4_checksums_ok(p));
      return tcp_view(p, v);
    };
    std::string got;
    uint32_t seq = 7000;
    peer->send_ip(tcp_segment(kPdnAddr, sport, kGateway, port, seq, 0, 0x02, "", mss));
    TcpView t;
    bool synack = false;
    for (int i = 0; i < 3 && !synack; i++) {
      synack = from_server(&t, 10000) && (t.flags & 0x12) == 0x12;
    }
    if (synack) {
      *offered_mss = t.mss;
      seq++;
      uint32_t next = t.seq + 1;
      peer->send_ip(tcp_segment(kPdnAddr, sport, kGateway, port, seq, next, 0x10));
      bool fin = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      while (!fin && std::chrono::steady_clock::now() < deadline && from_server(&t, 10000)) {
        *largest = std::max(*largest, t.data.size());
        if (t.seq == next) {
          got += t.data;
          next += static_cast<uint32_t>(t.data.size());
          if (t.flags & 0x01) {
            fin = true;
            next++;
          }
        }
        peer->send_ip(tcp_segment(kPdnAddr, sport, kGateway, port, seq, next, 0x10));
      }
      if (fin) {
        peer->send_ip(tcp_segment(kPdnAddr, sport, kGateway, port, seq, next, 0x11));
      }
    }
    server.join();
    ::close(lfd);
    return got;
  }

  ModuleHarness m;
  std::unique_ptr<PppPeer> peer;
};

struct link_case {
  unsigned pdn_mtu;
  uint16_t mru;       // the host's
  uint16_t host_mss;  // what the host's SYN offers
  size_t link;        // what fits
};

/* The link is the smaller of the connection's MTU and the host's MRU: a
 * TCP download is byte-exact with segments the host's MSS and the link
 * allow (also from a host whose TCP offers more than its MRU takes), the
 * SYN-ACK offers what fits the connection, and datagram and echo answers
 * larger than the link come in fragments of its size. */
TEST_F(PppLink, EverythingTowardTheHostFitsTheLink) {
  const link_case cases[] = {{1280, 1280, 1240, 1280}, {576, 576, 536, 576}, {1500, 576, 1460, 576}};
  for (const link_case &c : cases) {
    SCOPED_TRACE("MTU " + std::to_string(c.pdn_mtu) + ", host MRU " + std::to_string(c.mru));
    ASSERT_NO_FATAL_FAILURE(start(c.pdn_mtu, c.mru));
    const std::string body = pattern(60000, c.pdn_mtu);
    uint16_t offered = 0;
    size_t largest = 0;
    const std::string got = tcp_download(body, c.host_mss, &offered, &largest);
    EXPECT_LE(largest, std::min<size_t>(c.host_mss, c.link - 40));
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the download differs";
    EXPECT_NE(offered, 0);
    EXPECT_LE(offered, c.pdn_mtu - 40);

    // UDP: 3000 bytes each way, the answer in fragments.
    {
      peers::udp_peer udp;
      const std::string request = pattern(3000, 1), answer = pattern(3000, 2);
      for (const auto &f : ipv4_fragments(udp_datagram(kPdnAddr, 40000, kGateway, udp.port, request), c.link)) {
        peer->send_ip(f);
      }
      std::string rx;
      sockaddr_in from{};
      ASSERT_TRUE(udp.recv(&rx, &from, 10000)) << "no datagram relayed";
      EXPECT_EQ(rx, request);
      ASSERT_EQ(::sendto(udp.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from),
                         sizeof(from)),
                static_cast<ssize_t>(answer.size()));
      std::vector<uint8_t> reply;
      ASSERT_TRUE(peer->wait_ip_reassembled([](const std::vector<uint8_t> &p) { return p.size() > 28 && p[9] == 17; },
                                           10000, &reply))
          << "the answer was lost";
      EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), answer);
    }
    // ICMP echo of 4000 bytes.
    {
      const std::string data = pattern(4000, 3);
      for (const auto &f : ipv4_fragments(icmp_echo(kPdnAddr, kGateway, 0x51, 1, data), c.link)) {
        peer->send_ip(f);
      }
      std::vector<uint8_t> reply;
      ASSERT_TRUE(peer->wait_ip_reassembled(
          [](const std::vector<uint8_t> &p) { return p.size() > 28 && p[9] == 1 && p[20] == 0; }, 10000, &reply))
          << "the echo was not answered";
      EXPECT_TRUE(ipv4_checksums_ok(reply));
      EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), data);
    }
    EXPECT_LE(peer->largest_frame, c.link);
    EXPECT_EQ(peer->bad_frames(), 0);
  }
}

/* Datagrams up to IPv4's largest go in fragments both ways, and a burst
 * of datagrams sent at once is answered whole: what the host sends is held
 * back on the link while the bridge forwards, not lost. */
TEST_F(PppLink, LargeDatagramsAndBurstsPass) {
  ASSERT_NO_FATAL_FAILURE(start(1500, 0));
  constexpr size_t kLink = 1500;
  peers::udp_peer udp;
  auto answered = [&](const std::string &request, const std::string &answer) {
    for (const auto &f : ipv4_fragments(udp_datagram(kPdnAddr, 40100, kGateway, udp.port, request), kLink)) {
      peer->send_ip(f);
    }
    pollfd p{udp.fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      ADD_FAILURE() << request.size() << " bytes: no datagram relayed";
      return;
    }
    std::string rx(70000, '\0');
    sockaddr_in from{};
    socklen_t flen = sizeof(from);
    const ssize_t n = ::recvfrom(udp.fd, rx.data(), rx.size(), 0, reinterpret_cast<sockaddr *>(&from), &flen);
    ASSERT_GT(n, 0);
    rx.resize(static_cast<size_t>(n));
    EXPECT_TRUE(rx == request) << request.size() << " bytes: " << rx.size() << " arrived";
    ASSERT_EQ(::sendto(udp.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof(from)),
              static_cast<ssize_t>(answer.size()));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(peer->wait_ip_reassembled([](const std::vector<uint8_t> &q) { return q.size() > 28 && q[9] == 17; },
                                          20000, &reply))
        << answer.size() << " bytes: the answer was lost";
    EXPECT_TRUE(std::string(reply.begin() + 28, reply.end()) == answer) << answer.size() << " bytes";
  };
  for (size_t size : {16000u, 30000u, 65507u}) {
    answered(pattern(size, static_cast<unsigned>(size)), pattern(size, static_cast<unsigned>(size + 1)));
  }
  // An echo of 40,000 bytes.
  const std::string data = pattern(40000, 9);
  for (const auto &f : ipv4_fragments(icmp_echo(kPdnAddr, kGateway, 0x52, 1, data), kLink)) {
    peer->send_ip(f);
  }
  std::vector<uint8_t> reply;
  if (peer->wait_ip_reassembled(
          [](const std::vector<uint8_t> &q) { return q.size() > 28 && q[9] == 1 && q[20] == 0; }, 20000, &reply)) {
    EXPECT_TRUE(std::string(reply.begin() + 28, reply.end()) == data);
  } else {
    ADD_FAILURE() << "the echo was not answered";
  }

  // Twelve datagrams in one write, each answered.
  std::vector<std::vector<uint8_t>> datagrams;
  for (int i = 0; i < 12; i++) {
    datagrams.push_back(udp_datagram(kPdnAddr, static_cast<uint16_t>(40200 + i), kGateway, udp.port, "burst"));
  }
  peer->send_ips(datagrams);
  int relayed = 0;
  std::string rx;
  sockaddr_in from{};
  while (relayed < 12 && udp.recv(&rx, &from, 5000)) {
    relayed++;
    ASSERT_EQ(::sendto(udp.fd, "answer", 6, 0, reinterpret_cast<sockaddr *>(&from), sizeof(from)), 6);
  }
  EXPECT_EQ(relayed, 12);
  int answers = 0;
  while (answers < 12 &&
         peer->wait_ip([](const std::vector<uint8_t> &q) { return q.size() == 34 && q[9] == 17; }, 5000)) {
    answers++;
  }
  EXPECT_EQ(answers, 12);
}

/* PPP on a multiplexer channel, the connection taken down with a command
 * on the AT channel: the bridge, whose modem socket the connection's end
 * ends, stops ("#XPPP: 0,0,0"), and starts again when the connection is
 * back. */
TEST_F(PppLink, TakingTheConnectionDownEndsTheLink) {
  using namespace cmux_test;
  struct tc {
    const char *down, *up;
  };
  const tc cases[] = {{"AT+CFUN=4", "AT+CFUN=1"}, {"AT+CFUN=0", "AT+CFUN=1"}, {"AT+CGACT=0,0", "AT+CGACT=1,0"}};
  ModuleHarness::Options o;
  o.mode = RTOS_TIME_REAL;
  o.scenario = scenario_with_mtu(1500);
  m.start(o);
  ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
  cmd("AT+CFUN=1");
  cmd("AT#XCMUX");  // AT on DLCI 1, DLCI 2 for PPP
  decoder dec;
  std::string dlci1;
  /* Reads the module's frames until pred holds, bounded. */
  auto wait = [&](const std::function<bool()> &pred, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      m.clear_received();
      dec.feed(m.read_for(20, 200));
      dlci1 += dec.take_data(1);
      (void)dec.take_data(2);
    }
    return true;
  };
  auto opened = [&](uint8_t dlci) {
    m.send(sabm(dlci));
    return wait([&] {
      for (const rx_frame &f : dec.frames) {
        if (f.dlci == dlci && f.is(kUa)) {
          return true;
        }
      }
      return false;
    });
  };
  ASSERT_TRUE(opened(0));
  ASSERT_TRUE(opened(1));
  ASSERT_TRUE(opened(2));
  auto at = [&](const std::string &line, const std::string &expect) {
    const size_t from = dlci1.size();
    m.send(uih(1, line + "\r"));
    return wait([&] { return dlci1.find(expect, from) != std::string::npos; });
  };
  ASSERT_TRUE(at("AT#XPPP=1", "#XPPP: 1,0,0\r\n")) << dlci1;
  for (const tc &c : cases) {
    SCOPED_TRACE(c.down);
    EXPECT_TRUE(at(c.down, "#XPPP: 0,0,0\r\n")) << "the link outlived the connection:\n" << dlci1;
    EXPECT_TRUE(at(c.up, "#XPPP: 1,0,0\r\n")) << "no restart:\n" << dlci1;
  }
  EXPECT_TRUE(at("AT#XPPP=0", "#XPPP: 0,0,0\r\n")) << dlci1;
}

}  // namespace
