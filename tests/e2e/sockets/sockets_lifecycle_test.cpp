/*
 * What becomes of a socket when something around it fails or restarts, at
 * the AT channel of a whole simulated module in real time against peers on
 * loopback: a connect the peer refused leaves a handle that connects
 * later, and a modem restart ends the sockets it took away as a network
 * that went down does.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "echo_peers.h"
#include "sockets_at.h"
#include "udp_peer.h"

using namespace sockets_at;

namespace {

/* A loopback TCP socket bound to a port of its own, listening only once
 * asked: a connect to it is refused until then. */
struct late_listener {
  int fd = -1;
  uint16_t port = 0;
  late_listener() { fd = peers::loopback_bound(SOCK_STREAM, &port); }
  ~late_listener() { ::close(fd); }
  late_listener(const late_listener &) = delete;
  late_listener &operator=(const late_listener &) = delete;
  /* The connection waiting within timeout_ms, or -1. */
  int accept_one(int timeout_ms) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 ? ::accept(fd, nullptr, nullptr) : -1;
  }
};

/* Reads from fd until it holds want or timeout_ms passed without data. */
std::string read_some(int fd, size_t want, int timeout_ms) {
  std::string got;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (got.size() < want && ::poll(&p, 1, timeout_ms) == 1) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) {
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

/* A host retries a connect the server refused: once the server listens the
 * same handle connects, and is polled as any connected socket is (it
 * receives by itself, as the channel asked). */
TEST(SocketLifecycle, RefusedConnectCanBeRetriedOnTheSameHandle) {
  ModuleHarness m;
  start_online(m);
  late_listener server;
  const std::string connect = "AT#XCONNECT=0,\"127.0.0.1\"," + std::to_string(server.port);
  ASSERT_TRUE(ok(at(m, "AT#XRECVCFG=,1")));
  std::string rsp = at(m, "AT#XSOCKET=1,1,0");
  ASSERT_EQ(field(rsp, "#XSOCKET"), 0) << rsp;
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(at(m, connect, 20000), "\r\nERROR\r\n") << i;
  }
  ASSERT_EQ(::listen(server.fd, 1), 0);
  rsp = at(m, connect, 20000);
  EXPECT_EQ(rsp, "\r\n#XCONNECT: 0,1\r\n\r\nOK\r\n");
  const int peer = server.accept_one(5000);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::write(peer, "hi", 2), 2);
  EXPECT_TRUE(wait_for(m, "\r\n#XRECV: 0,0,2\r\nhi\r\n")) << m.received();
  rsp = at(m, "AT#XSEND=0,0,0,\"back\"");
  EXPECT_NE(rsp.find("#XSEND: 0,0,4\r\n"), std::string::npos) << rsp;
  EXPECT_EQ(read_some(peer, 4, 5000), "back");
  ::close(peer);
  m.stop();
}

/* A modem restart takes the modem's sockets away: the host hears of it as
 * of sockets the modem closed ("#XAPOLL" with the invalid event 32), or,
 * when the poll work runs before the restart has taken them, as of sockets
 * whose network went down (the error event 8: the restart takes the modem
 * offline first, which ends them), every
 * command on them gets one final answer at once, their close succeeds, and
 * a socket opened afterwards, while they are still open, works on its own.
 * A CoAP request on such a socket is refused as well, without a report of
 * its end after the ERROR. */
TEST(SocketLifecycle, ModemResetEndsTheSocketsItTookAway) {
  ModuleHarness m;
  start_online(m);
  peers::echo_server tcp({peers::kind::tcp});
  ASSERT_TRUE(open_connected(m, "AT#XSOCKET=1,1,0", 0, tcp.port()));
  ASSERT_TRUE(ok(at(m, "AT#XAPOLL=0,1,1")));
  ASSERT_EQ(field(at(m, "AT#XSOCKET=1,2,0"), "#XSOCKET"), 1);
  std::string rsp = at(m, "AT#XMODEMRESET", 30000);
  ASSERT_EQ(rsp.rfind("\r\n#XMODEMRESET: 0\r\n\r\nOK\r\n", 0), 0u) << rsp;
  EXPECT_TRUE(wait_for(m, "\r\n#XAPOLL: 0,")) << m.received();
  {
    const std::string &rx = m.received();
    const size_t at = rx.find("\r\n#XAPOLL: 0,");
    for (int i = 0; i < 10 && at != std::string::npos && rx.find("\r\n", at + 2) == std::string::npos; i++) {
      (void)m.read_for(20, 200);
    }
    const std::string line = at == std::string::npos ? "" : rx.substr(at, rx.find("\r\n", at + 2) - at);
    EXPECT_TRUE(line == "\r\n#XAPOLL: 0,32" || line == "\r\n#XAPOLL: 0,8") << rx;
  }
  ASSERT_TRUE(ok(at(m, "AT+CFUN=1")));
  rsp = at(m, "AT#XSOCKET?");
  EXPECT_NE(rsp.find("\r\n#XSOCKET: 0,1,0,1,0\r\n"), std::string::npos) << rsp;
  const std::pair<std::string, std::string> answers[] = {
      {"AT#XRECV=0,0,0,0", "\r\nERROR\r\n"},
      {"AT#XRECV=0,0,0,1", "\r\nERROR\r\n"},
      {"AT#XSEND=0,0,0,\"x\"", "\r\nERROR\r\n"},
      {"AT#XSENDTO=1,0,0,\"127.0.0.1\",9,\"x\"", "\r\nERROR\r\n"},
      {"AT#XCOAPCREQ=1,\"/x\",1", "\r\nERROR\r\n"},
  };
  std::string all;
  for (const auto &[line, answer] : answers) {
    rsp = at(m, line, 5000);
    EXPECT_EQ(rsp, answer) << line;
    all += rsp;
  }
  // Nothing more for them: a URC would have come before this answer.
  rsp = at(m, "AT");
  EXPECT_EQ(all + rsp, "\r\nERROR\r\n\r\nERROR\r\n\r\nERROR\r\n\r\nERROR\r\n\r\nERROR\r\n\r\nOK\r\n");
  // A new socket, with the old ones still open, has the modem to itself.
  rsp = at(m, "AT#XSOCKET=1,1,0");
  const int h = field(rsp, "#XSOCKET");
  ASSERT_GE(h, 2) << rsp;
  const std::string hs = std::to_string(h);
  rsp = at(m, "AT#XCONNECT=" + hs + ",\"127.0.0.1\"," + std::to_string(tcp.port()), 20000);
  ASSERT_NE(rsp.find("#XCONNECT: " + hs + ",1\r\n"), std::string::npos) << rsp;
  ASSERT_TRUE(ok(at(m, "AT#XAPOLL=" + hs + ",1,1")));
  ASSERT_TRUE(ok(at(m, "AT#XSEND=" + hs + ",0,0,\"anew\"")));
  EXPECT_TRUE(wait_for(m, "\r\n#XAPOLL: " + hs + ",1\r\n")) << m.received();
  rsp = at(m, "AT#XRECV=" + hs + ",0,0,5");
  EXPECT_NE(rsp.find("\r\n#XRECV: " + hs + ",0,4\r\nanew\r\nOK\r\n"), std::string::npos) << rsp;
  EXPECT_EQ(at(m, "AT#XCLOSE=0"), "\r\n#XCLOSE: 0,0\r\n\r\nOK\r\n");
  EXPECT_EQ(at(m, "AT#XCLOSE"), "\r\n#XCLOSE: 1,0\r\n\r\n#XCLOSE: " + hs + ",0\r\n\r\nOK\r\n");
  m.stop();
}

}  // namespace
