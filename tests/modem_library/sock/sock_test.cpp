// Modem sockets end to end: the library's socket API, the simulated modem
// core's IP service and echo peers on loopback (real time: the peers are
// real programs' threads).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "echo_peers.h"
#include "loopback.h"
#include "modem_test.h"
#include "rtos/errno.h"
#include "sock_run.h"
#include "sim_modem/at.h"
#include "sim_modem/sock.h"
#include "vlk_modem_at.h"
#include "vlk_socket.h"

namespace {

using namespace modem_test;

constexpr uint32_t kTagTestCa = 42;
constexpr uint32_t kTagOtherCa = 43;

std::string read_file(const std::string &name) {
  std::ifstream in(std::string(SOCK_TEST_CERTS) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

peers::options tls_options(peers::kind k) {
  return {k, std::string(SOCK_TEST_CERTS) + "/test_server.pem", std::string(SOCK_TEST_CERTS) + "/test_server.key"};
}

vlk_sockaddr_in loopback(uint16_t port) {
  vlk_sockaddr_in a{VLK_AF_INET, htons(port), {127, 0, 0, 1}};
  return a;
}

const vlk_sockaddr *sa(const vlk_sockaddr_in &a) { return reinterpret_cast<const vlk_sockaddr *>(&a); }

void set_timeout(int fd, int option, int32_t sec) {
  vlk_timeval tv{sec, 0};
  ASSERT_EQ(vlk_setsockopt(fd, VLK_SOL_SOCKET, option, &tv, sizeof(tv)), 0);
}

int connect_tcp(uint16_t port, int protocol = VLK_IPPROTO_TCP) {
  int fd = vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, protocol);
  EXPECT_GE(fd, 0);
  auto a = loopback(port);
  EXPECT_EQ(vlk_connect(fd, sa(a), sizeof(a)), 0) << "errno " << errno;
  return fd;
}

// Sends all bytes; false on an error.
bool send_all(int fd, const uint8_t *p, size_t n) {
  while (n) {
    ssize_t w = vlk_send(fd, p, n, 0);
    if (w <= 0) {
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

TEST(ModemSock, TcpMegabyteBothWaysByteExact) {
  peers::echo_server peer({peers::kind::tcp});
  run_real([&] {
    int fd = connect_tcp(peer.port());
    set_timeout(fd, VLK_SO_RCVTIMEO, 30);
    constexpr size_t kTotal = 1 << 20;
    std::vector<uint8_t> out(kTotal), in(kTotal);
    for (size_t i = 0; i < kTotal; i++) {
      out[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
    }
    size_t got = 0;
    waiter rx;
    rx.start(5, [&] {
      while (got < kTotal) {
        ssize_t n = vlk_recv(fd, in.data() + got, kTotal - got, 0);
        if (n <= 0) {
          return;
        }
        got += static_cast<size_t>(n);
      }
    });
    EXPECT_TRUE(send_all(fd, out.data(), kTotal));
    EXPECT_EQ(rx.join(), 0);
    EXPECT_EQ(got, kTotal);
    EXPECT_TRUE(in == out) << "echoed bytes differ";
    EXPECT_EQ(vlk_close(fd), 0);
  });
}

TEST(ModemSock, UdpEchoTruncationAndPeek) {
  peers::echo_server peer({peers::kind::udp});
  run_real([&] {
    int fd = vlk_socket(VLK_AF_INET, VLK_SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    set_timeout(fd, VLK_SO_RCVTIMEO, 10);
    auto a = loopback(peer.port());
    EXPECT_EQ(vlk_send(fd, "x", 1, 0), -1);
    EXPECT_EQ(errno, EDESTADDRREQ);
    std::vector<uint8_t> big(30000);
    EXPECT_EQ(vlk_sendto(fd, big.data(), big.size(), 0, sa(a), sizeof(a)), -1);
    EXPECT_EQ(errno, EMSGSIZE);

    uint8_t pkt[100];
    for (int i = 0; i < 100; i++) {
      pkt[i] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(vlk_sendto(fd, pkt, sizeof(pkt), 0, sa(a), sizeof(a)), 100);
    uint8_t buf[100];
    vlk_sockaddr_in from{};
    vlk_socklen_t fl = sizeof(from);
    // Peek leaves the datagram; a short buffer takes 10 bytes and drops the rest.
    EXPECT_EQ(vlk_recvfrom(fd, buf, 10, VLK_MSG_PEEK, reinterpret_cast<vlk_sockaddr *>(&from), &fl), 10);
    EXPECT_EQ(fl, sizeof(vlk_sockaddr_in));
    EXPECT_EQ(ntohs(from.sin_port), peer.port());
    EXPECT_EQ(vlk_recv(fd, buf, 10, 0), 10);
    EXPECT_EQ(buf[9], 9);
    EXPECT_EQ(vlk_recv(fd, buf, sizeof(buf), VLK_MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Connected datagram socket: plain send works.
    ASSERT_EQ(vlk_connect(fd, sa(a), sizeof(a)), 0);
    ASSERT_EQ(vlk_send(fd, pkt, 50, 0), 50);
    EXPECT_EQ(vlk_recv(fd, buf, sizeof(buf), 0), 50);
    EXPECT_EQ(vlk_close(fd), 0);
  });
}

// TLS with peer verification against the test CA, and the refusals.
struct tls_case {
  const char *name;
  uint32_t tag;
  const char *hostname;
  int verify;
  bool ok;
};

TEST(ModemSock, TlsVerificationCases) {
  sim_modem_cred_clear();
  ASSERT_EQ(sim_modem_cred_write(kTagTestCa, SIM_MODEM_CRED_CA_CHAIN, read_file("test_ca.pem")), 0);
  ASSERT_EQ(sim_modem_cred_write(kTagOtherCa, SIM_MODEM_CRED_CA_CHAIN, read_file("other_ca.pem")), 0);
  peers::echo_server peer(tls_options(peers::kind::tls));
  const tls_case cases[] = {
      {"good chain and name", kTagTestCa, "localhost", VLK_SEC_PEER_VERIFY_REQUIRED, true},
      {"certificate of another CA", kTagOtherCa, "localhost", VLK_SEC_PEER_VERIFY_REQUIRED, false},
      {"host name mismatch", kTagTestCa, "wrong.example", VLK_SEC_PEER_VERIFY_REQUIRED, false},
      {"no verification", kTagOtherCa, "wrong.example", VLK_SEC_PEER_VERIFY_NONE, true},
  };
  run_real([&] {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      int fd = vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, VLK_IPPROTO_TLS_1_2);
      ASSERT_GE(fd, 0);
      set_timeout(fd, VLK_SO_SNDTIMEO, 30);
      set_timeout(fd, VLK_SO_RCVTIMEO, 30);
      ASSERT_EQ(vlk_setsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_TAG_LIST, &c.tag, 4), 0);
      ASSERT_EQ(vlk_setsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_HOSTNAME, c.hostname, strlen(c.hostname)), 0);
      ASSERT_EQ(vlk_setsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_PEER_VERIFY, &c.verify, 4), 0);
      auto a = loopback(peer.port());
      int rc = vlk_connect(fd, sa(a), sizeof(a));
      if (!c.ok) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_EQ(vlk_close(fd), 0);
        continue;
      }
      ASSERT_EQ(rc, 0) << "errno " << errno;
      vlk_pollfd p{fd, VLK_POLLOUT, 0};
      EXPECT_EQ(vlk_poll_one(&p), 1);
      EXPECT_EQ(p.revents, VLK_POLLOUT);
      // A TLS stream send takes at most 2048 bytes per call.
      std::vector<uint8_t> msg(5000, 'a');
      EXPECT_EQ(vlk_send(fd, msg.data(), msg.size(), 0), 2048);
      std::vector<uint8_t> back(2048);
      EXPECT_EQ(vlk_recv(fd, back.data(), back.size(), VLK_MSG_WAITALL), 2048);
      EXPECT_EQ(back[2047], 'a');
      uint32_t suite = 0;
      vlk_socklen_t sl = sizeof(suite);
      EXPECT_EQ(vlk_getsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_CIPHERSUITE_USED, &suite, &sl), 0);
      EXPECT_NE(suite, 0u);
      EXPECT_EQ(vlk_close(fd), 0);
    }
  });
}

TEST(ModemSock, DtlsEcho) {
  sim_modem_cred_clear();
  ASSERT_EQ(sim_modem_cred_write(kTagTestCa, SIM_MODEM_CRED_CA_CHAIN, read_file("test_ca.pem")), 0);
  peers::echo_server peer(tls_options(peers::kind::dtls));
  run_real([&] {
    int fd = vlk_socket(VLK_AF_INET, VLK_SOCK_DGRAM, VLK_IPPROTO_DTLS_1_2);
    ASSERT_GE(fd, 0);
    set_timeout(fd, VLK_SO_SNDTIMEO, 30);
    set_timeout(fd, VLK_SO_RCVTIMEO, 30);
    ASSERT_EQ(vlk_setsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_TAG_LIST, &kTagTestCa, 4), 0);
    ASSERT_EQ(vlk_setsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_HOSTNAME, "localhost", 9), 0);
    auto a = loopback(peer.port());
    ASSERT_EQ(vlk_connect(fd, sa(a), sizeof(a)), 0) << "errno " << errno;
    // A DTLS socket takes no destination address.
    EXPECT_EQ(vlk_sendto(fd, "x", 1, 0, sa(a), sizeof(a)), -1);
    EXPECT_EQ(errno, EISCONN);
    ASSERT_EQ(vlk_send(fd, "datagram over dtls", 18, 0), 18);
    char buf[64] = {};
    EXPECT_EQ(vlk_recv(fd, buf, sizeof(buf), 0), 18);
    EXPECT_STREQ(buf, "datagram over dtls");
    EXPECT_EQ(vlk_close(fd), 0);
  });
}

std::atomic<int> g_pollcb_calls;
std::atomic<short> g_pollcb_revents;
void on_poll(vlk_pollfd *p) {
  g_pollcb_calls++;
  g_pollcb_revents = p->revents;
}

TEST(ModemSock, PeerCloseIsHangUpAndOneShotCallbackFiresOnce) {
  peers::echo_server peer({peers::kind::tcp, "", "", true});
  g_pollcb_calls = 0;
  run_real([&] {
    int fd = connect_tcp(peer.port());
    vlk_modem_pollcb cb{on_poll, VLK_POLLIN, true};
    ASSERT_EQ(vlk_setsockopt(fd, VLK_SOL_SOCKET, VLK_SO_POLLCB, &cb, sizeof(cb)), 0);
    uint8_t b;
    EXPECT_EQ(vlk_recv(fd, &b, 1, 0), 0) << "end of stream reads as 0";
    k_msleep(50);
    EXPECT_EQ(g_pollcb_calls.load(), 1);
    EXPECT_EQ(g_pollcb_revents.load(), VLK_POLLIN | VLK_POLLHUP);
    vlk_pollfd p{fd, VLK_POLLIN | VLK_POLLOUT, 0};
    EXPECT_EQ(vlk_poll_one(&p), 1);
    EXPECT_EQ(p.revents, VLK_POLLIN | VLK_POLLHUP);
    // The end of a stream is no socket error.
    int err = -1;
    vlk_socklen_t el = sizeof(err);
    EXPECT_EQ(vlk_getsockopt(fd, VLK_SOL_SOCKET, VLK_SO_ERROR, &err, &el), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(vlk_close(fd), 0);
    EXPECT_EQ(g_pollcb_calls.load(), 1);
  });
}

// A refused connect is answered at once: the caller must see it at once,
// not at the end of its send time-out; statuses outside the table are EIO.
TEST(ModemSock, ConnectFailuresAreReportedPromptly) {
  run_real([&] {
    struct {
      uint32_t status;
      int err;
    } cases[] = {{100, ECONNREFUSED}, {14, ETIMEDOUT}, {200, EIO}};
    for (auto c : cases) {
      int fd = vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      set_timeout(fd, VLK_SO_SNDTIMEO, 20);
      sim_modem_sock_faults f;
      f.connect_status = c.status;
      sim_modem_sock_faults_set(f);
      auto a = loopback(9);
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(vlk_connect(fd, sa(a), sizeof(a)), -1);
      EXPECT_EQ(errno, c.err) << "status " << c.status;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
      int err = 0;
      vlk_socklen_t el = sizeof(err);
      EXPECT_EQ(vlk_getsockopt(fd, VLK_SOL_SOCKET, VLK_SO_ERROR, &err, &el), 0);
      EXPECT_EQ(err, c.err);
      EXPECT_EQ(vlk_getsockopt(fd, VLK_SOL_SOCKET, VLK_SO_ERROR, &err, &el), 0);
      EXPECT_EQ(err, 0) << "the error is read once";
      EXPECT_EQ(vlk_close(fd), 0);
    }
  });
}

// A connect the modem never answers ends with the send time-out; a socket
// that sat unconnected for a while (the modem's poll sees its host socket
// hung up) must neither connect "successfully" nor read as ended.
TEST(ModemSock, UnansweredConnectTimesOut) {
  peers::echo_server peer({peers::kind::tcp});
  run_real([&] {
    int fd = vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    k_msleep(500);
    vlk_pollfd p{fd, VLK_POLLIN | VLK_POLLOUT, 0};
    EXPECT_EQ(vlk_poll_one(&p), 0) << "revents " << p.revents;
    set_timeout(fd, VLK_SO_SNDTIMEO, 1);
    sim_modem_sock_faults f;
    f.connect_silent = true;
    sim_modem_sock_faults_set(f);
    auto a = loopback(peer.port());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vlk_connect(fd, sa(a), sizeof(a)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(vlk_close(fd), 0);

    // The modem ends the stream while the connect waits: a failure, not
    // a connection.
    fd = vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    set_timeout(fd, VLK_SO_SNDTIMEO, 20);
    waiter ender;
    ender.start(5, [fd] {
      k_msleep(200);
      sim_modem_sock_reset(fd, 5);
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vlk_connect(fd, sa(a), sizeof(a)), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(ender.join(), 0);
    sim_modem_sock_faults_set({});
    EXPECT_EQ(vlk_close(fd), 0);

    // An idle socket connects afterwards and its data is not cut short.
    fd = vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    k_msleep(500);
    set_timeout(fd, VLK_SO_RCVTIMEO, 10);
    ASSERT_EQ(vlk_connect(fd, sa(a), sizeof(a)), 0) << "errno " << errno;
    ASSERT_EQ(vlk_send(fd, "ping", 4, 0), 4);
    char buf[8] = {};
    EXPECT_EQ(vlk_recv(fd, buf, 4, VLK_MSG_WAITALL), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(vlk_close(fd), 0);
  });
}

// A connection its peer resets, or the modem resets, ends, and the modem's
// socket I/O loop goes back to waiting: it does not spin on the reset host
// socket until the socket is closed. Shown by the loop's rounds: after the
// end was seen, the loop idles (its wait runs out) with hardly a round
// between.
TEST(ModemSock, ResetConnectionLeavesTheIoLoopIdle) {
  const struct {
    const char *what;
    bool peer_sends;     // the peer sends data before it resets
    bool modem_resets;   // the modem resets the connection, not the peer
  } cases[] = {
      {"the peer resets", false, false},
      {"the peer resets after sending data", true, false},
      {"the modem resets the connection", false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in ha{};
    ha.sin_family = AF_INET;
    ha.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t hl = sizeof(ha);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr *>(&ha), sizeof(ha)), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr *>(&ha), &hl), 0);
    run_real([&] {
      int fd = connect_tcp(ntohs(ha.sin_port));
      set_timeout(fd, VLK_SO_RCVTIMEO, 10);
      int peer = ::accept(lfd, nullptr, nullptr);
      ASSERT_GE(peer, 0) << c.what;
      if (c.peer_sends) {
        ASSERT_EQ(::send(peer, "data", 4, 0), 4) << c.what;
      }
      if (c.modem_resets) {
        sim_modem_sock_reset(fd);
      } else {
        linger l{1, 0};
        ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l)), 0) << c.what;
        ::close(peer);
        peer = -1;
      }
      // The library sees the end (after the data, if any came first).
      char buf[16];
      ssize_t n = 0;
      for (int i = 0; i < 8 && (n = vlk_recv(fd, buf, sizeof(buf), 0)) > 0; i++) {
      }
      EXPECT_EQ(n, -1) << c.what;
      EXPECT_EQ(errno, ECONNRESET) << c.what;
      // Two waits of the loop run out; few rounds come between.
      const sim_modem_sock_io_rounds before = sim_modem_sock_io_rounds_get();
      sim_modem_sock_io_rounds now = before;
      for (int i = 0; i < 1000 && now.idle < before.idle + 2; i++) {
        k_msleep(10);
        now = sim_modem_sock_io_rounds_get();
      }
      EXPECT_GE(now.idle, before.idle + 2) << c.what << ": the I/O loop never waited; " << now.rounds - before.rounds
                                           << " rounds meanwhile";
      EXPECT_LE(now.rounds - before.rounds, 20u) << c.what;
      EXPECT_EQ(vlk_close(fd), 0) << c.what;
      if (peer >= 0) {
        ::close(peer);
      }
    });
    ::close(lfd);
  }
}

// A free loopback port, found by the host.
uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof(a);
  ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
  ::close(s);
  return ntohs(a.sin_port);
}

