/*
 * The PPP bridge through the AT channel of a whole module: "AT#XPPP" and
 * "AT+CGDATA" bring PPP up on the channel with the packet data
 * connection's address and DNS servers, IP packets pass between the PPP
 * peer of the test and loopback services of the test through the
 * connection's gateway address (TCP, UDP, ICMP echo), and the link stops
 * when the peer ends it, falls silent, or the connection goes away, and
 * starts again when it comes back.
 * Real time: the PPP timers run against a peer in another process.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "cmux_initiator.h"
#include "module_harness.h"
#include "ppp_peer.h"
#include "udp_peer.h"

namespace {

constexpr uint8_t kPdnAddr[4] = {10, 64, 0, 2};
/* The gateway address: the machine's loopback seen through the link. */
constexpr uint8_t kGateway[4] = {10, 0, 2, 2};
constexpr uint8_t kOutside[4] = {192, 0, 2, 1};
constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};

std::string write_scenario(const std::string &name, const std::string &json) {
  std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
  std::ofstream(path) << json;
  return path;
}

const char kScenario[] = R"({"pdn": {"contexts": [{"cid": 0, "ipv4": "10.64.0.2", "ipv6": "",
  "dns4": ["10.64.0.53", "10.64.0.54"], "mtu": 1400}]}})";

class Ppp : public ::testing::Test {
 protected:
  void TearDown() override { m.stop(); }

  void start(rtos_time_mode mode = RTOS_TIME_REAL, const std::string &scenario = kScenario) {
    ModuleHarness::Options o;
    o.mode = mode;
    o.scenario = write_scenario("ppp.json", scenario);
    m.stop();
    m.start(o);
    ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
    cmd("AT+CFUN=1");
  }

  std::string cmd(const std::string &line, const std::string &final_result = "OK") {
    m.clear_received();
    m.send_line(line);
    EXPECT_TRUE(wait_text(final_result, 10000)) << line << ":\n" << m.received();
    return m.received();
  }

  /* Waits for text in what arrived since offset `from`, reading until
   * quiet_ms pass without a byte. */
  bool wait_text(const std::string &text, int timeout_ms, size_t from = 0, int quiet_ms = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (m.received().find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      m.read_for(quiet_ms, 20);
    }
    return true;
  }

  /* "AT#XPPP=1" and the URC of the started bridge; the peer reads from there. */
  void start_xppp(PppPeer &peer, const std::string &line = "AT#XPPP=1") {
    cmd(line);
    ASSERT_TRUE(wait_text("#XPPP: 1,0,0\r\n", 10000)) << m.received();
    peer.start_at(m.received().find("#XPPP: 1,0,0\r\n"));
    ASSERT_TRUE(peer.negotiate()) << "negotiation failed";
  }

