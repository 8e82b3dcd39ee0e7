// What runs on a packet data connection of the simulated modem core,
// through the library's socket API: the IP gateway of raw packet sockets
// sends packets of the connection's MTU and TCP segments of the host's MSS,
// and puts together datagrams up to IPv4's largest; a connection going down
// ("AT+CFUN=4", "AT+CFUN=0", "AT+CGACT=0") ends every socket on it, and
// sockets work again once it is back. Real time: loopback peers are real
// sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ip_sum.h"
#include "modem_test.h"
#include "rtos/errno.h"
#include "sock_run.h"
#include "sim_modem/at.h"
#include "sim_modem/modem.h"
#include "sim_modem/sock.h"
#include "vlk_modem_at.h"
#include "vlk_socket.h"

namespace {

using namespace modem_test;
using namespace ip_sum;
using bytes = std::vector<uint8_t>;

constexpr uint8_t kHost[4] = {10, 0, 2, 15};
constexpr uint8_t kGateway[4] = {10, 0, 2, 2};

// The socket tests' run, with the modem core answering AT commands.
void run_with_at(std::function<void()> body) { run_real(std::move(body), true); }

/* An IPv4 packet from the host to the gateway; the layer-4 checksum at
 * l4_csum (an offset into payload, or -1) over the pseudo header. */
bytes ipv4(uint8_t proto, bytes payload, int l4_csum) {
  static uint16_t id = 100;
  if (l4_csum >= 0) {
    const uint32_t pseudo = (proto == 1) ? 0
                                         : uint32_t{get16(kHost)} + get16(kHost + 2) + get16(kGateway) +
                                               get16(kGateway + 2) + proto + static_cast<uint32_t>(payload.size());
    put16(&payload[static_cast<size_t>(l4_csum)], csum(payload.data(), payload.size(), pseudo));
  }
  bytes p(20, 0);
  p[0] = 0x45;
  put16(&p[2], static_cast<uint16_t>(20 + payload.size()));
  put16(&p[4], id++);
  p[8] = 64;
  p[9] = proto;
  std::memcpy(&p[12], kHost, 4);
  std::memcpy(&p[16], kGateway, 4);
  put16(&p[10], csum(p.data(), 20));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

bytes udp(uint16_t sport, uint16_t dport, const std::string &data) {
  bytes u(8, 0);
  put16(&u[0], sport);
  put16(&u[2], dport);
  put16(&u[4], static_cast<uint16_t>(8 + data.size()));
  u.insert(u.end(), data.begin(), data.end());
  return ipv4(17, u, 6);
}

bytes tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t mss = 0) {
  bytes t(mss ? 24 : 20, 0);
  put16(&t[0], sport);
  put16(&t[2], dport);
  put32(&t[4], seq);
  put32(&t[8], ack);
  t[12] = static_cast<uint8_t>((t.size() / 4) << 4);
  t[13] = flags;
  put16(&t[14], 65535);
  if (mss) {
    t[20] = 2;
    t[21] = 4;
    put16(&t[22], mss);
  }
  return ipv4(6, t, 16);
}

std::vector<bytes> fragments(const bytes &p, size_t mtu) {
  if (p.size() <= mtu) {
    return {p};
  }
  std::vector<bytes> out;
  const size_t step = (mtu - 20) / 8 * 8;
  for (size_t at = 20; at < p.size(); at += step) {
    const size_t n = std::min(step, p.size() - at);
    bytes f(p.begin(), p.begin() + 20);
    f.insert(f.end(), p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + n));
    put16(&f[2], static_cast<uint16_t>(f.size()));
    put16(&f[6], static_cast<uint16_t>((at + n < p.size() ? 0x2000 : 0) | ((at - 20) / 8)));
    f[10] = f[11] = 0;
    put16(&f[10], csum(f.data(), 20));
    out.push_back(std::move(f));
  }
  return out;
}

/* The packets the gateway sends on fd, the largest seen kept. */
struct link {
  int fd;
  size_t largest = 0;
  std::map<uint16_t, std::map<size_t, bytes>> pieces;

  /* The next whole packet (fragments put together), within timeout_ms. */
  bool next(bytes *out, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      uint8_t buf[2048];
      const ssize_t n = vlk_recv(fd, buf, sizeof(buf), VLK_MSG_DONTWAIT);
      if (n <= 0) {
        k_msleep(10);
        continue;
      }
      bytes p(buf, buf + n);
      largest = std::max(largest, p.size());
      EXPECT_EQ(csum(p.data(), 20), 0) << "header checksum";
      const uint16_t frag = get16(&p[6]);
      if ((frag & 0x3FFF) == 0) {
        *out = p;
        return true;
      }
      auto &mine = pieces[get16(&p[4])];
      mine[(frag & 0x1FFF) * 8u] = p;
      bytes whole(mine.begin()->second.begin(), mine.begin()->second.begin() + 20);
      size_t expect = 0;
      bool done = false;
      for (auto &[off, f] : mine) {
        if (off != expect) {
          break;
        }
        whole.insert(whole.end(), f.begin() + 20, f.end());
        expect += f.size() - 20;
        done = (get16(&f[6]) & 0x2000) == 0;
      }
      if (mine.begin()->first == 0 && done) {
        pieces.erase(get16(&p[4]));
        put16(&whole[2], static_cast<uint16_t>(whole.size()));
        *out = whole;
        return true;
      }
    }
    return false;
  }
};

