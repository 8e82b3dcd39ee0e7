/*
 * The CoAP client commands at the AT channel of a whole simulated module,
 * in real time against libcoap's coap-server on loopback: GET of a short
 * and a block-wise resource, hexadecimal output, PUT and POST with
 * payloads streamed in data mode (one block, several blocks, refused
 * early), error codes, manual pulls, Observe with cancel, CoAPS with a
 * pre-shared key, and bad parameters that leave no request behind.
 */
#include <algorithm>
#include <memory>

#include "coap_server_peer.h"
#include "regex_text.h"
#include "udp_peer.h"
#include "sockets_at.h"

using namespace sockets_at;

namespace {

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    char c = static_cast<char>('a' + (i * seed + (i >> 5)) % 26);
    s[i] = c;
  }
  return s;
}

const std::string kSmall = "hello coap";
const char kPsk[] = "module-test-key";
const std::string kBig = pattern(1200, 7);

class server_env : public testing::Environment {
 public:
  void SetUp() override {
    port = peers::free_loopback_udp_port_pair();
    server = std::make_unique<peers::coap_server_peer>(port, kPsk);
    ok = server->running() && server->put("files/small", kSmall) && server->put("files/big", kBig);
  }
  void TearDown() override { server.reset(); }
  uint16_t port = 0;
  bool ok = false;
  std::unique_ptr<peers::coap_server_peer> server;
};
server_env *g_env = static_cast<server_env *>(testing::AddGlobalTestEnvironment(new server_env));

/* Opens a UDP socket (handle expect) connected to the server. */
int open_udp(ModuleHarness &m, int expect) {
  return open_connected(m, "AT#XSOCKET=1,2,0", expect, g_env->port) ? expect : -1;
}

struct result {
  std::string stat;  // fields of #XCOAPCSTAT after the handle
  std::string body;  // delivered payload, reassembled by offset
  bool offsets_ok = true;
  std::string raw;
};

/* The payload pieces "#XCOAPCDATA: h,offset,len" CR LF bytes in rx. */
result collect(const std::string &rx, int h, size_t chars_per_byte = 1) {
  result r;
  r.raw = rx;
  const std::string hs = std::to_string(h);
  if (const auto stat = regex_text::capture(rx, "#XCOAPCSTAT: " + hs + ",(-?[0-9]+,[0-9]+)\r\n")) {
    r.stat = *stat;
  }
  const std::string tag = "\r\n#XCOAPCDATA: " + hs + ",";
  for (size_t pos = rx.find(tag); pos != std::string::npos; pos = rx.find(tag, pos)) {
    const size_t eol = rx.find("\r\n", pos + 2);
    int off = 0, len = 0;
    if (eol == std::string::npos || std::sscanf(rx.c_str() + pos + tag.size(), "%d,%d", &off, &len) != 2) {
      break;
    }
    if (static_cast<size_t>(off) != r.body.size() / chars_per_byte) {
      r.offsets_ok = false;
    }
    r.body += rx.substr(eol + 2, chars_per_byte * static_cast<size_t>(len));
    pos = eol + 2 + chars_per_byte * static_cast<size_t>(len);
  }
  return r;
}

/* Starts a request and waits for its "#XCOAPCSTAT". */
result request(ModuleHarness &m, int h, const std::string &params, size_t chars_per_byte = 1) {
  const std::string hs = std::to_string(h);
  const std::string rsp = at(m, "AT#XCOAPCREQ=" + hs + "," + params);
  if (!ok(rsp)) {
    ADD_FAILURE() << params << ": " << rsp;
    return {};
  }
  EXPECT_TRUE(wait_for(m, "#XCOAPCSTAT: " + hs + ",", 20000)) << m.received();
  (void)m.read_for(20, 100);
  return collect(m.received(), h, chars_per_byte);
}

/* Starts a request with a payload of announced bytes, sends data (then
 * "+++" when it is shorter) and waits for "#XCOAPCSTAT". */
result upload(ModuleHarness &m, int h, const std::string &params, size_t announced, const std::string &data) {
  const std::string hs = std::to_string(h);
  const std::string rsp = at(m, "AT#XCOAPCREQ=" + hs + "," + params + "," + std::to_string(announced));
  if (!ok(rsp)) {
    ADD_FAILURE() << params << ": " << rsp;
    return {};
  }
  m.clear_received();
  m.send(data);
  if (data.size() < announced) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m.send("+++");
  }
  EXPECT_TRUE(wait_for(m, "#XCOAPCSTAT: " + hs + ",", 20000)) << m.received();
  (void)m.read_for(20, 100);
  return collect(m.received(), h);
}

std::string to_hex(const std::string &s) {
  static const char d[] = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o.push_back(d[c >> 4]);
    o.push_back(d[c & 15]);
  }
  return o;
}