  /* An ICMP echo through the link, answered from loopback. */
  void expect_echo(PppPeer &peer, uint16_t seq) {
    peer.send_ip(icmp_echo(kPdnAddr, kGateway, 0x77, seq, "corvane ppp echo"));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(peer.wait_ip(
        [&](const std::vector<uint8_t> &p) {
          return p.size() >= 28 && p[9] == 1 && p[20] == 0 && p[26] == (seq >> 8) && p[27] == (seq & 0xFF);
        },
        10000, &reply));
    EXPECT_EQ(0, std::memcmp(&reply[12], kGateway, 4));
    EXPECT_EQ(0, std::memcmp(&reply[16], kPdnAddr, 4));
    EXPECT_TRUE(ipv4_checksums_ok(reply));
    EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), "corvane ppp echo");
  }

  /* A UDP exchange with a loopback socket of the test through the link;
   * with fragment_mtu the request goes in fragments of that size and the
   * answer is put together from its fragments. */
  void expect_udp(PppPeer &peer, const std::string &request, const std::string &answer, size_t fragment_mtu = 0) {
    peers::udp_peer udp;
    const std::vector<uint8_t> datagram = udp_datagram(kPdnAddr, 40000, kGateway, udp.port, request);
    if (fragment_mtu == 0) {
      peer.send_ip(datagram);
    } else {
      const auto fragments = ipv4_fragments(datagram, fragment_mtu);
      EXPECT_GT(fragments.size(), 1u);
      for (const auto &f : fragments) {
        peer.send_ip(f);
      }
    }
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(udp.recv(&got, &from, 10000)) << "no datagram relayed";
    EXPECT_EQ(got, request);
    ASSERT_EQ(::sendto(udp.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof(from)),
              static_cast<ssize_t>(answer.size()));
    std::vector<uint8_t> reply;
    const auto is_udp = [](const std::vector<uint8_t> &p) { return p.size() >= 28 && p[9] == 17; };
    ASSERT_TRUE(fragment_mtu == 0 ? peer.wait_ip(is_udp, 10000, &reply)
                                  : peer.wait_ip_reassembled(is_udp, 10000, &reply));
    EXPECT_TRUE(ipv4_checksums_ok(reply));
    EXPECT_EQ(0, std::memcmp(&reply[12], kGateway, 4));
    EXPECT_EQ(0, std::memcmp(&reply[16], kPdnAddr, 4));
    EXPECT_EQ((reply[20] << 8) | reply[21], udp.port);
    EXPECT_EQ((reply[22] << 8) | reply[23], 40000);
    EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), answer);
  }

  /* A TCP connection through the link to a listener of the test on
   * loopback: the handshake, data both ways, and the host's close. */
  void expect_tcp(PppPeer &peer) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    socklen_t alen = sizeof(a);
    ::getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &alen);
    const uint16_t port = ntohs(a.sin_port), sport = 41000;
    auto segment = [&](TcpView *v, const std::function<bool(const TcpView &)> &pred) {
      std::vector<uint8_t> p;
      const bool ok = peer.wait_ip(
          [&](const std::vector<uint8_t> &pkt) {
            TcpView t;
            return tcp_view(pkt, &t) && t.sport == port && t.dport == sport && pred(t);
          },
          10000, &p);
      if (ok) {
        EXPECT_TRUE(ipv4_checksums_ok(p));
        EXPECT_EQ(0, std::memcmp(&p[12], kGateway, 4));
        EXPECT_EQ(0, std::memcmp(&p[16], kPdnAddr, 4));
        tcp_view(p, v);
      }
      return ok;
    };
    uint32_t seq = 1000;
    peer.send_ip(tcp_segment(kPdnAddr, sport, kGateway, port, seq, 0, 0x02));
    TcpView synack;
    ASSERT_TRUE(segment(&synack, [](const TcpView &t) { return (t.flags & 0x12) == 0x12; })) << "no SYN-ACK";
    EXPECT_EQ(synack.ack, seq + 1);
    seq++;
    uint32_t ack = synack.seq + 1;
    peer.send_ip(tcp_segment(kPdnAddr, sport, kGateway, port, seq, ack, 0x10));
    pollfd pl{lfd, POLLIN, 0};
    ASSERT_EQ(::poll(&pl, 1, 10000), 1) << "no connection on the listener";
    const int cfd = ::accept(lfd, nullptr, nullptr);
    ::close(lfd);
    ASSERT_GE(cfd, 0);

    const std::string request = "GET / over the link", answer = "answered from loopback";
    peer.send_ip(tcp_segment(kPdnAddr, sport, kGateway, port, seq, ack, 0x18, request));
    seq += static_cast<uint32_t>(request.size());
    std::string got;
    for (int i = 0; i < 100 && got.size() < request.size(); i++) {
      pollfd pc{cfd, POLLIN, 0};
      if (::poll(&pc, 1, 100) == 1) {
        char buf[256];
        const ssize_t n = ::read(cfd, buf, sizeof(buf));
        if (n <= 0) {
          break;
        }
        got.append(buf, static_cast<size_t>(n));
      }
    }
    EXPECT_EQ(got, request);
    ASSERT_EQ(::write(cfd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    TcpView data;
    ASSERT_TRUE(segment(&data, [](const TcpView &t) { return !t.data.empty(); })) << "no data from loopback";
    EXPECT_EQ(data.data, answer);
    EXPECT_EQ(data.ack, seq);
    ack = data.seq + static_cast<uint32_t>(data.data.size());
    peer.send_ip(tcp_segment(kPdnAddr, sport, kGateway, port, seq, ack, 0x10));

    // The host closes; the listener's side reads the end and closes too.
    peer.send_ip(tcp_segment(kPdnAddr, sport, kGateway, port, seq, ack, 0x11));
    seq++;
    pollfd pc{cfd, POLLIN, 0};
    ASSERT_EQ(::poll(&pc, 1, 10000), 1);
    char c;
    EXPECT_EQ(::read(cfd, &c, 1), 0);
    ::close(cfd);
    TcpView fin;
    ASSERT_TRUE(segment(&fin, [](const TcpView &t) { return (t.flags & 0x01) != 0; })) << "no FIN";
    EXPECT_EQ(fin.ack, seq);
    peer.send_ip(tcp_segment(kPdnAddr, sport, kGateway, port, seq, fin.seq + 1, 0x10));
  }

  ModuleHarness m;
};

