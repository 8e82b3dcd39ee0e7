/*
 * The socket commands at the AT channel of a whole simulated module, in
 * real time against echo peers on loopback: TCP with inline, hexadecimal
 * and data-mode sends, a send to a peer that stops reading, "#XAPOLL" and
 * automatic reception between responses, UDP send-to and receive-from,
 * TLS with a CA provisioned through "AT%CMNG", listen and accept from a
 * host peer, close, and bad parameters that leave the table as it was.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "echo_peers.h"
#include "loopback.h"
#include "udp_peer.h"
#include "sockets_at.h"

using namespace sockets_at;

namespace {

int open_tcp(ModuleHarness &m) {
  std::string rsp = at(m, "AT#XSOCKET=1,1,0");
  EXPECT_TRUE(ok(rsp)) << rsp;
  EXPECT_NE(rsp.find(",1,6\r\n"), std::string::npos) << rsp;
  return field(rsp, "#XSOCKET");
}

TEST(Sockets, TcpSendReceiveInlineHexAndDataMode) {
  ModuleHarness m;
  start_online(m);
  peers::echo_server tcp({peers::kind::tcp});
  const int h = 0;
  ASSERT_TRUE(open_connected(m, "AT#XSOCKET=1,1,0", h, tcp.port()));
  const std::string hs = std::to_string(h);

  std::string rsp = at(m, "AT#XSEND=" + hs + ",0,0,\"hello\"");
  ASSERT_TRUE(ok(rsp)) << rsp;
  EXPECT_NE(rsp.find("#XSEND: " + hs + ",0,5\r\n"), std::string::npos) << rsp;
  rsp = at(m, "AT#XRECV=" + hs + ",0,0,5");
  EXPECT_NE(rsp.find("\r\n#XRECV: " + hs + ",0,5\r\nhello\r\nOK\r\n"), std::string::npos) << rsp;

  // One final answer each: an empty text payload sends nothing and says
  // so; an empty or odd-length hexadecimal one is refused without a line.
  const std::pair<std::string, std::string> answers[] = {
      {"AT#XSEND=" + hs + ",0,0,\"\"", "\r\n#XSEND: " + hs + ",0,0\r\n\r\nOK\r\n"},
      {"AT#XSEND=" + hs + ",1,0,\"\"", "\r\nERROR\r\n"},
      {"AT#XSEND=" + hs + ",1,0,\"41424\"", "\r\nERROR\r\n"},
      {"AT#XSEND=" + hs + ",1,0,\"ABC\"", "\r\nERROR\r\n"},
  };
  for (const auto &[line, answer] : answers) {
    EXPECT_EQ(at(m, line), answer) << line;
  }
  // Two digits a byte, read back in hexadecimal: the echo holds nothing of
  // the refused payloads.
  rsp = at(m, "AT#XSEND=" + hs + ",1,0,\"0ABC\"");
  EXPECT_NE(rsp.find("#XSEND: " + hs + ",0,2\r\n"), std::string::npos) << rsp;
  rsp = at(m, "AT#XRECV=" + hs + ",1,0,5");
  EXPECT_NE(rsp.find("#XRECV: " + hs + ",1,2\r\n0abc\r\nOK"), std::string::npos) << rsp;

  // Data mode ended by the quit string; the echo is read afterwards.
  rsp = at(m, "AT#XSEND=" + hs + ",2,0");
  ASSERT_TRUE(ok(rsp)) << rsp;
  m.clear_received();
  m.send("through data mode");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  m.send("+++");
  ASSERT_TRUE(wait_for(m, "#XDATAMODE: 0")) << m.received();
  EXPECT_EQ(m.received().find("#XSEND"), std::string::npos) << m.received();
  rsp = at(m, "AT#XRECV=" + hs + ",0,0,5,100");
  EXPECT_NE(rsp.find("#XRECV: " + hs + ",0,17\r\nthrough data mode\r\nOK"), std::string::npos) << rsp;

  // Receive time-out with nothing to read.
  EXPECT_TRUE(error(at(m, "AT#XRECV=" + hs + ",0,0,1")));

  rsp = at(m, "AT#XCLOSE=" + hs);
  EXPECT_NE(rsp.find("#XCLOSE: " + hs + ",0\r\n\r\nOK"), std::string::npos) << rsp;
  m.stop();
}

// A send to a peer that stops reading (its window about 1 KB, the modem's
// buffer towards it full) ends at the socket's send time-out with the bytes
// that went, and holds no other connection's sends back; once the peer has
// read them the socket sends again.
TEST(Sockets, SendToAPeerThatStopsReadingEndsAtItsSendTimeOut) {
  ModuleHarness m;
  start_online(m);
  peers::echo_server other({peers::kind::tcp});
  ASSERT_TRUE(open_connected(m, "AT#XSOCKET=1,1,0", 0, other.port()));
  uint16_t port = 0;
  const int lfd = peers::loopback_listener(&port, 1024);
  ASSERT_GE(lfd, 0);
  ASSERT_TRUE(open_connected(m, "AT#XSOCKET=1,1,0", 1, port));
  pollfd p{lfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const int peer = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(ok(at(m, "AT#XSOCKETOPT=1,1,21,2")));

  const auto t0 = std::chrono::steady_clock::now();
  const std::string rsp = at(m, "AT#XSEND=1,0,0,\"" + std::string(8000, 'w') + "\"", 10000);
  const auto took = std::chrono::steady_clock::now() - t0;
  const auto sent = regex_text::match(rsp, "\r\n#XSEND: 1,0,([0-9]+)\r\n\r\nERROR\r\n");
  ASSERT_TRUE(sent) << rsp;
  const size_t n = std::stoul((*sent)[1]);
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, 8000u);
  EXPECT_GE(took, std::chrono::milliseconds(1900)) << "ended before the send time-out";
  EXPECT_LT(took, std::chrono::milliseconds(5000));
  // The other connection, open before, sends at once (its send time-out
  // is 30 s) while this one stays full.
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(at(m, "AT#XSEND=0,0,0,\"other\"", 10000), "\r\n#XSEND: 0,0,5\r\n\r\nOK\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(1000));

  std::string got;
  peers::loopback_read_to(peer, &got, n, 5000);
  EXPECT_EQ(at(m, "AT#XSEND=1,0,0,\"more\""), "\r\n#XSEND: 1,0,4\r\n\r\nOK\r\n");
  peers::loopback_read_to(peer, &got, n + 4, 5000);
  EXPECT_EQ(got, std::string(n, 'w') + "more");
  ASSERT_TRUE(ok(at(m, "AT#XCLOSE=1")));
  ASSERT_TRUE(ok(at(m, "AT#XCLOSE=0")));
  ::close(peer);
  ::close(lfd);
  m.stop();
}

TEST(Sockets, ApollAndAutomaticReceptionOnlyBetweenResponses) {
  ModuleHarness m;
  start_online(m);
  peers::echo_server tcp({peers::kind::tcp});
  const int h = 0;
  ASSERT_TRUE(open_connected(m, "AT#XSOCKET=1,1,0", h, tcp.port()));
  const std::string hs = std::to_string(h);

  EXPECT_TRUE(error(at(m, "AT#XAPOLL=" + hs + ",1,2")));
  ASSERT_TRUE(ok(at(m, "AT#XAPOLL=" + hs + ",1,1")));
  std::string rsp = at(m, "AT#XAPOLL?");
  EXPECT_NE(rsp.find("#XAPOLL: " + hs + ",1\r\n"), std::string::npos) << rsp;

  // One URC for the arrival, none again until the data was read.
  rsp = at(m, "AT#XSEND=" + hs + ",0,0,\"ping\"");
  ASSERT_TRUE(wait_for(m, "#XAPOLL: " + hs + ",1\r\n")) << m.received();
  EXPECT_LT(m.received().find("\r\nOK\r\n"), m.received().find("#XAPOLL:")) << m.received();
  // No report for "more" (its echo is there before the receive that takes
  // it), nor once it was read and nothing new came (before the switch off).
  rsp = at(m, "AT#XSEND=" + hs + ",0,0,\"more\"");
  const std::string recv = at(m, "AT#XRECV=" + hs + ",0,0,5,100");
  EXPECT_NE(recv.find("pingmore"), std::string::npos) << recv;
  const std::string off = at(m, "AT#XAPOLL=" + hs + ",0");
  ASSERT_TRUE(ok(off)) << off;
  rsp += recv + off;
  EXPECT_EQ(rsp.find("#XAPOLL:"), std::string::npos) << rsp;

  // Automatic reception: the echo of a send arrives while the command
  // executes, and is written only after its final result.
  ASSERT_TRUE(ok(at(m, "AT#XRECVCFG=" + hs + ",1")));
  rsp = at(m, "AT#XRECVCFG?");
  EXPECT_NE(rsp.find("#XRECVCFG: " + hs + ",1,0\r\n"), std::string::npos) << rsp;
  for (int i = 0; i < 3; i++) {
    m.clear_received();
    m.send_line("AT#XSEND=" + hs + ",0,0,\"auto" + std::to_string(i) + "\"");
    ASSERT_TRUE(wait_for(m, "auto" + std::to_string(i) + "\r\n")) << m.received();
    // The response and its final result come whole; the data after them
    // (an "#XAPOLL" armed before the stop may still be reported once).
    const std::string rx = m.received();
    const std::string head = "\r\n#XSEND: " + hs + ",0,5\r\n\r\nOK\r\n";
    EXPECT_EQ(rx.substr(0, head.size()), head) << rx;
    EXPECT_NE(rx.find("\r\n#XRECV: " + hs + ",0,5\r\nauto" + std::to_string(i) + "\r\n", head.size()),
              std::string::npos)
        << rx;
  }
  // Hexadecimal automatic reception, set for the whole channel (-1).
  ASSERT_TRUE(ok(at(m, "AT#XRECVCFG=-1,1,1")));
  m.clear_received();
  m.send_line("AT#XSEND=" + hs + ",1,0,\"01ABFF\"");
  ASSERT_TRUE(wait_for(m, "#XRECV: " + hs + ",1,3\r\n01abff\r\n")) << m.received();
  ASSERT_TRUE(ok(at(m, "AT#XRECVCFG=," + std::to_string(0))));

  ASSERT_TRUE(ok(at(m, "AT#XCLOSE")));
  m.stop();
}

TEST(Sockets, UdpSendToAndReceiveFrom) {
  ModuleHarness m;
  start_online(m);
  peers::echo_server udp({peers::kind::udp});
  std::string rsp = at(m, "AT#XSOCKET=1,2,0");
  ASSERT_NE(rsp.find(",2,17\r\n"), std::string::npos) << rsp;
  const std::string hs = std::to_string(field(rsp, "#XSOCKET"));
  const std::string port = std::to_string(udp.port());
  const std::string dest = hs + ",0,0,\"127.0.0.1\"," + port + ",";

  // One final answer each, and nothing of the refused payload goes out:
  // the first datagram echoed is the one sent next.
  EXPECT_EQ(at(m, "AT#XSENDTO=" + dest + "\"\""), "\r\n#XSENDTO: " + hs + ",0,0\r\n\r\nOK\r\n");
  EXPECT_EQ(at(m, "AT#XSENDTO=" + hs + ",1,0,\"127.0.0.1\"," + port + ",\"41424\""), "\r\nERROR\r\n");

  rsp = at(m, "AT#XSENDTO=" + dest + "\"datagram\"");
  ASSERT_TRUE(ok(rsp)) << rsp;
  EXPECT_NE(rsp.find("#XSENDTO: " + hs + ",0,8\r\n"), std::string::npos) << rsp;
  rsp = at(m, "AT#XRECVFROM=" + hs + ",0,0,5");
  EXPECT_NE(rsp.find("#XRECVFROM: " + hs + ",0,8,\"127.0.0.1\"," + port + "\r\ndatagram\r\nOK"), std::string::npos)
      << rsp;

  // Data mode to a destination: each chunk is one datagram.
  ASSERT_TRUE(ok(at(m, "AT#XSENDTO=" + hs + ",2,0,\"127.0.0.1\"," + port + ",5")));
  m.clear_received();
  m.send("12345");
  ASSERT_TRUE(wait_for(m, "#XDATAMODE: 0")) << m.received();
  rsp = at(m, "AT#XRECVFROM=" + hs + ",0,0,5");
  EXPECT_NE(rsp.find(",0,5,\"127.0.0.1\"," + port + "\r\n12345\r\nOK"), std::string::npos) << rsp;

  // A bad payload clears the destination it came with: data mode on the
  // then connected socket sends on the connection, not to that destination.
  peers::udp_peer conn, refused;
  ASSERT_TRUE(ok(at(m, "AT#XCONNECT=" + hs + ",\"127.0.0.1\"," + std::to_string(conn.port))));
  EXPECT_TRUE(error(at(m, "AT#XSENDTO=" + hs + ",1,0,\"127.0.0.1\"," + std::to_string(refused.port) + ",\"XYZ\"")));
  ASSERT_TRUE(ok(at(m, "AT#XSEND=" + hs + ",2,0,5")));
  m.clear_received();
  m.send("abcde");
  ASSERT_TRUE(wait_for(m, "#XDATAMODE: 0")) << m.received();
  std::string got;
  sockaddr_in from{};
  EXPECT_TRUE(conn.recv(&got, &from, 5000) && got == "abcde") << got;
  EXPECT_FALSE(refused.recv(&got, &from, 0)) << got;
  ASSERT_TRUE(ok(at(m, "AT#XCLOSE=" + hs)));
  m.stop();
}

/* Datagrams over the gathering buffer's 128 bytes, up to the largest
 * inline payload, reach the peer as one datagram each. */