// Polls until the events are set; bounded.
bool poll_until(int fd, short events) {
  for (int i = 0; i < 500; i++) {
    vlk_pollfd p{fd, events, 0};
    if (vlk_poll_one(&p) && (p.revents & events)) {
      return true;
    }
    k_msleep(10);
  }
  return false;
}

// A host socket connected to the loopback port, for the modem side to
// accept; -1 when the connect fails.
int host_connect(uint16_t port) {
  int h = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in ha{};
  ha.sin_family = AF_INET;
  ha.sin_port = htons(port);
  ha.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(h, reinterpret_cast<sockaddr *>(&ha), sizeof(ha)) != 0) {
    ::close(h);
    return -1;
  }
  return h;
}

// A modem socket listening on the loopback port with room for backlog
// connections; -1 (errno set) when a step fails.
int modem_listener(uint16_t port, int backlog) {
  int lfd = vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, 0);
  if (lfd < 0) {
    return -1;
  }
  auto a = loopback(port);
  if (vlk_bind(lfd, sa(a), sizeof(a)) != 0 || vlk_listen(lfd, backlog) != 0) {
    const int err = errno;
    (void)vlk_close(lfd);
    errno = err;
    return -1;
  }
  return lfd;
}

// An accept the modem refuses leaves the connection waiting: the socket
// still polls readable and the next accept takes the connection.
std::vector<std::string> g_notifs;
void on_notif(const char *text) { g_notifs.push_back(text); }

