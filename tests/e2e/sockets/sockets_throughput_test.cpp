/*
 * Throughput of data mode at the AT channel of a whole module, in real
 * time: 1 MB from the host through data mode to a TCP echo peer and back,
 * the echo received automatically while data mode lasts and the rest read
 * with "AT#XRECV" afterwards, byte-exact.
 */
#include <random>

#include "echo_peers.h"
#include "sockets_at.h"

using namespace sockets_at;

namespace {

constexpr size_t kTotal = 1024 * 1024;
constexpr size_t kChunk = 4096;

TEST(SocketsThroughput, OneMegabyteThroughDataModeAndBack) {
  ModuleHarness m;
  start_online(m);
  peers::echo_server tcp({peers::kind::tcp});
  ASSERT_TRUE(open_connected(m, "AT#XSOCKET=1,1,0", 0, tcp.port()));
  const std::string hs = "0";
  ASSERT_TRUE(ok(at(m, "AT#XRECVCFG=" + hs + ",2")));

  std::string payload(kTotal, '\0');
  std::mt19937 rng(7);
  for (auto &c : payload) {
    // No '+' so the quit string cannot appear; any other byte value may.
    do {
      c = static_cast<char>(rng() & 0xFF);
    } while (c == '+');
  }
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
    ASSERT_TRUE(wait_for(m, "\r\n", 10000));
    if (m.received().rfind(header, 0) != 0) {
      ASSERT_TRUE(wait_for(m, "ERROR\r\n", 10000)) << m.received();
      continue;  // nothing within the time-out yet
    }
    ASSERT_TRUE(wait_for(m, "\r\n", 10000));
    size_t eol = m.received().find("\r\n", header.size());
    ASSERT_TRUE(wait_for(m, "\r\n", 10000));
    while (eol == std::string::npos) {
      (void)m.read_for(20, 200);
      eol = m.received().find("\r\n", header.size());
    }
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

}  // namespace