TEST(Coap, GetPutPostAndResponseCodes) {
  ASSERT_TRUE(g_env->ok) << "coap-server did not start or take the files";
  ModuleHarness m;
  start_online(m);
  const int h = open_udp(m, 0);
  ASSERT_GE(h, 0);

  struct {
    std::string what, params, stat, body;
    size_t chars_per_byte;
  } gets[] = {
      {"short, non-confirmable", "\"files/small\",1", "69,10", kSmall, 1},
      {"block-wise, confirmable", "\"files/big\",1,1,0,1", "69,1200", kBig, 1},
      {"hexadecimal", "\"/files/small\",1,1,1,1", "69,10", to_hex(kSmall), 2},
      {"not found", "\"files/none\",1,1,0,1", "132,9", "Not Found", 1},
      {"nine parameters", "\"files/small\",1,1,0,1,0,0", "69,10", kSmall, 1},
      {"two extra options", "\"files/small\",1,1,0,1,0,0,4,\"0x0102\",17,\"0x2a\"", "69,10", kSmall, 1},
  };
  for (const auto &c : gets) {
    SCOPED_TRACE(c.what);
    result r = request(m, h, c.params, c.chars_per_byte);
    EXPECT_EQ(r.stat, c.stat) << r.raw;
    EXPECT_TRUE(r.body == c.body) << "payload of " << r.body.size() << " B, expected " << c.body.size();
    EXPECT_TRUE(r.offsets_ok) << r.raw;
  }
  // Three 512-byte blocks arrived as three pieces.
  result big = request(m, h, "\"files/big\",1,1,0,1");
  EXPECT_NE(big.raw.find("#XCOAPCDATA: 0,512,512\r\n"), std::string::npos) << big.raw;
  EXPECT_NE(big.raw.find("#XCOAPCDATA: 0,1024,176\r\n"), std::string::npos) << big.raw;

  // Payloads from data mode: one block and three blocks, each read back.
  const std::string one = pattern(100, 3), three = pattern(1200, 5);
  for (const std::string *data : {&one, &three}) {
    SCOPED_TRACE(data->size());
    result r = upload(m, h, "\"up/" + std::to_string(data->size()) + "\",3,1,0,1,42", data->size(), *data);
    EXPECT_TRUE(r.stat == "65,0" || r.stat == "68,0") << r.raw;
    result back = request(m, h, "\"up/" + std::to_string(data->size()) + "\",1,1,0,1");
    EXPECT_EQ(back.stat, "69," + std::to_string(data->size())) << back.raw;
    EXPECT_TRUE(back.body == *data) << back.body.size();
  }

  // A server that refuses the payload before it has all arrived: the
  // request ends with its code, the rest of the payload is dropped and data
  // mode ends; the next request works.
  result refused = upload(m, h, "\"time\",2,1,0,1,42", three.size(), three);
  EXPECT_EQ(refused.stat, "133,18") << refused.raw;
  EXPECT_NE(refused.body.find("Method Not Allowed"), std::string::npos);
  EXPECT_TRUE(wait_for(m, "#XDATAMODE: ")) << m.received();
  result again = request(m, h, "\"files/small\",1,1,0,1");
  EXPECT_EQ(again.stat, "69,10") << again.raw;

  EXPECT_TRUE(ok(at(m, "AT#XCLOSE=0")));
  m.stop();
}

