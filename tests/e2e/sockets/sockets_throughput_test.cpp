/*
 * Throughput of data mode at the AT channel of a whole module, in real
 * time: 1 MB from the host through data mode to a TCP echo peer and back,
 * the echo received automatically while data mode lasts and the rest read
 * with "AT#XRECV" afterwards, byte-exact; and a stream to a peer that
 * reads only after a pause, so that the socket sends wait while the host
 * goes on sending and the UART's reception stops and resumes.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "echo_peers.h"
#include "loopback.h"
#include "sockets_at.h"

using namespace sockets_at;

namespace {

constexpr size_t kTotal = 1024 * 1024;
constexpr size_t kChunk = 4096;

/* Random bytes without '+', so the quit string cannot appear. */
std::string payload_of(size_t n, unsigned seed) {
  std::string payload(n, '\0');
  std::mt19937 rng(seed);
  for (auto &c : payload) {
    do {
      c = static_cast<char>(rng() & 0xFF);
    } while (c == '+');
  }
  return payload;
}

/* A TCP peer on loopback with a small receive buffer that accepts one
 * connection, reads nothing for pause_ms, then reads want bytes (or to
 * the end), each wait bounded. */
class slow_sink {
 public:
  slow_sink(int pause_ms, size_t want) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(lfd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(lfd_, 1), 0);
    socklen_t l = sizeof(a);
    ::getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &l);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this, pause_ms, want] {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) {
        return;
      }
      const int c = ::accept(lfd_, nullptr, nullptr);
      if (c < 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      peers::loopback_read_to(c, &data_, want, 30000);
      ::close(c);
    });
  }
  ~slow_sink() {
    if (th_.joinable()) {
      th_.join();
    }
    ::close(lfd_);
  }
  uint16_t port() const { return port_; }
  /* Waits for the reader to finish; what it read. */
  const std::string &data() {
    th_.join();
    return data_;
  }

 private:
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::string data_;
  std::thread th_;
};

TEST(SocketsThroughput, OneMegabyteThroughDataModeAndBack) {
  ModuleHarness m;
  start_online(m);
  peers::echo_server tcp({peers::kind::tcp});
  ASSERT_TRUE(open_connected(m, "AT#XSOCKET=1,1,0", 0, tcp.port()));
  const std::string hs = "0";
  ASSERT_TRUE(ok(at(m, "AT#XRECVCFG=" + hs + ",2")));

  const std::string payload = payload_of(kTotal, 7);
  ASSERT_TRUE(ok(at(m, "AT#XSEND=" + hs + ",2,0," + std::to_string(kTotal))));
  m.clear_received();
  const auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (size_t off = 0; off < kTotal; off += kChunk) {
      m.send(payload.substr(off, kChunk));
    }
  });
  const std::string end_urc = "\r\n#XDATAMODE: 0\r\n";
  const bool ended = wait_for(m, end_urc, 90000);
  writer.join();
  ASSERT_TRUE(ended) << m.received().size();
  std::string echo = m.received().substr(0, m.received().find(end_urc));

  // What came back after data mode waits in the socket.
  const std::string header = "\r\n#XRECV: " + hs + ",0,";
  for (int i = 0; i < 2000 && echo.size() < kTotal; i++) {
    m.clear_received();
    m.send_line("AT#XRECV=" + hs + ",0,0,2,2048");
    // Enough of the answer to tell its header from an ERROR: a piece that
    // ends after the leading CR LF tells neither.
    const auto answer_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m.received().size() < header.size() && m.received().find("ERROR\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < answer_by) {
      (void)m.read_for(20, 200);
    }
    if (m.received().rfind(header, 0) != 0) {
      ASSERT_TRUE(wait_for(m, "ERROR\r\n", 10000)) << m.received();
      continue;  // nothing within the time-out yet
    }
    ASSERT_TRUE(wait_for(m, "\r\n", 10000));
    size_t eol = m.received().find("\r\n", header.size());
    ASSERT_TRUE(wait_for(m, "\r\n", 10000));
    const auto line_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (eol == std::string::npos && std::chrono::steady_clock::now() < line_by) {
      (void)m.read_for(20, 200);
      eol = m.received().find("\r\n", header.size());
    }
    ASSERT_NE(eol, std::string::npos) << m.received();
    const size_t n = std::stoul(m.received().substr(header.size(), eol - header.size()));
    const size_t want = eol + 2 + n + 6;
    for (int j = 0; j < 500 && m.received().size() < want; j++) {
      (void)m.read_for(20, 200);
    }
    ASSERT_GE(m.received().size(), want);
    EXPECT_EQ(m.received().substr(eol + 2 + n, 6), "\r\nOK\r\n");
    echo += m.received().substr(eol + 2, n);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("1 MiB through data mode and back in %.1f s\n", s);
  ASSERT_EQ(echo.size(), kTotal);
  EXPECT_TRUE(echo == payload);
  ASSERT_TRUE(ok(at(m, "AT#XCLOSE=" + hs)));
  m.stop();
}

// The host streams on while the peer does not read yet: once the loopback
// buffers are full each socket send waits, reception stops for lack of
// buffers and resumes, and the whole stream reaches the peer, in order,
// once it reads.
TEST(SocketsThroughput, DataModeEndsAfterSendsWaitedForASlowPeer) {
  ModuleHarness m;
  start_online(m);
  constexpr size_t kSlowTotal = 256 * 1024;
  slow_sink peer(5000, kSlowTotal);
  ASSERT_TRUE(open_connected(m, "AT#XSOCKET=1,1,0", 0, peer.port()));
  const std::string payload = payload_of(kSlowTotal, 11);
  ASSERT_TRUE(ok(at(m, "AT#XSEND=0,2,0")));
  m.clear_received();
  std::thread writer([&] {
    for (size_t off = 0; off < kSlowTotal; off += kChunk) {
      m.send(payload.substr(off, kChunk));
    }
    m.send("+++");
  });
  const bool ended = wait_for(m, "\r\n#XDATAMODE: 0\r\n", 90000);
  writer.join();
  ASSERT_TRUE(ended) << m.received();
  const std::string &got = peer.data();
  ASSERT_EQ(got.size(), kSlowTotal);
  EXPECT_TRUE(got == payload);
  ASSERT_TRUE(ok(at(m, "AT#XCLOSE=0")));
  m.stop();
}

}  // namespace