TEST_F(Ppp, XpppServesThePdnAndBridgesUntilThePeerEndsTheLink) {
  ASSERT_NO_FATAL_FAILURE(start());
  PppPeer peer(m);
  ASSERT_NO_FATAL_FAILURE(start_xppp(peer));
  // The peer gets the connection's own address and DNS servers.
  EXPECT_EQ(0, std::memcmp(peer.address, kPdnAddr, 4));
  const uint8_t dns1[4] = {10, 64, 0, 53}, dns2[4] = {10, 64, 0, 54};
  EXPECT_EQ(0, std::memcmp(peer.dns[0], dns1, 4));
  EXPECT_EQ(0, std::memcmp(peer.dns[1], dns2, 4));

  // The module's own request names the gateway as its side of the link.
  EXPECT_EQ(0, std::memcmp(peer.module_address, kGateway, 4));

  for (uint16_t seq = 1; seq <= 3; seq++) {
    ASSERT_NO_FATAL_FAILURE(expect_echo(peer, seq));
  }
  ASSERT_NO_FATAL_FAILURE(expect_udp(peer, "hello through ppp", "hello back"));
  ASSERT_NO_FATAL_FAILURE(expect_tcp(peer));
  // Nothing gets past the gateway: packets to other addresses (the
  // machine's loopback itself too) are dropped, and the echo behind them
  // is answered alone.
  peer.send_ip(icmp_echo(kPdnAddr, kOutside, 0x77, 9, "elsewhere"));
  peer.send_ip(icmp_echo(kPdnAddr, kLoopback, 0x77, 10, "loopback"));
  peer.send_ip(icmp_echo(kPdnAddr, kGateway, 0x77, 11, "gateway"));
  int others = 0;
  ASSERT_TRUE(peer.wait_ip(
      [&](const std::vector<uint8_t> &p) {
        if (p.size() < 28 || p[9] != 1 || p[20] != 0) {
          return false;
        }
        others += p[27] != 11;
        return p[27] == 11;
      },
      10000));
  EXPECT_EQ(others, 0);
  // A datagram to a port nobody serves is lost, and the link goes on.
  {
    peers::udp_peer closed;
    const uint16_t port = closed.port;
    ::close(closed.fd);
    closed.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    peer.send_ip(udp_datagram(kPdnAddr, 40001, kGateway, port, "nobody"));
  }
  ASSERT_NO_FATAL_FAILURE(expect_echo(peer, 4));
  EXPECT_EQ(peer.bad_frames(), 0);

  // The host ends the link: the channel is back in AT command mode.
  const size_t at = peer.cursor();
  ASSERT_TRUE(peer.terminate());
  ASSERT_TRUE(wait_text("#XPPP: 0,0,0\r\n", 10000, at)) << m.received().substr(at);
  EXPECT_NE(m.received().find("#XPPP: 1,1,0\r\n", at), std::string::npos) << m.received().substr(at);
  const std::string out = cmd("AT#XPPP?");
  EXPECT_NE(out.find("\r\n#XPPP: 0,0,0\r\n"), std::string::npos) << out;
  cmd("AT+CGMI");
}

/* A host sends its first datagram the moment IPCP is open (the module's
 * Ack of its request, the connection's own address of 10.0.2.15 learned
 * from the Nak): it reaches the loopback socket and is answered, after
 * either way in, also when other packets pass while the answer is due (two
 * echoes, as a host's parallel name queries would). */
TEST_F(Ppp, TheFirstDatagramRightAfterIpcpIsAnswered) {
  struct tc {
    const char *line, *started;
  };
  const tc cases[] = {{"AT#XPPP=1", "\r\n#XPPP: 1,0,0\r\n"}, {"AT+CGDATA", "\r\nCONNECT\r\n"}};
  for (const tc &c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_NO_FATAL_FAILURE(start(RTOS_TIME_REAL, "{}"));
    m.clear_received();
    m.send_line(c.line);
    ASSERT_TRUE(wait_text(c.started, 10000)) << m.received();
    PppPeer peer(m);
    peer.start_at(m.received().find(c.started));
    peers::udp_peer udp;
    peer.when_up = [&] { peer.send_ip(udp_datagram(peer.address, 40003, kGateway, udp.port, "first")); };
    ASSERT_TRUE(peer.negotiate());
    const uint8_t served[4] = {10, 0, 2, 15};
    EXPECT_EQ(0, std::memcmp(peer.address, served, 4));
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(udp.recv(&got, &from, 10000)) << "the first datagram was lost";
    EXPECT_EQ(got, "first");
    for (uint16_t seq = 1; seq <= 2; seq++) {
      peer.send_ip(icmp_echo(peer.address, kGateway, 0x79, seq, "meanwhile"));
      ASSERT_TRUE(peer.wait_ip(
          [&](const std::vector<uint8_t> &p) { return p.size() >= 28 && p[9] == 1 && p[20] == 0 && p[27] == seq; },
          10000));
    }
    ASSERT_EQ(::sendto(udp.fd, "back", 4, 0, reinterpret_cast<sockaddr *>(&from), sizeof(from)), 4);
    std::vector<uint8_t> reply;
    ASSERT_TRUE(peer.wait_ip([](const std::vector<uint8_t> &p) { return p.size() >= 28 && p[9] == 17; }, 10000,
                             &reply))
        << "the answer to the first datagram was lost";
    EXPECT_EQ(0, std::memcmp(&reply[16], served, 4));
    EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), "back");
  }
}

/* A host's first datagram on a fresh module, after either way in, reaches
 * the loopback socket and its answer comes back:
 * - sent in the same write as the host's last IPCP frame (its
 *   Configure-Ack of the module's request), rounds of it, since the moment
 *   is a race to lose;
 * - sent the moment the host's IPCP opens while its request went twice
 *   (a retransmission that crossed the module's Ack): the module, open
 *   already, negotiates IPCP again on the second copy, and the datagram and
 *   its answer pass while it does. */