/* A packet on a raw packet socket: its family's address, where it goes
 * is in the packet. */
ssize_t raw_send(int fd, const bytes &p) {
  const vlk_sockaddr_in to{VLK_AF_PACKET, 0, {}};
  return vlk_sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const vlk_sockaddr *>(&to), sizeof(to));
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto &c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

int loopback_socket(int type, uint16_t *port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

struct gateway_case {
  int mtu;
  uint16_t host_mss;
};

/* Every packet of the gateway fits the connection's MTU, TCP segments the
 * host's MSS too, and a 65,507-byte datagram goes through in fragments
 * both ways. */
TEST(ModemGateway, PacketsFitTheConnectionsMtuAndTheHostsMss) {
  const gateway_case cases[] = {{1280, 1460}, {576, 1460}, {1500, 500}};
  for (const gateway_case &c : cases) {
    SCOPED_TRACE("MTU " + std::to_string(c.mtu) + ", host MSS " + std::to_string(c.host_mss));
    std::string err;
    ASSERT_TRUE(sim_modem_scenario_load_json(
        R"({"pdn": {"contexts": [{"cid": 0, "mtu": )" + std::to_string(c.mtu) + "}]}}", &err))
        << err;
    run_with_at([&] {
      link l{vlk_socket(VLK_AF_PACKET, VLK_SOCK_RAW, 0)};
      ASSERT_GE(l.fd, 0);
      const size_t mtu = static_cast<size_t>(c.mtu);

      // UDP: the largest datagram, both ways.
      uint16_t uport;
      const int ufd = loopback_socket(SOCK_DGRAM, &uport);
      const std::string request = pattern(65507, 1), answer = pattern(65507, 2);
      for (const bytes &f : fragments(udp(40000, uport, request), mtu)) {
        ASSERT_EQ(raw_send(l.fd, f), static_cast<ssize_t>(f.size()));
      }
      pollfd pu{ufd, POLLIN, 0};
      ASSERT_EQ(::poll(&pu, 1, 10000), 1) << "no datagram relayed";
      std::string rx(70000, '\0');
      sockaddr_in from{};
      socklen_t flen = sizeof(from);
      const ssize_t n = ::recvfrom(ufd, rx.data(), rx.size(), 0, reinterpret_cast<sockaddr *>(&from), &flen);
      ASSERT_EQ(n, 65507);
      rx.resize(65507);
      EXPECT_TRUE(rx == request);
      ASSERT_EQ(::sendto(ufd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), flen), 65507);
      bytes p;
      ASSERT_TRUE(l.next(&p)) << "no answer";
      EXPECT_EQ(p.size(), 20u + 8u + 65507u);
      EXPECT_TRUE(std::string(p.begin() + 28, p.end()) == answer);
      ::close(ufd);

      // TCP: a download of 20,000 bytes.
      uint16_t tport;
      const int lfd = loopback_socket(SOCK_STREAM, &tport);
      ASSERT_EQ(::listen(lfd, 1), 0);
      const std::string body = pattern(20000, 3);
      std::thread server([&] {
        pollfd pl{lfd, POLLIN, 0};
        if (::poll(&pl, 1, 10000) == 1) {
          const int cfd = ::accept(lfd, nullptr, nullptr);
          (void)!::write(cfd, body.data(), body.size());
          ::close(cfd);
        }
      });
      const uint16_t sport = 41000;
      uint32_t seq = 5000;
      bytes syn = tcp(sport, tport, seq, 0, 0x02, c.host_mss);
      ASSERT_EQ(raw_send(l.fd, syn), static_cast<ssize_t>(syn.size()));
      seq++;
      std::string got;
      uint32_t next = 0;
      size_t largest_segment = 0;
      bool fin = false;
      for (int i = 0; i < 500 && !fin && l.next(&p); i++) {
        if (p[9] != 6 || get16(&p[20]) != tport) {
          continue;
        }
        const uint8_t *t = &p[20];
        const size_t off = (t[12] >> 4) * 4u;
        if ((t[13] & 0x12) == 0x12) {
          ASSERT_GE(off, 24u);
          EXPECT_LE(get16(t + 22), mtu - 40) << "the SYN-ACK's MSS";
          next = get32(t + 4) + 1;
        } else if (get32(t + 4) == next) {
          const size_t data = p.size() - 20 - off;
          largest_segment = std::max(largest_segment, data);
          got.append(p.begin() + static_cast<std::ptrdiff_t>(20 + off), p.end());
          next += static_cast<uint32_t>(data);
          if (t[13] & 0x01) {
            fin = true;
            next++;
          }
        }
        const bytes ack = tcp(sport, tport, seq, next, 0x10);
        ASSERT_EQ(raw_send(l.fd, ack), static_cast<ssize_t>(ack.size()));
      }
      if (fin) {
        const bytes f = tcp(sport, tport, seq, next, 0x11);
        (void)raw_send(l.fd, f);
      }
      server.join();
      ::close(lfd);
      EXPECT_TRUE(fin) << got.size() << " bytes, no end";
      EXPECT_TRUE(got == body) << got.size() << " bytes";
      EXPECT_LE(largest_segment, std::min<size_t>(c.host_mss, mtu - 40));
      EXPECT_LE(l.largest, mtu);
      EXPECT_EQ(vlk_close(l.fd), 0);
    });
  }
  std::string err;
  ASSERT_TRUE(sim_modem_scenario_load_json("{}", &err)) << err;
}