// A notification larger than the receive region can take beside a
// datagram the library holds unread is dropped; the AT client's later
// notifications and answers go on.
TEST(ModemSock, NotificationTheRegionCannotTakeIsDroppedAndAnswersGoOn) {
  peers::echo_server peer({peers::kind::udp});
  run_real([&] {
    sim_modem_at_service_install();
    g_notifs.clear();
    ASSERT_EQ(vlk_modem_at_notif_handler_set(on_notif), 0);
    int fd = vlk_socket(VLK_AF_INET, VLK_SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    auto a = loopback(peer.port());
    std::vector<uint8_t> pkt(2000, 0x5A);
    ASSERT_EQ(vlk_sendto(fd, pkt.data(), pkt.size(), 0, sa(a), sizeof(a)), 2000);
    ASSERT_TRUE(poll_until(fd, VLK_POLLIN)) << "the echo stays unread in the receive region";

    sim_modem_at_notify("+BIG: " + std::string(7000, 'x') + "\r\n");
    sim_modem_at_notify("+SMALL: 1\r\n");
    settle();
    ASSERT_EQ(g_notifs, (std::vector<std::string>{"+SMALL: 1\r\n"})) << "the AT client's messages are held";
    EXPECT_EQ(sim_modem_stats_get().rx_dropped_no_room, 1u);
    EXPECT_EQ(vlk_modem_at_printf("AT"), 0);

    EXPECT_EQ(vlk_recv(fd, pkt.data(), pkt.size(), 0), 2000);
    EXPECT_EQ(vlk_close(fd), 0);
    EXPECT_EQ(vlk_modem_at_notif_handler_set(nullptr), 0);
  });
}

TEST(ModemSock, FailedAcceptKeepsThePendingConnection) {
  run_real([&] {
    uint16_t port = free_port();
    int lfd = modem_listener(port, 1);
    ASSERT_GE(lfd, 0) << "errno " << errno;
    int host = host_connect(port);
    ASSERT_GE(host, 0);
    ASSERT_TRUE(poll_until(lfd, VLK_POLLIN)) << "incoming connection noticed";

    sim_modem_sock_faults f;
    f.accept_status = 2;
    sim_modem_sock_faults_set(f);
    vlk_sockaddr_in peer{};
    vlk_socklen_t pl = sizeof(peer);
    EXPECT_EQ(vlk_accept(lfd, reinterpret_cast<vlk_sockaddr *>(&peer), &pl), -1);
    EXPECT_EQ(errno, ENOBUFS);
    vlk_pollfd p{lfd, VLK_POLLIN, 0};
    EXPECT_EQ(vlk_poll_one(&p), 1) << "the connection still waits";
    ASSERT_EQ(vlk_fcntl(lfd, VLK_F_SETFL, VLK_O_NONBLOCK), 0);
    int fd = vlk_accept(lfd, reinterpret_cast<vlk_sockaddr *>(&peer), &pl);
    ASSERT_GE(fd, 0) << "errno " << errno;
    EXPECT_EQ(pl, sizeof(vlk_sockaddr_in));
    EXPECT_EQ(peer.sin_addr[0], 127);
    ASSERT_EQ(::send(host, "hi", 2, 0), 2);
    char buf[4] = {};
    set_timeout(fd, VLK_SO_RCVTIMEO, 10);
    EXPECT_EQ(vlk_recv(fd, buf, 2, VLK_MSG_WAITALL), 2);
    EXPECT_STREQ(buf, "hi");
    EXPECT_EQ(vlk_accept(lfd, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN) << "no connection left";
    ::close(host);
    EXPECT_EQ(vlk_close(fd), 0);
    EXPECT_EQ(vlk_close(lfd), 0);
  });
}

// A queued connection that its peer reset before the accept is gone: the
// failed accept counts it out, so poll stops reporting it; the next
// connection is reported and accepted as usual.
TEST(ModemSock, AcceptOfAVanishedConnectionCountsItOut) {
  run_real([&] {
    uint16_t port = free_port();
    int lfd = modem_listener(port, 2);
    ASSERT_GE(lfd, 0) << "errno " << errno;
    int first = host_connect(port);
    EXPECT_GE(first, 0);
    ASSERT_TRUE(poll_until(lfd, VLK_POLLIN)) << "incoming connection noticed";
    sim_modem_sock_faults f;
    f.accept_gone_status = 11;
    sim_modem_sock_faults_set(f);
    EXPECT_EQ(vlk_accept(lfd, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ECONNABORTED);
    vlk_pollfd p{lfd, VLK_POLLIN, 0};
    EXPECT_EQ(vlk_poll_one(&p), 0) << "a connection that is gone is not reported";
    EXPECT_EQ(p.revents, 0);
    ASSERT_EQ(vlk_fcntl(lfd, VLK_F_SETFL, VLK_O_NONBLOCK), 0);
    EXPECT_EQ(vlk_accept(lfd, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);

    int second = host_connect(port);
    EXPECT_GE(second, 0);
    ASSERT_TRUE(poll_until(lfd, VLK_POLLIN)) << "the next connection is reported";
    int fd = vlk_accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0) << "errno " << errno;
    p.revents = 0;
    EXPECT_EQ(vlk_poll_one(&p), 0) << "nothing left after the accept";

    // The same through the scenario, with a reset reported.
    std::string err;
    ASSERT_TRUE(sim_modem_scenario_load_json(R"({"sockets": {"accept_gone_status": 12}})", &err)) << err;
    int third = host_connect(port);
    EXPECT_GE(third, 0);
    ASSERT_TRUE(poll_until(lfd, VLK_POLLIN));
    EXPECT_EQ(vlk_accept(lfd, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ECONNRESET);
    p.revents = 0;
    EXPECT_EQ(vlk_poll_one(&p), 0);
    ASSERT_TRUE(sim_modem_scenario_load_json("{}", &err));
    ::close(first);
    ::close(second);
    ::close(third);
    EXPECT_EQ(vlk_close(fd), 0);
    EXPECT_EQ(vlk_close(lfd), 0);
  });
}

TEST(ModemSock, TlsHandshakeResultRaceAndFailure) {
  sim_modem_cred_clear();
  peers::echo_server peer({peers::kind::tcp});
  run_real([&] {
    // The injected handshake result follows the attach answer at once.
    int fd = vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, VLK_IPPROTO_TLS_1_2);
    set_timeout(fd, VLK_SO_SNDTIMEO, 20);
    sim_modem_sock_faults f;
    f.handshake_status = 109;
    sim_modem_sock_faults_set(f);
    auto a = loopback(peer.port());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vlk_connect(fd, sa(a), sizeof(a)), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(vlk_close(fd), 0);
  });
}

TEST(ModemSock, RecordLimitsAndLocalOptions) {
  run_real([&] {
    std::vector<int> fds;
    for (int i = 0; i < 8; i++) {
      fds.push_back(vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, VLK_IPPROTO_TLS_1_2));
      ASSERT_GE(fds.back(), 0);
    }
    EXPECT_EQ(vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, 0), -1);
    EXPECT_EQ(errno, ENFILE);
    int fd = fds[0];
    // Tag list: 4 to 28 bytes in steps of 4.
    uint32_t tags[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(vlk_setsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_TAG_LIST, tags, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vlk_setsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_TAG_LIST, tags, 30), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vlk_setsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_TAG_LIST, tags, 12), 0);
    uint32_t back[8];
    vlk_socklen_t bl = sizeof(back);
    EXPECT_EQ(vlk_getsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_TAG_LIST, back, &bl), 0);
    EXPECT_EQ(bl, 12u);
    // Host name cut to the caller's buffer, without NUL.
    EXPECT_EQ(vlk_setsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_HOSTNAME, "example", 7), 0);
    char name[4];
    vlk_socklen_t nl = sizeof(name);
    EXPECT_EQ(vlk_getsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_HOSTNAME, name, &nl), 0);
    EXPECT_EQ(nl, 4u);
    EXPECT_EQ(std::string(name, 4), "exam");
    // Role 0 reads back 0.
    int role = 0, rv = -1;
    vlk_socklen_t rl = 4;
    EXPECT_EQ(vlk_setsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_ROLE, &role, 4), 0);
    EXPECT_EQ(vlk_getsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_ROLE, &rv, &rl), 0);
    EXPECT_EQ(rv, 0);
    role = 5;
    EXPECT_EQ(vlk_setsockopt(fd, VLK_SOL_TLS, VLK_SO_SEC_ROLE, &role, 4), -1);
    int rai = 6;
    EXPECT_EQ(vlk_setsockopt(fd, VLK_SOL_SOCKET, VLK_SO_RAI, &rai, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    int v = 0;
    EXPECT_EQ(vlk_setsockopt(fd, VLK_SOL_SOCKET, VLK_SO_ERROR, &v, 4), -1);
    EXPECT_EQ(errno, ENOPROTOOPT);
    EXPECT_EQ(vlk_setsockopt(fd, 999, 1, &v, 4), -1);
    EXPECT_EQ(errno, ENOPROTOOPT);
    // Pass-through options reach the modem and read back.
    int keep = 1, kb = 0;
    vlk_socklen_t kl = 4;
    EXPECT_EQ(vlk_setsockopt(fd, VLK_SOL_SOCKET, VLK_SO_KEEPOPEN, &keep, 4), 0);
    EXPECT_EQ(vlk_getsockopt(fd, VLK_SOL_SOCKET, VLK_SO_KEEPOPEN, &kb, &kl), 0);
    EXPECT_EQ(kb, 1);
    EXPECT_EQ(vlk_socket(VLK_AF_INET, VLK_SOCK_DGRAM, VLK_IPPROTO_TCP), -1);
    EXPECT_EQ(errno, EPROTOTYPE);
    for (int f : fds) {
      EXPECT_EQ(vlk_close(f), 0);
    }
    EXPECT_EQ(vlk_close(fd), -1);
    EXPECT_EQ(errno, EBADF);
  });
}