TEST_F(Ppp, TheFirstDatagramOfAFreshLinkArrives) {
  struct tc {
    const char *line, *started;
    bool retransmit;
    int rounds;
  };
  const tc cases[] = {{"AT#XPPP=1", "\r\n#XPPP: 1,0,0\r\n", false, 4},
                      {"AT+CGDATA", "\r\nCONNECT\r\n", false, 4},
                      {"AT#XPPP=1", "\r\n#XPPP: 1,0,0\r\n", true, 1},
                      {"AT+CGDATA", "\r\nCONNECT\r\n", true, 1}};
  for (const tc &c : cases) {
    for (int round = 0; round < c.rounds; round++) {
      SCOPED_TRACE(std::string(c.line) + (c.retransmit ? " retransmitted request" : " last frame") + " round " +
                   std::to_string(round));
      ASSERT_NO_FATAL_FAILURE(start(RTOS_TIME_REAL, "{}"));
      m.clear_received();
      m.send_line(c.line);
      ASSERT_TRUE(wait_text(c.started, 10000)) << m.received();
      PppPeer peer(m);
      peer.start_at(m.received().find(c.started));
      peers::udp_peer udp;
      auto first = [&] { return udp_datagram(peer.address, 40004, kGateway, udp.port, "first"); };
      if (c.retransmit) {
        peer.ipcp_retransmit = true;
        peer.when_up = [&] { peer.send_ip(first()); };
      } else {
        peer.first_ip = first;
      }
      ASSERT_TRUE(peer.negotiate());
      ASSERT_FALSE(peer.first_ip) << "the datagram did not go with the last IPCP frame";
      std::string got;
      sockaddr_in from{};
      ASSERT_TRUE(udp.recv(&got, &from, 10000)) << "the first datagram was lost";
      EXPECT_EQ(got, "first");
      ASSERT_EQ(::sendto(udp.fd, "back", 4, 0, reinterpret_cast<sockaddr *>(&from), sizeof(from)), 4);
      std::vector<uint8_t> reply;
      ASSERT_TRUE(peer.wait_ip([](const std::vector<uint8_t> &p) { return p.size() >= 28 && p[9] == 17; }, 10000,
                               &reply))
          << "the answer to the first datagram was lost";
      EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), "back");
    }
  }
}

/* Datagrams larger than the link's MTU go in fragments both ways: the
 * network puts the host's together and fragments its answers. Fragments to
 * any other address than the gateway are dropped like whole packets. */
TEST_F(Ppp, DatagramsLargerThanTheLinkPassInFragments) {
  ASSERT_NO_FATAL_FAILURE(start());
  PppPeer peer(m);
  ASSERT_NO_FATAL_FAILURE(start_xppp(peer));
  constexpr size_t kLinkMtu = 1400;  // the connection's, as the scenario gives it
  auto send_fragmented = [&](const std::vector<uint8_t> &packet) {
    const auto fragments = ipv4_fragments(packet, kLinkMtu);
    EXPECT_GT(fragments.size(), 1u);
    for (const auto &f : fragments) {
      peer.send_ip(f);
    }
  };

  // UDP: 2000 bytes to a loopback socket and 2000 back.
  {
    std::string request(2000, '\0'), answer(2000, '\0');
    for (size_t i = 0; i < request.size(); i++) {
      request[i] = static_cast<char>('a' + i % 26);
      answer[i] = static_cast<char>('A' + i % 26);
    }
    ASSERT_NO_FATAL_FAILURE(expect_udp(peer, request, answer, kLinkMtu));
  }

  // ICMP echo of 3000 bytes: answered whole; the same to an address
  // outside is not, and the echo behind it is answered alone.
  std::string data(3000, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<char>(i * 7);
  }
  send_fragmented(icmp_echo(kPdnAddr, kOutside, 0x78, 1, data));
  send_fragmented(icmp_echo(kPdnAddr, kGateway, 0x78, 2, data));
  int others = 0;
  std::vector<uint8_t> reply;
  ASSERT_TRUE(peer.wait_ip_reassembled(
      [&](const std::vector<uint8_t> &p) {
        if (p.size() < 28 || p[9] != 1 || p[20] != 0) {
          return false;
        }
        others += p[27] != 2;
        return p[27] == 2;
      },
      10000, &reply));
  EXPECT_EQ(others, 0);
  EXPECT_TRUE(ipv4_checksums_ok(reply));
  EXPECT_EQ(0, std::memcmp(&reply[12], kGateway, 4));
  EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), data);
  ASSERT_NO_FATAL_FAILURE(expect_echo(peer, 3));
  EXPECT_EQ(peer.bad_frames(), 0);
}

/* A host that answers the module's echo requests keeps an idle link past
 * the time a silent one has; a host that falls silent (its PPP stack died
 * without a Terminate-Request) loses the link after a few unanswered
 * echo requests, and the channel is back in AT command mode. */
