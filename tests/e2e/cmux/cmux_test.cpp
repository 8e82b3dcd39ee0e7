/*
 * CMUX through the AT UART of a whole module, with the host's 27.010
 * initiator written here: "AT+CMUX=0" and "AT#XCMUX" start the multiplexer,
 * the host opens DLCI 0 and the channels, every opened AT channel answers
 * with its own context, URCs go where "AT#XCMUXURC" says, a channel
 * reserved for PPP takes no AT, and "AT#XCMUXCLD" or the host closing the
 * multiplexer bring AT back to the plain UART.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cmux_fixture.h"
#include "cmux_initiator.h"
#include "fake_broker.h"
#include "loopback.h"
#include "module_harness.h"
#include "nginx_peer.h"
#include "regex_text.h"
#include "udp_peer.h"

namespace {

using namespace cmux_test;
using cmux_fixture::Cmux;
using cmux_fixture::now_ms;

TEST_F(Cmux, ForeignFormsAreRefusedOnThePlainUart) {
  struct tc {
    const char *line;
    const char *answer;
  };
  const tc cases[] = {
      {"AT+CMUX?", "\r\n+CMUX: 0,0\r\n\r\nOK\r\n"},
      {"AT+CMUX=?", "\r\n+CMUX: (0),(0)\r\n\r\nOK\r\n"},
      {"AT+CMUX=1", "\r\nERROR\r\n"},
      {"AT+CMUX=0,1", "\r\nERROR\r\n"},
      {"AT+CMUX=0,0,0", "\r\nERROR\r\n"},
      // The standard's port speed and frame size only as the module runs:
      // 115200 bit/s (5) and frames of 127; nothing after them.
      {"AT+CMUX=0,0,4", "\r\nERROR\r\n"},
      {"AT+CMUX=0,0,6,127", "\r\nERROR\r\n"},
      {"AT+CMUX=0,0,5,31", "\r\nERROR\r\n"},
      {"AT+CMUX=0,0,5,128", "\r\nERROR\r\n"},
      {"AT+CMUX=0,0,5,127,10", "\r\nERROR\r\n"},
      {"AT+CMUX=0,0,5,127,10,3,30,10,2", "\r\nERROR\r\n"},
      {"AT+CMUX", "\r\nERROR\r\n"},
      {"AT+CMUX=", "\r\nERROR\r\n"},
      {"AT#XCMUX?", "\r\n#XCMUX: 1,4\r\n\r\nOK\r\n"},
      {"AT#XCMUX=3", "\r\nERROR\r\n"},
      {"AT#XCMUX=0", "\r\nERROR\r\n"},
      {"AT#XCMUX=1,2", "\r\nERROR\r\n"},
      {"AT#XCMUX=?", "\r\nERROR\r\n"},
      {"AT#XCMUX=\"1\"", "\r\nERROR\r\n"},
      {"AT#XCMUX=", "\r\nERROR\r\n"},
      {"AT#XCMUXCLD=", "\r\nERROR\r\n"},
      {"AT#XCMUXCLD", "\r\nERROR\r\n"},
      {"AT#XCMUXCLD=1", "\r\nERROR\r\n"},
      {"AT#XCMUXCLD?", "\r\nERROR\r\n"},
  };
  for (const tc &c : cases) {
    const std::string final_result = std::string(c.answer).find("ERROR") != std::string::npos ? "ERROR" : "OK";
    EXPECT_EQ(uart_at(c.line, final_result), c.answer) << c.line;
  }
  // Still plain AT after all of them.
  EXPECT_EQ(uart_at("AT"), "\r\nOK\r\n");
}

TEST_F(Cmux, EveryOpenedChannelIsAnAtChannelOfItsOwn) {
  const std::string clac_on_uart = uart_at("AT#XCLAC");
  EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
  open({1, 2, 3, 4});
  EXPECT_EQ(dec.errors, 0);
  for (uint8_t d = 1; d <= 4; d++) {
    EXPECT_EQ(at(d, "AT"), "\r\nOK\r\n") << int(d);
  }
  // Each channel has its own context: echo on DLCI 2 only.
  at(2, "ATE1");
  EXPECT_EQ(at(2, "AT"), "AT\r\r\nOK\r\n");
  EXPECT_EQ(at(1, "AT"), "\r\nOK\r\n");
  // Lines to the modem and the application's own commands on any channel.
  EXPECT_NE(at(3, "AT+CFUN?").find("+CFUN: "), std::string::npos);
  EXPECT_EQ(at(4, "AT#XCMUX?"), "\r\n#XCMUX: 1,4\r\n\r\nOK\r\n");
  // A long answer (more than the multiplexer's and the UART's transmit
  // buffers hold) arrives whole and the same as on the plain UART.
  const std::string clac = at(3, "AT#XCLAC");
  EXPECT_GT(clac.size(), 532u);
  EXPECT_EQ(clac, clac_on_uart);
  // A line split over frames of different channels stays apart.
  m.send(uih(1, "AT+CM") + uih(3, "AT") + uih(1, "UX?\r") + uih(3, "\r"));
  EXPECT_TRUE(wait([&] { return has_final(data[1], "OK") && has_final(data[3], "OK"); })) << data[1] << data[3];
  EXPECT_EQ(data[1], "\r\n+CMUX: 0,0\r\n\r\nOK\r\n");
  EXPECT_EQ(data[3], "\r\nOK\r\n");
  data.clear();
  // While running: no second start, no baud-rate change.
  EXPECT_EQ(at(1, "AT+CMUX=0", "ERROR"), "\r\nERROR\r\n");
  EXPECT_EQ(at(2, "AT+IPR=921600", "ERROR"), "AT+IPR=921600\r\r\nERROR\r\n");
  EXPECT_EQ(at(1, "AT+IPR?"), "\r\n+IPR: 115200\r\n\r\nOK\r\n");
  // Nothing went to the plain UART meanwhile, and every frame checked out.
  EXPECT_EQ(dec.text, "");
  EXPECT_EQ(dec.errors, 0);
}

TEST_F(Cmux, FramesInTheSameWriteAsTheStartCommandReachTheMultiplexer) {
  // The host starts the multiplexer, opens DLCI 0 and 1 and sends a line
  // on DLCI 1, all in one write.
  dec.text.clear();
  m.send("AT+CMUX=0\r" + sabm(0) + sabm(1) + uih(1, "AT+CMUX?\r"));
  EXPECT_TRUE(wait([&] { return has_final(data[1], "OK"); })) << dec.text << data[1];
  EXPECT_EQ(dec.text, "\r\nOK\r\n");
  EXPECT_EQ(data[1], "\r\n+CMUX: 0,0\r\n\r\nOK\r\n");
  int ua = 0;
  for (const auto &f : dec.frames) {
    ua += f.is(kUa);
  }
  EXPECT_EQ(ua, 2);
  EXPECT_EQ(dec.errors, 0);
}

TEST_F(Cmux, UrcsGoToTheChannelTheSettingNames) {
  uart_at("AT+CMUX=0");
  open({1, 2, 3});
  // Automatic: the first channel in AT command mode.
  notify(3, "+CSCON: 1");
  quiet();
  EXPECT_NE(data[1].find("\r\n+CSCON: 1\r\n"), std::string::npos) << data[1];
  EXPECT_EQ(data[3].find("+CSCON"), std::string::npos) << data[3];
  data.clear();
  // One named channel.
  at(1, "AT#XCMUXURC=3");
  notify(1, "+CSCON: 0");
  quiet();
  EXPECT_NE(data[3].find("\r\n+CSCON: 0\r\n"), std::string::npos) << data[3];
  EXPECT_EQ(data[1].find("+CSCON"), std::string::npos) << data[1];
  data.clear();
  // All AT channels.
  at(2, "AT#XCMUXURC=99");
  notify(2, "+CSCON: 1");
  quiet();
  for (uint8_t d = 1; d <= 3; d++) {
    EXPECT_NE(data[d].find("\r\n+CSCON: 1\r\n"), std::string::npos) << int(d) << ": " << data[d];
  }
  EXPECT_EQ(dec.text, "");
}

TEST_F(Cmux, XcmuxReservesTheOtherChannelForPpp) {
  // AT on DLCI 2, DLCI 1 reserved for PPP.
  EXPECT_EQ(uart_at("AT#XCMUX=2"), "\r\nOK\r\n");
  open({1, 2, 3});
  EXPECT_EQ(at(2, "AT#XCMUX?"), "\r\n#XCMUX: 2,4\r\n\r\nOK\r\n");
  EXPECT_EQ(at(3, "AT"), "\r\nOK\r\n");
  m.send(uih(1, "AT\r"));
  quiet();
  EXPECT_EQ(data[1], "");  // no AT context on the PPP channel
  // No second start without a channel.
  EXPECT_EQ(at(2, "AT#XCMUX", "ERROR"), "\r\nERROR\r\n");
  EXPECT_EQ(at(2, "AT#XCMUX=3", "ERROR"), "\r\nERROR\r\n");
  // Switching the AT channel while running: "OK" on the old channel, then
  // AT on DLCI 1 and DLCI 2 reserved.
  data[1].clear();
  EXPECT_EQ(at(2, "AT#XCMUX=1"), "\r\nOK\r\n");
  // The line sent to DLCI 1 while it was reserved waited there; the AT
  // context that moved in answers it.
  EXPECT_TRUE(wait([&] { return has_final(data[1], "OK"); })) << data[1];
  EXPECT_EQ(take_through_final(data[1], "OK"), "\r\nOK\r\n");
  EXPECT_EQ(at(1, "AT#XCMUX?"), "\r\n#XCMUX: 1,4\r\n\r\nOK\r\n");
  m.send(uih(2, "AT\r"));
  quiet();
  EXPECT_EQ(data[2], "");
  EXPECT_EQ(at(3, "AT"), "\r\nOK\r\n");
  EXPECT_EQ(dec.errors, 0);
}

/* The channel reserved for PPP has no AT context to take URCs: naming it
 * as the URC channel is refused and the setting stays, so registration
 * URCs still reach the AT channel. */