/* What a socket does on a connection that is gone: errno. */
int failure(ssize_t rc) { return rc < 0 ? errno : 0; }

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

struct down_case {
  const char *down, *up;
};

/* Taking the connection down ends every socket on it: a connected TCP
 * socket (its peer sees the end), a UDP socket and a raw packet socket
 * report the error and fail with ENETDOWN, and a new connect fails the
 * same way; once the connection is back, new sockets work. */
TEST(ModemPdn, GoingDownEndsEverySocketOnIt) {
  const down_case cases[] = {{"AT+CFUN=4", "AT+CFUN=1"}, {"AT+CFUN=0", "AT+CFUN=1"}, {"AT+CGACT=0,0", "AT+CGACT=1,0"}};
  for (const down_case &c : cases) {
    SCOPED_TRACE(c.down);
    run_with_at([&] {
      ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
      uint16_t tport, uport;
      const int lfd = loopback_socket(SOCK_STREAM, &tport);
      const int ufd = loopback_socket(SOCK_DGRAM, &uport);
      ASSERT_EQ(::listen(lfd, 2), 0);
      vlk_sockaddr_in ta{VLK_AF_INET, htons(tport), {127, 0, 0, 1}};
      vlk_sockaddr_in ua{VLK_AF_INET, htons(uport), {127, 0, 0, 1}};
      auto sa = [](const vlk_sockaddr_in &a) { return reinterpret_cast<const vlk_sockaddr *>(&a); };

      const int t = vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, 0);
      ASSERT_EQ(vlk_connect(t, sa(ta), sizeof(ta)), 0) << errno;
      pollfd pl{lfd, POLLIN, 0};
      ASSERT_EQ(::poll(&pl, 1, 5000), 1);
      const int peer = ::accept(lfd, nullptr, nullptr);
      const int u = vlk_socket(VLK_AF_INET, VLK_SOCK_DGRAM, 0);
      ASSERT_EQ(vlk_sendto(u, "up", 2, 0, sa(ua), sizeof(ua)), 2);
      const int r = vlk_socket(VLK_AF_PACKET, VLK_SOCK_RAW, 0);
      const bytes ping = udp(40000, uport, "raw");
      ASSERT_EQ(raw_send(r, ping), static_cast<ssize_t>(ping.size()));

      ASSERT_EQ(vlk_modem_at_printf("%s", c.down), 0);
      for (int fd : {t, u, r}) {
        EXPECT_TRUE(poll_until(fd, VLK_POLLERR)) << "socket " << fd << " goes on";
      }
      pollfd pp{peer, POLLIN, 0};
      char ch;
      const bool ended = ::poll(&pp, 1, 5000) == 1 && ::read(peer, &ch, 1) == 0;
      EXPECT_TRUE(ended) << "the peer's connection goes on";
      EXPECT_EQ(failure(vlk_send(t, "x", 1, 0)), ENETDOWN);
      EXPECT_EQ(failure(vlk_sendto(u, "x", 1, 0, sa(ua), sizeof(ua))), ENETDOWN);
      EXPECT_EQ(failure(raw_send(r, ping)), ENETDOWN);
      // Also a second time, and for a socket made meanwhile.
      EXPECT_EQ(failure(vlk_sendto(u, "x", 1, 0, sa(ua), sizeof(ua))), ENETDOWN);
      const int t2 = vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, 0);
      EXPECT_EQ(failure(vlk_connect(t2, sa(ta), sizeof(ta))), ENETDOWN);
      for (int fd : {t, u, r, t2}) {
        EXPECT_EQ(vlk_close(fd), 0);
      }

      // Back: new sockets work.
      ASSERT_EQ(vlk_modem_at_printf("%s", c.up), 0);
      const int t3 = vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, 0);
      EXPECT_EQ(vlk_connect(t3, sa(ta), sizeof(ta)), 0) << errno;
      const int u3 = vlk_socket(VLK_AF_INET, VLK_SOCK_DGRAM, 0);
      EXPECT_EQ(vlk_sendto(u3, "back", 4, 0, sa(ua), sizeof(ua)), 4);
      EXPECT_EQ(vlk_close(t3), 0);
      EXPECT_EQ(vlk_close(u3), 0);
      ::close(peer);
      ::close(lfd);
      ::close(ufd);
    });
  }
}

}  // namespace