TEST_F(Ppp, AnIdleHostThatAnswersEchoesKeepsTheLinkAndASilentOneLosesIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  PppPeer peer(m);
  ASSERT_NO_FATAL_FAILURE(start_xppp(peer));
  const size_t up = peer.cursor();
  // Idle: the host only answers. Three answered echo requests span more
  // than a silent host is given.
  const auto idle_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.wait_frame([&](const PppFrame &) { return peer.echoes_answered >= 3; }, 50000))
      << peer.echoes_answered << " echo requests answered";
  const auto idle_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - idle_from).count();
  EXPECT_GT(idle_ms, 30000);
  EXPECT_EQ(m.received().find("#XPPP: 1,0,0", up), std::string::npos) << m.received().substr(up);
  ASSERT_NO_FATAL_FAILURE(expect_echo(peer, 1));

  // Silent from here: the module gives up and the channel takes commands.
  peer.silent = true;
  const int echoes_before = peer.echo_requests;
  const size_t at = peer.cursor();
  const auto silent_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_text("\r\n#XPPP: 1,0,0\r\n", 45000, at)) << m.received().substr(at);
  const auto silent_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - silent_from).count();
  EXPECT_LE(silent_ms, 40000);
  ASSERT_TRUE(wait_text("\r\n#XPPP: 0,0,0\r\n", 10000, at)) << m.received().substr(at);
  peer.wait_frame([](const PppFrame &) { return false; }, 0);
  EXPECT_GE(peer.echo_requests - echoes_before, 3);
  std::cout << "silent host dropped after " << silent_ms << " ms, " << peer.echo_requests - echoes_before
            << " echo requests unanswered\n";
  cmd("AT");
  const std::string out = cmd("AT#XPPP?");
  EXPECT_NE(out.find("\r\n#XPPP: 0,0,0\r\n"), std::string::npos) << out;
}

TEST_F(Ppp, PdnLossStopsTheBridgeAndItsReturnStartsItAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  cmd("AT+CGEREP=1");
  // The network takes the connection away a while after the link is up.
  cmd("AT%XSIMPDN=0,0,8000");
  {
    PppPeer peer(m);
    ASSERT_NO_FATAL_FAILURE(start_xppp(peer));
    ASSERT_NO_FATAL_FAILURE(expect_echo(peer, 1));
    const size_t at = peer.cursor();
    ASSERT_TRUE(wait_text("#XPPP: 0,0,0\r\n", 20000, at)) << m.received().substr(at);
    // The module said goodbye to the peer before giving the channel back.
    peer.wait_frame([](const PppFrame &) { return false; }, 0);
    EXPECT_TRUE(peer.lcp_terminate_seen);
  }
  std::string out = cmd("AT#XPPP?");
  EXPECT_NE(out.find("#XPPP: 0,0,0"), std::string::npos) << out;

  // Without the connection "AT#XPPP=1" waits for it.
  cmd("AT#XPPP=1");
  m.read_for(1000, 1500);
  EXPECT_EQ(m.received().find("#XPPP: 1"), std::string::npos) << m.received();
  cmd("AT+CGMI");  // still in command mode

  // The connection comes back: PPP starts on its activation.
  PppPeer peer(m);
  m.clear_received();
  m.send_line("AT%XSIMPDN=0,1");
  ASSERT_TRUE(wait_text("#XPPP: 1,0,0\r\n", 10000)) << m.received();
  peer.start_at(m.received().find("#XPPP: 1,0,0\r\n"));
  ASSERT_TRUE(peer.negotiate());
  ASSERT_NO_FATAL_FAILURE(expect_echo(peer, 2));
  ASSERT_NO_FATAL_FAILURE(expect_udp(peer, "after the return", "ok"));
  const size_t at = peer.cursor();
  ASSERT_TRUE(peer.terminate());
  ASSERT_TRUE(wait_text("#XPPP: 0,0,0\r\n", 10000, at)) << m.received().substr(at);
}