TEST(Sockets, UdpDatagramsThroughXsendArriveWhole) {
  ModuleHarness m;
  start_online(m);
  peers::udp_peer sink;
  sockaddr_in from{};
  std::string rsp = at(m, "AT#XSOCKET=1,2,0");
  const int h = field(rsp, "#XSOCKET");
  ASSERT_GE(h, 0) << rsp;
  const std::string hs = std::to_string(h);
  ASSERT_TRUE(ok(at(m, "AT#XCONNECT=" + hs + ",\"127.0.0.1\"," + std::to_string(sink.port)))) << m.received();
  for (size_t n : {129u, 200u, 700u, 1399u, 1400u}) {
    std::string payload, hex;
    for (size_t i = 0; i < n; i++) {
      payload += static_cast<char>((i * 7 + n) & 0xFF);
      char d[3];
      std::snprintf(d, sizeof(d), "%02X", static_cast<unsigned char>(payload.back()));
      hex += d;
    }
    rsp = at(m, "AT#XSEND=" + hs + ",1,0,\"" + hex + "\"");
    ASSERT_TRUE(ok(rsp)) << n << ": " << rsp;
    EXPECT_NE(rsp.find("#XSEND: " + hs + ",0," + std::to_string(n) + "\r\n"), std::string::npos) << rsp;
    std::string got;
    ASSERT_TRUE(sink.recv(&got, &from, 5000)) << n;
    EXPECT_EQ(got.size(), n);
    EXPECT_EQ(got, payload) << n;
  }
  const std::string text(300, 't');
  ASSERT_TRUE(ok(at(m, "AT#XSEND=" + hs + ",0,0,\"" + text + "\"")));
  std::string got;
  ASSERT_TRUE(sink.recv(&got, &from, 5000));
  EXPECT_EQ(got, text);
  EXPECT_FALSE(sink.recv(&got, &from, 200)) << "one datagram too many: " << got.size() << " bytes";
  m.stop();
}

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Sockets, TlsToServerWithProvisionedCa) {
  const std::string certs = SOCKETS_TEST_CERTS;
  ModuleHarness m;
  start_online(m, [&] {
    std::string ca = read_file(certs + "/test_ca.pem");
    ASSERT_FALSE(ca.empty());
    std::string rsp = at(m, "AT%CMNG=0,42,0,\"" + ca + "\"");
    ASSERT_TRUE(ok(rsp)) << rsp;
  });
  peers::echo_server tls({peers::kind::tls, certs + "/test_server.pem", certs + "/test_server.key"});
  // Host name and peer verification on a socket of its own.
  std::string rsp = at(m, "AT#XSSOCKET=1,1,0,42");
  ASSERT_NE(rsp.find(",1,258\r\n"), std::string::npos) << rsp;
  std::string hs = std::to_string(field(rsp, "#XSSOCKET"));
  rsp = at(m, "AT#XSSOCKET?");
  EXPECT_NE(rsp.find("#XSSOCKET: " + hs + ",1,0,1,42,0\r\n"), std::string::npos) << rsp;
  EXPECT_EQ(at(m, "AT#XSOCKET?").find("#XSOCKET: "), std::string::npos);
  // A host name of the full 128 characters reads back whole.
  const std::string long_name(128, 'h');
  ASSERT_TRUE(ok(at(m, "AT#XSSOCKETOPT=" + hs + ",1,2,\"" + long_name + "\"")));
  rsp = at(m, "AT#XSSOCKETOPT=" + hs + ",0,2");
  EXPECT_NE(rsp.find("#XSSOCKETOPT: " + hs + "," + long_name + "\r\n"), std::string::npos) << rsp;
  ASSERT_TRUE(ok(at(m, "AT#XSSOCKETOPT=" + hs + ",1,2,\"null\"")));
  // Peer verification is 0 to 2 here too: 3 is refused and changes nothing.
  EXPECT_TRUE(error(at(m, "AT#XSSOCKETOPT=" + hs + ",1,5,3")));
  rsp = at(m, "AT#XSSOCKETOPT=" + hs + ",0,5");
  EXPECT_NE(rsp.find("#XSSOCKETOPT: " + hs + ",2\r\n"), std::string::npos) << rsp;
  ASSERT_TRUE(ok(at(m, "AT#XCLOSE=" + hs)));

  // Peer verification against the provisioned CA, with the address's name
  // taken from the certificate.
  ASSERT_TRUE(open_connected(m, "AT#XSSOCKET=1,1,0,42", 0, tls.port()));
  hs = "0";
  rsp = at(m, "AT#XSEND=" + hs + ",0,0,\"secret\"");
  ASSERT_TRUE(ok(rsp)) << rsp;
  rsp = at(m, "AT#XRECV=" + hs + ",0,0,5");
  EXPECT_NE(rsp.find("#XRECV: " + hs + ",0,6\r\nsecret\r\nOK"), std::string::npos) << rsp;
  ASSERT_TRUE(ok(at(m, "AT#XCLOSE=" + hs)));
  m.stop();
}

