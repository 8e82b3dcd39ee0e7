/*
 * The most each heap and fixed buffer of the module has in use under a
 * busy scenario, against its configured size. A whole simulated module in
 * real time drives through its AT channel, at once: two TCP sockets whose
 * data an echo server returns (received automatically), an MQTT
 * connection whose subscription receives the module's own publications
 * back from mosquitto, an HTTP GET of a 6000-byte file from nginx and a
 * confirmable block-wise CoAP GET of 1200 bytes from coap-server. The run
 * then resets itself, and the module program writes each heap's peak
 * (its simulation-only heap report); every one must be above zero (the
 * scenario uses them all), at least what the scenario is known to hold
 * at once, and below its size. The table is printed.
 */
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

#include "coap_server_peer.h"
#include "echo_peers.h"
#include "mosquitto_broker.h"
#include "nginx_peer.h"
#include "regex_text.h"
#include "sockets_at.h"

using namespace sockets_at;

namespace {

const std::string kDir = std::string(HEAP_TEST_DIR) + "/run";

/* n letters of the alphabet that starts at base ('a' or 'A'), in an order
 * that seed varies. */
std::string pattern(size_t n, char base, unsigned seed) {
  std::string s(n, base);
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>(base + (i * seed + (i >> 4)) % 26);
  }
  return s;
}

/* The AT channel as one transcript that is never cleared, so that the
 * URCs of requests running at once all stay in it. */
class channel {
 public:
  explicit channel(ModuleHarness &m) : m_(m) {}

  /* Sends line and waits (bounded) for its final result; what came since. */
  std::string command(const std::string &line, int timeout_ms = 10000) {
    const size_t from = m_.received().size();
    m_.send_line(line);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      const std::string rx = m_.received().substr(from);
      if (rx.find("\r\nOK\r\n") != std::string::npos || rx.find("ERROR\r\n") != std::string::npos) {
        break;
      }
      (void)m_.read_for(20, 200);
    }
    return m_.received().substr(from);
  }

  /* Waits (bounded) until pred holds for the whole transcript. */
  template <typename Pred>
  bool wait(Pred pred, int timeout_ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred(m_.received())) {
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      (void)m_.read_for(20, 200);
    }
    return true;
  }
  bool wait_text(const std::string &text, int timeout_ms = 30000) {
    return wait([&](const std::string &rx) { return rx.find(text) != std::string::npos; }, timeout_ms);
  }

 private:
  ModuleHarness &m_;
};

/* Opens a socket of the given type, connects it to 127.0.0.1:port and
 * returns its handle, or -1. */
int open_connected_socket(channel &ch, int type, uint16_t port) {
  std::string rsp = ch.command("AT#XSOCKET=1," + std::to_string(type) + ",0");
  const int h = field(rsp, "#XSOCKET");
  if (h < 0 || !ok(rsp)) {
    ADD_FAILURE() << rsp;
    return -1;
  }
  rsp = ch.command("AT#XCONNECT=" + std::to_string(h) + ",\"127.0.0.1\"," + std::to_string(port), 20000);
  if (!ok(rsp) || rsp.find("#XCONNECT: " + std::to_string(h) + ",1") == std::string::npos) {
    ADD_FAILURE() << rsp;
    return -1;
  }
  return h;
}

/* Payload bytes of the automatically received "#XRECV: h,0,n" URCs. */
size_t received_bytes(const std::string &rx, int h) {
  size_t total = 0;
  for (const regex_text::groups &g : regex_text::find_all(rx, "#XRECV: " + std::to_string(h) + ",0,([0-9]+)\r\n")) {
    total += std::stoul(g[1]);
  }
  return total;
}

struct heap_row {
  uint32_t size = 0;
  uint32_t peak = 0;
};

/* "<image>\t<heap>\t<size>\t<peak>" lines by heap name. */
std::map<std::string, heap_row> parse_report(const std::string &text) {
  std::map<std::string, heap_row> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string image, name, size, peak;
    if (std::getline(f, image, '\t') && std::getline(f, name, '\t') && std::getline(f, size, '\t') &&
        std::getline(f, peak)) {
      rows[name] = {static_cast<uint32_t>(std::stoul(size)), static_cast<uint32_t>(std::stoul(peak))};
    }
  }
  return rows;
}