TEST_F(Ppp, CgdataDialsUpAndTheChannelComesBackAfterThePeerHangsUp) {
  // The modem answers the connection's details late, so the link starts
  // a few hundred ms after CONNECT: the host's first frames, sent at once
  // on CONNECT, are there before it.
  ASSERT_NO_FATAL_FAILURE(start(RTOS_TIME_REAL, R"({"pdn": {"contexts": [{"cid": 0, "ipv4": "10.64.0.2", "ipv6": "",
    "dns4": ["10.64.0.53", "10.64.0.54"], "mtu": 1400}]},
    "at": {"stall_from": "AT+CGCONTRDP", "stall_ms": 150}})"));
  std::string out = cmd("AT+CGDATA=?");
  EXPECT_NE(out.find("\r\n+CGDATA: (\"PPP\")\r\n"), std::string::npos) << out;
  for (const char *line : {"AT+CGDATA=\"IP\"", "AT+CGDATA=\"PPPX\"", "AT+CGDATA=\"PPP\",x", "AT+CGDATA?"}) {
    cmd(line, "ERROR");
  }

  m.clear_received();
  m.send_line("AT+CGDATA=\"ppp\",0");
  ASSERT_TRUE(wait_text("\r\nCONNECT\r\n", 10000, 0, 1)) << m.received();
  const auto connected = std::chrono::steady_clock::now();
  PppPeer peer(m);
  peer.start_at(m.received().find("CONNECT"));
  // The host's first frames right after CONNECT reach the link layer when
  // it starts: the link is up without waiting for the host to send them
  // again (its first LCP request, after 2 s).
  ASSERT_TRUE(peer.negotiate());
  const auto up_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected).count();
  EXPECT_LT(up_ms, 1000);
  std::cout << "link up " << up_ms << " ms after CONNECT\n";
  EXPECT_EQ(0, std::memcmp(peer.address, kPdnAddr, 4));
  ASSERT_NO_FATAL_FAILURE(expect_udp(peer, "dial-up", "answered"));
  const size_t at = peer.cursor();
  ASSERT_TRUE(peer.terminate());
  // No final result and no status URCs; the channel takes commands again.
  m.read_for(500, 1500);
  const std::string after = m.received().substr(at);
  EXPECT_EQ(after.find("#XPPP"), std::string::npos) << after;
  EXPECT_EQ(after.find("OK"), std::string::npos) << after;
  cmd("AT+CGMI");

  // Offline: refused at once.
  cmd("AT+CFUN=4");
  cmd("AT+CGDATA", "ERROR");
}

/* A multiplexer stopped while its PPP channel was reserved leaves no
 * reservation behind: "AT#XPPP=1" on the plain UART runs PPP there. */
TEST_F(Ppp, AfterCmuxStopsXpppRunsOnThePlainUart) {
  using namespace cmux_test;
  ASSERT_NO_FATAL_FAILURE(start());
  cmd("AT#XCMUX");  // AT on DLCI 1, DLCI 2 reserved for PPP
  decoder dec;
  std::string dlci1;
  /* Reads the module's frames until pred holds, bounded. */
  auto wait = [&](const std::function<bool()> &pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      m.clear_received();
      dec.feed(m.read_for(20, 200));
      dlci1 += dec.take_data(1);
    }
    return true;
  };
  auto answered = [&](uint8_t dlci) {
    return wait([&] {
      for (const rx_frame &f : dec.frames) {
        if (f.dlci == dlci && f.is(kUa)) {
          return true;
        }
      }
      return false;
    });
  };
  m.send(sabm(0));
  ASSERT_TRUE(answered(0));
  m.send(sabm(1));
  ASSERT_TRUE(answered(1));
  m.send(uih(1, "AT#XCMUXCLD\r"));
  ASSERT_TRUE(wait([&] { return dlci1.find("\r\nOK\r\n") != std::string::npos; })) << dlci1;
  // AT is back on the plain UART.
  m.clear_received();
  bool plain = false;
  for (int i = 0; i < 50 && !plain; i++) {
    m.send_line("AT");
    plain = wait_text("\r\nOK\r\n", 200);
  }
  ASSERT_TRUE(plain) << m.received();

  PppPeer peer(m);
  ASSERT_NO_FATAL_FAILURE(start_xppp(peer));
  ASSERT_NO_FATAL_FAILURE(expect_echo(peer, 1));
  const size_t at = peer.cursor();
  ASSERT_TRUE(peer.terminate());
  ASSERT_TRUE(wait_text("#XPPP: 0,0,0\r\n", 10000, at)) << m.received().substr(at);
  cmd("AT+CGMI");
}

/* "AT+CGDATA" whose link cannot start after CONNECT (the connection has
 * no address) ends with NO CARRIER, and the channel takes commands again. */
TEST_F(Ppp, CgdataFailingAfterConnectEndsWithNoCarrier) {
  ASSERT_NO_FATAL_FAILURE(
      start(RTOS_TIME_VIRTUAL, R"({"pdn": {"contexts": [{"cid": 0, "ipv4": "", "ipv6": ""}]}})"));
  m.clear_received();
  m.send_line("AT+CGDATA");
  ASSERT_TRUE(wait_text("\r\nCONNECT\r\n", 10000)) << m.received();
  const size_t at = m.received().find("\r\nCONNECT\r\n");
  ASSERT_TRUE(wait_text("\r\nNO CARRIER\r\n", 10000, at)) << m.received();
  EXPECT_EQ(m.received().find("OK", at), std::string::npos) << m.received();
  cmd("AT+CGMI");
  // The next dial-up is answered the same way.
  m.clear_received();
  m.send_line("AT+CGDATA=\"PPP\",0");
  ASSERT_TRUE(wait_text("\r\nNO CARRIER\r\n", 10000)) << m.received();
  cmd("AT+CGMI");
}

/* A host whose negotiation fails ends the link with a Terminate-Request
 * before it is up: the channel comes back with the result of the way in. */
