/*
 * The PPP bridge through the AT channel of a whole module: "AT#XPPP" and
 * "AT+CGDATA" bring PPP up on the channel with the packet data
 * connection's address and DNS servers, IP packets pass between the PPP
 * peer of the test and loopback (ICMP echo answered by the modem core, UDP
 * relayed to a socket of the test), and the link stops when the peer ends
 * it or the connection goes away, and starts again when it comes back.
 * Real time: the PPP restart timers run against a peer in another process.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "cmux_initiator.h"
#include "module_harness.h"
#include "ppp_peer.h"
#include "udp_peer.h"

namespace {

constexpr uint8_t kPdnAddr[4] = {10, 64, 0, 2};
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

  /* Waits for text in what arrived since offset `from`. */
  bool wait_text(const std::string &text, int timeout_ms, size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (m.received().find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      m.read_for(5, 20);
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
    peer.send_ip(icmp_echo(kPdnAddr, kLoopback, 0x77, seq, "corvane ppp echo"));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(peer.wait_ip(
        [&](const std::vector<uint8_t> &p) {
          return p.size() >= 28 && p[9] == 1 && p[20] == 0 && p[26] == (seq >> 8) && p[27] == (seq & 0xFF);
        },
        10000, &reply));
    EXPECT_EQ(0, std::memcmp(&reply[12], kLoopback, 4));
    EXPECT_EQ(0, std::memcmp(&reply[16], kPdnAddr, 4));
    EXPECT_TRUE(ipv4_checksums_ok(reply));
    EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), "corvane ppp echo");
  }

  /* A UDP exchange with a loopback socket of the test through the link. */
  void expect_udp(PppPeer &peer, const std::string &request, const std::string &answer) {
    peers::udp_peer udp;
    peer.send_ip(udp_datagram(kPdnAddr, 40000, kLoopback, udp.port, request));
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(udp.recv(&got, &from, 10000)) << "no datagram relayed";
    EXPECT_EQ(got, request);
    ASSERT_EQ(::sendto(udp.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof(from)),
              static_cast<ssize_t>(answer.size()));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(peer.wait_ip(
        [](const std::vector<uint8_t> &p) { return p.size() >= 28 && p[9] == 17; }, 10000, &reply));
    EXPECT_TRUE(ipv4_checksums_ok(reply));
    EXPECT_EQ(0, std::memcmp(&reply[12], kLoopback, 4));
    EXPECT_EQ(0, std::memcmp(&reply[16], kPdnAddr, 4));
    EXPECT_EQ((reply[20] << 8) | reply[21], udp.port);
    EXPECT_EQ((reply[22] << 8) | reply[23], 40000);
    EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), answer);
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

  for (uint16_t seq = 1; seq <= 3; seq++) {
    ASSERT_NO_FATAL_FAILURE(expect_echo(peer, seq));
  }
  ASSERT_NO_FATAL_FAILURE(expect_udp(peer, "hello through ppp", "hello back"));
  // A datagram to a port nobody serves is lost, and the link goes on.
  {
    peers::udp_peer closed;
    const uint16_t port = closed.port;
    ::close(closed.fd);
    closed.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    peer.send_ip(udp_datagram(kPdnAddr, 40001, kLoopback, port, "nobody"));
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
  ASSERT_NO_FATAL_FAILURE(start());
  std::string out = cmd("AT+CGDATA=?");
  EXPECT_NE(out.find("\r\n+CGDATA: (\"PPP\")\r\n"), std::string::npos) << out;
  for (const char *line : {"AT+CGDATA=\"IP\"", "AT+CGDATA=\"PPPX\"", "AT+CGDATA=\"PPP\",x", "AT+CGDATA?"}) {
    cmd(line, "ERROR");
  }

  m.clear_received();
  m.send_line("AT+CGDATA=\"ppp\",0");
  ASSERT_TRUE(wait_text("\r\nCONNECT\r\n", 10000)) << m.received();
  PppPeer peer(m);
  peer.start_at(m.received().find("CONNECT"));
  ASSERT_TRUE(peer.negotiate());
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