TEST(Coap, ManualPullsObserveCancelAndBadParameters) {
  ASSERT_TRUE(g_env->ok) << "coap-server did not start or take the files";
  ModuleHarness m;
  start_online(m);
  ASSERT_EQ(open_udp(m, 0), 0);
  ASSERT_EQ(open_udp(m, 1), 1);

  EXPECT_NE(at(m, "AT#XCOAPCREQ=?").find("#XCOAPCREQ: <handle>,<path>,<method>[,<auto_reception>[,<format>[,"
                                         "<confirmable>[,<content_format>[,<payload_len>[,<opt_num>,<opt_val>"
                                         "...]]]]]]]\r\n"),
            std::string::npos);
  EXPECT_NE(at(m, "AT#XCOAPCDATA=?").find("#XCOAPCDATA: <handle>[,<length>]\r\n"), std::string::npos);
  EXPECT_NE(at(m, "AT#XCOAPCCANCEL=?").find("#XCOAPCCANCEL: <handle>\r\n"), std::string::npos);

  // Refused starts leave no request behind.
  const std::string p = "\"files/small\"";
  for (const std::string &bad : {
           std::string("AT#XCOAPCREQ?"),
           std::string("AT#XCOAPCREQ=0,") + p,
           "AT#XCOAPCREQ=5," + p + ",1",
           "AT#XCOAPCREQ=0,\"" + std::string(161, 'p') + "\",1",
           "AT#XCOAPCREQ=0," + p + ",0",
           "AT#XCOAPCREQ=0," + p + ",8",
           "AT#XCOAPCREQ=0," + p + ",1,2",
           "AT#XCOAPCREQ=0," + p + ",1,1,2",
           "AT#XCOAPCREQ=0," + p + ",1,1,0,2",
           "AT#XCOAPCREQ=0," + p + ",1,1,0,0,0,-1",
           "AT#XCOAPCREQ=0," + p + ",1,1,0,0,256",
           "AT#XCOAPCREQ=0," + p + ",1,1,0,0,0,0,17",
           "AT#XCOAPCREQ=0," + p + ",1,1,0,0,0,0,17,\"0x123\"",
           "AT#XCOAPCREQ=0," + p + ",1,1,0,0,0,0,17,\"0x\"",
           "AT#XCOAPCREQ=0," + p + ",1,1,0,0,0,0,2429,\"" + std::string(193, 'k') + "\"",
           "AT#XCOAPCREQ=0," + p + ",1,1,0,0,0,0,1,\"a\",2,\"b\",3,\"c\",4,\"d\",5,\"e\"",
           "AT#XCOAPCREQ=0," + p + ",1,1,0,0,0,0,\"x\",\"a\"",
           std::string("AT#XCOAPCDATA=0"),
           std::string("AT#XCOAPCCANCEL=0"),
           std::string("AT#XCOAPCDATA?"),
       }) {
    SCOPED_TRACE(bad.substr(0, 80));
    EXPECT_TRUE(error(at(m, bad))) << m.received();
  }
  result r = request(m, 0, p + ",1");
  EXPECT_EQ(r.stat, "69,10") << r.raw;

  // Manual mode: each block waits for pulls; a second request, even on
  // another socket, is refused meanwhile; automatic requests cannot pull.
  std::string rsp = at(m, "AT#XCOAPCREQ=0,\"files/big\",1,0,0,1");
  ASSERT_TRUE(ok(rsp)) << rsp;
  ASSERT_TRUE(wait_for(m, "#XCOAPCHEAD: 0,69,512")) << m.received();
  EXPECT_TRUE(error(at(m, "AT#XCOAPCREQ=1," + p + ",1")));
  EXPECT_TRUE(error(at(m, "AT#XCOAPCDATA=1")));
  std::string body, all = m.received();
  for (int i = 0; i < 40 && all.find("#XCOAPCSTAT: 0,") == std::string::npos; i++) {
    rsp = at(m, "AT#XCOAPCDATA=0,200");
    ASSERT_TRUE(ok(rsp)) << rsp;
    (void)m.read_for(50, 150);
    all += m.received();
    const std::string &rx = m.received();
    const size_t at_data = rx.find("\r\n#XCOAPCDATA: 0,");
    ASSERT_NE(at_data, std::string::npos) << rx;
    int off = 0, len = 0;
    ASSERT_EQ(std::sscanf(rx.c_str() + at_data + 17, "%d,%d", &off, &len), 2) << rx;
    EXPECT_EQ(static_cast<size_t>(off), body.size());
    EXPECT_LE(len, 200);
    body += rx.substr(rx.find("\r\n", at_data + 2) + 2, static_cast<size_t>(len));
  }
  EXPECT_TRUE(body == kBig) << body.size();
  EXPECT_NE(all.find("#XCOAPCSTAT: 0,69,1200"), std::string::npos) << all;
  EXPECT_TRUE(error(at(m, "AT#XCOAPCDATA=0")));

  // Observe (option 6, value 0x00): notifications keep coming at offset 0
  // until the request is cancelled.
  rsp = at(m, "AT#XCOAPCREQ=1,\"time\",1,1,0,1,0,0,6,\"0x00\"");
  ASSERT_TRUE(ok(rsp)) << rsp;
  ASSERT_TRUE(wait_for(m, "#XCOAPCDATA: 1,0,")) << m.received();
  m.clear_received();
  ASSERT_TRUE(wait_for(m, "#XCOAPCDATA: 1,0,", 5000)) << "a notification";
  EXPECT_EQ(m.received().find("#XCOAPCSTAT"), std::string::npos) << m.received();
  rsp = at(m, "AT#XCOAPCCANCEL=1");
  ASSERT_TRUE(ok(rsp)) << rsp;
  EXPECT_TRUE(wait_for(m, "#XCOAPCSTAT: 1,-1,")) << m.received();
  EXPECT_TRUE(error(at(m, "AT#XCOAPCCANCEL=1")));

  r = request(m, 1, p + ",1");
  EXPECT_EQ(r.stat, "69,10") << r.raw;
  EXPECT_TRUE(ok(at(m, "AT#XCLOSE=0")));
  EXPECT_TRUE(ok(at(m, "AT#XCLOSE=1")));
  m.stop();
}