TEST_F(Ppp, AHostEndingTheLinkBeforeItIsUpGetsTheChannelBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct tc {
    const char *line, *started, *ended;
  };
  const tc cases[] = {{"AT+CGDATA", "\r\nCONNECT\r\n", "\r\nNO CARRIER\r\n"},
                      {"AT#XPPP=1", "\r\n#XPPP: 1,0,0\r\n", "\r\n#XPPP: 0,0,0\r\n"}};
  for (const tc &c : cases) {
    SCOPED_TRACE(c.line);
    m.clear_received();
    m.send_line(c.line);
    ASSERT_TRUE(wait_text(c.started, 10000)) << m.received();
    PppPeer peer(m);
    peer.start_at(m.received().find(c.started));
    // The module's link layer runs (its LCP request came); the host gives up.
    ASSERT_TRUE(peer.wait_frame(
        [](const PppFrame &f) { return f.protocol == 0xC021 && !f.info.empty() && f.info[0] == 1; }, 10000));
    const size_t at = peer.cursor();
    ASSERT_TRUE(peer.terminate());
    ASSERT_TRUE(wait_text(c.ended, 10000, at)) << m.received().substr(at);
    EXPECT_EQ(m.received().find("OK", at), std::string::npos) << m.received().substr(at);
    cmd("AT+CGMI");
    std::string out = cmd("AT#XPPP?");
    EXPECT_NE(out.find("\r\n#XPPP: 0,0,0\r\n"), std::string::npos) << out;
  }
}

/* A host that sends "AT" as soon as the module acknowledged its
 * Terminate-Request, or right behind the request, gets its answer: the
 * bytes after the link's end are the AT channel's. Rounds of the first,
 * since its moment is a race to lose. */
TEST_F(Ppp, AnAtRightAfterTheHostsTerminateRequestIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct tc {
    const char *line, *started;
    bool behind;  // "AT" in the write of the Terminate-Request, not after its Ack
  };
  const tc cases[] = {{"AT+CGDATA", "\r\nCONNECT\r\n", false}, {"AT#XPPP=1", "\r\n#XPPP: 1,0,0\r\n", false},
                      {"AT+CGDATA", "\r\nCONNECT\r\n", true}, {"AT#XPPP=1", "\r\n#XPPP: 1,0,0\r\n", true}};
  for (const tc &c : cases) {
    for (int round = 0; round < (c.behind ? 1 : 3); round++) {
      SCOPED_TRACE(std::string(c.line) + (c.behind ? " behind" : " after") + " round " + std::to_string(round));
      m.clear_received();
      m.send_line(c.line);
      ASSERT_TRUE(wait_text(c.started, 10000)) << m.received();
      PppPeer peer(m);
      peer.start_at(m.received().find(c.started));
      ASSERT_TRUE(peer.negotiate());
      const size_t at = peer.cursor();
      ASSERT_TRUE(peer.terminate(10000, c.behind ? "AT\r" : ""));
      if (!c.behind) {
        m.send_line("AT");
      }
      ASSERT_TRUE(wait_text("\r\nOK\r\n", 5000, at)) << m.received().substr(at);
    }
  }
  cmd("AT+CGMI");
}

/* A host that goes away in the middle of a download (a UDP stream from
 * loopback keeps coming) without ending the link: the module's output is
 * held from then on, and the link still ends within the dead-link bound
 * of an idle one, so that the host's "AT" on its return is answered. */