TEST_F(Cmux, UrcChannelRefusesThePppChannel) {
  EXPECT_EQ(uart_at("AT#XCMUX=2"), "\r\nOK\r\n");
  open({1, 2});
  at(2, "AT+CEREG=5");
  EXPECT_EQ(at(2, "AT#XCMUXURC=1", "ERROR"), "\r\nERROR\r\n");
  EXPECT_EQ(at(2, "AT#XCMUXURC?"), "\r\n#XCMUXURC: 0\r\n\r\nOK\r\n");
  // A registration change: "+CEREG: 2", then registered.
  at(2, "AT+CFUN=1");
  EXPECT_TRUE(wait([&] { return data[2].find("\r\n+CEREG: 1,") != std::string::npos; })) << data[2];
  EXPECT_NE(data[2].find("\r\n+CEREG: 2\r\n"), std::string::npos) << data[2];
  EXPECT_EQ(data[1], "");
  EXPECT_EQ(dec.text, "");
  EXPECT_EQ(dec.errors, 0);
}

/* A URC channel named before PPP starts on it: while PPP holds it, URCs
 * go to a channel in AT command mode, and to it again once PPP ended. */
TEST_F(Cmux, UrcChannelThatPppTakesLaterPassesUrcsOn) {
  ASSERT_NO_FATAL_FAILURE(restart_online());
  EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
  open({1, 2, 3});
  struct row {
    const char *start;
    const char *started;  // on DLCI 3 once PPP holds it
  };
  const row rows[] = {{"AT+CGDATA", "\r\nCONNECT\r\n"}, {"AT#XPPP=1", "\r\n#XPPP: 1,0,0\r\n"}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.start);
    EXPECT_EQ(at(1, "AT#XCMUXURC=3"), "\r\nOK\r\n");
    notify(1, "+CSCON: 1");
    EXPECT_TRUE(wait([&] { return data[3].find("\r\n+CSCON: 1\r\n") != std::string::npos; })) << data[3];
    data[3].clear();
    m.send(uih(3, std::string(r.start) + "\r"));
    ASSERT_TRUE(wait([&] { return data[3].find(r.started) != std::string::npos; }, 20000)) << data[3];
    notify(1, "+CSCON: 0");
    EXPECT_TRUE(wait([&] { return data[1].find("\r\n+CSCON: 0\r\n") != std::string::npos; })) << data[1];
    EXPECT_EQ(at(1, "AT#XCMUXURC?"), "\r\n#XCMUXURC: 3\r\n\r\nOK\r\n");
    // PPP stops: DLCI 3 answers AT again and takes the URCs.
    at(1, "AT#XPPP=0");
    data[3].clear();
    EXPECT_TRUE(wait([&] {
      m.send(uih(3, "AT\r"));
      quiet(100);
      return data[3].find("\r\nOK\r\n") != std::string::npos;
    }, 20000)) << data[3];
    data[3].clear();
    notify(1, "+CSCON: 1");
    EXPECT_TRUE(wait([&] { return data[3].find("\r\n+CSCON: 1\r\n") != std::string::npos; })) << data[3];
    data[1].clear();
  }
  EXPECT_EQ(dec.errors, 0);
}

TEST_F(Cmux, XcmuxcldBringsAtBackToThePlainUart) {
  uart_at("AT#XCMUX=2");
  open({1, 2});
  EXPECT_EQ(at(2, "AT#XCMUX?"), "\r\n#XCMUX: 2,4\r\n\r\nOK\r\n");
  // An empty parameter list is refused as a parameter is.
  EXPECT_EQ(at(2, "AT#XCMUXCLD=", "ERROR"), "\r\nERROR\r\n");
  EXPECT_EQ(at(2, "AT#XCMUXCLD"), "\r\nOK\r\n");
  quiet(200);
  EXPECT_EQ(uart_at("AT#XCMUX?"), "\r\n#XCMUX: 1,4\r\n\r\nOK\r\n");
  EXPECT_EQ(uart_at("AT+IPR?"), "\r\n+IPR: 115200\r\n\r\nOK\r\n");
  // URCs come to the UART again.
  uart_at("AT%XSIMNOTIFY=\"+CSCON: 1\"");
  EXPECT_TRUE(wait([&] { return dec.text.find("\r\n+CSCON: 1\r\n") != std::string::npos; })) << dec.text;
  // Channels were set up afresh: a second session works the same, started
  // with the standard's port speed and frame size as a multiplexer daemon
  // sends them.
  EXPECT_EQ(uart_at("AT+CMUX=0,0,5,127"), "\r\nOK\r\n");
  open({1, 2, 4});
  EXPECT_EQ(at(4, "AT"), "\r\nOK\r\n");
  EXPECT_EQ(at(1, "AT+CMUX?"), "\r\n+CMUX: 0,0\r\n\r\nOK\r\n");
  EXPECT_EQ(dec.errors, 0);
}

/* Sockets belong to the module, not to the channel that opened them:
 * closing the multiplexer loses none. Back on the plain UART they are
 * listed, receive by themselves as their channel had them do, and close
 * with their lines. */
TEST_F(Cmux, SocketsOutliveTheMultiplexer) {
  ASSERT_NO_FATAL_FAILURE(restart_online());
  peers::udp_peer peer;
  EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
  open({1, 2});
  const int h1 = field(at(1, "AT#XSOCKET=1,2,0"), "#XSOCKET");
  const int h2 = field(at(2, "AT#XSOCKET=1,2,0"), "#XSOCKET");
  ASSERT_GE(h1, 0);
  ASSERT_GE(h2, 0);
  const std::string hs1 = std::to_string(h1), hs2 = std::to_string(h2);
  at(2, "AT#XCONNECT=" + hs2 + ",\"127.0.0.1\"," + std::to_string(peer.port));
  at(2, "AT#XRECVCFG=" + hs2 + ",1");
  at(2, "AT#XSEND=" + hs2 + ",0,0,\"hello\"");
  std::string got;
  sockaddr_in from{};
  ASSERT_TRUE(peer.recv(&got, &from, 5000));
  EXPECT_EQ(at(1, "AT#XCMUXCLD"), "\r\nOK\r\n");
  quiet(200);
  const std::string listed = uart_at("AT#XSOCKET?");
  EXPECT_NE(listed.find("\r\n#XSOCKET: " + hs1 + ",1,0,2,0\r\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\r\n#XSOCKET: " + hs2 + ",1,0,2,0\r\n"), std::string::npos) << listed;
  // The socket of DLCI 2 receives on the plain UART now.
  ASSERT_EQ(::sendto(peer.fd, "late", 4, 0, reinterpret_cast<sockaddr *>(&from), sizeof(from)), 4);
  const std::string arrival = "\r\n#XRECV: " + hs2 + ",0,4\r\nlate\r\n";
  EXPECT_TRUE(wait([&] { return dec.text.find(arrival) != std::string::npos; })) << dec.text;
  EXPECT_EQ(uart_at("AT#XCLOSE=" + hs2), "\r\n#XCLOSE: " + hs2 + ",0\r\n\r\nOK\r\n");
  EXPECT_EQ(uart_at("AT#XCLOSE"), "\r\n#XCLOSE: " + hs1 + ",0\r\n\r\nOK\r\n");
  EXPECT_EQ(dec.errors, 0);
}

