/*
 * The fixture of the CMUX tests of a whole module: the module on its AT
 * UART with the host's 27.010 initiator, command and frame helpers per
 * channel, restarts in virtual or real time, and loopback peers.
 */
#ifndef CMUX_FIXTURE_H_
#define CMUX_FIXTURE_H_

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

#include "cmux_initiator.h"
#include "loopback.h"
#include "module_harness.h"
#include "regex_text.h"
#include "udp_peer.h"

namespace cmux_fixture {

using namespace cmux_test;

inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Cmux : public ::testing::Test {
 protected:
  void SetUp() override {
    m.start({});
    ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
    m.read_for(50, 500);
  }
  void TearDown() override { m.stop(); }

  /* Reads until pred holds or timeout_ms of wall time passed. Channel data
   * collects per DLCI, other frames in dec.frames, plain bytes in dec.text.
   * frame_by_frame tests pred after each channel frame, in the order the
   * module sent them, and leaves the frames behind the one that made it
   * hold unread: it tells which of two channels answered first, also where
   * both answers come in one read (virtual time). */
  template <class Pred>
  bool wait(Pred pred, int timeout_ms = 5000, bool frame_by_frame = false) {
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
      for (auto it = dec.frames.begin(); it != dec.frames.end();) {
        if (it->dlci != 0 && it->is(kUih)) {
          data[it->dlci] += it->info;
          it = dec.frames.erase(it);
          if (frame_by_frame && pred()) {
            return true;
          }
        } else {
          ++it;
        }
      }
      if (pred()) {
        return true;
      }
      if (now_ms() >= deadline) {
        return false;
      }
      dec.feed(m.read_for(20, 200));
    }
  }
  /* Whether the module answered the test message with tag (the answer is
   * taken): it has taken in every frame sent before it. */
  bool test_answered(const std::string &tag) {
    return wait([&] {
      for (auto it = dec.frames.begin(); it != dec.frames.end(); ++it) {
        if (it->dlci == 0 && it->is(kUih) && it->info.size() == tag.size() + 2 &&
            static_cast<uint8_t>(it->info[0]) == response_of(kMsgTest) && it->info.substr(2) == tag) {
          dec.frames.erase(it);
          return true;
        }
      }
      return false;
    });
  }
  /* Sends bytes on a channel as the module lets the host: two frames at a
   * time (well within the room the module keeps after it stops the host),
   * each pair followed by a test message whose answer shows that the
   * module took them in and said whether the host is to stop. False when
   * the module did not answer or did not let the host go on. */
  bool send_paced(uint8_t dlci, const std::string &bytes) {
    for (size_t off = 0, i = 0; off < bytes.size(); i++) {
      if (stopped(dlci) && !wait([&] { return !stopped(dlci); }, 10000)) {
        return false;
      }
      std::string frames;
      for (int f = 0; f < 2 && off < bytes.size(); f++) {
        const std::string_view piece = std::string_view(bytes).substr(off, 127);
        frames += uih(dlci, piece);
        off += piece.size();
      }
      const std::string tag = "p" + std::to_string(i);
      m.send(frames + message(kMsgTest, tag));
      if (!test_answered(tag)) {
        return false;
      }
    }
    return true;
  }
  /* Lets the module run for a while and collects what it sent. */
  void quiet(int ms = 300) {
    const int64_t end = now_ms() + ms;
    wait([&] { return now_ms() >= end; }, ms + 1000);
  }

  static bool has_final(const std::string &s, const std::string &final_result) {
    return s.find("\r\n" + final_result + "\r\n") != std::string::npos;
  }

  /* Takes s up to and including its final result; what came after (a URC
   * right behind it) stays. */
  static std::string take_through_final(std::string &s, const std::string &final_result) {
    const std::string f = "\r\n" + final_result + "\r\n";
    const size_t pos = s.find(f);
    const size_t end = pos == std::string::npos ? s.size() : pos + f.size();
    std::string out = s.substr(0, end);
    s.erase(0, end);
    return out;
  }