class PppHostGone : public Ppp {
 protected:
  void run(bool close_port, const char *line, const char *started) {
    const bool urcs = std::string(line) == "AT#XPPP=1";
    ModuleHarness::Options o;
    o.mode = RTOS_TIME_REAL;
    o.scenario = write_scenario("ppp.json", kScenario);
    o.capture_console = true;
    o.at_pty = close_port;
    m.start(o);
    ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
    cmd("AT+CFUN=1");
    m.clear_received();
    m.send_line(line);
    ASSERT_TRUE(wait_text(started, 10000)) << m.received();
    PppPeer peer(m);
    peer.start_at(m.received().find(started));
    ASSERT_TRUE(peer.negotiate());

    // The download: datagrams from loopback to the host, a steady stream.
    peers::udp_peer udp;
    peer.send_ip(udp_datagram(kPdnAddr, 40000, kGateway, udp.port, "start"));
    std::string got;
    sockaddr_in host{};
    ASSERT_TRUE(udp.recv(&got, &host, 10000)) << "no datagram relayed";
    std::atomic<bool> stop{false};
    std::thread stream([&] {
      const std::string chunk(1000, 'd');
      for (int i = 0; i < 10000 && !stop; i++) {  // 50 s at most
        (void)::sendto(udp.fd, chunk.data(), chunk.size(), 0, reinterpret_cast<sockaddr *>(&host), sizeof(host));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    int received = 0;
    const bool flowing = peer.wait_ip(
        [&](const std::vector<uint8_t> &p) { return p.size() > 1000 && p[9] == 17 && ++received >= 3; }, 10000);

    // The host goes away.
    const auto gone = std::chrono::steady_clock::now();
    if (close_port) {
      m.close_port();
    } else {
      m.set_dtr(false);
    }
    const size_t log_at = m.console().size();
    auto since_gone = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gone).count();
    };
    bool ended = false;
    while (flowing && !(ended = m.console().find("PPP stop succeeded", log_at) != std::string::npos) &&
           since_gone() < 40000) {
      m.read_for(50, 50);  // a host that dropped DTR still reads what came before
    }
    const auto ended_ms = since_gone();
    const auto after_last_frame =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - peer.last_sent).count();
    stop = true;
    stream.join();
    ASSERT_TRUE(flowing) << "no download through the link";
    EXPECT_TRUE(ended) << "the link still up " << ended_ms << " ms after the host left";
    // The dead-link bound counts from the host's last frame (an echo answer
    // just before it left): 36 s, and the channel back a moment later. The
    // end is seen in real time, so a loaded machine's scheduling adds to it
    // (36.7 s seen with two test runs beside each other); a link the held
    // line kept alive ends only after 52 s or more.
    EXPECT_LE(after_last_frame, 38000);
    std::cout << "link ended " << ended_ms << " ms after the host left, " << after_last_frame
              << " ms after its last frame\n";

    // The host comes back: its "AT" is a command, not link bytes.
    if (close_port) {
      ASSERT_TRUE(m.open_port());
      m.flush_input();  // what reached its port before it closed it
    }
    const size_t back = m.received().size();
    if (!close_port) {
      m.set_dtr(true);
    }
    // It reads before it writes: no frame of the old link, only what AT
    // mode owes it ("#XPPP: 1,0,0" for the link's end, "#XPPP: 0,0,0" for
    // the stop after "AT#XPPP"; nothing after "AT+CGDATA").
    if (urcs) {
      EXPECT_TRUE(wait_text("\r\n#XPPP: 0,0,0\r\n", 5000, back)) << m.received().substr(back);
      EXPECT_NE(m.received().find("\r\n#XPPP: 1,0,0\r\n", back), std::string::npos) << m.received().substr(back);
    }
    m.send_line("AT");
    EXPECT_TRUE(wait_text("\r\nOK\r\n", 5000, back)) << m.received().substr(back);
    const std::string read = m.received().substr(back);
    EXPECT_EQ(read.find('\x7E'), std::string::npos)
        << "old link frames on the channel: " << read.size() << " bytes up to the OK, the first frame flag at "
        << read.find('\x7E') << ", the last at " << read.rfind('\x7E') << ", the URC at " << read.find("#XPPP");
    cmd("AT+CGMI");
  }
};

TEST_F(PppHostGone, DroppingDtr) { run(false, "AT#XPPP=1", "\r\n#XPPP: 1,0,0\r\n"); }
TEST_F(PppHostGone, ClosingThePort) { run(true, "AT+CGDATA", "\r\nCONNECT\r\n"); }
TEST_F(PppHostGone, ClosingThePortAfterXppp) { run(true, "AT#XPPP=1", "\r\n#XPPP: 1,0,0\r\n"); }

/* Command forms and waits that need no peer, in virtual time. */
TEST_F(Ppp, CommandFormsAndTheRegistrationWait) {
  ASSERT_NO_FATAL_FAILURE(start(RTOS_TIME_VIRTUAL));
  // Out of range (a context id above 10, an unknown op) or malformed: a
  // clear ERROR, and nothing starts or changes (the read form below).
  for (const char *line : {"AT#XPPP=0,1", "AT#XPPP=2", "AT#XPPP", "AT#XPPP=1,0,1", "AT#XPPP=?", "AT#XPPP=1,11",
                           "AT#XPPP=1,65535", "AT#XPPP=1,-1", "AT#XPPP=-1", "AT+CGDATA=\"PPP\",11"}) {
    const std::string out = cmd(line, "ERROR");
    EXPECT_EQ(out.find("OK"), std::string::npos) << line << ":\n" << out;
    EXPECT_EQ(out.find("CARRIER"), std::string::npos) << line << ":\n" << out;
  }
  std::string out = cmd("AT#XPPP?");
  EXPECT_NE(out.find("\r\n#XPPP: 0,0,0\r\n"), std::string::npos) << out;

  // Stopped before the connection came: its activation starts nothing, and
  // the channel stays with the AT host.
  cmd("AT+CGEREP=1");
  cmd("AT%XSIMPDN=0,0");
  cmd("AT#XPPP=1");
  cmd("AT#XPPP=0");
  cmd("AT%XSIMPDN=0,1");
  m.read_for(500, 2000);
  EXPECT_EQ(m.received().find("#XPPP: 1"), std::string::npos) << m.received();
  cmd("AT+CGMI");

  // "AT+CGDATA" without registration gives up after 30 s with NO CARRIER.
  ASSERT_NO_FATAL_FAILURE(
      start(RTOS_TIME_VIRTUAL, R"({"at": {"registration": "searching"}})"));
  m.clear_received();
  m.send_line("AT+CGDATA");
  ASSERT_TRUE(wait_text("\r\nNO CARRIER\r\n", 20000)) << m.received();
  EXPECT_EQ(m.received().find("CONNECT"), std::string::npos) << m.received();
  EXPECT_EQ(m.received().find("OK"), std::string::npos) << m.received();
  cmd("AT+CGMI");
}

}  // namespace