TEST(ModemSock, NameLookUpTableFailuresAndPdnService) {
  run_real([&] {
    std::string err;
    ASSERT_TRUE(sim_modem_scenario_load_json(
        R"({"dns": {"hosts": {"cloud.test": ["::1", "127.0.0.1"]}, "fail": {"gone.test": 6, "busy.test": 3}}})", &err))
        << err;
    vlk_addrinfo hints{};
    hints.ai_flags = VLK_AI_CANONNAME;
    vlk_addrinfo *res = nullptr;
    ASSERT_EQ(vlk_getaddrinfo("cloud.test", "5684", &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->ai_family, VLK_AF_INET6);
    EXPECT_EQ(res->ai_addrlen, 22u);
    ASSERT_NE(res->ai_next, nullptr);
    auto *in = reinterpret_cast<vlk_sockaddr_in *>(res->ai_next->ai_addr);
    EXPECT_EQ(ntohs(in->sin_port), 5684);
    EXPECT_EQ(in->sin_addr[0], 127);
    EXPECT_STREQ(res->ai_canonname, "cloud.test");
    vlk_freeaddrinfo(res);

    hints = {};
    hints.ai_family = VLK_AF_INET;
    hints.ai_flags = VLK_AI_PDNSERV | VLK_AI_NUMERICSERV;
    ASSERT_EQ(vlk_getaddrinfo("localhost", "8080:pdn1", &hints, &res), 0);
    EXPECT_EQ(ntohs(reinterpret_cast<vlk_sockaddr_in *>(res->ai_addr)->sin_port), 8080);
    vlk_freeaddrinfo(res);

    EXPECT_EQ(vlk_getaddrinfo("gone.test", nullptr, nullptr, &res), VLK_EAI_NONAME);
    EXPECT_EQ(vlk_getaddrinfo("busy.test", nullptr, nullptr, &res), VLK_EAI_AGAIN);
    EXPECT_EQ(vlk_getaddrinfo("cloud.test", "70000", nullptr, &res), VLK_EAI_SERVICE);
    hints = {};
    hints.ai_flags = 0x8;
    EXPECT_EQ(vlk_getaddrinfo("cloud.test", nullptr, &hints, &res), VLK_EAI_BADFLAGS);
    EXPECT_EQ(res, nullptr);
    ASSERT_TRUE(sim_modem_scenario_load_json("{}", &err));
  });
}

// Hints with protocol 0 take the protocol of their socket type.
TEST(ModemSock, NameLookUpProtocolZeroFollowsTheSocketType) {
  run_real([&] {
    std::string err;
    ASSERT_TRUE(sim_modem_scenario_load_json(R"({"dns": {"hosts": {"cloud.test": ["127.0.0.1"]}}})", &err)) << err;
    struct Case {
      int socktype, want_type, want_protocol;
    };
    for (Case c : {Case{0, VLK_SOCK_STREAM, VLK_IPPROTO_TCP}, Case{VLK_SOCK_STREAM, VLK_SOCK_STREAM, VLK_IPPROTO_TCP},
                   Case{VLK_SOCK_DGRAM, VLK_SOCK_DGRAM, VLK_IPPROTO_UDP},
                   Case{VLK_SOCK_RAW, VLK_SOCK_RAW, VLK_IPPROTO_RAW}}) {
      SCOPED_TRACE(c.socktype);
      vlk_addrinfo hints{};
      hints.ai_family = VLK_AF_INET;
      hints.ai_socktype = c.socktype;
      vlk_addrinfo *res = nullptr;
      ASSERT_EQ(vlk_getaddrinfo("cloud.test", "5684", &hints, &res), 0);
      ASSERT_NE(res, nullptr);
      EXPECT_EQ(res->ai_socktype, c.want_type);
      EXPECT_EQ(res->ai_protocol, c.want_protocol);
      vlk_freeaddrinfo(res);
    }
    ASSERT_TRUE(sim_modem_scenario_load_json("{}", &err));
  });
}

TEST(ModemSock, PacketSocketEchoAndFlowControl) {
  run_real([&] {
    int fd = vlk_socket(VLK_AF_PACKET, VLK_SOCK_RAW, 0);
    ASSERT_GE(fd, 0);
    // IPv4 ICMP echo request 10.0.0.2 -> 10.0.2.2 (the connection's gateway,
    // which answers itself), id 1, sequence 7, checksums set.
    uint8_t req[28] = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0x64, 0xDD, 10, 0, 0, 2,
                       10,   0, 2, 2,  8, 0, 0xF7, 0xF7, 0, 1, 0, 7};
    ASSERT_EQ(vlk_send(fd, req, sizeof(req), 0), -1) << "packet sockets need an address or connect";
    EXPECT_EQ(errno, EDESTADDRREQ);
    vlk_sockaddr_in any{VLK_AF_PACKET, 0, {}};
    ASSERT_EQ(vlk_sendto(fd, req, sizeof(req), 0, reinterpret_cast<vlk_sockaddr *>(&any), sizeof(any)), 28);
    uint8_t rep[64];
    ASSERT_EQ(vlk_recv(fd, rep, sizeof(rep), 0), 28);
    EXPECT_EQ(rep[20], 0) << "echo reply";
    EXPECT_EQ(rep[27], 7);
    EXPECT_EQ(rep[12], 10);
    EXPECT_EQ(rep[14], 2);
    // Flow control stops writes and poll's out event until it ends.
    sim_modem_sock_flow_control(true);
    k_msleep(50);
    EXPECT_EQ(vlk_sendto(fd, req, sizeof(req), VLK_MSG_DONTWAIT, reinterpret_cast<vlk_sockaddr *>(&any),
                         sizeof(any)),
              -1);
    EXPECT_EQ(errno, EAGAIN);
    vlk_pollfd p{fd, VLK_POLLOUT, 0};
    EXPECT_EQ(vlk_poll_one(&p), 0);
    sim_modem_sock_flow_control(false);
    k_msleep(50);
    EXPECT_EQ(vlk_poll_one(&p), 1);
    EXPECT_EQ(vlk_close(fd), 0);
  });
}

