/*
 * The HTTP client commands at the AT channel of a whole simulated module,
 * in real time against nginx on loopback: GET of a small and a larger file
 * byte-exact, HEAD, 404, POST without a body and with one streamed in data
 * mode, hexadecimal output, manual pulls, cancel and socket close during a
 * request, HTTPS with a provisioned CA, and bad parameters that leave the
 * state as it was; against a scripted server, chunked responses split
 * across reads or with trailers, a server that closes after a body of
 * several reads, and the head's fields (interim heads, copies of the
 * length, HTTP/1.0 and the connection's end).
 */
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "http_script_peer.h"
#include "nginx_peer.h"
#include "regex_text.h"
#include "sockets_at.h"

using namespace sockets_at;

namespace {

const std::string kDir = std::string(HTTPC_TEST_DIR) + "/run";
const std::string kCerts = HTTPC_TEST_CERTS;

std::string big_content() {
  std::string s;
  uint32_t x = 12345;
  for (int i = 0; i < 6000; i++) {
    x = x * 1103515245u + 12345u;
    s.push_back(static_cast<char>((x >> 16) & 0xFF));
  }
  // No frame text inside the body.
  for (auto &c : s) {
    if (c == '#') c = '$';
  }
  return s;
}

const std::map<std::string, std::string> kFiles = {
    {"small.txt", "hello world\n"}, {"index.html", "<p>index</p>\n"}, {"big.bin", big_content()}};

std::string read_file(const std::string &name) {
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/* nginx on free loopback ports serving the documents; "/post" answers a
 * POST with 200 "posted\n" and logs its body to body_log(), "/close"
 * answers with "Connection: close", "/empty" with an empty body. With
 * certificates the same on a TLS listener too. */
class NginxServer {
 public:
  struct Options {
    std::string dir;                           // config, logs and documents
    std::string certs;                         // with a server certificate: a TLS listener too
    std::map<std::string, std::string> files;  // document name -> content
  };

  // Starts and waits (bounded) until every listener accepts connections.
  bool start(const Options &opts) {
    dir_ = opts.dir;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    port_ = peers::free_loopback_port();
    const uint16_t sink = peers::free_loopback_port();
    std::vector<uint16_t> ports{port_, sink};
    const std::string locations = "    root " + dir_ + "/www;\n    location = /post { access_log " + dir_ +
                                  "/body.log body; proxy_pass http://127.0.0.1:" + std::to_string(sink) +
                                  "/sink; }\n    location = /close { keepalive_timeout 0; return 200 \"closing\\n\"; }\n"
                                  "    location = /empty { return 200 \"\"; }\n";
    std::string c = "  log_format body '$request_body';\n";
    c += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n" + locations + "  }\n";
    c += "  server {\n    listen 127.0.0.1:" + std::to_string(sink) + ";\n    location / { return 200 \"posted\\n\"; }\n  }\n";
    if (!opts.certs.empty()) {
      tls_port_ = peers::free_loopback_port();
      ports.push_back(tls_port_);
      c += "  server {\n    listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl;\n    ssl_certificate " +
           opts.certs + "/test_server.pem;\n    ssl_certificate_key " + opts.certs + "/test_server.key;\n" +
           locations + "  }\n";
    }
    nginx_ = std::make_unique<peers::nginx_peer>(dir_, c, ports, opts.files);
    return nginx_->running();
  }
  uint16_t port() const { return port_; }
  uint16_t tls_port() const { return tls_port_; }
  std::string body_log() const { return read_file(dir_ + "/body.log"); }
  std::string log() const { return nginx_ ? nginx_->log() : ""; }

 private:
  std::unique_ptr<peers::nginx_peer> nginx_;
  uint16_t port_ = 0, tls_port_ = 0;
  std::string dir_;
};

/* Opens a stream socket (its handle must be expect) and connects it to
 * 127.0.0.1:port; the handle or -1. */
int open_http_socket(ModuleHarness &m, uint16_t port, int expect, const std::string &open_cmd = "AT#XSOCKET=1,1,0") {
  return open_connected(m, open_cmd, expect, port) ? expect : -1;
}

struct result {
  std::string head;  // "status,length" of #XHTTPCHEAD, empty if none
  std::string stat;  // fields of #XHTTPCSTAT after the handle
  std::string body;  // delivered body, reassembled by offset
  bool offsets_ok = true;
  std::string raw;
};

/* Collects the output of one request on h from rx. */
result collect(const std::string &rx, int h, size_t chars_per_byte = 1) {
  result r;
  r.raw = rx;
  const std::string hs = std::to_string(h);
  if (const auto head = regex_text::capture(rx, "#XHTTPCHEAD: " + hs + ",(-?[0-9]+,-?[0-9]+)\r\n")) {
    r.head = *head;
  }
  if (const auto stat = regex_text::capture(rx, "#XHTTPCSTAT: " + hs + ",(-?[0-9]+,[0-9]+,[01])\r\n")) {
    r.stat = *stat;
  }
  const std::string tag = "\r\n#XHTTPCDATA: " + hs + ",";
  for (size_t pos = rx.find(tag); pos != std::string::npos; pos = rx.find(tag, pos)) {
    size_t eol = rx.find("\r\n", pos + 2);
    int off = 0, len = 0;
    if (eol == std::string::npos || std::sscanf(rx.c_str() + pos + tag.size(), "%d,%d", &off, &len) != 2) {
      break;
    }
    if (static_cast<size_t>(off) != r.body.size()) {
      r.offsets_ok = false;
    }
    r.body += rx.substr(eol + 2, chars_per_byte * static_cast<size_t>(len));
    pos = eol + 2 + chars_per_byte * static_cast<size_t>(len);
  }
  return r;
}

/* Starts a request and waits for its "#XHTTPCSTAT". */
result request(ModuleHarness &m, int h, const std::string &params, size_t chars_per_byte = 1,
               int timeout_ms = 20000) {
  const std::string hs = std::to_string(h);
  std::string rsp = at(m, "AT#XHTTPCREQ=" + hs + "," + params);
  if (!ok(rsp) || rsp.find("#XHTTPCREQ: " + hs + "\r\n") == std::string::npos) {
    ADD_FAILURE() << params << ": " << rsp;
    return {};
  }
  EXPECT_TRUE(wait_for(m, "#XHTTPCSTAT: " + hs + ",", timeout_ms)) << m.received();
  (void)m.read_for(20, 100);
  return collect(m.received(), h, chars_per_byte);
}

std::string url(uint16_t port, const std::string &path, const std::string &scheme = "http") {
  return "\"" + scheme + "://127.0.0.1:" + std::to_string(port) + path + "\"";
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

TEST(Httpc, GetHeadPostAndStatusCodes) {
  NginxServer srv;
  ASSERT_TRUE(srv.start({kDir + "/plain", "", kFiles})) << srv.log();
  ModuleHarness m;
  start_online(m);
  const int h = open_http_socket(m, srv.port(), 0);
  ASSERT_GE(h, 0);
  const std::string big = kFiles.at("big.bin");

  struct {
    std::string what, params, head, stat, body;
  } cases[] = {
      {"small", url(srv.port(), "/small.txt") + ",0", "200,12", "200,12,0", "hello world\n"},
      {"big", url(srv.port(), "/big.bin") + ",0", "200,6000", "200,6000,0", big},
      {"no path", url(srv.port(), "") + ",0", "200,13", "200,13,0", "<p>index</p>\n"},
      {"query and fragment", url(srv.port(), "/small.txt?a=1&b=2#frag") + ",0", "200,12", "200,12,0",
       "hello world\n"},
      {"head", url(srv.port(), "/big.bin") + ",4", "200,6000", "200,0,0", ""},
      {"extra headers", url(srv.port(), "/small.txt") + ",0,1,0,0,\"X-Test: 1\",\"Accept-Language: en\"", "200,12",
       "200,12,0", "hello world\n"},
      {"headers right after the method", url(srv.port(), "/small.txt") + ",0,\"X-Test: 2\"", "200,12", "200,12,0",
       "hello world\n"},
      {"hex", url(srv.port(), "/small.txt") + ",0,1,1", "200,12", "200,12,0", to_hex("hello world\n")},
      {"empty body", url(srv.port(), "/empty") + ",0", "200,0", "200,0,0", ""},
      {"post without body", url(srv.port(), "/post") + ",1,1,0,0", "200,7", "200,7,0", "posted\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    result r = request(m, h, c.params, c.what == "hex" ? 2 : 1);
    EXPECT_EQ(r.head, c.head) << r.raw;
    EXPECT_EQ(r.stat, c.stat) << r.raw;
    EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " B, expected " << c.body.size();
    EXPECT_TRUE(r.offsets_ok);
  }

  // Not found: the status and nginx's page come through.
  result r = request(m, h, url(srv.port(), "/missing") + ",0");
  EXPECT_EQ(r.head.substr(0, 4), "404,") << r.raw;
  EXPECT_EQ(r.stat.substr(0, 4), "404,") << r.raw;
  EXPECT_NE(r.body.find("404"), std::string::npos) << r.raw;

  // A body streamed in data mode reaches the server.
  const std::string body = "name=corvane&value=42";
  std::string rsp = at(m, "AT#XHTTPCREQ=" + std::to_string(h) + "," + url(srv.port(), "/post") + ",1,1,0," +
                              std::to_string(body.size()));
  ASSERT_TRUE(ok(rsp)) << rsp;
  EXPECT_NE(rsp.find("#XHTTPCREQ: " + std::to_string(h) + "\r\n"), std::string::npos) << rsp;
  m.clear_received();
  m.send(body);
  ASSERT_TRUE(wait_for(m, "#XHTTPCSTAT: " + std::to_string(h) + ",")) << m.received();
  (void)m.read_for(20, 100);
  r = collect(m.received(), h);
  EXPECT_EQ(r.head, "200,7") << r.raw;
  EXPECT_EQ(r.stat, "200,7,0") << r.raw;
  EXPECT_EQ(r.body, "posted\n");
  EXPECT_NE(srv.body_log().find(body), std::string::npos) << srv.body_log();

  // The server closing the connection is reported in the final URC.
  r = request(m, h, url(srv.port(), "/close") + ",0");
  EXPECT_EQ(r.head, "200,8") << r.raw;
  EXPECT_EQ(r.stat, "200,8,1") << r.raw;
  (void)at(m, "AT#XCLOSE=" + std::to_string(h));
  m.stop();
}

TEST(Httpc, ManualModeCancelCloseAndBadParameters) {
  NginxServer srv;
  ASSERT_TRUE(srv.start({kDir + "/manual", "", kFiles})) << srv.log();
  ModuleHarness m;
  start_online(m);
  const int h = open_http_socket(m, srv.port(), 0);
  ASSERT_GE(h, 0);
  const std::string hs = std::to_string(h);
  const std::string big = kFiles.at("big.bin");

  EXPECT_NE(at(m, "AT#XHTTPCREQ=?").find("#XHTTPCREQ: <handle>,<url>,<method>[,<auto_reception>[,<format>[,"
                                         "<body_len>[,<header>]...]]]\r\n"),
            std::string::npos);
  EXPECT_NE(at(m, "AT#XHTTPCDATA=?").find("#XHTTPCDATA: <handle>[,<length>]\r\n"), std::string::npos);
  EXPECT_NE(at(m, "AT#XHTTPCCANCEL=?").find("#XHTTPCCANCEL: <handle>\r\n"), std::string::npos);

  // Refused starts leave no request behind.
  const std::string u = url(srv.port(), "/small.txt");
  for (const std::string &bad :
       {std::string("AT#XHTTPCREQ?"), "AT#XHTTPCREQ=" + hs, "AT#XHTTPCREQ=" + hs + "," + u, "AT#XHTTPCREQ=7," + u + ",0",
        "AT#XHTTPCREQ=" + hs + "," + u + ",5", "AT#XHTTPCREQ=" + hs + "," + u + ",0,2",
        "AT#XHTTPCREQ=" + hs + "," + u + ",0,1,2", "AT#XHTTPCREQ=" + hs + "," + u + ",0,1,0,10",
        "AT#XHTTPCREQ=" + hs + "," + u + ",1,1,0,-1", "AT#XHTTPCREQ=" + hs + ",\"\",0",
        "AT#XHTTPCREQ=" + hs + ",\"/small.txt\",0", "AT#XHTTPCREQ=" + hs + ",\"http://:80/x\",0",
        "AT#XHTTPCREQ=" + hs + ",\"ftp://127.0.0.1:" + std::to_string(srv.port()) + "/small.txt\",0",
        "AT#XHTTPCREQ=" + hs + ",\"http://" + std::string(256, 'h') + "/\",0",
        "AT#XHTTPCREQ=" + hs + ",\"http://a/" + std::string(300, 'p') + "\",0",
        "AT#XHTTPCREQ=" + hs + "," + u + ",0,1,0,0,\"" + std::string(600, 'x') + "\"", "AT#XHTTPCDATA=" + hs,
        std::string("AT#XHTTPCDATA"), "AT#XHTTPCCANCEL=" + hs, std::string("AT#XHTTPCDATA?"), std::string("AT#XHTTPCCANCEL?")}) {
    SCOPED_TRACE(bad.substr(0, 80));
    EXPECT_TRUE(error(at(m, bad))) << m.received();
  }
  result r = request(m, h, u + ",0");
  EXPECT_EQ(r.stat, "200,12,0") << r.raw;

  // Manual mode: the body waits for pulls; a second request on the handle
  // is refused meanwhile.
  std::string rsp = at(m, "AT#XHTTPCREQ=" + hs + "," + url(srv.port(), "/big.bin") + ",0,0");
  ASSERT_TRUE(ok(rsp)) << rsp;
  ASSERT_TRUE(wait_for(m, "#XHTTPCHEAD: " + hs + ",200,6000")) << m.received();
  EXPECT_TRUE(error(at(m, "AT#XHTTPCREQ=" + hs + "," + u + ",0")));
  EXPECT_TRUE(error(at(m, "AT#XHTTPCDATA=" + hs + "9")));
  std::string body, all;
  for (int i = 0; i < 40 && all.find("#XHTTPCSTAT: " + hs + ",") == std::string::npos; i++) {
    rsp = at(m, "AT#XHTTPCDATA=" + hs + ",1000");
    ASSERT_TRUE(ok(rsp)) << rsp;
    (void)m.read_for(20, 50);
    all += m.received();
    const std::string &rx = m.received();
    size_t p = rx.find("\r\n#XHTTPCDATA: " + hs + ",");
    ASSERT_NE(p, std::string::npos) << rx;
    int off = 0, len = 0;
    ASSERT_EQ(std::sscanf(rx.c_str() + p + 15 + hs.size() + 1, "%d,%d", &off, &len), 2) << rx;
    EXPECT_EQ(static_cast<size_t>(off), body.size());
    EXPECT_LE(len, 1000);
    body += rx.substr(rx.find("\r\n", p + 2) + 2, static_cast<size_t>(len));
  }
  EXPECT_TRUE(body == big) << body.size();
  EXPECT_NE(all.find("#XHTTPCSTAT: " + hs + ",200,6000,0"), std::string::npos) << all;

  // Cancel during a manual request: the cancel form with the bytes sent.
  ASSERT_TRUE(ok(at(m, "AT#XHTTPCREQ=" + hs + "," + url(srv.port(), "/big.bin") + ",0,0")));
  ASSERT_TRUE(wait_for(m, "#XHTTPCHEAD: " + hs + ",200,6000")) << m.received();
  ASSERT_TRUE(ok(at(m, "AT#XHTTPCDATA=" + hs + ",100")));
  rsp = at(m, "AT#XHTTPCCANCEL=" + hs);
  ASSERT_TRUE(ok(rsp)) << rsp;
  EXPECT_TRUE(wait_for(m, "#XHTTPCSTAT: " + hs + ",-1,100,0")) << m.received();
  EXPECT_TRUE(error(at(m, "AT#XHTTPCCANCEL=" + hs)));
  // The rest of the cancelled response is still on the connection: a new
  // one carries the next request.
  ASSERT_TRUE(ok(at(m, "AT#XCLOSE=" + hs)));
  ASSERT_EQ(open_http_socket(m, srv.port(), h), h);

  // Closing the socket during a request: "#XCLOSE" and then the cancel form.
  ASSERT_TRUE(ok(at(m, "AT#XHTTPCREQ=" + hs + "," + url(srv.port(), "/big.bin") + ",0,0")));
  ASSERT_TRUE(wait_for(m, "#XHTTPCHEAD: " + hs + ",200")) << m.received();
  rsp = at(m, "AT#XCLOSE=" + hs);
  ASSERT_TRUE(ok(rsp)) << rsp;
  ASSERT_TRUE(wait_for(m, "#XHTTPCSTAT: " + hs + ",-1,0,0")) << m.received();
  const std::string &rx = m.received();
  EXPECT_LT(rx.find("#XCLOSE: " + hs), rx.find("\r\nOK\r\n"));
  EXPECT_LT(rx.find("\r\nOK\r\n"), rx.find("#XHTTPCSTAT"));
  EXPECT_TRUE(error(at(m, "AT#XHTTPCREQ=" + hs + "," + u + ",0")));

  // A new socket serves requests again.
  const int h2 = open_http_socket(m, srv.port(), 0);
  ASSERT_GE(h2, 0);
  r = request(m, h2, url(srv.port(), "/big.bin") + ",0");
  EXPECT_EQ(r.stat, "200,6000,0") << r.raw;
  EXPECT_TRUE(r.body == big);
  m.stop();
}

TEST(Httpc, HttpsWithProvisionedCa) {
  NginxServer srv;
  ASSERT_TRUE(srv.start({kDir + "/tls", kCerts, kFiles})) << srv.log();
  ModuleHarness m;
  start_online(m, [&] {
    const std::string ca = read_file(kCerts + "/test_ca.pem");
    ASSERT_TRUE(ok(at(m, "AT%CMNG=0,42,0,\"" + ca + "\""))) << m.received();
  });
  const int h = open_http_socket(m, srv.tls_port(), 0, "AT#XSSOCKET=1,1,0,42");
  ASSERT_GE(h, 0);
  result r = request(m, h, url(srv.tls_port(), "/small.txt", "https") + ",0");
  EXPECT_EQ(r.head, "200,12") << r.raw;
  EXPECT_EQ(r.stat, "200,12,0") << r.raw;
  EXPECT_EQ(r.body, "hello world\n");
  m.stop();
}

/* Lets a scripted reply write its next piece only once the test has seen
 * the pieces before it arrive at the channel. */
class PieceGate {
 public:
  void open() {
    std::lock_guard<std::mutex> g(m_);
    opened_++;
    cv_.notify_all();
  }
  // Waits (bounded) until piece i may be written.
  bool wait(size_t i) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return opened_ >= i; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  size_t opened_ = 0;
};

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

/* The scripted server's reply of the current case: its pieces, each
 * written once the test opened the gate for it. */
struct ScriptedReply {
  std::mutex m;
  std::vector<std::string> pieces;
  bool close = false;
  std::shared_ptr<PieceGate> gate;

  peers::http_script_peer::reply get() {
    std::lock_guard<std::mutex> g(m);
    peers::http_script_peer::reply r;
    r.pieces = pieces;
    r.close = close;
    auto gt = gate;
    r.before_piece = [gt](size_t i) { return gt->wait(i); };
    return r;
  }
  void set(std::vector<std::string> p, bool c, std::shared_ptr<PieceGate> g) {
    std::lock_guard<std::mutex> l(m);
    pieces = std::move(p);
    close = c;
    gate = std::move(g);
  }
};

/* Waits until the body delivered on h (automatic reception) is n bytes. */
bool wait_body(ModuleHarness &m, int h, size_t n) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (collect(m.received(), h).body.size() < n) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    (void)m.read_for(20, 200);
  }
  return true;
}

// A chunked response ends where its framing ends, whatever the reads it
// arrives in: the last chunk and the blank line split apart, trailers, and
// chunk data that looks like the end. The body reaches the host unchanged.
TEST(Httpc, ChunkedResponseAcrossReads) {
  ModuleHarness m;
  start_online(m);
  // The server's thread starts after the module's process (nothing forks
  // while it runs).
  ScriptedReply script;
  peers::http_script_peer srv([&](const std::string &, int) { return script.get(); });
  const int h = open_http_socket(m, srv.port(), 0);
  ASSERT_GE(h, 0);
  const std::string hs = std::to_string(h);
  const std::string u = url(srv.port(), "/chunked");

  const struct {
    std::string what;
    std::vector<std::string> body;  // in the pieces it is written in
    bool manual;
  } cases[] = {
      {"end split after the last chunk", {"5\r\nhello\r\n0\r\n", "\r\n"}, false},
      {"end split inside its line break", {"5\r\nhello\r\n0\r", "\n\r\n"}, false},
      {"trailers", {"5\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n"}, false},
      {"trailers split", {"5\r\nhello\r\n0\r\nX-Su", "m: 5\r\n\r\n"}, false},
      {"chunk data ending like the end", {"5\r\nab0\r\n\r\n", "3\r\nxyz\r\n0\r\n\r\n"}, false},
      {"manual pulls, trailers split", {"5\r\nhello\r\n0\r\nX-Su", "m: 5\r\n\r\n"}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto gate = std::make_shared<PieceGate>();
    std::vector<std::string> pieces = c.body;
    pieces[0] = kChunkedHead + pieces[0];
    script.set(pieces, false, gate);
    std::string body;
    for (const auto &p : c.body) {
      body += p;
    }
    std::string rsp = at(m, "AT#XHTTPCREQ=" + hs + "," + u + ",0" + (c.manual ? ",0" : ""));
    ASSERT_TRUE(ok(rsp)) << rsp;
    // In manual mode the output of the pulls, taken off the channel's.
    std::string pulled;
    auto take = [&] {
      pulled += m.received();
      m.clear_received();
    };
    const std::string stat = "#XHTTPCSTAT: " + hs + ",";
    size_t expected = 0;
    for (size_t i = 0; i < c.body.size(); i++) {
      expected += c.body[i].size();
      if (c.manual) {
        // Pull until what was written so far has come (bounded).
        ASSERT_TRUE(wait_for(m, "#XHTTPCHEAD: " + hs + ",200,-1") || pulled.find("#XHTTPCHEAD") != std::string::npos)
            << m.received();
        take();
        for (int n = 0; n < 50 && collect(pulled, h).body.size() < expected && pulled.find(stat) == std::string::npos;
             n++) {
          ASSERT_TRUE(ok(at(m, "AT#XHTTPCDATA=" + hs))) << m.received();
          take();
        }
      } else {
        ASSERT_TRUE(wait_body(m, h, expected)) << m.received();
      }
      gate->open();
    }
    EXPECT_TRUE(pulled.find(stat) != std::string::npos || wait_for(m, stat, 10000)) << pulled << m.received();
    result r = collect(pulled + m.received(), h);
    EXPECT_EQ(r.head, "200,-1") << r.raw;
    EXPECT_EQ(r.stat, "200," + std::to_string(body.size()) + ",0") << r.raw;
    EXPECT_EQ(r.body, body) << r.raw;
    EXPECT_TRUE(r.offsets_ok) << r.raw;
  }
  (void)at(m, "AT#XCLOSE=" + hs);
  m.stop();
}

// A server that writes a whole long response at once and closes: the rest
// the socket holds after the hang-up reaches the host before the request
// finishes, with a length and without one.
TEST(Httpc, ServerClosingAfterLongBody) {
  ModuleHarness m;
  start_online(m);
  // The server's thread starts after the module's process (nothing forks
  // while it runs).
  ScriptedReply script;
  peers::http_script_peer srv([&](const std::string &, int) { return script.get(); });
  std::string body;
  for (int i = 0; i < 10000; i++) {
    body.push_back(static_cast<char>('a' + (i * 7) % 26));
  }
  const struct {
    std::string what, head, stat;
    bool length;
  } cases[] = {
      {"with a length", "200,10000", "200,10000,1", true},
      {"without a length", "200,-1", "200,10000,1", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string head = "HTTP/1.1 200 OK\r\n";
    if (c.length) {
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    script.set({head + body}, true, std::make_shared<PieceGate>());
    const int h = open_http_socket(m, srv.port(), 0);
    ASSERT_GE(h, 0);
    const std::string hs = std::to_string(h);
    result r = request(m, h, url(srv.port(), "/long") + ",0", 1, 15000);
    EXPECT_EQ(r.head, c.head) << r.raw;
    EXPECT_EQ(r.stat, c.stat) << r.raw;
    EXPECT_TRUE(r.body == body) << "body of " << r.body.size() << " B";
    EXPECT_TRUE(r.offsets_ok);
    ASSERT_TRUE(ok(at(m, "AT#XCLOSE=" + hs)));
  }
  m.stop();
}

// The status, the length and the connection's end come from the head's
// header fields, whatever the case of their names and whatever other
// fields hold the same words; interim heads before the answer are passed
// over; copies of the length that agree are one length, copies that differ
// fail the request at once; an HTTP/1.0 answer closes unless it says
// keep-alive. The request names the server's port.
TEST(Httpc, HeadFieldsByNameAndHostWithPort) {
  ModuleHarness m;
  start_online(m);
  // The server's thread starts after the module's process (nothing forks
  // while it runs).
  ScriptedReply script;
  peers::http_script_peer srv([&](const std::string &, int) { return script.get(); });
  const std::string ok200 = "HTTP/1.1 200 OK\r\n";
  const struct {
    std::string what;
    std::vector<std::string> pieces;  // the response up to its body, in the pieces it is written in
    std::string head, stat;           // empty head: none is reported, and stat is the start of the failure
    bool close;
  } cases[] = {
      {"upper-case length", {ok200 + "CONTENT-LENGTH: 5\r\n"}, "200,5", "200,5,0", false},
      {"mixed-case length", {ok200 + "Content-length: 5\r\n"}, "200,5", "200,5,0", false},
      {"close in another case", {ok200 + "Content-Length: 5\r\nConnection: Close\r\n"}, "200,5", "200,5,1", true},
      {"a field ending like the length", {ok200 + "X-Original-Content-Length: 999\r\nContent-Length: 5\r\n"},
       "200,5", "200,5,0", false},
      {"100 Continue first", {"HTTP/1.1 100 Continue\r\n\r\n" + ok200 + "Content-Length: 5\r\n"}, "200,5",
       "200,5,0", false},
      {"103 Early Hints first, the answer later",
       {"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n", ok200 + "Content-Length: 5\r\n"},
       "200,5", "200,5,0", false},
      {"the length twice", {ok200 + "Content-Length: 5\r\nContent-Length: 5\r\n"}, "200,5", "200,5,0", false},
      {"the length listed twice", {ok200 + "Content-Length: 5, 5\r\n"}, "200,5", "200,5,0", false},
      {"lengths that differ", {ok200 + "Content-Length: 5\r\nContent-Length: 6\r\n"}, "", "-1,", false},
      {"HTTP/1.0 without Connection", {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n"}, "200,5", "200,5,1", true},
      {"HTTP/1.0 keep-alive", {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n"}, "200,5",
       "200,5,0", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto gate = std::make_shared<PieceGate>();
    std::vector<std::string> pieces = c.pieces;
    pieces.back() += "\r\nhello";
    script.set(pieces, c.close, gate);
    const int h = open_http_socket(m, srv.port(), 0);
    ASSERT_GE(h, 0);
    m.clear_received();
    const std::string hs = std::to_string(h);
    ASSERT_TRUE(ok(at(m, "AT#XHTTPCREQ=" + hs + "," + url(srv.port(), "/fields") + ",0")));
    for (size_t i = 1; i < pieces.size(); i++) {
      gate->open();
    }
    // At once: well before the idle time-out.
    EXPECT_TRUE(wait_for(m, "#XHTTPCSTAT: " + hs + ",", 5000)) << m.received();
    (void)m.read_for(20, 100);
    result r = collect(m.received(), h);
    EXPECT_EQ(r.head, c.head) << r.raw;
    EXPECT_EQ(c.head.empty() ? r.stat.substr(0, c.stat.size()) : r.stat, c.stat) << r.raw;
    EXPECT_EQ(r.body, c.head.empty() ? "" : "hello") << r.raw;
    ASSERT_TRUE(ok(at(m, "AT#XCLOSE=" + hs)));
  }
  const auto reqs = srv.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().find("\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) + "\r\n"), std::string::npos)
      << reqs.back();

  // A request on a socket whose peer closed after an HTTP/1.0 answer ends
  // with its failure at once.
  script.set({"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, true, std::make_shared<PieceGate>());
  const int h = open_http_socket(m, srv.port(), 0);
  ASSERT_GE(h, 0);
  const std::string hs = std::to_string(h);
  result r = request(m, h, url(srv.port(), "/fields") + ",0", 1, 5000);
  EXPECT_EQ(r.stat, "200,5,1") << r.raw;
  m.clear_received();
  ASSERT_TRUE(ok(at(m, "AT#XHTTPCREQ=" + hs + "," + url(srv.port(), "/again") + ",0"))) << m.received();
  EXPECT_TRUE(wait_for(m, "#XHTTPCSTAT: " + hs + ",-1,", 5000)) << m.received();
  ASSERT_TRUE(ok(at(m, "AT#XCLOSE=" + hs)));
  m.stop();
}

// The body ends where its framing says: bytes after it answer no request
// and are dropped, whatever the mode; chunks frame a body beside a length.
// An answer that is no HTTP, a length that is no number, a length beside a
// coding other than chunked and a chunk size that overflows fail the
// request at once, well before the idle time-out (the server keeps the
// connection).
TEST(Httpc, FramingEndsTheBodyOrFailsAtOnce) {
  ModuleHarness m;
  start_online(m);
  // The server's thread starts after the module's process (nothing forks
  // while it runs).
  ScriptedReply script;
  peers::http_script_peer srv([&](const std::string &, int) { return script.get(); });
  const std::string ok200 = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
  // A second response in the same write.
  const std::string next = ok200 + "Content-Length: 8\r\n\r\nSMUGGLED";
  const std::string length_of_both = "Content-Length: " + std::to_string(chunked.size() + next.size()) + "\r\n";
  const struct {
    std::string what, reply;
    bool manual;
    std::string head, stat, body;  // empty head: none is reported
  } cases[] = {
      {"bytes after the length", ok200 + "Content-Length: 5\r\n\r\nhello\r\n", false, "200,5", "200,5,0", "hello"},
      {"bytes after the length, pulled", ok200 + "Content-Length: 5\r\n\r\nhello\r\n", true, "200,5", "200,5,0",
       "hello"},
      {"bytes after the last chunk", kChunkedHead + chunked + "XYZ", false, "200,-1",
       "200," + std::to_string(chunked.size()) + ",0", chunked},
      {"no HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, "", "-1,", ""},
      {"negative length", ok200 + "Content-Length: -5\r\n\r\nhello", false, "", "-1,", ""},
      {"23-digit length", ok200 + "Content-Length: 12345678901234567890123\r\n\r\nhello", false, "", "-1,", ""},
      {"overflowing chunk size", kChunkedHead + "fffffffffffffffffffff\r\nhello", false, "200,-1", "-1,", ""},
      // Chunks frame the body whatever a length beside them says (here the
      // length covers the next response too): that response is no body.
      {"chunked, then a length", ok200 + "Transfer-Encoding: chunked\r\n" + length_of_both + "\r\n" + chunked + next,
       false, "200,-1", "200," + std::to_string(chunked.size()) + ",0", chunked},
      {"a length, then chunked", ok200 + length_of_both + "Transfer-Encoding: chunked\r\n\r\n" + chunked + next,
       false, "200,-1", "200," + std::to_string(chunked.size()) + ",0", chunked},
      {"a length, then chunked, pulled", ok200 + length_of_both + "Transfer-Encoding: chunked\r\n\r\n" + chunked + next,
       true, "200,-1", "200," + std::to_string(chunked.size()) + ",0", chunked},
      {"a length beside another coding", ok200 + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello" + next,
       false, "", "-1,", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    script.set({c.reply}, false, std::make_shared<PieceGate>());
    const int h = open_http_socket(m, srv.port(), 0);
    ASSERT_GE(h, 0);
    m.clear_received();
    const std::string hs = std::to_string(h);
    const std::string stat = "#XHTTPCSTAT: " + hs + ",";
    ASSERT_TRUE(ok(at(m, "AT#XHTTPCREQ=" + hs + "," + url(srv.port(), "/framing") + ",0" + (c.manual ? ",0" : ""))));
    // In manual mode the output of the pull, taken off the channel's.
    std::string seen;
    if (c.manual) {
      // The whole response came in one read: one pull takes its body.
      ASSERT_TRUE(wait_for(m, "#XHTTPCHEAD: " + hs + ",", 5000)) << m.received();
      seen = m.received();
      m.clear_received();
      ASSERT_TRUE(ok(at(m, "AT#XHTTPCDATA=" + hs))) << m.received();
    }
    EXPECT_TRUE(seen.find(stat) != std::string::npos || wait_for(m, stat, 5000)) << seen << m.received();
    (void)m.read_for(20, 100);
    result r = collect(seen + m.received(), h);
    EXPECT_EQ(r.head, c.head) << r.raw;
    EXPECT_EQ(c.stat.back() == ',' ? r.stat.substr(0, c.stat.size()) : r.stat, c.stat) << r.raw;
    EXPECT_EQ(r.body, c.body) << r.raw;
    ASSERT_TRUE(ok(at(m, "AT#XCLOSE=" + hs)));
  }
  m.stop();
}

// What a server sends on an idle keep-alive connection, after a complete
// answer and before the next request, answers no request: the next request
// drops it and closes the connection, and ends at once as on a connection
// its server has closed. A response there is not taken for the next
// request's answer, and garbage is not read as a bad one; the server sees
// the connection end without the request.
TEST(Httpc, BytesOnAnIdleConnectionAnswerNoRequest) {
  ModuleHarness m;
  start_online(m);
  // The server's thread starts after the module's process (nothing forks
  // while it runs).
  ScriptedReply script;
  peers::http_script_peer srv([&](const std::string &, int) { return script.get(); });
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED";
  const struct {
    std::string what, idle;
    bool manual, body;  // the next request pulls its answer, sends a body
  } cases[] = {
      {"a response", smuggled, false, false},
      {"a response, the next request pulled", smuggled, true, false},
      {"a response, the next request with a body", smuggled, false, true},
      {"garbage", "garbage\r\n", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto gate = std::make_shared<PieceGate>();
    // The answer, then (once the gate opens) the bytes on the idle connection.
    script.set({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", c.idle}, false, gate);
    const int h = open_http_socket(m, srv.port(), 0);
    ASSERT_GE(h, 0);
    const std::string hs = std::to_string(h);
    result r = request(m, h, url(srv.port(), "/first") + ",0", 1, 5000);
    EXPECT_EQ(r.stat, "200,5,0") << r.raw;
    EXPECT_EQ(r.body, "hello") << r.raw;
    // The host hears of what comes on the idle connection.
    ASSERT_TRUE(ok(at(m, "AT#XAPOLL=" + hs + ",1,1"))) << m.received();
    m.clear_received();
    gate->open();
    ASSERT_TRUE(wait_for(m, "#XAPOLL: " + hs + ",1\r\n", 5000)) << m.received();
    const size_t requests = srv.requests().size();
    const int ended = srv.ended();

    m.clear_received();
    if (c.body) {
      // No data mode: the host's body bytes would go nowhere.
      EXPECT_TRUE(error(at(m, "AT#XHTTPCREQ=" + hs + "," + url(srv.port(), "/second") + ",1,1,0,4")))
          << m.received();
    } else {
      ASSERT_TRUE(ok(at(m, "AT#XHTTPCREQ=" + hs + "," + url(srv.port(), "/second") + ",0" + (c.manual ? ",0" : ""))))
          << m.received();
      EXPECT_TRUE(wait_for(m, "#XHTTPCSTAT: " + hs + ",", 5000)) << m.received();
      (void)m.read_for(20, 100);
      r = collect(m.received(), h);
      EXPECT_EQ(r.head, "") << r.raw;
      EXPECT_EQ(r.stat, "-1,0,0") << r.raw;
      EXPECT_EQ(r.body, "") << r.raw;
    }
    if (c.manual) {
      EXPECT_TRUE(error(at(m, "AT#XHTTPCDATA=" + hs))) << m.received();
    }
    for (int i = 0; i < 100 && srv.ended() == ended; i++) {
      (void)m.read_for(20, 50);
    }
    EXPECT_EQ(srv.ended(), ended + 1) << "the connection was not closed";
    EXPECT_EQ(srv.requests().size(), requests) << "the second request reached the server";
    ASSERT_TRUE(ok(at(m, "AT#XCLOSE=" + hs)));
  }
  m.stop();
}

}  // namespace