/* Two channels with network-acknowledgement results waiting while both
 * are in data mode, one of them with held-back poll events as well: each
 * channel gets its own "#XSENDNTF", also after the other channel closed. */
TEST_F(Cmux, SendNotificationsWaitingOnTwoChannels) {
  ASSERT_NO_FATAL_FAILURE(restart_online());
  peers::udp_peer p1, p2;
  EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
  open({1, 2});
  int h[3] = {};
  const peers::udp_peer *peer[3] = {nullptr, &p1, &p2};
  for (uint8_t d = 1; d <= 2; d++) {
    h[d] = field(at(d, "AT#XSOCKET=1,2,0"), "#XSOCKET");
    ASSERT_GE(h[d], 0);
    at(d, "AT#XCONNECT=" + std::to_string(h[d]) + ",\"127.0.0.1\"," + std::to_string(peer[d]->port));
    // Data mode with the acknowledgement flag: the result waits for idle.
    EXPECT_EQ(at(d, "AT#XSEND=" + std::to_string(h[d]) + ",2,8192"), "\r\nOK\r\n");
  }
  std::string got;
  sockaddr_in from2{};
  m.send(uih(1, "one"));
  sockaddr_in from1{};
  ASSERT_TRUE(p1.recv(&got, &from1, 5000));
  EXPECT_EQ(got, "one");
  m.send(uih(2, "two"));
  ASSERT_TRUE(p2.recv(&got, &from2, 5000));
  EXPECT_EQ(got, "two");
  // Data for channel 2's socket while its channel is busy: held back too.
  ASSERT_EQ(::sendto(p2.fd, "back", 4, 0, reinterpret_cast<sockaddr *>(&from2), sizeof(from2)), 4);
  quiet(300);
  // Channel 2 goes away while its results wait; channel 1 ends data mode.
  ASSERT_TRUE(answered(disc(2), 2, kUa));
  quiet(200);
  data[1].clear();
  m.send(uih(1, "+++"));
  EXPECT_TRUE(wait([&] { return data[1].find("#XSENDNTF: " + std::to_string(h[1]) + ",0,3\r\n") != std::string::npos; }))
      << data[1];
  EXPECT_NE(data[1].find("\r\n#XDATAMODE: 0\r\n"), std::string::npos) << data[1];
  // The channel works on.
  EXPECT_EQ(at(1, "AT"), "\r\nOK\r\n");
  EXPECT_EQ(dec.errors, 0);
}

/* Data mode on a channel ends with the multiplexer: closed by the host
 * ("#XDATAMODE" then comes on the plain UART), or by "AT#XCMUXCLD" on
 * another channel ("#XDATAMODE" on the channel before it goes). The AT
 * context comes back to the plain UART in AT command mode, and nothing the
 * host sends there reaches the socket's peer. */
TEST_F(Cmux, ClosingTheMultiplexerEndsDataModeOnItsChannels) {
  ASSERT_NO_FATAL_FAILURE(restart_online());
  peers::udp_peer peer;
  struct tc {
    const char *name;
    std::string close;  // empty: "AT#XCMUXCLD" on DLCI 2
  };
  const tc cases[] = {{"CLD", message(kMsgCld)}, {"DISC on DLCI 0", disc(0)}, {"AT#XCMUXCLD", ""}};
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
    if (c.close.empty()) {
      open({1, 2});
    } else {
      open({1});
    }
    const int h = field(at(1, "AT#XSOCKET=1,2,0"), "#XSOCKET");
    ASSERT_GE(h, 0);
    const std::string hs = std::to_string(h);
    at(1, "AT#XCONNECT=" + hs + ",\"127.0.0.1\"," + std::to_string(peer.port));
    EXPECT_EQ(at(1, "AT#XSEND=" + hs + ",2,0"), "\r\nOK\r\n");
    m.send(uih(1, "payload"));
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(peer.recv(&got, &from, 5000));
    EXPECT_EQ(got, "payload");
    dec.text.clear();
    data[2].clear();
    if (c.close.empty()) {
      at(2, "AT#XCMUXCLD");
      EXPECT_TRUE(wait([&] { return data[1].find("\r\n#XDATAMODE: 0\r\n") != std::string::npos; })) << data[1];
    } else {
      m.send(c.close);
      EXPECT_TRUE(wait([&] { return dec.text.find("\r\n#XDATAMODE: 0\r\n") != std::string::npos; })) << dec.text;
    }
    EXPECT_NE(uart_at("AT+CGMR").find("\r\nOK\r\n"), std::string::npos);
    EXPECT_EQ(uart_at("AT#XCMUX?"), "\r\n#XCMUX: 1,4\r\n\r\nOK\r\n");
    EXPECT_FALSE(peer.recv(&got, &from, 0)) << got;
    uart_at("AT#XCLOSE=" + hs);
    dec.frames.clear();
    data.clear();
  }
  EXPECT_EQ(dec.errors, 0);
}

/* A receive without time-out waits for its data holding only its own
 * channel: the other channel answers meanwhile. The wait ends with the
 * data, with a byte from the host on its channel ("ERROR", the byte
 * beginning the next line), or with the peer closing ("OK" alone). */
TEST_F(Cmux, ReceiveWithoutTimeOutHoldsOnlyItsChannel) {
  ASSERT_NO_FATAL_FAILURE(restart_online());
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof(a);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &al), 0);
  EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
  open({1, 2});
  const int h = field(at(1, "AT#XSOCKET=1,1,0"), "#XSOCKET");
  ASSERT_GE(h, 0);
  const std::string hs = std::to_string(h);
  const std::string rsp = at(1, "AT#XCONNECT=" + hs + ",\"127.0.0.1\"," + std::to_string(ntohs(a.sin_port)));
  ASSERT_NE(rsp.find("#XCONNECT: " + hs + ",1\r\n"), std::string::npos) << rsp;
  pollfd p{lfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const int peer = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const std::string forever = "AT#XRECV=" + hs + ",0,0,0\r";
  auto waits_while_channel_2_answers = [&] {
    data[1].clear();
    m.send(uih(1, forever));
    EXPECT_EQ(at(2, "AT"), "\r\nOK\r\n");
    EXPECT_EQ(data[1], "") << "the receive still waits";
  };

  waits_while_channel_2_answers();
  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  EXPECT_TRUE(wait([&] { return has_final(data[1], "OK"); })) << data[1];
  EXPECT_EQ(data[1], "\r\n#XRECV: " + hs + ",0,3\r\nabc\r\nOK\r\n");

  waits_while_channel_2_answers();
  EXPECT_EQ(at(1, "AT"), "\r\nERROR\r\n\r\nOK\r\n");

  waits_while_channel_2_answers();
  ::close(peer);
  EXPECT_TRUE(wait([&] { return has_final(data[1], "OK"); })) << data[1];
  EXPECT_EQ(data[1], "\r\nOK\r\n");

  EXPECT_NE(at(1, "AT#XCLOSE=" + hs).find("#XCLOSE: " + hs + ",0"), std::string::npos);
  ::close(lfd);
  EXPECT_EQ(dec.errors, 0);
}

/* Every command that can wait on a peer or the modem holds only its own
 * channel: while channel 1 runs it against a peer or a modem that
 * stretches it, channel 2 answers "AT" at once (within 1 s, and before
 * channel 1's end), and channel 1 gets its end within the command's
 * bound. */
