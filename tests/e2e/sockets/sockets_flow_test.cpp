/*
 * Flow control of the modem's receive path at the AT channel of a whole
 * module, in real time: eight TCP sockets, each with more unread data than
 * an eighth of the modem's 8 KB receive region, closed all at once and one
 * after another (every close answered, the module answering "AT" after),
 * and one of them read to its end while the other seven keep theirs.
 * Receive edges: an empty datagram read each of the three ways, and no
 * "#XAPOLL" after polling was stopped.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "echo_peers.h"
#include "sockets_at.h"
#include "udp_peer.h"

using namespace sockets_at;

namespace {

constexpr int kSockets = 8;
constexpr size_t kUnread = 2560;

uint8_t pattern(int conn, size_t i) { return static_cast<uint8_t>('A' + (conn * 7 + i) % 26); }

/* A loopback server that writes kUnread bytes to each connection as it
 * accepts it (the n-th connection gets pattern n) and keeps it open. */
class talker {
 public:
  talker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof(a);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    ::listen(fd_, kSockets);
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~talker() {
    stop_ = true;
    th_.join();
    for (int c : conns_) {
      ::close(c);
    }
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int written() const { return written_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        continue;
      }
      std::vector<uint8_t> d(kUnread);
      const int n = static_cast<int>(conns_.size());
      for (size_t i = 0; i < d.size(); i++) {
        d[i] = pattern(n, i);
      }
      if (::send(c, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size())) {
        written_++;
      }
      conns_.push_back(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> written_{0};
  std::vector<int> conns_;
  std::thread th_;
};

/* Eight connected sockets 0-7, sockets n connected n-th, whose data the
 * talker has written. */
void open_eight(ModuleHarness &m, talker &t) {
  for (int h = 0; h < kSockets; h++) {
    ASSERT_TRUE(open_connected(m, "AT#XSOCKET=1,1,0", h, t.port())) << "socket " << h;
    for (int i = 0; i < 500 && t.written() <= h; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(t.written(), h + 1);
  }
}

size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) {
    n++;
  }
  return n;
}

TEST(SocketsFlow, EightSocketsWithUnreadDataCloseAllAtOnce) {
  ModuleHarness m;
  start_online(m);
  talker t;
  ASSERT_NO_FATAL_FAILURE(open_eight(m, t));
  std::string rsp = at(m, "AT#XCLOSE", 30000);
  EXPECT_TRUE(ok(rsp)) << rsp;
  EXPECT_EQ(count(rsp, "#XCLOSE: "), static_cast<size_t>(kSockets)) << rsp;
  for (int h = 0; h < kSockets; h++) {
    EXPECT_NE(rsp.find("#XCLOSE: " + std::to_string(h) + ",0\r\n"), std::string::npos) << h << ": " << rsp;
  }
  EXPECT_TRUE(ok(at(m, "AT"))) << m.received();
  m.stop();
}

TEST(SocketsFlow, EightSocketsWithUnreadDataCloseOneAfterAnother) {
  ModuleHarness m;
  start_online(m);
  talker t;
  ASSERT_NO_FATAL_FAILURE(open_eight(m, t));
  for (int h = 0; h < kSockets; h++) {
    const std::string hs = std::to_string(h);
    std::string rsp = at(m, "AT#XCLOSE=" + hs, 20000);
    EXPECT_NE(rsp.find("#XCLOSE: " + hs + ",0\r\n\r\nOK"), std::string::npos) << rsp;
  }
  EXPECT_TRUE(ok(at(m, "AT"))) << m.received();
  m.stop();
}

TEST(SocketsFlow, OneSocketReadToItsEndWhileSevenHoldTheirs) {
  ModuleHarness m;
  start_online(m);
  talker t;
  ASSERT_NO_FATAL_FAILURE(open_eight(m, t));
  const int h = 5;
  const std::string hs = std::to_string(h);
  std::string got;
  for (int i = 0; i < 40 && got.size() < kUnread; i++) {
    std::string rsp = at(m, "AT#XRECV=" + hs + ",0,0,5,2048", 20000);
    const std::string head = "\r\n#XRECV: " + hs + ",0,";
    size_t at_head = rsp.find(head);
    if (!ok(rsp) || at_head == std::string::npos) {
      ADD_FAILURE() << "after " << got.size() << " bytes: " << rsp;
      break;
    }
    const int n = std::stoi(rsp.substr(at_head + head.size()));
    const size_t body = rsp.find("\r\n", at_head + head.size()) + 2;
    got += rsp.substr(body, static_cast<size_t>(n));
  }
  ASSERT_EQ(got.size(), kUnread);
  for (size_t i = 0; i < kUnread; i++) {
    ASSERT_EQ(static_cast<uint8_t>(got[i]), pattern(h, i)) << "byte " << i;
  }
  // The others still hold theirs: a peek at each shows data.
  for (int o = 0; o < kSockets; o++) {
    if (o == h) {
      continue;
    }
    std::string rsp = at(m, "AT#XRECV=" + std::to_string(o) + ",0,2,5,16", 20000);
    EXPECT_NE(rsp.find("#XRECV: " + std::to_string(o) + ",0,16\r\n"), std::string::npos) << o << ": " << rsp;
  }
  EXPECT_TRUE(ok(at(m, "AT#XCLOSE", 30000))) << m.received();
  EXPECT_TRUE(ok(at(m, "AT"))) << m.received();
  m.stop();
}

/* An empty datagram from a peer is a datagram of zero bytes: "AT#XRECV"
 * and "AT#XRECVFROM" answer "OK" with nothing before it, automatic
 * reception writes only its line end, and the module goes on: the next
 * datagram arrives as usual. */
TEST(SocketsFlow, EmptyDatagramReadsAsZeroBytesAndTheNextArrives) {
  struct way {
    const char *name;
    bool connected;
    const char *read;  // none: automatic reception
  };
  const way ways[] = {
      {"recv", true, "AT#XRECV"},
      {"recvfrom", false, "AT#XRECVFROM"},
      {"automatic", false, nullptr},
  };
  ModuleHarness m;
  start_online(m);
  for (const way &w : ways) {
    SCOPED_TRACE(w.name);
    peers::udp_peer peer;
    const std::string port = std::to_string(peer.port);
    std::string rsp = at(m, "AT#XSOCKET=1,2,0");
    const int h = field(rsp, "#XSOCKET");
    ASSERT_GE(h, 0) << rsp;
    const std::string hs = std::to_string(h);
    if (w.connected) {
      ASSERT_TRUE(ok(at(m, "AT#XCONNECT=" + hs + ",\"127.0.0.1\"," + port))) << m.received();
      ASSERT_TRUE(ok(at(m, "AT#XSEND=" + hs + ",0,0,\"hi\""))) << m.received();
    } else {
      ASSERT_TRUE(ok(at(m, "AT#XSENDTO=" + hs + ",0,0,\"127.0.0.1\"," + port + ",\"hi\""))) << m.received();
    }
    if (!w.read) {
      ASSERT_TRUE(ok(at(m, "AT#XRECVCFG=" + hs + ",1"))) << m.received();
    }
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(peer.recv(&got, &from, 5000));
    m.clear_received();
    const auto *to = reinterpret_cast<const sockaddr *>(&from);
    ASSERT_EQ(::sendto(peer.fd, "", 0, 0, to, sizeof(from)), 0);
    ASSERT_EQ(::sendto(peer.fd, "next", 4, 0, to, sizeof(from)), 4);
    const std::string next = w.connected ? "\r\n#XRECV: " + hs + ",0,4\r\nnext\r\n"
                                         : "\r\n#XRECVFROM: " + hs + ",0,4,\"127.0.0.1\"," + port + "\r\nnext\r\n";
    if (w.read) {
      EXPECT_EQ(at(m, std::string(w.read) + "=" + hs + ",0,0,5"), "\r\nOK\r\n");
      EXPECT_EQ(at(m, std::string(w.read) + "=" + hs + ",0,0,5"), next + "OK\r\n");
    } else {
      EXPECT_TRUE(wait_for(m, next)) << m.received();
      EXPECT_EQ(m.received().substr(0, 2), "\r\n") << m.received();
    }
    ASSERT_TRUE(ok(at(m, "AT#XCLOSE=" + hs))) << m.received();
  }
  EXPECT_TRUE(ok(at(m, "AT"))) << m.received();
  m.stop();
}

/* "AT#XAPOLL" with op 0, for one socket or for the channel, ends the
 * reports: data that arrives after it raises no "#XAPOLL". Automatic
 * reception of that data is the witness: a report would come before it. */
TEST(SocketsFlow, NoApollReportAfterTheStop) {
  ModuleHarness m;
  start_online(m);
  peers::echo_server tcp({peers::kind::tcp});
  const int h = 0;
  const std::string hs = std::to_string(h);
  ASSERT_TRUE(open_connected(m, "AT#XSOCKET=1,1,0", h, tcp.port()));
  ASSERT_TRUE(ok(at(m, "AT#XRECVCFG=" + hs + ",1"))) << m.received();
  for (const std::string &stop : {"AT#XAPOLL=" + hs + ",0", std::string("AT#XAPOLL=,0")}) {
    SCOPED_TRACE(stop);
    const std::string start = stop == "AT#XAPOLL=,0" ? "AT#XAPOLL=,1,1" : "AT#XAPOLL=" + hs + ",1,1";
    ASSERT_TRUE(ok(at(m, start))) << m.received();
    ASSERT_TRUE(ok(at(m, stop))) << m.received();
    EXPECT_EQ(at(m, "AT#XAPOLL?"), "\r\nOK\r\n");
    m.clear_received();
    m.send_line("AT#XSEND=" + hs + ",0,0,\"ping\"");
    ASSERT_TRUE(wait_for(m, "#XRECV: " + hs + ",0,4\r\nping\r\n")) << m.received();
    EXPECT_EQ(m.received().find("#XAPOLL"), std::string::npos) << m.received();
  }
  ASSERT_TRUE(ok(at(m, "AT#XCLOSE"))) << m.received();
  m.stop();
}

}  // namespace