TEST(HeapUse, BusyScenarioStaysWithinEveryHeap) {
  // Peers that are child processes start first: user-mode emulation cannot
  // fork once the test program has threads (the echo servers).
  mqtt_test::MosquittoBroker broker;
  ASSERT_TRUE(broker.start({kDir + "/mqtt", "", "", ""})) << broker.log();
  const std::string page = pattern(6000, 'a', 3);
  const uint16_t http_port = peers::free_loopback_port();
  peers::nginx_peer nginx(kDir + "/nginx",
                          "  server {\n    listen 127.0.0.1:" + std::to_string(http_port) + ";\n    root " + kDir +
                              "/nginx/www;\n  }\n",
                          {http_port}, {{"page.txt", page}});
  ASSERT_TRUE(nginx.running()) << nginx.log();
  const std::string resource = pattern(1200, 'A', 5);
  const uint16_t coap_port = peers::free_loopback_udp_port_pair();
  peers::coap_server_peer coap(coap_port);
  ASSERT_TRUE(coap.running() && coap.put("files/big", resource));

  ModuleHarness m;
  ModuleHarness::Options o;
  o.mode = RTOS_TIME_REAL;
  o.heap_report = true;
  m.start(o);
  ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
  channel ch(m);
  ASSERT_TRUE(ok(ch.command("AT+CFUN=1"))) << m.received();
  peers::echo_server echo_a({peers::kind::tcp});
  peers::echo_server echo_b({peers::kind::tcp});

  // MQTT connected with a subscription.
  ASSERT_TRUE(ok(ch.command("AT#XMQTTCFG=\"corvane-heap\",60,1")));
  ASSERT_TRUE(ok(ch.command("AT#XMQTTCON=1,\"\",\"\",\"127.0.0.1\"," + std::to_string(broker.port()))));
  ASSERT_TRUE(ch.wait_text("#XMQTTEVT: 0,0")) << m.received() << broker.log();
  ASSERT_TRUE(ok(ch.command("AT#XMQTTSUB=\"cv/heap/#\",1")));
  ASSERT_TRUE(ch.wait_text("#XMQTTEVT: 7,0")) << m.received();

  // Two TCP sockets that receive automatically, one for HTTP, one for CoAP.
  const int a = open_connected_socket(ch, 1, echo_a.port());
  const int b = open_connected_socket(ch, 1, echo_b.port());
  const int http = open_connected_socket(ch, 1, http_port);
  const int udp = open_connected_socket(ch, 2, coap_port);
  ASSERT_TRUE(a >= 0 && b >= 0 && http >= 0 && udp >= 0) << m.received();
  ASSERT_TRUE(ok(ch.command("AT#XRECVCFG=" + std::to_string(a) + ",1")));
  ASSERT_TRUE(ok(ch.command("AT#XRECVCFG=" + std::to_string(b) + ",1")));

  // Everything at once: the two requests first, then publications and
  // socket traffic while their answers come in.
  const std::string hs = std::to_string(http), us = std::to_string(udp);
  std::string rsp = ch.command("AT#XHTTPCREQ=" + hs + ",\"http://127.0.0.1:" + std::to_string(http_port) +
                               "/page.txt\",0");
  ASSERT_TRUE(ok(rsp)) << rsp;
  rsp = ch.command("AT#XCOAPCREQ=" + us + ",\"files/big\",1,1,0,1");
  ASSERT_TRUE(ok(rsp)) << rsp;
  constexpr int kRounds = 3;
  const std::string data_a = pattern(400, 'a', 7), data_b = pattern(300, 'a', 11),
                    pub = pattern(300, 'A', 13);
  for (int i = 0; i < kRounds; i++) {
    rsp = ch.command("AT#XMQTTPUB=\"cv/heap/" + std::to_string(i) + "\",\"" + pub + "\",1,0");
    ASSERT_TRUE(ok(rsp)) << rsp;
    rsp = ch.command("AT#XSEND=" + std::to_string(a) + ",0,0,\"" + data_a + "\"");
    ASSERT_TRUE(ok(rsp)) << rsp;
    rsp = ch.command("AT#XSEND=" + std::to_string(b) + ",0,0,\"" + data_b + "\"");
    ASSERT_TRUE(ok(rsp)) << rsp;
  }

  EXPECT_TRUE(ch.wait_text("#XHTTPCSTAT: " + hs + ",200,6000,")) << m.received();
  EXPECT_TRUE(ch.wait_text("#XCOAPCSTAT: " + us + ",69,1200")) << m.received();
  EXPECT_TRUE(ch.wait([&](const std::string &rx) {
    return received_bytes(rx, a) >= kRounds * data_a.size() && received_bytes(rx, b) >= kRounds * data_b.size();
  })) << m.received();
  EXPECT_TRUE(ch.wait([&](const std::string &rx) {
    size_t n = 0;
    for (size_t p = rx.find("#XMQTTEVT: 2,0"); p != std::string::npos; p = rx.find("#XMQTTEVT: 2,0", p + 1)) {
      n++;
    }
    return n >= kRounds;
  })) << m.received();
  EXPECT_NE(m.received().find("\r\n#XMQTTMSG: 9,300\r\ncv/heap/2\r\n" + pub + "\r\n"), std::string::npos)
      << m.received();

  // The run ends by its own reset: the module program writes the report.
  ASSERT_TRUE(ok(ch.command("AT#XRESET")));
  ASSERT_TRUE(m.wait_runs(2, 30000));
  const std::string report = m.heap_report();
  const std::map<std::string, heap_row> rows = parse_report(report);
  m.stop();

  std::printf("%-28s %10s %10s\n", "heap", "size", "peak");
  for (const auto &[name, r] : rows) {
    std::printf("%-28s %10u %10u\n", name.c_str(), r.size, r.peak);
  }
  // Each heap the scenario uses, with the least its peak must reach: the
  // HTTP request's 2049-byte receive buffer and the MQTT connection's two
  // 512-byte buffers on the C heap, a 400-byte send in the transmit region,
  // a 512-byte CoAP block in a received datagram (and in the receive
  // region), a publication's header with its 9-character topic and id.
  const struct {
    const char *name;
    uint32_t least;
  } expected[] = {
      {"application heap (C heap)", 2049 + 2 * 512}, {"RTOS system heap", 1},
      {"AT monitor heap", 1},                         {"modem library heap", 1},
      {"modem transmit region", 400},                 {"modem receive region", 512},
      {"MQTT receive buffer", 2 + 2 + 9 + 2},         {"MQTT transmit buffer", 2 + 2 + 9 + 2},
      {"CoAP client message buffer", 1},              {"CoAP client receive buffer", 512},
  };
  for (const auto &e : expected) {
    SCOPED_TRACE(e.name);
    auto it = rows.find(e.name);
    ASSERT_NE(it, rows.end()) << report;
    EXPECT_GE(it->second.peak, e.least);
    EXPECT_LT(it->second.peak, it->second.size);
  }
}

}  // namespace
