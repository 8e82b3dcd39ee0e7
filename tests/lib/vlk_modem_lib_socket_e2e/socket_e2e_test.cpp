// The socket path as the module's users see it: the RTOS socket calls
// (zsock_*, poll, getaddrinfo) over the modem socket offload, the modem
// library's sockets and the simulated modem core, against echo peers on
// loopback (real time: the peers are host threads).
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "echo_peers.h"
#include "host_client.h"
#include "modem_test.h"
#include "net/socket.h"
#include "rtos/errno.h"
#include "sim_modem/sock.h"
#include "zt4x_sockets.h"

namespace {

using namespace modem_test;

constexpr uint32_t kTagTestCa = 42;
constexpr uint32_t kTagOtherCa = 43;
constexpr int kPollMs = 5000;

std::string read_file(const std::string &name) {
  std::ifstream in(std::string(SOCK_TEST_CERTS) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

peers::options tls_options(peers::kind k) {
  return {k, std::string(SOCK_TEST_CERTS) + "/test_server.pem", std::string(SOCK_TEST_CERTS) + "/test_server.key"};
}

// One kernel run in real time with the modem's IP service and the modem up;
// every modem socket must be closed at the end.
void run_real(std::function<void()> body) {
  soc_reset();
  sim_modem_attach();
  sim_modem_reset();
  sim_modem_sock_install();
  g_rec = {};
  g_body = std::move(body);
  int rc = rtos_kernel_run(
      [] {
        EXPECT_NE(zt4x_socket_iface_get(), nullptr) << "the offload device did not start";
        EXPECT_EQ(vlk_modem_init(&kParams), 0);
        g_body();
        EXPECT_EQ(sim_modem_sock_open_count(), 0u) << "modem sockets left open";
        epilogue();
        return 0;
      },
      RTOS_TIME_REAL);
  EXPECT_EQ(rc, 0);
}

net_sockaddr_in loopback(uint16_t port) {
  net_sockaddr_in a{NET_AF_INET, net_htons(port), {}};
  a.sin_addr.s4_addr[0] = 127;
  a.sin_addr.s4_addr[3] = 1;
  return a;
}

const net_sockaddr *sa(const net_sockaddr_in &a) { return reinterpret_cast<const net_sockaddr *>(&a); }

void set_timeout(int fd, int option, int64_t sec) {
  zsock_timeval tv{sec, 0};
  ASSERT_EQ(zsock_setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)), 0) << "errno " << errno;
}

int tcp_socket(int proto = NET_IPPROTO_TCP) {
  int fd = zsock_socket(NET_AF_INET, NET_SOCK_STREAM, proto);
  EXPECT_GE(fd, 0) << "errno " << errno;
  return fd;
}

int connect_tcp(uint16_t port) {
  int fd = tcp_socket();
  auto a = loopback(port);
  EXPECT_EQ(zsock_connect(fd, sa(a), sizeof(a)), 0) << "errno " << errno;
  set_timeout(fd, SO_RCVTIMEO, 10);
  return fd;
}

// Polls one descriptor; returns its revents (0 on time-out).
short poll_one(int fd, short events, int timeout_ms = kPollMs) {
  zsock_pollfd p{fd, events, 0};
  int n = zsock_poll(&p, 1, timeout_ms);
  EXPECT_GE(n, 0) << "errno " << errno;
  return n > 0 ? p.revents : 0;
}

bool send_all(int fd, const uint8_t *p, size_t n) {
  while (n) {
    ssize_t w = zsock_send(fd, p, n, 0);
    if (w <= 0) {
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(i * seed + (i >> 9));
  }
  return v;
}

// A name from the modem's look-up table leads to the TCP echo peer: connect,
// send, poll for the echo, receive it; an unknown name is refused.
TEST(SocketE2e, TcpEchoThroughPollWithNameLookUp) {
  peers::echo_server peer({peers::kind::tcp});
  run_real([&] {
    sim_modem_dns_set("echo.test", {"127.0.0.1"});
    sim_modem_dns_fail("gone.test", 6);
    zsock_addrinfo hints{};
    hints.ai_family = NET_AF_INET;
    hints.ai_socktype = NET_SOCK_STREAM;
    zsock_addrinfo *res = nullptr;
    std::string port = std::to_string(peer.port());
    ASSERT_EQ(zsock_getaddrinfo("echo.test", port.c_str(), &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->ai_family, NET_AF_INET);
    EXPECT_EQ(res->ai_addrlen, sizeof(net_sockaddr_in));
    net_sockaddr_in to{};
    std::memcpy(&to, res->ai_addr, sizeof(to));
    EXPECT_EQ(to.sin_family, NET_AF_INET);
    EXPECT_EQ(net_ntohs(to.sin_port), peer.port());
    EXPECT_EQ(to.sin_addr.s4_addr[0], 127);
    zsock_freeaddrinfo(res);
    res = nullptr;
    EXPECT_EQ(zsock_getaddrinfo("gone.test", port.c_str(), &hints, &res), DNS_EAI_NONAME);
    EXPECT_EQ(res, nullptr);

    int fd = tcp_socket();
    ASSERT_EQ(zsock_connect(fd, sa(to), sizeof(to)), 0) << "errno " << errno;
    EXPECT_EQ(poll_one(fd, ZSOCK_POLLOUT), ZSOCK_POLLOUT);
    ASSERT_EQ(zsock_send(fd, "hello, modem", 12, 0), 12);
    EXPECT_EQ(poll_one(fd, ZSOCK_POLLIN), ZSOCK_POLLIN);
    char buf[32] = {};
    EXPECT_EQ(zsock_recv(fd, buf, 12, ZSOCK_MSG_WAITALL), 12) << "errno " << errno;
    EXPECT_STREQ(buf, "hello, modem");
    EXPECT_EQ(zsock_recv(fd, buf, sizeof(buf), ZSOCK_MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(zsock_close(fd), 0);
  });
}

// UDP echo: the source address comes back in the platform's form, and a
// gathered send of 120 bytes leaves as one datagram.
TEST(SocketE2e, UdpEchoAndGatheredDatagram) {
  peers::echo_server peer({peers::kind::udp});
  run_real([&] {
    int fd = zsock_socket(NET_AF_INET, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
    ASSERT_GE(fd, 0);
    set_timeout(fd, SO_RCVTIMEO, 10);
    auto a = loopback(peer.port());
    ASSERT_EQ(zsock_sendto(fd, "datagram", 8, 0, sa(a), sizeof(a)), 8);
    EXPECT_EQ(poll_one(fd, ZSOCK_POLLIN), ZSOCK_POLLIN);
    char buf[256] = {};
    net_sockaddr from{};
    net_socklen_t fl = sizeof(from);
    ASSERT_EQ(zsock_recvfrom(fd, buf, sizeof(buf), 0, &from, &fl), 8);
    EXPECT_STREQ(buf, "datagram");
    EXPECT_EQ(fl, sizeof(net_sockaddr_in));
    EXPECT_EQ(from.sa_family, NET_AF_INET);
    EXPECT_EQ(net_ntohs(reinterpret_cast<net_sockaddr_in *>(&from)->sin_port), peer.port());

    auto bytes = pattern(120, 13);
    net_iovec iov[3] = {{bytes.data(), 40}, {bytes.data() + 40, 40}, {bytes.data() + 80, 40}};
    net_msghdr msg{};
    msg.msg_name = &a;
    msg.msg_namelen = sizeof(a);
    msg.msg_iov = iov;
    msg.msg_iovlen = 3;
    ASSERT_EQ(zsock_sendmsg(fd, &msg, 0), 120) << "errno " << errno;
    std::vector<uint8_t> back(256);
    EXPECT_EQ(zsock_recv(fd, back.data(), back.size(), 0), 120) << "one datagram of all three pieces";
    back.resize(120);
    EXPECT_TRUE(back == bytes);
    EXPECT_EQ(zsock_close(fd), 0);
  });
}

// A gathered stream send over the gathering buffer's 128 bytes goes piece by
// piece and arrives byte-exact; then 1 MB both ways through one socket.
TEST(SocketE2e, TcpGatheredSendAndMegabyteBothWays) {
  peers::echo_server peer({peers::kind::tcp});
  run_real([&] {
    int fd = connect_tcp(peer.port());
    auto bytes = pattern(301, 7);
    net_iovec iov[4] = {{bytes.data(), 1}, {bytes.data() + 1, 0}, {bytes.data() + 1, 200}, {bytes.data() + 201, 100}};
    net_msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 4;
    ASSERT_EQ(zsock_sendmsg(fd, &msg, 0), 301) << "errno " << errno;
    std::vector<uint8_t> back(301);
    ASSERT_EQ(zsock_recv(fd, back.data(), back.size(), ZSOCK_MSG_WAITALL), 301) << "errno " << errno;
    EXPECT_TRUE(back == bytes) << "gathered bytes differ";

    constexpr size_t kTotal = 1 << 20;
    auto out = pattern(kTotal, 31);
    std::vector<uint8_t> in(kTotal);
    size_t got = 0;
    waiter rx;
    rx.start(5, [&] {
      while (got < kTotal) {
        ssize_t n = zsock_recv(fd, in.data() + got, kTotal - got, 0);
        if (n <= 0) {
          return;
        }
        got += static_cast<size_t>(n);
      }
    });
    EXPECT_TRUE(send_all(fd, out.data(), kTotal));
    EXPECT_EQ(rx.join(), 0);
    EXPECT_EQ(got, kTotal);
    EXPECT_TRUE(in == out) << "echoed megabyte differs";
    EXPECT_EQ(zsock_close(fd), 0);
  });
}

// TLS to the TLS peer with the CA provisioned under a tag and the TLS
// options set through the platform calls; a certificate of another CA and
// a host-name mismatch are refused.
struct tls_case {
  const char *name;
  uint32_t tag;
  const char *hostname;
  bool ok;
};

TEST(SocketE2e, TlsVerifiedAndRefused) {
  sim_modem_cred_clear();
  ASSERT_EQ(sim_modem_cred_write(kTagTestCa, SIM_MODEM_CRED_CA_CHAIN, read_file("test_ca.pem")), 0);
  ASSERT_EQ(sim_modem_cred_write(kTagOtherCa, SIM_MODEM_CRED_CA_CHAIN, read_file("other_ca.pem")), 0);
  peers::echo_server peer(tls_options(peers::kind::tls));
  const tls_case cases[] = {
      {"good chain and name", kTagTestCa, "localhost", true},
      {"certificate of another CA", kTagOtherCa, "localhost", false},
      {"host name mismatch", kTagTestCa, "wrong.example", false},
  };
  run_real([&] {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      int fd = tcp_socket(NET_IPPROTO_TLS_1_2);
      ASSERT_GE(fd, 0);
      set_timeout(fd, SO_SNDTIMEO, 30);
      set_timeout(fd, SO_RCVTIMEO, 30);
      int verify = TLS_PEER_VERIFY_REQUIRED;
      ASSERT_EQ(zsock_setsockopt(fd, SOL_TLS, TLS_SEC_TAG_LIST, &c.tag, sizeof(c.tag)), 0);
      ASSERT_EQ(zsock_setsockopt(fd, SOL_TLS, TLS_HOSTNAME, c.hostname, strlen(c.hostname)), 0);
      ASSERT_EQ(zsock_setsockopt(fd, SOL_TLS, TLS_PEER_VERIFY, &verify, sizeof(verify)), 0);
      auto a = loopback(peer.port());
      int rc = zsock_connect(fd, sa(a), sizeof(a));
      if (!c.ok) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_EQ(zsock_close(fd), 0);
        continue;
      }
      ASSERT_EQ(rc, 0) << "errno " << errno;
      EXPECT_EQ(poll_one(fd, ZSOCK_POLLOUT), ZSOCK_POLLOUT);
      auto bytes = pattern(3000, 5);
      ASSERT_TRUE(send_all(fd, bytes.data(), bytes.size()));
      std::vector<uint8_t> back(bytes.size());
      EXPECT_EQ(zsock_recv(fd, back.data(), back.size(), ZSOCK_MSG_WAITALL), 3000) << "errno " << errno;
      EXPECT_TRUE(back == bytes);
      uint32_t suite = 0;
      net_socklen_t sl = sizeof(suite);
      EXPECT_EQ(zsock_getsockopt(fd, SOL_TLS, TLS_CIPHERSUITE_USED, &suite, &sl), 0);
      EXPECT_NE(suite, 0u);
      EXPECT_EQ(zsock_close(fd), 0);
    }
  });
}

std::atomic<int> g_pollcb_calls;
std::atomic<int> g_pollcb_fd;
std::atomic<short> g_pollcb_revents;
void on_poll(socket_hdk_pollcb_params *p) {
  g_pollcb_calls++;
  g_pollcb_fd = p->fd;
  g_pollcb_revents = p->revents;
}

// The application's one-shot poll callback fires once, with the RTOS
// descriptor, however much data follows.
TEST(SocketE2e, OneShotPollCallbackFiresOnce) {
  peers::echo_server peer({peers::kind::tcp});
  g_pollcb_calls = 0;
  run_real([&] {
    int fd = connect_tcp(peer.port());
    socket_hdk_pollcb cb{on_poll, ZSOCK_POLLIN, true};
    ASSERT_EQ(zsock_setsockopt(fd, SOL_SOCKET, SO_POLLCB, &cb, sizeof(cb)), 0) << "errno " << errno;
    EXPECT_EQ(g_pollcb_calls.load(), 0) << "nothing to read yet";
    char buf[8] = {};
    for (const char *m : {"one", "two"}) {
      ASSERT_EQ(zsock_send(fd, m, 3, 0), 3);
      ASSERT_EQ(zsock_recv(fd, buf, 3, ZSOCK_MSG_WAITALL), 3);
      EXPECT_STREQ(buf, m);
      k_msleep(50);
      EXPECT_EQ(g_pollcb_calls.load(), 1);
    }
    EXPECT_EQ(g_pollcb_fd.load(), fd);
    EXPECT_EQ(g_pollcb_revents.load(), ZSOCK_POLLIN);
    EXPECT_EQ(zsock_close(fd), 0);
  });
}

// A peer that closes at once is seen as hang-up in poll, and reads as the
// end of the stream, not as an error.
TEST(SocketE2e, PeerCloseIsHangUpInPoll) {
  peers::echo_server peer({peers::kind::tcp, "", "", true});
  run_real([&] {
    int fd = connect_tcp(peer.port());
    short rev = poll_one(fd, ZSOCK_POLLIN);
    EXPECT_TRUE(rev & ZSOCK_POLLHUP) << "revents " << rev;
    EXPECT_FALSE(rev & ZSOCK_POLLERR) << "revents " << rev;
    char b;
    EXPECT_EQ(zsock_recv(fd, &b, 1, 0), 0);
    int err = -1;
    net_socklen_t el = sizeof(err);
    EXPECT_EQ(zsock_getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(zsock_close(fd), 0);
  });
}

// Closes the modem fails still end their descriptors: after eight failed
// closes there is room for eight new sockets, and each of them connects and
// carries data (one at a time: the echo peer serves one client at once).
TEST(SocketE2e, FailedClosesLeaveRoomForNewSockets) {
  peers::echo_server peer({peers::kind::tcp});
  run_real([&] {
    std::vector<int> fds;
    for (int i = 0; i < 8; i++) {
      fds.push_back(tcp_socket());
    }
    for (int fd : fds) {
      sim_modem_sock_faults f;
      f.close_status = 26;
      sim_modem_sock_faults_set(f);
      errno = 0;
      EXPECT_EQ(zsock_close(fd), -1);
      EXPECT_EQ(errno, EBUSY);
    }
    fds.clear();
    for (int i = 0; i < 8; i++) {
      fds.push_back(tcp_socket());
      ASSERT_GE(fds.back(), 0) << "new socket " << i;
    }
    auto a = loopback(peer.port());
    for (int i = 0; i < 8; i++) {
      SCOPED_TRACE(i);
      ASSERT_EQ(zsock_connect(fds[i], sa(a), sizeof(a)), 0) << "errno " << errno;
      set_timeout(fds[i], SO_RCVTIMEO, 10);
      uint8_t b = static_cast<uint8_t>('a' + i);
      ASSERT_EQ(zsock_send(fds[i], &b, 1, 0), 1);
      uint8_t back = 0;
      EXPECT_EQ(zsock_recv(fds[i], &back, 1, 0), 1);
      EXPECT_EQ(back, b);
      EXPECT_EQ(zsock_close(fds[i]), 0);
    }
  });
}

// A listening modem socket accepts a host peer, reports the peer's address
// and carries its data both ways.
TEST(SocketE2e, ListeningSocketAcceptsAPeer) {
  uint16_t port = host_client::free_port();
  std::atomic<bool> peer_ok{false};
  std::thread client;
  run_real([&] {
    int lfd = tcp_socket();
    auto a = loopback(port);
    ASSERT_EQ(zsock_bind(lfd, sa(a), sizeof(a)), 0) << "errno " << errno;
    ASSERT_EQ(zsock_listen(lfd, 1), 0) << "errno " << errno;
    client = std::thread([&] { peer_ok = host_client::knock(port, "knock") == "KNOCK"; });
    EXPECT_EQ(poll_one(lfd, ZSOCK_POLLIN), ZSOCK_POLLIN);
    net_sockaddr_in from{};
    net_socklen_t fl = sizeof(from);
    int fd = zsock_accept(lfd, reinterpret_cast<net_sockaddr *>(&from), &fl);
    ASSERT_GE(fd, 0) << "errno " << errno;
    EXPECT_EQ(fl, sizeof(net_sockaddr_in));
    EXPECT_EQ(from.sin_family, NET_AF_INET);
    EXPECT_EQ(from.sin_addr.s4_addr[0], 127);
    EXPECT_NE(from.sin_port, 0);
    set_timeout(fd, SO_RCVTIMEO, 10);
    char buf[8] = {};
    ASSERT_EQ(zsock_recv(fd, buf, 5, ZSOCK_MSG_WAITALL), 5) << "errno " << errno;
    EXPECT_STREQ(buf, "knock");
    ASSERT_EQ(zsock_send(fd, "KNOCK", 5, 0), 5);
    client.join();
    EXPECT_TRUE(peer_ok.load());
    EXPECT_EQ(zsock_close(fd), 0);
    EXPECT_EQ(zsock_close(lfd), 0);
  });
  if (client.joinable()) {
    client.join();
  }
}

// A connect the modem never answers ends with the send time-out as
// ETIMEDOUT, also after the socket sat unconnected; a refused one at once.
TEST(SocketE2e, ConnectFailures) {
  uint16_t closed_port = host_client::free_port();
  run_real([&] {
    int fd = tcp_socket();
    k_msleep(500);
    set_timeout(fd, SO_SNDTIMEO, 1);
    sim_modem_sock_faults f;
    f.connect_silent = true;
    sim_modem_sock_faults_set(f);
    auto a = loopback(closed_port);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zsock_connect(fd, sa(a), sizeof(a)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    sim_modem_sock_faults_set({});
    EXPECT_EQ(zsock_close(fd), 0);

    fd = tcp_socket();
    set_timeout(fd, SO_SNDTIMEO, 20);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zsock_connect(fd, sa(a), sizeof(a)), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(zsock_close(fd), 0);
  });
}

}  // namespace