// The modem hands a get-option request's entry back before it answers; the
// answer's length lives in that entry, so a request sent meanwhile must not
// take it over. The service here answers the get-option only when told.
TEST(ModemSock, GetOptionLengthSurvivesARequestSentBeforeItsAnswer) {
  static uint32_t pending_cookie;
  run([] {
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    pending_cookie = 0;
    sim_modem_service_register(RPC_CLIENT_IP, [](sim_modem_request &r) {
      uint32_t cookie = r.param_word(0), h = r.param_word(1);
      if (r.msg_id == 0x7001) {
        sim_modem_send_words(RPC_CLIENT_IP, 0x8001, {cookie, h, 0, 3});
      } else if (r.msg_id == 0x7004) {
        const uint32_t v = 0x01020304;
        std::memcpy(r.data.data(), &v, std::min<size_t>(4, r.data.size()));
        *r.data_len_field = 4;
        r.keep_buffer = true;
        pending_cookie = cookie;
      } else {
        sim_modem_send_words(RPC_CLIENT_IP, static_cast<uint16_t>(r.msg_id + 0x1000), {cookie, h, 0});
      }
    });
    int fd = vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, 0);
    ASSERT_EQ(fd, 3);
    uint32_t value = 0;
    vlk_socklen_t len = 8;
    int rc = -2;
    waiter getter;
    getter.start(5, [&] { rc = vlk_getsockopt(fd, VLK_SOL_SOCKET, VLK_SO_KEEPOPEN, &value, &len); });
    settle();
    ASSERT_NE(pending_cookie, 0u) << "the get-option reached the modem";
    EXPECT_EQ(vlk_listen(fd, 1), 0) << "a request without data, sent before the answer";
    sim_modem_send_words(RPC_CLIENT_IP, 0x8004, {pending_cookie, 3, 0});
    ASSERT_EQ(getter.join(), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(value, 0x01020304u);
    // The held entry is free again once answered: all eight are usable.
    rpc_client_msg *all[8];
    for (auto &m : all) {
      m = rpc_client_msg_alloc(4, 0);
      ASSERT_NE(m, nullptr);
    }
    for (auto *m : all) {
      rpc_client_msg_tx_free(m);
    }
    sim_modem_service_register(RPC_CLIENT_IP, [](sim_modem_request &r) {
      sim_modem_send_words(RPC_CLIENT_IP, 0x8009, {r.param_word(0), r.param_word(1), 0});
    });
    EXPECT_EQ(vlk_close(fd), 0);
  });
}