// CoAPS: a DTLS socket with a pre-shared key stored through "AT%CMNG"
// carries a block-wise GET.
/* A block-wise upload to a peer that never acknowledges its first block:
 * the channel waits for the block to be taken at most the request's wait,
 * then data mode ends with the time-out and, once the client gives up,
 * the request with -1. Virtual time: the waits pass at once. */
TEST(Coap, UploadToASilentPeerEndsAfterTheBlockWait) {
  peers::udp_peer peer;
  ModuleHarness m;
  m.start({});
  ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
  ASSERT_TRUE(ok(at(m, "AT+CFUN=1"))) << m.received();
  ASSERT_TRUE(open_connected(m, "AT#XSOCKET=1,2,0", 0, peer.port));
  // The payload right behind the command line (see below).
  m.clear_received();
  m.send("AT#XCOAPCREQ=0,\"up\",2,1,0,1,0,1200\r" + std::string(1200, 'p'));
  std::string got;
  sockaddr_in from{};
  ASSERT_TRUE(peer.recv(&got, &from, 10000)) << "no first block";
  EXPECT_TRUE(wait_for(m, "\r\n#XDATAMODE: -1\r\n", 20000)) << m.received();
  EXPECT_TRUE(wait_for(m, "#XCOAPCSTAT: 0,-1,0\r\n", 20000)) << m.received();
  EXPECT_TRUE(ok(at(m, "AT"))) << m.received();
  m.stop();
}

/* A block-wise upload the host cuts short (2000 bytes announced) to a peer
 * that never answers, with the channel reading on (1000 bytes sent) or held
 * on the second block (1100 sent): once the host has been quiet for the
 * request's wait the upload fails, data mode ends, and the channel takes
 * commands again. Virtual time (Cmux.ModemResetDuringACutShortCoapUpload...
 * measures the wait in real time). */
TEST(Coap, UploadCutShortEndsAfterTheHostWait) {
  for (const size_t sent : {1000u, 1100u}) {
    SCOPED_TRACE(sent);
    peers::udp_peer peer;
    ModuleHarness m;
    ModuleHarness::Options o;
    o.capture_console = true;
    m.start(o);
    ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
    ASSERT_TRUE(ok(at(m, "AT+CFUN=1"))) << m.received();
    ASSERT_TRUE(open_connected(m, "AT#XSOCKET=1,2,0", 0, peer.port));
    // The payload right behind the command line: in virtual time the
    // module's clock runs on while it has nothing to do, also between the
    // host's "OK" and its next write.
    m.clear_received();
    m.send("AT#XCOAPCREQ=0,\"up\",2,1,0,1,0,2000\r" + std::string(sent, 'p'));
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(peer.recv(&got, &from, 10000)) << "no first block";
    EXPECT_TRUE(wait_for(m, "\r\n#XDATAMODE: -1\r\n", 20000)) << m.received();
    EXPECT_TRUE(wait_for(m, "#XCOAPCSTAT: 0,-1,0\r\n", 20000)) << m.received();
    const std::string &rx = m.received();
    EXPECT_LT(rx.find("\r\nOK\r\n"), rx.find("#XDATAMODE")) << rx;
    EXPECT_LT(rx.find("#XDATAMODE"), rx.find("#XCOAPCSTAT")) << rx;
    EXPECT_TRUE(ok(at(m, "AT"))) << m.received();
    EXPECT_NE(m.console().find("CoAP payload timeout: " + std::to_string(std::min<size_t>(sent, 1024)) + " / "),
              std::string::npos)
        << m.console();
    m.stop();
  }
}

TEST(Coap, BlockwiseGetOverDtls) {
  ASSERT_TRUE(g_env->ok) << "coap-server did not start or take the files";
  ModuleHarness m;
  start_online(m, [&] {
    std::string hex;
    for (unsigned char c : std::string(kPsk)) {
      char b[3];
      std::snprintf(b, sizeof(b), "%02x", c);
      hex += b;
    }
    ASSERT_TRUE(ok(at(m, "AT%CMNG=0,77,3,\"" + hex + "\""))) << m.received();
    ASSERT_TRUE(ok(at(m, "AT%CMNG=0,77,4,\"corvane\""))) << m.received();
  });
  ASSERT_TRUE(open_connected(m, "AT#XSSOCKET=1,2,0,77", 0, static_cast<uint16_t>(g_env->port + 1)));
  result r = request(m, 0, "\"files/big\",1,1,0,1");
  EXPECT_EQ(r.stat, "69,1200") << r.raw;
  EXPECT_TRUE(r.body == kBig) << r.body.size();
  EXPECT_TRUE(r.offsets_ok);
  EXPECT_TRUE(ok(at(m, "AT#XCLOSE=0")));
  m.stop();
}

}  // namespace