  /* A command on the plain UART: everything up to its final result. */
  std::string uart_at(const std::string &line, const std::string &final_result = "OK") {
    dec.text.clear();
    m.send(line + "\r");
    EXPECT_TRUE(wait([&] { return has_final(dec.text, final_result); })) << line << ":\n" << dec.text;
    return take_through_final(dec.text, final_result);
  }
  /* A command on a channel: everything up to its final result. */
  std::string at(uint8_t dlci, const std::string &line, const std::string &final_result = "OK") {
    data[dlci].clear();
    m.send(uih(dlci, line + "\r"));
    EXPECT_TRUE(wait([&] { return has_final(data[dlci], final_result); }))
        << "DLCI " << int(dlci) << " " << line << ":\n" << data[dlci];
    return take_through_final(data[dlci], final_result);
  }
  /* The host's command frame and the module's answer to it. */
  bool answered(const std::string &frame_bytes, uint8_t dlci, uint8_t type) {
    m.send(frame_bytes);
    bool seen = false;
    wait([&] {
      for (auto it = dec.frames.begin(); it != dec.frames.end(); ++it) {
        if (it->dlci == dlci && it->is(type) && it->cr && it->pf()) {
          dec.frames.erase(it);
          seen = true;
          return true;
        }
      }
      return false;
    });
    return seen;
  }
  /* The host opens DLCI 0 and the given channels. */
  void open(std::initializer_list<uint8_t> channels) {
    ASSERT_TRUE(answered(sabm(0), 0, kUa)) << dec.text;
    for (uint8_t d : channels) {
      ASSERT_TRUE(answered(sabm(d), d, kUa)) << int(d);
    }
  }
  /* Restarts the module with the options; fresh channel state. */
  void restart(const ModuleHarness::Options &o) {
    m.stop();
    m.start(o);
    ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
    m.read_for(50, 500);
    dec = decoder{};
    data.clear();
    fc.clear();
  }
  /* Restarts the module in real time, online, for tests with real peers;
   * with a modem core scenario if one is given. */
  void restart_online(const char *scenario_json = nullptr, bool capture_console = false) {
    ModuleHarness::Options o;
    o.mode = RTOS_TIME_REAL;
    o.capture_console = capture_console;
    if (scenario_json) {
      o.scenario = ::testing::TempDir() + std::to_string(getpid()) + "_cmux_scenario.json";
      std::ofstream(o.scenario) << scenario_json;
    }
    ASSERT_NO_FATAL_FAILURE(restart(o));
    uart_at("AT+CFUN=1");
  }
  /* Starts CMUX with channels 1 and 2 and, on channel 1, a CoAP upload of
   * announced bytes on a UDP socket connected to the loopback peer at port;
   * sent bytes of it follow in frames of 100. The socket's handle, or -1. */
  int coap_upload(uint16_t port, size_t announced, size_t sent) {
    EXPECT_EQ(uart_at("AT+CMUX=0"), "\r\nOK\r\n");
    open({1, 2});
    const int h = field(at(1, "AT#XSOCKET=1,2,0"), "#XSOCKET");
    const std::string hs = std::to_string(h);
    at(1, "AT#XCONNECT=" + hs + ",\"127.0.0.1\"," + std::to_string(port));
    const std::string rsp = at(1, "AT#XCOAPCREQ=" + hs + ",\"up\",2,1,0,1,0," + std::to_string(announced));
    if (h < 0 || rsp != "\r\nOK\r\n") {
      ADD_FAILURE() << rsp;
      return -1;
    }
    for (size_t off = 0; off < sent; off += 100) {
      m.send(uih(1, std::string(std::min<size_t>(100, sent - off), 'p')));
    }
    return h;
  }
  /* Restarts the module in virtual time with a modem core scenario. */
  void restart_with(const std::string &scenario_json) {
    ModuleHarness::Options o;
    o.scenario = ::testing::TempDir() + std::to_string(getpid()) + "_cmux_scenario.json";
    std::ofstream(o.scenario) << scenario_json;
    restart(o);
  }
  /* A TCP listener of the test on a free loopback port (its number in
   * *port), with a receive buffer of rcvbuf bytes for its connections (0:
   * the system's). */
  static int tcp_listener(uint16_t *port, int rcvbuf = 0) {
    const int fd = peers::loopback_listener(port, rcvbuf);
    EXPECT_GE(fd, 0);
    return fd;
  }
  /* A TCP socket of channel dlci connected to a peer of the test (its
   * receive buffer as tcp_listener's); the peer's end in *peer, the
   * listener in *lfd. Returns the handle text. */
  std::string connected_tcp(int *lfd, int *peer, int rcvbuf = 0, uint8_t dlci = 1) {
    uint16_t port = 0;
    *lfd = tcp_listener(&port, rcvbuf);
    const int h = field(at(dlci, "AT#XSOCKET=1,1,0"), "#XSOCKET");
    EXPECT_GE(h, 0);
    const std::string hs = std::to_string(h);
    const std::string rsp = at(dlci, "AT#XCONNECT=" + hs + ",\"127.0.0.1\"," + std::to_string(port));
    EXPECT_NE(rsp.find("#XCONNECT: " + hs + ",1\r\n"), std::string::npos) << rsp;
    pollfd p{*lfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    *peer = ::accept(*lfd, nullptr, nullptr);
    EXPECT_GE(*peer, 0);
    return hs;
  }
  /* The first number after "name: " on channel output, or -1. */
  static int field(const std::string &s, const std::string &name) {
    const auto n = regex_text::capture(s, name + ": (-?[0-9]+)");
    return n ? std::stoi(*n) : -1;
  }
  /* Whether the module told the host to stop sending on dlci (its last
   * modem status for the channel had FC set); takes the status messages
   * that came. */
  bool stopped(uint8_t dlci) {
    for (auto it = dec.frames.begin(); it != dec.frames.end();) {
      if (it->dlci == 0 && it->is(kUih) && it->info.size() >= 4 && static_cast<uint8_t>(it->info[0]) == kMsgMsc) {
        fc[static_cast<uint8_t>(it->info[2]) >> 2] = (it->info[3] & 2) != 0;
        it = dec.frames.erase(it);
      } else {
        ++it;
      }
    }
    return fc[dlci];
  }
  /* Has the modem send a notification (the command goes on channel dlci). */
  void notify(uint8_t dlci, const std::string &text) { at(dlci, "AT%XSIMNOTIFY=\"" + text + "\""); }

  ModuleHarness m;
  decoder dec;
  std::map<uint8_t, std::string> data;
  std::map<uint8_t, bool> fc;
};

}  // namespace cmux_fixture

#endif /* CMUX_FIXTURE_H_ */