// A close that finds every request message taken waits for one to come
// free, as a send does, and then closes on the modem: the record is not
// left behind with nothing that could close it, and eight such closes leave
// the table as empty as before.
TEST(ModemSock, CloseWithoutAFreeMessageWaitsForOne) {
  run_real([&] {
    std::vector<int> fds;
    for (int i = 0; i < 8; i++) {
      fds.push_back(vlk_socket(VLK_AF_INET, VLK_SOCK_DGRAM, 0));
      ASSERT_GE(fds.back(), 0);
    }
    for (int fd : fds) {
      SCOPED_TRACE(fd);
      rpc_client_msg *all[8];
      for (auto &m : all) {
        m = rpc_client_msg_alloc(4, 0);
        ASSERT_NE(m, nullptr);
      }
      int rc = -2;
      int err = 0;
      waiter closer;
      closer.start(5, [&] {
        rc = vlk_close(fd);
        err = errno;
      });
      settle();
      EXPECT_EQ(rc, -2) << "the close waits for a message";
      rpc_client_msg_tx_free(all[0]);
      vlk_modem_os_event_notify(VLK_MODEM_OS_EVENT_CTRL);  // as the modem's freeing does
      ASSERT_EQ(closer.join(), 0);
      EXPECT_EQ(rc, 0) << "errno " << err;
      for (size_t i = 1; i < std::size(all); i++) {
        rpc_client_msg_tx_free(all[i]);
      }
    }
    for (int i = 0; i < 8; i++) {
      fds[static_cast<size_t>(i)] = vlk_socket(VLK_AF_INET, VLK_SOCK_DGRAM, 0);
      ASSERT_GE(fds[static_cast<size_t>(i)], 0) << "new socket " << i << ", errno " << errno;
    }
    for (int fd : fds) {
      EXPECT_EQ(vlk_close(fd), 0);
    }
  });
}