TEST_F(Cmux, ACommandThatWaitsHoldsOnlyItsChannel) {
  struct row {
    const char *name;
    const char *scenario;  // virtual time with this modem scenario; none: real time, online
    /* Prepares; returns channel 1's command line. */
    std::function<std::string()> setup;
    std::string end;     // what channel 1's output ends with
    int bound_ms;        // the command's documented bound (wall time, real-time rows)
    const char *probe;   // channel 2's answer to "AT" (none: OK or ERROR)
    std::string after;   // channel 2 asks once channel 1 sent this (empty: at once)
    const char *online_scenario = nullptr;  // real-time rows: the modem core's scenario
    std::string after_log;                  // channel 2 asks once the console showed this
    std::string whole;                      // a pattern all of channel 1's output matches (empty: any)
    std::function<void()> before_start = nullptr;  // runs before the module starts
  };
  int lfd = -1, peer = -1;
  /* A slow network: every socket send is answered 3 s after its bytes
   * went out. */
  const char *slow_sends = R"({"sockets": {"send_delay_ms": 3000}})";
  std::unique_ptr<mqtt_test::FakeBroker> broker;
  /* Channel 1 connected to a broker that answers the connection only. */
  auto mqtt_connected = [&](const std::string &line) {
    broker = std::make_unique<mqtt_test::FakeBroker>(0);
    data[1].clear();
    m.send(uih(1, "AT#XMQTTCON=1,\"\",\"\",\"127.0.0.1\"," + std::to_string(broker->port()) + "\r"));
    EXPECT_TRUE(wait([&] { return data[1].find("#XMQTTEVT: 0,0\r\n") != std::string::npos; }, 15000)) << data[1];
    return line;
  };
  /* Channel 1 connected to a broker that answers the connection, then
   * stops reading (its window about 1 KB). */
  auto mqtt_stalled = [&](const std::string &line) {
    uint16_t port = 0;
    lfd = tcp_listener(&port, 1024);
    data[1].clear();
    m.send(uih(1, "AT#XMQTTCON=1,\"\",\"\",\"127.0.0.1\"," + std::to_string(port) + "\r"));
    pollfd p{lfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    peer = ::accept(lfd, nullptr, nullptr);
    char connect[256];
    p = {peer, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_GT(::recv(peer, connect, sizeof(connect), 0), 0);
    const char connack[] = {0x20, 0x02, 0x00, 0x00};
    EXPECT_EQ(::send(peer, connack, sizeof(connack), 0), 4);
    EXPECT_TRUE(wait([&] { return data[1].find("#XMQTTEVT: 0,0\r\n") != std::string::npos; }, 15000)) << data[1];
    return line;
  };
  const row rows[] = {
      {"receive with a time-out", nullptr,
       [&] { return "AT#XRECV=" + connected_tcp(&lfd, &peer) + ",0,0,3"; }, "\r\nERROR\r\n", 3000, "OK", ""},
      {"ping", nullptr, [&] { return std::string("AT#XPING=\"127.0.0.1\",32,1000,3,1000"); },
       "#XPING: average ", 6000, "OK", "\r\nOK\r\n"},
      /* In virtual time: the order shows the hold. While the modem does
       * not start the library is down, and "AT" answers ERROR. */
      {"modem reset of a silent modem", R"({"start": ["normal", "silence", "normal"]})",
       [&] { return std::string("AT#XMODEMRESET"); }, "#XMODEMRESET: 2,-116\r\n\r\nOK\r\n", 0, nullptr, ""},
      /* Real time, as channel 2 is to ask while the reset waits: the
       * modem's restart takes 3 s. */
      {"modem reset of a slow modem", nullptr, [&] { return std::string("AT#XMODEMRESET"); },
       "#XMODEMRESET: 0\r\n\r\nOK\r\n", 3000, nullptr, "", R"({"start": ["normal", {"delay_ms": 3000}]})",
       "Forwarding \"AT+CFUN=0\" to modem"},
      /* Header and payload: two sends. */
      {"MQTT publish on a slow network", nullptr, [&] { return mqtt_connected("AT#XMQTTPUB=\"cv/t\",\"hello\",1,0"); },
       "\r\nOK\r\n", 6000, "OK", "", slow_sends},
      {"MQTT subscribe on a slow network", nullptr, [&] { return mqtt_connected("AT#XMQTTSUB=\"cv/t\",1"); },
       "\r\nOK\r\n", 3000, "OK", "", slow_sends},
      {"close on a slow network", nullptr,
       [&] { return "AT#XCLOSE=" + std::to_string(field(at(1, "AT#XSOCKET=1,2,0"), "#XSOCKET")); }, "\r\nOK\r\n",
       3000, "OK", "", R"({"sockets": {"close_delay_ms": 3000}})"},
      {"MQTT unsubscribe on a slow network", nullptr, [&] { return mqtt_connected("AT#XMQTTUNSUB=\"cv/t\""); },
       "\r\nOK\r\n", 3000, "OK", "", slow_sends},
      /* More than the connection's buffers take (the peer's window about
       * 1 KB): the bytes that went, then the send time-out of 2 s. */
      {"send to a peer that stops reading", nullptr,
       [&] {
         const std::string hs = connected_tcp(&lfd, &peer, 1024);
         EXPECT_EQ(at(1, "AT#XSOCKETOPT=" + hs + ",1,21,2"), "\r\nOK\r\n");
         return "AT#XSEND=" + hs + ",0,0,\"" + std::string(8000, 's') + "\"";
       },
       "\r\nERROR\r\n", 2000, "OK", "", nullptr, "", "\r\n#XSEND: [0-9]+,0,[1-9][0-9]*\r\n\r\nERROR\r\n"},
      /* More than the connection's buffers take: the publication ends at
       * the connection's send time-out of 30 s, and the connection with
       * it, as its packet went in part. */
      {"MQTT publish to a broker that stops reading", nullptr,
       [&] { return mqtt_stalled("AT#XMQTTPUB=\"cv/t\",\"" + std::string(8000, 'p') + "\",0,0"); },
       "\r\n#XMQTTEVT: 1,-113\r\n", 30000, "OK", "", nullptr, "", "\r\nERROR\r\n\r\n#XMQTTEVT: 1,-113\r\n"},
      /* The connection is full (a send before ended at the 2 s send
       * time-out): the request's head waits for it in data mode, on channel
       * 1 only, and the request ends at that time-out. The body follows the
       * line at once. */
      {"HTTP request on a full connection", nullptr,
       [&] {
         const std::string hs = connected_tcp(&lfd, &peer, 1024);
         EXPECT_EQ(at(1, "AT#XSOCKETOPT=" + hs + ",1,21,2"), "\r\nOK\r\n");
         data[1].clear();
         EXPECT_TRUE(send_paced(1, "AT#XSEND=" + hs + ",0,0,\"" + std::string(8000, 'f') + "\"\r"));
         EXPECT_TRUE(wait([&] { return has_final(data[1], "ERROR"); })) << data[1];
         return "AT#XHTTPCREQ=" + hs + ",\"http://127.0.0.1/up\",1,1,0,11\r0123456789";
       },
       "#XHTTPCSTAT: ", 2000, "OK", ""},
      /* The modem's update area holds an applied image; its erase takes
       * 3 s of the modem's time, and the module polls it every 2 s. */
      {"modem area erase", nullptr, [&] { return std::string("AT#XFOTA=9"); }, "\r\nOK\r\n", 4000, "OK", "",
       R"({"dfu": {"erase_ms": 3000}})", "", "",
       [&] { std::ofstream(m.flash_path() + ".dfu") << "corvane-modem-dfu 1 - 1 0 0\n"; }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    if (r.before_start) {
      m.stop();
      r.before_start();
    }
    if (r.scenario) {
      ASSERT_NO_FATAL_FAILURE(restart_with(r.scenario));
    } else {
      ASSERT_NO_FATAL_FAILURE(restart_online(r.online_scenario, !r.after_log.empty()));
    }
    EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
    open({1, 2});
    const std::string line = r.setup();
    data[1].clear();
    data[2].clear();
    int64_t t0 = now_ms();
    int64_t asked = t0;
    if (!r.after_log.empty()) {
      /* The wait begins once the module logged its start. */
      m.send(uih(1, line + "\r"));
      ASSERT_TRUE(wait([&] { return m.console().find(r.after_log) != std::string::npos; })) << m.console();
      asked = now_ms();
      m.send(uih(2, "AT\r"));
    } else if (r.after.empty() && line.size() >= 127) {
      /* A line longer than a frame, as the module lets the host send it:
       * the command begins with its last frame. */
      ASSERT_TRUE(send_paced(1, line + "\r")) << data[1];
      t0 = asked = now_ms();
      m.send(uih(2, "AT\r"));
    } else if (r.after.empty()) {
      m.send(uih(1, line + "\r") + uih(2, "AT\r"));
    } else {
      /* The wait begins after a first answer of channel 1. */
      m.send(uih(1, line + "\r"));
      ASSERT_TRUE(wait([&] { return data[1].find(r.after) != std::string::npos; })) << data[1];
      asked = now_ms();
      m.send(uih(2, "AT\r"));
    }
    auto probed = [&] {
      return r.probe ? has_final(data[2], r.probe) : has_final(data[2], "OK") || has_final(data[2], "ERROR");
    };
    ASSERT_TRUE(wait(probed, 10000, true)) << data[2];
    const int64_t answered = now_ms() - asked;
    if (r.probe) {
      EXPECT_EQ(data[2], std::string("\r\n") + r.probe + "\r\n");
    }
    EXPECT_EQ(data[1].find(r.end), std::string::npos) << "channel 1 ended before channel 2 answered:\n" << data[1];
    if (!r.scenario) {
      EXPECT_LT(answered, 1000) << "channel 2 answered after " << answered << " ms";
    }
    EXPECT_TRUE(wait([&] { return data[1].size() >= r.end.size() && data[1].rfind(r.end) != std::string::npos; },
                     r.scenario ? 60000 : r.bound_ms + 3000))
        << data[1];
    if (!r.scenario) {
      EXPECT_LT(now_ms() - t0, r.bound_ms + 2000) << data[1];
    }
    if (!r.whole.empty()) {
      EXPECT_TRUE(regex_text::match(data[1], r.whole)) << data[1];
    }
    data[2].clear();
    m.send(uih(2, "AT\r"));
    EXPECT_TRUE(wait(probed)) << data[2];
    EXPECT_EQ(dec.errors, 0);
    if (peer >= 0) {
      ::close(peer);
      ::close(lfd);
      peer = lfd = -1;
    }
    broker.reset();
  }
  m.stop();
}

/* Data-mode sends to a peer that stops reading (its window full, and the
 * module's buffer towards it) hold only their own channel: whenever channel
 * 1's payload waits (the module stopped the host on it, or a publication
 * has not ended), channel 2 answers "AT" at once (within 1 s, channel 1 not
 * ended meanwhile); when the wait goes on, the peer reads what it has, and
 * channel 1 goes on and gets its end. Each row sends more than the
 * connection buffers, so that its sends wait on the peer. At its first stop
 * the host sends a window of frames more, as a driver with frames in
 * flight does: none of them is lost. */
TEST_F(Cmux, DataModeSendToASlowPeerHoldsOnlyItsChannel) {
  constexpr int kResumeMs = 2000;  // stopped for longer: the send waits on the peer
  constexpr size_t kStream = 40 * 1024;
  /* A TCP peer of the module on loopback with a small receive buffer; it
   * reads only when drained. */
  struct sink {
    int lfd = -1, fd = -1;
    std::string got;
    uint16_t port = 0;
    sink() { lfd = tcp_listener(&port, 4096); }
    void accept_one() {
      pollfd p{lfd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 10000), 1);
      fd = ::accept(lfd, nullptr, nullptr);
      EXPECT_GE(fd, 0);
    }
    /* Reads what has come, without waiting. */
    void drain() {
      char buf[4096];
      for (int i = 0; i < 1024; i++) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) {
          return;
        }
        got.append(buf, static_cast<size_t>(n));
      }
    }
    ~sink() {
      if (fd >= 0) {
        ::close(fd);
      }
      ::close(lfd);
    }
  };
  int waits = 0;  // how often channel 1 waited on the peer
  /* Frames of 127 bytes the host sends on channel 1 after its first stop
   * (once per row), as a driver with frames in flight does. */
  constexpr size_t kWindow = 7;
  bool window_sent = false;
  /* Channel 2 answers while channel 1 waits. */
  auto probe = [&] {
    data[2].clear();
    const int64_t t0 = now_ms();
    m.send(uih(2, "AT\r"));
    const bool answered = wait([&] { return has_final(data[2], "OK"); }, 10000, true);
    const int64_t ms = now_ms() - t0;
    EXPECT_TRUE(answered) << "channel 2 did not answer while channel 1 waited";
    EXPECT_LT(ms, 1000) << "channel 2 answered after " << ms << " ms";
    EXPECT_EQ(data[2], "\r\nOK\r\n");
    EXPECT_EQ(data[1].find("#XDATAMODE"), std::string::npos) << "channel 1 ended first:\n" << data[1];
    return answered;
  };
  /* Sends n payload bytes on channel 1 as the module lets the host: 250
   * at a time, each followed by a test message whose answer shows that
   * the module has taken them in (and said whether the host is to stop).
   * While stopped, channel 2 is probed; a stop that lasts makes the peer
   * read. False when channel 2 did not answer. */
  auto push = [&](sink &peer, size_t n, char byte) {
    size_t sent = 0;
    for (int i = 0; i < 10000 && sent < n; i++) {
      if (stopped(1)) {
        if (!window_sent) {
          /* A host whose driver has a window of frames on their way when
           * the stop reaches it: they all still fit. */
          window_sent = true;
          const size_t k = std::min<size_t>(kWindow * 127, n - sent);
          std::string frames;
          for (size_t off = 0; off < k; off += 127) {
            frames += uih(1, std::string(std::min<size_t>(127, k - off), byte));
          }
          m.send(frames + message(kMsgTest, "window"));
          sent += k;
          EXPECT_TRUE(test_answered("window")) << "no answer to the test message";
          continue;
        }
        if (!probe()) {
          return false;
        }
        if (!wait([&] { return !stopped(1); }, kResumeMs)) {
          waits++;
          EXPECT_TRUE(wait([&] { peer.drain(); return !stopped(1); }, 10000)) << "channel 1 did not go on";
        }
        continue;
      }
      const size_t k = std::min<size_t>(250, n - sent);
      const std::string tag = "s" + std::to_string(i);
      m.send(uih(1, std::string(k / 2, byte)) + uih(1, std::string(k - k / 2, byte)) + message(kMsgTest, tag));
      sent += k;
      const bool synced = test_answered(tag);
      EXPECT_TRUE(synced) << "no answer to the test message";
      if (!synced) {
        return false;
      }
    }
    return true;
  };
  const auto ended0 = [&] { return data[1].find("\r\n#XDATAMODE: 0\r\n") != std::string::npos; };
  struct row {
    const char *name;
    std::function<void(sink &peer)> run;
  };
  const row rows[] = {
      {"socket",
       [&](sink &peer) {
         const std::string hs = std::to_string(field(at(1, "AT#XSOCKET=1,1,0"), "#XSOCKET"));
         at(1, "AT#XCONNECT=" + hs + ",\"127.0.0.1\"," + std::to_string(peer.port));
         peer.accept_one();
         EXPECT_EQ(at(1, "AT#XSEND=" + hs + ",2,0," + std::to_string(kStream)), "\r\nOK\r\n");
         ASSERT_TRUE(push(peer, kStream, 'd'));
         EXPECT_TRUE(wait([&] { peer.drain(); return ended0(); }, 10000)) << data[1];
         EXPECT_TRUE(wait([&] { peer.drain(); return peer.got.size() >= kStream; }, 10000));
         EXPECT_EQ(peer.got, std::string(kStream, 'd'));
       }},
      {"MQTT publication",
       [&](sink &peer) {
         m.send(uih(1, "AT#XMQTTCON=1,\"\",\"\",\"127.0.0.1\"," + std::to_string(peer.port) + "\r"));
         peer.accept_one();
         EXPECT_TRUE(wait([&] { peer.drain(); return peer.got.size() >= 2; }, 10000));
         const char connack[] = {0x20, 0x02, 0x00, 0x00};
         EXPECT_EQ(::send(peer.fd, connack, sizeof(connack), 0), 4);
         EXPECT_TRUE(wait([&] { return data[1].find("#XMQTTEVT: 0,0\r\n") != std::string::npos; }, 10000))
             << data[1];
         /* Publications of 4000 bytes, each its own data mode. */
         for (size_t total = 0; total < kStream; total += 4000) {
           data[1].clear();
           EXPECT_EQ(at(1, "AT#XMQTTPUB=\"cv/slow\",\"\",0,0"), "\r\nOK\r\n");
           ASSERT_TRUE(push(peer, 4000, 'q'));
           data[1].clear();
           m.send(uih(1, "+++"));
           if (!wait(ended0, kResumeMs)) {
             waits++;
             ASSERT_TRUE(probe());
             EXPECT_TRUE(wait([&] { peer.drain(); return ended0(); }, 10000)) << data[1];
           }
         }
       }},
      {"HTTP request body",
       [&](sink &peer) {
         const std::string hs = std::to_string(field(at(1, "AT#XSOCKET=1,1,0"), "#XSOCKET"));
         at(1, "AT#XCONNECT=" + hs + ",\"127.0.0.1\"," + std::to_string(peer.port));
         peer.accept_one();
         EXPECT_EQ(at(1, "AT#XHTTPCREQ=" + hs + ",\"http://127.0.0.1:" + std::to_string(peer.port) + "/up\",1,1,0," +
                            std::to_string(kStream)),
                   "\r\n#XHTTPCREQ: " + hs + "\r\n\r\nOK\r\n");
         data[1].clear();
         ASSERT_TRUE(push(peer, kStream, 'b'));
         EXPECT_TRUE(wait([&] { peer.drain(); return ended0(); }, 10000)) << data[1];
         EXPECT_TRUE(wait([&] { peer.drain(); return peer.got.find(std::string(kStream, 'b')) != std::string::npos; },
                          10000));
         const std::string answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
         EXPECT_EQ(::send(peer.fd, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
         EXPECT_TRUE(wait([&] { return data[1].find("#XHTTPCSTAT: " + hs + ",204,") != std::string::npos; }, 10000))
             << data[1];
       }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(restart_online());
    fc.clear();
    waits = 0;
    window_sent = false;
    EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
    open({1, 2});
    sink peer;
    r.run(peer);
    EXPECT_GE(waits, 1) << "channel 1 never waited on the peer";
    EXPECT_EQ(at(1, "AT"), "\r\nOK\r\n");
    EXPECT_EQ(at(2, "AT"), "\r\nOK\r\n");
    EXPECT_EQ(dec.errors, 0);
  }
  m.stop();
}

/* A receive waiting for all its bytes with part of them there waits for
 * new data without spinning: over 30 round trips of channel 2 during the
 * wait, the module uses about the CPU time it uses for them without the
 * wait. */
TEST_F(Cmux, AReceiveWaitingForTheRestDoesNotSpin) {
  ASSERT_NO_FATAL_FAILURE(restart_online());
  EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
  open({1, 2});
  int lfd = -1, peer = -1;
  const std::string hs = connected_tcp(&lfd, &peer);
  auto cpu_over_round_trips = [&] {
    const long before = m.cpu_ticks();
    for (int i = 0; i < 30; i++) {
      EXPECT_EQ(at(2, "AT"), "\r\nOK\r\n");
    }
    return m.cpu_ticks() - before;
  };
  const long idle = cpu_over_round_trips();
  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  data[1].clear();
  m.send(uih(1, "AT#XRECV=" + hs + ",0,256,0,8\r"));
  const long waiting = cpu_over_round_trips();
  std::printf("CPU ticks over 30 round trips: %ld waiting, %ld without the wait\n", waiting, idle);
  EXPECT_GE(idle, 0);
  EXPECT_EQ(data[1], "") << "the receive still waits";
  EXPECT_LE(waiting, 2 * idle + 10) << "CPU ticks over the round trips: " << waiting << " waiting, " << idle
                                    << " without the wait";
  ASSERT_EQ(::send(peer, "defgh", 5, 0), 5);
  EXPECT_TRUE(wait([&] { return has_final(data[1], "OK"); })) << data[1];
  EXPECT_EQ(data[1], "\r\n#XRECV: " + hs + ",0,8\r\nabcdefgh\r\nOK\r\n");
  ::close(peer);
  ::close(lfd);
  EXPECT_EQ(dec.errors, 0);
}

/* A block-wise CoAP upload to a peer that never answers waits for the
 * peer's acknowledgement of its first block holding only its own channel:
 * the other channel answers meanwhile, and its cancel ends the upload at
 * once, giving the first channel back. */
TEST_F(Cmux, CoapUploadToASilentPeerHoldsOnlyItsChannel) {
  ASSERT_NO_FATAL_FAILURE(restart_online());
  peers::udp_peer peer;
  const int h = coap_upload(peer.port, 1200, 1200);
  ASSERT_GE(h, 0);
  const std::string hs = std::to_string(h);
  std::string got;
  sockaddr_in from{};
  ASSERT_TRUE(peer.recv(&got, &from, 5000)) << "no first block";
  EXPECT_NE(got.find(std::string(512, 'p')), std::string::npos);

  EXPECT_EQ(at(2, "AT"), "\r\nOK\r\n");
  EXPECT_EQ(at(2, "AT#XCOAPCCANCEL=" + hs), "\r\nOK\r\n");
  EXPECT_TRUE(wait([&] { return data[1].find("#XCOAPCSTAT: " + hs + ",-1,0\r\n") != std::string::npos; }))
      << data[1];
  EXPECT_NE(data[1].find("\r\n#XDATAMODE: -1\r\n"), std::string::npos) << data[1];
  EXPECT_EQ(at(1, "AT"), "\r\nOK\r\n");
  at(1, "AT#XCLOSE=" + hs);
  EXPECT_EQ(dec.errors, 0);
}

/* A modem reset from the second channel during a block-wise CoAP upload on
 * the first that the host cut short (2000 bytes announced, 1000 sent): the
 * first channel gets the upload's end, within 30 s of its last byte, and
 * takes commands again. Real time: the reset is to come while the upload
 * waits for the host, so one wait of 30 s. */
TEST_F(Cmux, ModemResetDuringACutShortCoapUploadEndsItOnItsChannel) {
  ASSERT_NO_FATAL_FAILURE(restart_online());
  peers::udp_peer peer;
  const int h = coap_upload(peer.port, 2000, 1000);
  const int64_t last_byte = now_ms();
  ASSERT_GE(h, 0);
  const std::string hs = std::to_string(h);
  std::string got;
  sockaddr_in from{};
  ASSERT_TRUE(peer.recv(&got, &from, 5000)) << "no first block";

  EXPECT_NE(at(2, "AT#XMODEMRESET").find("\r\n#XMODEMRESET: 0\r\n"), std::string::npos);
  EXPECT_TRUE(wait([&] { return data[1].find("#XCOAPCSTAT: " + hs + ",-1,0\r\n") != std::string::npos; }, 40000))
      << data[1];
  EXPECT_LE(now_ms() - last_byte, 33000);
  EXPECT_NE(data[1].find("\r\n#XDATAMODE: -1\r\n"), std::string::npos) << data[1];
  EXPECT_EQ(at(1, "AT"), "\r\nOK\r\n");
  EXPECT_EQ(dec.errors, 0);
}

/* An HTTP request on the second channel: everything it reports, the socket
 * notifications included, stays on that channel. */
TEST_F(Cmux, HttpRequestOnTheSecondChannelStaysThere) {
  m.stop();
  const std::string dir = std::string(CMUX_TEST_DIR) + "/nginx";
  const uint16_t port = peers::free_loopback_port();
  peers::nginx_peer nginx(dir,
                          "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + dir +
                              "/www;\n  }\n",
                          {port}, {{"small.txt", "hello world\n"}});
  ASSERT_TRUE(nginx.running()) << nginx.log();
  ASSERT_NO_FATAL_FAILURE(restart_online());
  EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
  open({1, 2});
  const int h = field(at(2, "AT#XSOCKET=1,1,0"), "#XSOCKET");
  ASSERT_GE(h, 0);
  const std::string hs = std::to_string(h);
  EXPECT_NE(at(2, "AT#XCONNECT=" + hs + ",\"127.0.0.1\"," + std::to_string(port)).find("#XCONNECT: " + hs + ",1"),
            std::string::npos);
  data[1].clear();
  at(2, "AT#XHTTPCREQ=" + hs + ",\"http://127.0.0.1:" + std::to_string(port) + "/small.txt\",0");
  ASSERT_TRUE(wait([&] { return data[2].find("#XHTTPCSTAT: " + hs + ",") != std::string::npos; }, 20000))
      << data[2];
  EXPECT_NE(data[2].find("#XHTTPCSTAT: " + hs + ",200,12,0"), std::string::npos) << data[2];
  EXPECT_NE(data[2].find("\r\nhello world\n"), std::string::npos) << data[2];
  quiet(300);
  EXPECT_EQ(data[1], "") << "channel 1 got output of channel 2's request";
  // The socket still belongs to channel 2: a second request runs there too.
  data[2].clear();
  at(2, "AT#XHTTPCREQ=" + hs + ",\"http://127.0.0.1:" + std::to_string(port) + "/small.txt\",0");
  ASSERT_TRUE(wait([&] { return data[2].find("#XHTTPCSTAT: " + hs + ",200,12,0") != std::string::npos; }, 20000))
      << data[2];
  EXPECT_EQ(data[1], "");
  EXPECT_EQ(dec.errors, 0);
  m.stop();
}

/* The host closes the multiplexer, or the channel itself, while channel 1
 * runs a command that waits (a send to a peer that stops reading, with a
 * send time-out of 2 s): the plain UART answers "AT" within 2 s of the
 * send's end, and a channel left open answers at once. A command whose
 * channel the host closed answers nowhere; one that "AT#XCMUXCLD" moved to
 * the plain UART answers there. */
TEST_F(Cmux, AHostCloseWhileACommandWaitsLeavesEveryChannelReading) {
  constexpr int kSendMs = 2000;
  struct tc {
    const char *name;
    std::function<void()> close;
    bool answer_on_uart;  // the send's ERROR comes on the plain UART
  };
  const tc cases[] = {
      {"close-down message", [&] { m.send(message(kMsgCld)); }, false},
      {"DISC on DLCI 0", [&] { m.send(disc(0)); }, false},
      {"AT#XCMUXCLD on DLCI 2", [&] { EXPECT_EQ(at(2, "AT#XCMUXCLD"), "\r\nOK\r\n"); }, true},
      {"DISC of the waiting channel",
       [&] {
         EXPECT_TRUE(answered(disc(1), 1, kUa));
         EXPECT_EQ(at(2, "AT"), "\r\nOK\r\n");
         m.send(message(kMsgCld));
       },
       false},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restart_online());
    EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
    open({1, 2});
    int lfd = -1, peer = -1;
    const std::string hs = connected_tcp(&lfd, &peer, 1024);
    EXPECT_EQ(at(1, "AT#XSOCKETOPT=" + hs + ",1,21," + std::to_string(kSendMs / 1000)), "\r\nOK\r\n");
    data[1].clear();
    ASSERT_TRUE(send_paced(1, "AT#XSEND=" + hs + ",0,0,\"" + std::string(8000, 's') + "\"\r"));
    const int64_t t0 = now_ms();
    EXPECT_EQ(at(2, "AT"), "\r\nOK\r\n");
    EXPECT_EQ(data[1], "") << "the send still waits";
    c.close();
    /* "AT" on the plain UART every 200 ms (the first ones may still meet
     * the multiplexer) until one is answered. */
    dec.text.clear();
    bool answered_ok = false;
    for (int i = 0; i < 40 && !answered_ok; i++) {
      m.send("AT\r");
      answered_ok = wait([&] { return has_final(dec.text, "OK"); }, 200);
    }
    EXPECT_TRUE(answered_ok) << dec.text;
    EXPECT_LT(now_ms() - t0, 2 * kSendMs) << dec.text;
    /* The send's end has come: whether its answer came on the UART. */
    quiet(std::max<int>(300, static_cast<int>(t0 + kSendMs + 500 - now_ms())));
    EXPECT_EQ(dec.text.find("ERROR") != std::string::npos, c.answer_on_uart) << dec.text;
    EXPECT_EQ(uart_at("AT"), "\r\nOK\r\n");
    EXPECT_EQ(uart_at("AT#XCMUX?"), "\r\n#XCMUX: 1,4\r\n\r\nOK\r\n");
    ::close(peer);
    ::close(lfd);
    EXPECT_EQ(dec.errors, 0);
  }
}

/* "AT#XCMUXCLD" while channel 1's data-mode piece waits on a peer that
 * stops reading (send time-out 10 s): channel 3 answers "AT" before the
 * close, and the plain UART within 2 s after its "OK"; the transfer cut
 * short ends with "#XDATAMODE: -1" on channel 1, and its rest is dropped. */
TEST_F(Cmux, ClosingTheMultiplexerUnderADataModePieceWaitsForNoPeer) {
  ASSERT_NO_FATAL_FAILURE(restart_online());
  EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
  open({1, 2, 3});
  int lfd = -1, peer = -1;
  const std::string hs = connected_tcp(&lfd, &peer, 4096);
  EXPECT_EQ(at(1, "AT#XSOCKETOPT=" + hs + ",1,21,10"), "\r\nOK\r\n");
  EXPECT_EQ(at(1, "AT#XSEND=" + hs + ",2,0,65536"), "\r\nOK\r\n");
  /* Payload as the module lets the host send it, until the module has
   * stopped the host for 1 s: a piece waits on the peer. */
  bool waiting = false;
  for (int i = 0; i < 400 && !waiting; i++) {
    if (stopped(1)) {
      waiting = !wait([&] { return !stopped(1); }, 1000);
      continue;
    }
    const std::string tag = "d" + std::to_string(i);
    m.send(uih(1, std::string(125, 'd')) + uih(1, std::string(125, 'd')) + message(kMsgTest, tag));
    ASSERT_TRUE(test_answered(tag));
  }
  ASSERT_TRUE(waiting) << "the peer took every piece";
  EXPECT_EQ(at(3, "AT"), "\r\nOK\r\n");
  dec.text.clear();
  EXPECT_EQ(at(2, "AT#XCMUXCLD"), "\r\nOK\r\n");
  const int64_t t0 = now_ms();
  bool answered_ok = false;
  for (int i = 0; i < 100 && !answered_ok; i++) {
    m.send("AT\r");
    answered_ok = wait([&] { return has_final(dec.text, "OK"); }, 200);
  }
  EXPECT_TRUE(answered_ok) << dec.text;
  EXPECT_LT(now_ms() - t0, 2000) << dec.text;
  EXPECT_NE(data[1].find("\r\n#XDATAMODE: -1\r\n"), std::string::npos) << data[1];
  EXPECT_EQ(uart_at("AT#XCMUX?"), "\r\n#XCMUX: 1,4\r\n\r\nOK\r\n");
  ::close(peer);
  ::close(lfd);
  EXPECT_EQ(dec.errors, 0);
}

TEST_F(Cmux, HostClosingTheMultiplexerRestoresAtOnTheUart) {
  struct tc {
    const char *name;
    std::string close;
  };
  const tc cases[] = {{"CLD", message(kMsgCld)}, {"DISC on DLCI 0", disc(0)}};
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uart_at("AT#XCMUX"), "\r\nOK\r\n");
    open({1, 2});
    EXPECT_EQ(at(1, "AT"), "\r\nOK\r\n");
    ASSERT_TRUE(answered(disc(2), 2, kUa));
    // A command right behind the close is the plain UART's.
    dec.text.clear();
    m.send(c.close + "AT\r");
    EXPECT_TRUE(wait([&] { return has_final(dec.text, "OK"); })) << dec.text;
    quiet(200);
    EXPECT_EQ(uart_at("AT"), "\r\nOK\r\n");
    EXPECT_EQ(uart_at("AT#XCMUX?"), "\r\n#XCMUX: 1,4\r\n\r\nOK\r\n");
    // The URC context is on the UART again.
    uart_at("AT%XSIMNOTIFY=\"+CSCON: 0\"");
    EXPECT_TRUE(wait([&] { return dec.text.find("\r\n+CSCON: 0\r\n") != std::string::npos; })) << dec.text;
    dec.frames.clear();
    data.clear();
  }
  EXPECT_EQ(dec.errors, 0);
}