TEST(Sockets, ListenAcceptAndPeerHangUp) {
  ModuleHarness m;
  start_online(m);
  std::string rsp = at(m, "AT#XSOCKET=1,1,1");
  const int lh = field(rsp, "#XSOCKET");
  ASSERT_GE(lh, 0) << rsp;
  const std::string ls = std::to_string(lh);
  EXPECT_TRUE(error(at(m, "AT#XLISTEN=" + ls)));  // not bound yet
  // A stream socket left waiting unbound for a while stays usable.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint16_t port = peers::free_loopback_port();
  ASSERT_TRUE(ok(at(m, "AT#XBIND=" + ls + "," + std::to_string(port))));
  ASSERT_TRUE(ok(at(m, "AT#XLISTEN=" + ls)));
  rsp = at(m, "AT#XLISTEN?");
  EXPECT_NE(rsp.find("#XLISTEN: " + ls + ",0," + std::to_string(port) + "\r\n"), std::string::npos) << rsp;
  EXPECT_TRUE(error(at(m, "AT#XACCEPT=" + ls)));  // nothing pending

  int peer = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  int h = -1;
  for (int i = 0; i < 50 && h < 0; i++) {
    rsp = at(m, "AT#XACCEPT=" + ls);
    if (ok(rsp)) {
      h = field(rsp, "#XACCEPT");
      EXPECT_NE(rsp.find(",0,\"127.0.0.1\","), std::string::npos) << rsp;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_GE(h, 0);
  const std::string hs = std::to_string(h);

  ASSERT_EQ(::send(peer, "hi", 2, 0), 2);
  ASSERT_TRUE(ok(at(m, "AT#XAPOLL=" + hs + ",1,1")));
  ASSERT_TRUE(wait_for(m, "#XAPOLL: " + hs + ",1\r\n")) << m.received();
  rsp = at(m, "AT#XRECV=" + hs + ",0,0,5");
  EXPECT_NE(rsp.find("\r\nhi\r\nOK"), std::string::npos) << rsp;
  ASSERT_TRUE(ok(at(m, "AT#XSEND=" + hs + ",0,0,\"yo\"")));
  char buf[8] = {};
  ASSERT_EQ(::recv(peer, buf, sizeof(buf), 0), 2);
  EXPECT_EQ(std::string(buf, 2), "yo");

  // The peer hangs up: one URC with the hang-up bit, then silence.
  m.clear_received();
  ::close(peer);
  ASSERT_TRUE(wait_for(m, "#XAPOLL: " + hs + ",")) << m.received();
  const int events = apoll_events(m.received(), h);
  ASSERT_GT(events, 0) << m.received();
  EXPECT_NE(events & 0x10, 0) << m.received();
  // A second report would come before the answer to the next command.
  std::string rx = m.received();
  const std::string next = at(m, "AT");
  ASSERT_TRUE(ok(next)) << next;
  rx += next;
  EXPECT_EQ(rx.find("#XAPOLL:", rx.find("#XAPOLL:") + 1), std::string::npos) << rx;

  rsp = at(m, "AT#XCLOSE");
  EXPECT_NE(rsp.find("#XCLOSE: " + ls + ",0"), std::string::npos) << rsp;
  EXPECT_NE(rsp.find("#XCLOSE: " + hs + ",0"), std::string::npos) << rsp;
  m.stop();
}

TEST(Sockets, BadParametersGiveErrorAndLeaveTheTableUnchanged) {
  ModuleHarness m;
  start_online(m);
  const int h = open_tcp(m);
  ASSERT_GE(h, 0);
  const std::string hs = std::to_string(h);
  const std::string before = at(m, "AT#XSOCKET?");
  ASSERT_NE(before.find("#XSOCKET: " + hs + ",1,0,1,0\r\n"), std::string::npos) << before;
  const std::string before_secure = at(m, "AT#XSSOCKET?");

  const std::string cases[] = {
      "AT#XSOCKET=1,3,0",        // raw type with IP family
      "AT#XSOCKET=3,1,0",        // packet family with stream type
      "AT#XSOCKET=4,1,0",        // unknown family
      "AT#XSOCKET=1,1,0,11",     // cid above 10
      "AT#XSOCKET=1,1,2",        // roles are 0 client and 1 server
      "AT#XSOCKET=1,2,3",
      "AT#XSSOCKET=1,1,2,42",
      "AT#XSSOCKET=1,1,0,42,3",  // peer verification 0 to 2
      "AT#XSSOCKET=1,3,0,42",    // raw TLS
      "AT#XSSOCKET=1,1,0,4294967295",  // a tag that reads as the plain socket's -1
      "AT#XCLOSE=-1",            // -1 is no socket
      "AT#XCLOSE=7",             // no such handle
      "AT#XSEND=" + hs + ",1,0,\"XYZ\"",   // not hexadecimal
      "AT#XSEND=" + hs + ",0,0",           // no payload
      "AT#XSEND=-1,0,0,\"x\"",
      "AT#XRECV=" + hs + ",0,0,1,2049",    // longer than the buffer
      "AT#XRECV=" + hs + ",0,0,1,-1",      // negative length
      "AT#XRECV=" + hs + ",2,0,1",         // no data mode for receive
      "AT#XAPOLL=" + hs + ",1,8",          // only in and out may be asked
      "AT#XAPOLL=" + hs + ",2",
      "AT#XRECVCFG=,2,1",                  // no hexadecimal in data mode
      "AT#XRECVCFG=,4",
      "AT#XSOCKETOPT=" + hs + ",0,99",     // unknown option
      "AT#XSSOCKETOPT=" + hs + ",0,2",     // not a TLS socket
      "AT#XLISTEN=" + hs,                  // not bound
      "AT#XACCEPT=" + hs,                  // not listening
      "AT#XGETADDRINFO=\"localhost\",3",
      "AT#XCONNECT",
      "AT#XBIND?",
  };
  for (const auto &c : cases) {
    std::string rsp = at(m, c);
    EXPECT_TRUE(error(rsp)) << c << ": " << rsp;
  }
  EXPECT_EQ(at(m, "AT#XSOCKET?"), before);
  EXPECT_EQ(at(m, "AT#XSSOCKET?"), before_secure);

  // Options round trip; a set without a value is refused and changes nothing.
  ASSERT_TRUE(ok(at(m, "AT#XSOCKETOPT=" + hs + ",1,20,5")));
  EXPECT_EQ(at(m, "AT#XSOCKETOPT=" + hs + ",1,20"), "\r\nERROR\r\n");
  std::string rsp = at(m, "AT#XSOCKETOPT=" + hs + ",0,20");
  EXPECT_NE(rsp.find("#XSOCKETOPT: " + hs + ",5\r\n"), std::string::npos) << rsp;

  // Eight sockets fill the table; a ninth is refused.
  for (int i = 1; i < 8; i++) {
    ASSERT_TRUE(ok(at(m, "AT#XSOCKET=1,2,0"))) << i;
  }
  const std::string full = at(m, "AT#XSOCKET?");
  EXPECT_TRUE(error(at(m, "AT#XSOCKET=1,2,0")));
  EXPECT_EQ(at(m, "AT#XSOCKET?"), full);
  rsp = at(m, "AT#XCLOSE");
  size_t n = 0;
  for (size_t at_ = rsp.find("#XCLOSE:"); at_ != std::string::npos; at_ = rsp.find("#XCLOSE:", at_ + 1)) {
    n++;
  }
  EXPECT_EQ(n, 8u) << rsp;
  EXPECT_EQ(at(m, "AT#XCLOSE"), "\r\nOK\r\n");

  rsp = at(m, "AT#XGETADDRINFO=\"127.0.0.1\"");
  EXPECT_NE(rsp.find("#XGETADDRINFO: \"127.0.0.1\"\r\n"), std::string::npos) << rsp;
  m.stop();
}

}  // namespace