// A close that finds every request message taken for longer than the
// socket's send time-out gives up with ENOBUFS at that time-out, as a send
// would; the close it owes the modem goes out with the next socket call once
// a message is free: the modem's socket closes and all eight records are
// usable again. Virtual time.
TEST(ModemSock, CloseWithoutAFreeMessageGivesUpAtTheSendTimeOut) {
  run([] {
    sim_modem_sock_install();
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    const int fd = vlk_socket(VLK_AF_INET, VLK_SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    set_timeout(fd, VLK_SO_SNDTIMEO, 3);
    rpc_client_msg *all[8];
    for (auto &m : all) {
      m = rpc_client_msg_alloc(4, 0);
      ASSERT_NE(m, nullptr);
    }
    static int rc, err;
    static int64_t ended;
    rc = -2;
    const int64_t t0 = k_uptime_get();
    waiter closer;
    closer.start(5, [fd] {
      rc = vlk_close(fd);
      err = errno;
      ended = k_uptime_get();
    });
    EXPECT_EQ(k_thread_join(&closer.thread, K_SECONDS(10)), 0) << "the close still waits";
    for (auto *m : all) {
      rpc_client_msg_tx_free(m);
    }
    vlk_modem_os_event_notify(VLK_MODEM_OS_EVENT_CTRL);
    ASSERT_EQ(closer.join(), 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ENOBUFS);
    EXPECT_NEAR(ended - t0, 3000, 2);
    EXPECT_EQ(sim_modem_sock_open_count(), 1u) << "the close is owed, not forgotten";
    EXPECT_EQ(vlk_send(fd, "x", 1, 0), -1) << "the caller let go of the handle";
    EXPECT_EQ(errno, EBADF);
    std::vector<int> fds;
    for (int i = 0; i < 8; i++) {
      fds.push_back(vlk_socket(VLK_AF_INET, VLK_SOCK_DGRAM, 0));
      ASSERT_GE(fds.back(), 0) << "socket " << i << ", errno " << errno;
      settle();
    }
    EXPECT_EQ(sim_modem_sock_open_count(), 8u);
    for (int f : fds) {
      EXPECT_EQ(vlk_close(f), 0);
    }
    EXPECT_EQ(sim_modem_sock_open_count(), 0u);
  });
}

// Looks "slow.test" up n times at once (n <= 4), each on a thread of its
// own; each result and end time in rc[i] and ended[i]. Returns once all
// ended.
void slow_lookups(int n, int *rc, int64_t *ended) {
  waiter w[4];
  for (int i = 0; i < n; i++) {
    rc[i] = -100;
    w[i].start(5 + i, [i, rc, ended] {
      vlk_addrinfo *res = nullptr;
      rc[i] = vlk_getaddrinfo("slow.test", "80", nullptr, &res);
      ended[i] = k_uptime_get();
      vlk_freeaddrinfo(res);
    });
  }
  for (int i = 0; i < n; i++) {
    ASSERT_EQ(w[i].join(), 0);
  }
}

// At most three look-ups run at once: with answers 6 s late a fourth gives
// up after its 4 s wait for a slot; with answers 3 s late it gets the first
// slot that comes free. Virtual time.
TEST(ModemSock, FourthLookUpWaitsForOneOfThreeSlots) {
  struct Case {
    uint32_t delay_ms;
    int fourth;
    int64_t fourth_ends_ms;
  };
  for (Case c : {Case{6000, VLK_EAI_AGAIN, 4000}, Case{3000, 0, 6000}}) {
    SCOPED_TRACE(c.delay_ms);
    run([c] {
      sim_modem_sock_install();
      std::string err;
      ASSERT_TRUE(sim_modem_scenario_load_json(R"({"dns": {"hosts": {"slow.test": ["127.0.0.1"]}},
          "sockets": {"dns_delay_ms": )" + std::to_string(c.delay_ms) + "}}",
                                               &err))
          << err;
      ASSERT_EQ(vlk_modem_init(&kParams), 0);
      int rc[4];
      int64_t ended[4];
      const int64_t t0 = k_uptime_get();
      ASSERT_NO_FATAL_FAILURE(slow_lookups(4, rc, ended));
      for (int i = 0; i < 3; i++) {
        EXPECT_EQ(rc[i], 0) << i;
        EXPECT_NEAR(ended[i] - t0, c.delay_ms, 2) << i;
      }
      EXPECT_EQ(rc[3], c.fourth);
      EXPECT_NEAR(ended[3] - t0, c.fourth_ends_ms, 2);
      ASSERT_TRUE(sim_modem_scenario_load_json("{}", &err));
    });
  }
}

// A look-up the modem answers 40 s late gives up after its 30 s; the
// slot stays with the modem until the late answer, which frees it: three
// abandoned look-ups, then one answered at once gets a slot without the
// 4 s wait once the late answers came. Virtual time.
TEST(ModemSock, LateLookUpEndsAtItsBoundAndItsSlotComesBack) {
  run([] {
    sim_modem_sock_install();
    std::string err;
    ASSERT_TRUE(sim_modem_scenario_load_json(R"({"dns": {"hosts": {"slow.test": ["127.0.0.1"]}},
        "sockets": {"dns_delay_ms": 40000}})",
                                             &err))
        << err;
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    int rc[3];
    int64_t ended[3];
    const int64_t t0 = k_uptime_get();
    ASSERT_NO_FATAL_FAILURE(slow_lookups(3, rc, ended));
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(rc[i], VLK_EAI_AGAIN) << i;
      EXPECT_NEAR(ended[i] - t0, 30000, 2) << i;
    }
    ASSERT_TRUE(sim_modem_scenario_load_json(R"({"dns": {"hosts": {"slow.test": ["127.0.0.1"]}}})", &err)) << err;
    k_msleep(10001);
    settle();
    const int64_t t1 = k_uptime_get();
    vlk_addrinfo *res = nullptr;
    EXPECT_EQ(vlk_getaddrinfo("slow.test", "80", nullptr, &res), 0);
    EXPECT_LT(k_uptime_get() - t1, 100);
    vlk_freeaddrinfo(res);
    ASSERT_TRUE(sim_modem_scenario_load_json("{}", &err));
  });
}

// Release assistance: each value puts its bit on the next send only; value
// 1 sends an empty packet at once.
TEST(ModemSock, ReleaseAssistanceBitsReachTheModem) {
  peers::echo_server peer({peers::kind::udp});
  run_real([&] {
    int fd = vlk_socket(VLK_AF_INET, VLK_SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    auto a = loopback(peer.port());
    ASSERT_EQ(vlk_connect(fd, sa(a), sizeof(a)), 0);
    sim_modem_sock_sends_clear();
    const std::pair<int, uint32_t> cases[] = {
        {2, 0x01000000}, {3, 0x04000000}, {4, 0x08000000}, {5, 0x10000000}, {0, 0}};
    for (auto [rai, bits] : cases) {
      if (rai) {
        ASSERT_EQ(vlk_setsockopt(fd, VLK_SOL_SOCKET, VLK_SO_RAI, &rai, 4), 0);
      }
      ASSERT_EQ(vlk_send(fd, "x", 1, 0), 1);
    }
    int one = 1;
    ASSERT_EQ(vlk_setsockopt(fd, VLK_SOL_SOCKET, VLK_SO_RAI, &one, 4), 0);
    auto sends = sim_modem_sock_sends();
    ASSERT_EQ(sends.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); i++) {
      EXPECT_EQ(sends[i].flags, cases[i].second) << "RAI " << cases[i].first;
      EXPECT_EQ(sends[i].bytes, 1u);
      EXPECT_EQ(sends[i].handle, fd);
    }
    EXPECT_EQ(sends.back().flags, 0x02000000u) << "RAI 1";
    EXPECT_EQ(sends.back().bytes, 0u) << "an empty packet";
    EXPECT_EQ(vlk_close(fd), 0);
  });
}