/* Whether the system has a TCP socket that is sending its SYN to port on
 * loopback (the module's connect waiting for an answer). */
bool syn_sent_to(uint16_t port) {
  char want[16];
  std::snprintf(want, sizeof(want), ":%04X", port);
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      char local[64], remote[64], state[8];
      if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, remote, state) == 3 &&
          std::string_view(remote).ends_with(want) && std::string_view(state) == "02") {
        return true;
      }
    }
  }
  return false;
}

/* A connect of channel 1 to a broker whose accept queue is full holds only
 * its channel and ends at the send time-out of 30 s, as a socket's connect
 * does. Meanwhile channel 2's MQTT commands answer at once (within 1 s):
 * the read forms with what holds while the connect waits (not connected,
 * the configuration), the others refuse (a second connect, a disconnect,
 * a new configuration, publish and subscribe). Afterwards nothing is left
 * of the attempt: channel 2 connects and disconnects. */
TEST_F(Cmux, MqttConnectWaitHoldsOnlyItsChannel) {
  ASSERT_NO_FATAL_FAILURE(restart_online());
  EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
  open({1, 2});
  // A backlog of 0 takes one connection, which the filler makes.
  uint16_t port = 0;
  const int lfd = tcp_listener(&port);
  ASSERT_EQ(::listen(lfd, 0), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  pollfd p{filler, POLLOUT, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);

  const std::string cfg = "\r\n#XMQTTCFG: \"cv_default_client_id\",60,1\r\n\r\nOK\r\n";
  data[1].clear();
  const int64_t t0 = now_ms();
  m.send(uih(1, "AT#XMQTTCON=1,\"\",\"\",\"127.0.0.1\"," + std::to_string(port) + "\r"));
  ASSERT_TRUE(wait([&] { return syn_sent_to(port); }, 10000));
  const struct {
    std::string line, answer;
  } probes[] = {
      {"AT#XMQTTCON?", "\r\n#XMQTTCON: 0\r\n\r\nOK\r\n"},
      {"AT#XMQTTCFG?", cfg},
      {"AT#XMQTTCON=1,\"\",\"\",\"127.0.0.1\"," + std::to_string(port), "\r\nERROR\r\n"},
      {"AT#XMQTTCON=0", "\r\nERROR\r\n"},
      {"AT#XMQTTCFG=\"other\"", "\r\nERROR\r\n"},
      {"AT#XMQTTPUB=\"cv/t\",\"m\"", "\r\nERROR\r\n"},
      {"AT#XMQTTSUB=\"cv/t\",0", "\r\nERROR\r\n"},
      {"AT", "\r\nOK\r\n"},
  };
  for (const auto &pr : probes) {
    SCOPED_TRACE(pr.line);
    const int64_t asked = now_ms();
    const bool is_error = pr.answer == "\r\nERROR\r\n";
    EXPECT_EQ(at(2, pr.line, is_error ? "ERROR" : "OK"), pr.answer);
    EXPECT_LT(now_ms() - asked, 1000);
    EXPECT_EQ(data[1], "") << "channel 1 ended before channel 2 answered";
  }
  EXPECT_TRUE(wait([&] { return has_final(data[1], "ERROR"); }, 35000)) << data[1];
  EXPECT_EQ(data[1], "\r\nERROR\r\n");
  EXPECT_GE(now_ms() - t0, 29000);
  EXPECT_LT(now_ms() - t0, 32000);
  ::close(filler);
  ::close(lfd);

  EXPECT_EQ(at(2, "AT#XMQTTCFG?"), cfg);
  mqtt_test::FakeBroker broker(0);
  EXPECT_EQ(at(2, "AT#XMQTTCON=1,\"\",\"\",\"127.0.0.1\"," + std::to_string(broker.port())), "\r\nOK\r\n");
  EXPECT_TRUE(wait([&] { return data[2].find("#XMQTTEVT: 0,0\r\n") != std::string::npos; })) << data[2];
  EXPECT_NE(at(2, "AT#XMQTTCON?").find("#XMQTTCON: 1,"), std::string::npos);
  EXPECT_NE(at(2, "AT#XMQTTCON=0").find("\r\nOK\r\n"), std::string::npos);
  EXPECT_EQ(dec.errors, 0);
}

/* The modem never answers "AT+CGMM": channel 1's command ends with ERROR
 * at the AT client's bound, and channel 2's own command, sent right
 * behind it, waits for that end: a modem command that waits for the modem
 * holds every channel's lines, at most its 30 s. Timed by the module's log
 * stamps, from each line's log to the log of its answer (virtual time).
 * Afterwards the modem's next command on either channel gets ERROR (it
 * waits for the unanswered one) while the module's own commands answer. */
TEST_F(Cmux, AModemCommandThatWaitsForTheModemHoldsEveryChannelAtMostItsBound) {
  ModuleHarness::Options o;
  o.capture_uart1 = true;
  o.scenario = ::testing::TempDir() + std::to_string(getpid()) + "_cmux_scenario.json";
  std::ofstream(o.scenario) << R"({"at": {"stall_from": "AT+CGMM"}})";
  ASSERT_NO_FATAL_FAILURE(restart(o));
  EXPECT_EQ(uart_at("AT#XLOG=1"), "\r\nOK\r\n");
  EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
  open({1, 2});
  data[1].clear();
  data[2].clear();
  m.send(uih(1, "AT+CGMM\r") + uih(2, "AT#XCVVER\r"));
  EXPECT_TRUE(wait([&] { return has_final(data[1], "ERROR") && has_final(data[2], "OK"); }, 10000))
      << data[1] << data[2];
  EXPECT_EQ(data[1], "\r\nERROR\r\n");
  EXPECT_NE(data[2].find("#XCVVER: "), std::string::npos) << data[2];
  /* The firmware's time (ms) of the log line holding offset at. */
  auto stamp = [](const std::string &log, size_t at) -> int64_t {
    const size_t begin = log.rfind('[', at);
    const auto g = regex_text::search(log.substr(begin, 20), R"(^\[(\d+):(\d+):(\d+)\.(\d+),)");
    if (!g) {
      return -1;
    }
    return ((std::stoll((*g)[1]) * 60 + std::stoll((*g)[2])) * 60 + std::stoll((*g)[3])) * 1000 + std::stoll((*g)[4]);
  };
  std::string log;
  size_t cgmm = std::string::npos, cvver = std::string::npos, error = std::string::npos, answer = std::string::npos;
  for (int i = 0; i < 100 && answer == std::string::npos; i++) {
    log = m.uart1();
    cgmm = log.find("RX: AT+CGMM\r\n");
    cvver = log.find("RX: AT#XCVVER\r\n");
    error = cgmm == std::string::npos ? cgmm : log.find("TX: ERROR\r\n", cgmm);
    answer = cvver == std::string::npos ? cvver : log.find("TX: #XCVVER: ", cvver);
    m.read_for(20, 50);  // lets the log drain, bounded
  }
  ASSERT_NE(answer, std::string::npos) << log;
  ASSERT_NE(error, std::string::npos) << log;
  const int64_t cgmm_ms = stamp(log, error) - stamp(log, cgmm);
  /* Both lines came in one write: channel 2's waited from channel 1's
   * log on (its own is logged once it is read). */
  const int64_t cvver_ms = stamp(log, answer) - stamp(log, cgmm);
  EXPECT_GE(cgmm_ms, 29900) << log;
  EXPECT_LE(cgmm_ms, 30500) << log;
  /* Channel 2's line came while channel 1's waited: it was read and
   * answered right after channel 1's end, not before, and within channel
   * 1's bound. */
  EXPECT_GT(cvver, error) << log;
  EXPECT_GE(cvver_ms, 29000) << log;
  EXPECT_LE(cvver_ms, 30500) << log;
  EXPECT_EQ(at(2, "AT+CGMI", "ERROR"), "\r\nERROR\r\n");
  EXPECT_NE(at(1, "AT#XCVVER").find("#XCVVER: "), std::string::npos);
  EXPECT_EQ(dec.errors, 0);
  m.stop();
}

}  // namespace