// A send to a TCP peer that stops reading ends at the send time-out: the
// modem answers the bytes the connection took, then EAGAIN with a turn of
// flow control; after the turn the socket polls writable again, a send
// that may not wait fails at once, and once the peer reads the sends go
// on, byte-exact. Should a send never end, the peer reads after a while, so
// that the test ends with its failures instead of hanging.
TEST(ModemSock, SendToAPeerThatStopsReadingEndsAtTheSendTimeOut) {
  constexpr size_t kTotal = 64 * 1024;
  constexpr size_t kChunk = 8 * 1024;
  uint16_t port = 0;
  const int lfd = peers::loopback_listener(&port, 1024);  // a small window
  ASSERT_GE(lfd, 0);
  std::vector<uint8_t> out(kTotal);
  for (size_t i = 0; i < kTotal; i++) {
    out[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  }
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::string got;
  /* Accepts, then reads nothing until told (or 15 s passed), then reads
   * everything. */
  std::thread reader([&] {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      return;
    }
    const int c = ::accept(lfd, nullptr, nullptr);
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait_for(l, std::chrono::seconds(15), [&] { return go; });
    }
    peers::loopback_read_to(c, &got, kTotal, 10000);
    ::close(c);
  });
  run_real([&] {
    int fd = connect_tcp(port);
    set_timeout(fd, VLK_SO_SNDTIMEO, 1);
    size_t sent = 0;
    int partial = 0;
    ssize_t n = 0;
    auto waited = std::chrono::steady_clock::duration{};
    for (int i = 0; i < 32 && sent < kTotal; i++) {
      const size_t want = std::min(kChunk, kTotal - sent);
      const auto t0 = std::chrono::steady_clock::now();
      n = vlk_send(fd, out.data() + sent, want, 0);
      waited = std::chrono::steady_clock::now() - t0;
      if (n < 0) {
        break;
      }
      partial += static_cast<size_t>(n) < want;
      sent += static_cast<size_t>(n);
    }
    ASSERT_EQ(n, -1) << "every send ended with bytes; sent " << sent;
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << "the send gave up before its time-out";
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_GT(sent, 0u);
    EXPECT_GE(partial, 1) << "no send was answered in part";
    /* A turn of flow control ends soon, so that the other sockets' sends go
     * on: the socket polls writable again though its peer reads nothing,
     * and a send that does not wait finds the connection still full. */
    EXPECT_TRUE(poll_until(fd, VLK_POLLOUT)) << "flow control did not end";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vlk_send(fd, out.data() + sent, kChunk, VLK_MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    {
      std::lock_guard<std::mutex> l(mu);
      go = true;
    }
    cv.notify_all();
    set_timeout(fd, VLK_SO_SNDTIMEO, 10);
    EXPECT_TRUE(send_all(fd, out.data() + sent, kTotal - sent)) << "errno " << errno;
    vlk_pollfd p{fd, VLK_POLLOUT, 0};
    EXPECT_EQ(vlk_poll_one(&p), 1) << "flow control ended";
    EXPECT_EQ(vlk_close(fd), 0);
  });
  {
    std::lock_guard<std::mutex> l(mu);
    go = true;
  }
  cv.notify_all();
  reader.join();
  ::close(lfd);
  EXPECT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == std::string(out.begin(), out.end())) << "the peer's bytes differ";
}

// A send that waits out a turn of flow control ends as soon as another
// thread closes its socket (as a shutdown from elsewhere does), not at its
// send time-out: the close's answer wakes it and it fails with EBADF, and
// the record it reads stays closed until it has let go.
TEST(ModemSock, ACloseFromElsewhereEndsASendWaitingOutFlowControl) {
  run_real([&] {
    int fd = vlk_socket(VLK_AF_INET, VLK_SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    set_timeout(fd, VLK_SO_SNDTIMEO, 20);
    sim_modem_sock_flow_control(true);
    settle();
    const uint8_t bytes[4] = {1, 2, 3, 4};
    const auto to = loopback(9);
    ssize_t rc = -2;
    int err = 0;
    waiter sender;
    sender.start(5, [&] {
      rc = vlk_sendto(fd, bytes, sizeof(bytes), 0, sa(to), sizeof(to));
      err = errno;
    });
    settle();
    EXPECT_EQ(rc, -2) << "the send waits out the flow control";
    const int64_t t0 = k_uptime_get();
    EXPECT_EQ(vlk_close(fd), 0);
    ASSERT_EQ(sender.join(), 0);
    EXPECT_LT(k_uptime_get() - t0, 5000) << "the send ended only at its time-out";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EBADF);
    sim_modem_sock_flow_control(false);
    settle();
  });
}

TEST(ModemCredentials, StorePersistsInItsFile) {
  std::string path = std::string(SOCK_TEST_CERTS) + "/cred_store_test.bin";
  ::unlink(path.c_str());
  sim_modem_cred_path_set(path);
  sim_modem_cred_clear();
  std::string pem = "-----BEGIN X-----\r\nAAAA\r\n-----END X-----\r\n";
  EXPECT_EQ(sim_modem_cred_write(7, SIM_MODEM_CRED_CA_CHAIN, pem), 0);
  EXPECT_EQ(sim_modem_cred_write(7, SIM_MODEM_CRED_PSK, "00112233"), 0);
  EXPECT_EQ(sim_modem_cred_write(7, 9, "x"), SIM_MODEM_CME_BAD_PARAMETERS);
  EXPECT_EQ(sim_modem_cred_write(7, 1, "has \" quote"), SIM_MODEM_CME_INVALID_CONTENT);
  sim_modem_cred_path_set("");
  sim_modem_cred_clear();
  sim_modem_cred_path_set(path);
  std::string back;
  ASSERT_TRUE(sim_modem_cred_read(7, SIM_MODEM_CRED_CA_CHAIN, &back));
  EXPECT_EQ(back, pem);
  EXPECT_EQ(sim_modem_cred_list().size(), 2u);
  EXPECT_EQ(sim_modem_cred_delete(7, SIM_MODEM_CRED_PSK), 0);
  EXPECT_EQ(sim_modem_cred_delete(7, SIM_MODEM_CRED_PSK), SIM_MODEM_CME_KEY_NOT_FOUND);
  sim_modem_cred_clear();
  sim_modem_cred_path_set("");
}

}  // namespace
