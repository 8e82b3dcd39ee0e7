// The downloader as its client sees it, through the module's real socket
// path (RTOS sockets, the modem socket offload, the modem library and the
// simulated modem core with its name table and TLS): nginx on loopback for
// HTTP, HTTPS, ranges and redirects, and a scripted HTTP peer for dropped
// connections and misbehaving servers. Real time: the peers are host
// programs and threads.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "downloader.h"
#include "http_script_peer.h"
#include "modem_test.h"
#include "net/socket.h"
#include "nginx_peer.h"
#include "rtos/errno.h"
#include "sim_modem/sock.h"
#include "zt4x_sockets.h"

namespace {

using namespace modem_test;

// The two tags differ so that one holds the CA the HTTPS cases accept and the other the CA they
// must refuse.
constexpr int kTagTestCa = 42;
constexpr int kTagOtherCa = 43;
// Several expectations depend on this size: no fragment may exceed it, a host name of this length
// is refused, and the scripted 3000-byte header has to be too big for it.
constexpr size_t kBufSize = 2048;

// The bytes depend on their position, so a lost, repeated or misplaced stretch shows up in a
// comparison. The i >> 8 term shifts each block of 256: with seed 13, byte 0 is 1 and byte 256 is
// 2, where i * seed alone would repeat every 256 bytes.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>(i * seed + (i >> 8) + 1);
  }
  return s;
}

std::string read_file(const std::string &path) {
  // Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, not
  // an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The sizes cover different paths: 20 bytes stay under the 32-byte mark, 5000 need at least three
// buffers of 2048, and 70000 go past what 16 bits can count. Different seeds keep one file from
// passing for another.
const std::string kF20 = pattern(20, 7);
const std::string kF5000 = pattern(5000, 13);
const std::string kF70000 = pattern(70000, 29);

// Both ports are zero until the environment's SetUp() has run, so URLs must be built inside a test
// body and not in a static initialiser.
uint16_t g_http_port;
uint16_t g_https_port;

// nginx for the whole program, started before any thread exists.
class nginx_env : public testing::Environment {
 public:
  void SetUp() override {
    const std::string dir = DL_TEST_DIR;
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/www").c_str(), 0755);
    ::mkdir((dir + "/www/files").c_str(), 0755);
    for (auto [name, data] : {std::pair{"f20.bin", &kF20}, {"f5000.bin", &kF5000}, {"f70000.bin", &kF70000}}) {
      // The temporary stream is closed at the end of the statement, so each file is complete on
      // disk before nginx starts.
      std::ofstream(dir + "/www/files/" + name, std::ios::binary) << *data;
    }
    g_http_port = peers::free_loopback_port();
    g_https_port = peers::free_loopback_port();
    const std::string p = std::to_string(g_http_port);
    const std::string ps = std::to_string(g_https_port);
    std::string s;
    // One server listens on both loopback families, so the IPv6 literal and dl6.test reach the
    // same files as dl.test.
    s += "server {\n listen 127.0.0.1:" + p + ";\n listen [::1]:" + p + ";\n root " + dir + "/www;\n";
    s += " location = /moved { return 302 /files/f5000.bin; }\n";
    // By default nginx expands a path in a redirect to a full URL, as it does for /moved.
    // Switching that off leaves a bare path in Location, which the client must resolve against the
    // current host.
    s += " location = /moved-rel { absolute_redirect off; return 301 /files/f5000.bin; }\n";
    s += " location = /to-https { return 302 https://localhost:" + ps + "/files/f5000.bin; }\n";
    // Each /hN leads to the next and /h10 to the file, so a start at /hN takes 11 - N redirects:
    // eleven from /h0, ten from /h1, three from /h8.
    for (int i = 0; i < 10; i++) {
      s += " location = /h" + std::to_string(i) + " { return 302 /h" + std::to_string(i + 1) + "; }\n";
    }
    s += " location = /h10 { return 302 /files/f5000.bin; }\n}\n";
    // A second server on another address that only redirects elsewhere.
    s += "server {\n listen 127.0.0.2:" + p + ";\n";
    // The path is the same on both servers. A client that followed the redirect but stayed on the
    // old address would get the same redirect again and run into the limit, so arrival of the file
    // proves the new look-up.
    s += " location = /files/f5000.bin { return 302 http://other.test:" + p + "/files/f5000.bin; }\n";
    s += " location / { return 404; }\n}\n";
    s += "server {\n listen 127.0.0.1:" + ps + " ssl;\n root " + dir + "/www;\n";
    s += " ssl_certificate " SOCK_TEST_CERTS "/test_server.pem;\n";
    s += " ssl_certificate_key " SOCK_TEST_CERTS "/test_server.key;\n ssl_protocols TLSv1.2;\n}\n";
    nginx_ = std::make_unique<peers::nginx_peer>(dir, s, std::vector<uint16_t>{g_http_port, g_https_port});
  }
  void TearDown() override { nginx_.reset(); }
  // False also when SetUp() never got as far as creating the peer; run_real() checks this before
  // it starts a kernel.
  bool running() const { return nginx_ && nginx_->running(); }

 private:
  std::unique_ptr<peers::nginx_peer> nginx_;
};
// Registered during static initialisation, ahead of the test run. GoogleTest owns the object, so
// this pointer is for queries and must not be deleted.
nginx_env *g_env = static_cast<nginx_env *>(testing::AddGlobalTestEnvironment(new nginx_env));

// What the client's callback saw.
struct client {
  // Bytes of all fragments in order of arrival, joined across ranges and reconnects, so it can be
  // compared directly with the expected file part.
  std::string data;
  std::vector<int> errors;
  size_t fragments = 0;
  size_t max_fragment = 0;
  // Counters and not flags, so that an end event sent twice fails the test.
  int done = 0;
  int stopped = 0;
  // Answer to an ERROR (default: stop).
  std::function<int(int)> on_error = [](int) { return 1; };
  // Answer to a FRAGMENT (default: go on).
  std::function<int()> on_fragment = [] { return 0; };
  k_sem finished;
};
// The event carries no client pointer, so the callback finds its client here. This allows one
// download at a time, and fetch() sets it before the start.
client *g_client;

int callback(const downloader_evt *evt) {
  client &c = *g_client;
  switch (evt->id) {
    case DOWNLOADER_EVT_FRAGMENT:
      c.data.append(static_cast<const char *>(evt->fragment.buf), evt->fragment.len);
      // The counters are updated before the hook runs, so a hook sees the current fragment
      // included: fragments is 1 during the first call.
      c.fragments++;
      c.max_fragment = std::max(c.max_fragment, evt->fragment.len);
      return c.on_fragment();
    case DOWNLOADER_EVT_ERROR:
      // Recorded before the hook is asked, which lets a hook decide by errors.size() how many
      // retries to grant.
      c.errors.push_back(evt->error);
      return c.on_error(evt->error);
    case DOWNLOADER_EVT_DONE:
      c.done++;
      // Given last, because it releases fetch() and the test then reads the counters.
      k_sem_give(&c.finished);
      return 0;
    case DOWNLOADER_EVT_STOPPED:
      c.stopped++;
      k_sem_give(&c.finished);
      return 0;
    default:
      return 0;
  }
}

// A downloader of its own for each kernel run (the thread of an earlier
// run stays parked on its object).
downloader *new_downloader() {
  auto *dl = new downloader;
  // Shared by the downloaders of all kernel runs, which works because the runs follow one another.
  static char buf[kBufSize];
  downloader_cfg cfg{callback, buf, sizeof(buf)};
  EXPECT_EQ(downloader_init(dl, &cfg), 0);
  return dl;
}

// Starts a download and waits for DONE or STOPPED (at most 60 s).
client &fetch(downloader *dl, const downloader_host_cfg &cfg, const std::string &host, const std::string &file,
              size_t from = 0, std::function<void(client &)> setup = nullptr) {
  // Static, so a late event after a timeout still finds a live object and hooks may hold
  // references to it. The returned reference shows the latest download: check it before the next
  // fetch() clears it.
  static client c;
  c.data.clear();
  c.errors.clear();
  c.fragments = c.max_fragment = 0;
  c.done = c.stopped = 0;
  c.on_error = [](int) { return 1; };
  c.on_fragment = [] { return 0; };
  // Starting again from zero drops a give left over from the previous download, which would
  // otherwise end this wait at once.
  k_sem_init(&c.finished, 0, 10);
  // Runs after the defaults are restored and before the start, so special hooks are in place for
  // the very first event and do not leak into the next download.
  if (setup) {
    setup(c);
  }
  g_client = &c;
  int rc = downloader_get_with_host_and_file(dl, &cfg, host.c_str(), file.c_str(), from);
  EXPECT_EQ(rc, 0) << host << "/" << file;
  // A refused start is reported by the return value; waiting for an end event then would just use
  // up the 60 seconds.
  if (rc == 0) {
    EXPECT_EQ(k_sem_take(&c.finished, K_SECONDS(60)), 0) << "no DONE or STOPPED";
  }
  return c;
}

void run_real(std::function<void()> body) {
  // A fatal assertion leaves only this function. The body is then not run, but the calling test
  // continues after run_real() with the failure recorded.
  ASSERT_TRUE(g_env->running()) << "nginx did not start";
  soc_reset();
  sim_modem_attach();
  sim_modem_reset();
  sim_modem_sock_install();
  g_rec = {};
  // The kernel entry below captures nothing, so the body reaches it through this global. The call
  // blocks until the run is over, which is why bodies may capture the test's locals by reference.
  g_body = std::move(body);
  int rc = rtos_kernel_run(
      [] {
        EXPECT_EQ(vlk_modem_init(&kParams), 0);
        // The names steer the address choice: dl.test has no IPv6 address, dl6.test has no IPv4
        // address, and old.test leads to the redirect-only server on 127.0.0.2.
        sim_modem_dns_set("dl.test", {"127.0.0.1"});
        sim_modem_dns_set("dl6.test", {"::1"});
        sim_modem_dns_set("old.test", {"127.0.0.2"});
        sim_modem_dns_set("other.test", {"127.0.0.1"});
        sim_modem_dns_set("localhost", {"127.0.0.1"});
        sim_modem_dns_fail("nohost.test", 6);
        g_body();
        settle();
        // Checked at the end of each run, so every scenario, failed and cancelled downloads
        // included, must give its sockets back. A body that keeps a connection has to get it
        // closed before it returns.
        EXPECT_EQ(sim_modem_sock_open_count(), 0u) << "modem sockets left open";
        epilogue();
        return 0;
      },
      RTOS_TIME_REAL);
  EXPECT_EQ(rc, 0);
}

std::string http_host() { return "http://dl.test:" + std::to_string(g_http_port); }

// A clean transfer means exactly one DONE and no error event, so a reconnect that the client
// noticed fails here even if the content is right.
void expect_whole(const client &c, const std::string &want) {
  EXPECT_EQ(c.done, 1);
  EXPECT_EQ(c.stopped, 0);
  EXPECT_TRUE(c.errors.empty()) << "first error " << (c.errors.empty() ? 0 : c.errors[0]);
  EXPECT_EQ(c.data.size(), want.size());
  // Compared as a bool so that a mismatch does not print up to 70000 binary bytes.
  EXPECT_TRUE(c.data == want) << "content differs";
  EXPECT_LE(c.max_fragment, kBufSize);
}

struct file_case {
  const char *name;
  std::string host;
  const char *file;
  size_t from;
  size_t range;
  // The whole file even for a resumed case; the test cuts off the first from bytes itself.
  const std::string *content;
};

// Whole files arrive byte-exact in fragments: plain, without scheme, a
// body under 32 bytes, resumed from an offset, in ranges, and over IPv6.
TEST(Downloader, WholeFilesInFragments) {
  const std::string p = std::to_string(g_http_port);
  const file_case cases[] = {
      {"IPv4 after the IPv6 look-up finds nothing", http_host(), "files/f70000.bin", 0, 0, &kF70000},
      {"no scheme and no tags: HTTP", "dl.test:" + p, "files/f5000.bin", 0, 0, &kF5000},
      {"body shorter than 32 bytes", http_host(), "files/f20.bin", 0, 0, &kF20},
      {"resumed from an offset", http_host(), "files/f5000.bin", 1234, 0, &kF5000},
      {"ranges of 1000 bytes", http_host(), "files/f5000.bin", 0, 1000, &kF5000},
      {"ranges from an offset", http_host(), "files/f5000.bin", 700, 1000, &kF5000},
      {"IPv6 literal", "http://[::1]:" + p, "files/f5000.bin", 0, 0, &kF5000},
      {"IPv6 name", "http://dl6.test:" + p, "files/f70000.bin", 0, 0, &kF70000},
  };
  run_real([&] {
    // One downloader serves all cases in turn, so each case also checks that the previous one left
    // it ready for a new start.
    downloader *dl = new_downloader();
    for (const auto &fc : cases) {
      SCOPED_TRACE(fc.name);
      downloader_host_cfg cfg{};
      cfg.range_override = fc.range;
      client &c = fetch(dl, cfg, fc.host, fc.file, fc.from);
      expect_whole(c, fc.content->substr(fc.from));
      // Both sizes describe the whole file, not this transfer. Resumed at 1234, the client
      // receives 3766 bytes, yet both report 5000; with ranges of 1000 the file size is likewise
      // 5000 and not the length of one range.
      size_t size = 0;
      EXPECT_EQ(downloader_file_size_get(dl, &size), 0);
      EXPECT_EQ(size, fc.content->size());
      EXPECT_EQ(downloader_downloaded_size_get(dl, &size), 0);
      EXPECT_EQ(size, fc.content->size());
    }
  });
}

struct redirect_case {
  const char *name;
  std::string host;
  const char *file;
  // Zero selects the default limit, which the cases pin at ten: ten redirects pass and eleven
  // fail. With a limit of 2, the three steps from /h8 are one too many.
  uint8_t redirects_max;
  int error;  // 0: the file arrives
};

// Redirects are followed (absolute, relative, to another host that must be
// looked up anew); one more than allowed ends with -EMLINK.
TEST(Downloader, Redirects) {
  const std::string old_host = "http://old.test:" + std::to_string(g_http_port);
  const redirect_case cases[] = {
      {"absolute location", http_host(), "moved", 0, 0},
      {"relative location", http_host(), "moved-rel", 0, 0},
      {"another host", old_host, "files/f5000.bin", 0, 0},
      {"ten in a row", http_host(), "h1", 0, 0},
      {"eleven in a row", http_host(), "h0", 0, -EMLINK},
      {"three with a limit of two", http_host(), "h8", 2, -EMLINK},
  };
  run_real([&] {
    downloader *dl = new_downloader();
    for (const auto &rc : cases) {
      SCOPED_TRACE(rc.name);
      downloader_host_cfg cfg{};
      cfg.redirects_max = rc.redirects_max;
      client &c = fetch(dl, cfg, rc.host, rc.file);
      if (rc.error == 0) {
        expect_whole(c, kF5000);
      } else {
        EXPECT_EQ(c.errors, std::vector<int>{rc.error});
        EXPECT_EQ(c.stopped, 1);
        EXPECT_EQ(c.done, 0);
        // nginx sends a small page with each redirect; none of it may reach the client as file
        // data.
        EXPECT_TRUE(c.data.empty());
      }
    }
  });
}

// HTTPS with the CA provisioned under a tag (2048-byte ranges), the
// default scheme with tags, a redirect from HTTP to HTTPS; a server
// certificate of another CA is refused; TLS without tags cannot start.
TEST(Downloader, Https) {
  sim_modem_cred_clear();
  // The credentials are written before run_real(), so they have to survive the simulator reset
  // done there.
  ASSERT_EQ(sim_modem_cred_write(kTagTestCa, SIM_MODEM_CRED_CA_CHAIN, read_file(SOCK_TEST_CERTS "/test_ca.pem")), 0);
  ASSERT_EQ(sim_modem_cred_write(kTagOtherCa, SIM_MODEM_CRED_CA_CHAIN, read_file(SOCK_TEST_CERTS "/other_ca.pem")),
            0);
  const std::string ps = std::to_string(g_https_port);
  run_real([&] {
    downloader *dl = new_downloader();
    // Static, so the tag lists outlive the configurations that point to them.
    static const int good[] = {kTagTestCa};
    static const int other[] = {kTagOtherCa};
    downloader_host_cfg cfg{};
    cfg.sec_tag_list = good;
    cfg.sec_tag_count = 1;
    {
      SCOPED_TRACE("https with the test CA");
      client &c = fetch(dl, cfg, "https://localhost:" + ps, "files/f70000.bin");
      expect_whole(c, kF70000);
      // The division gives 34. Fragments of at most 2048 bytes need 35 for this file, so the bound
      // is met with one to spare.
      EXPECT_GE(c.fragments, 70000u / 2048);
    }
    {
      SCOPED_TRACE("no scheme with tags: HTTPS");
      expect_whole(fetch(dl, cfg, "localhost:" + ps, "files/f5000.bin"), kF5000);
    }
    {
      SCOPED_TRACE("redirect from HTTP to HTTPS");
      // The tags are already set while the first URL says http: the scheme must win over the tags
      // at first, and the tags must still be there once the redirect leads to HTTPS.
      expect_whole(fetch(dl, cfg, http_host(), "to-https"), kF5000);
    }
    {
      SCOPED_TRACE("certificate of another CA");
      downloader_host_cfg bad = cfg;
      bad.sec_tag_list = other;
      client &c = fetch(dl, bad, "https://localhost:" + ps, "files/f5000.bin");
      // Fatal, because the next line reads errors[0]. It leaves only this body; run_real() still
      // completes its closing checks.
      ASSERT_EQ(c.errors.size(), 1u);
      EXPECT_LT(c.errors[0], 0);
      EXPECT_EQ(c.stopped, 1);
      EXPECT_TRUE(c.data.empty());
    }
    {
      SCOPED_TRACE("TLS without a tag");
      downloader_host_cfg none{};
      // Called directly, since fetch() expects a start that succeeds. The refusal comes back from
      // the call itself.
      EXPECT_EQ(downloader_get_with_host_and_file(dl, &none, ("https://localhost:" + ps).c_str(), "files/f20.bin", 0),
                -EINVAL);
    }
  });
  sim_modem_cred_clear();
}

// Errors reach the client, which retries (0) or stops (non-zero).
TEST(Downloader, ErrorsReachTheClient) {
  run_real([&] {
    downloader *dl = new_downloader();
    downloader_host_cfg cfg{};
    {
      SCOPED_TRACE("404 retried once, then stopped");
      // The hook counts the current error: at the first 404 the size is 1 and the answer 0 asks
      // for a retry, at the second it is 2 and the answer 1 stops.
      client &c = fetch(dl, cfg, http_host(), "files/missing.bin", 0,
                        [](client &cl) { cl.on_error = [&cl](int) { return cl.errors.size() < 2 ? 0 : 1; }; });
      EXPECT_EQ(c.errors, (std::vector<int>{-EBADMSG, -EBADMSG}));
      EXPECT_EQ(c.stopped, 1);
      EXPECT_EQ(c.done, 0);
    }
    {
      SCOPED_TRACE("host not found, connect retried twice");
      client &c = fetch(dl, cfg, "http://nohost.test", "f", 0,
                        [](client &cl) { cl.on_error = [&cl](int) { return cl.errors.size() < 3 ? 0 : 1; }; });
      EXPECT_EQ(c.errors, (std::vector<int>{-EHOSTUNREACH, -EHOSTUNREACH, -EHOSTUNREACH}));
      EXPECT_EQ(c.stopped, 1);
    }
    {
      SCOPED_TRACE("connection refused");
      // The port was just found free, so nothing listens there and the connection is refused.
      client &c = fetch(dl, cfg, "http://dl.test:" + std::to_string(peers::free_loopback_port()), "f");
      EXPECT_EQ(c.errors, std::vector<int>{-ECONNREFUSED});
      EXPECT_EQ(c.stopped, 1);
    }
    {
      SCOPED_TRACE("a good download after the failures");
      expect_whole(fetch(dl, cfg, http_host(), "files/f5000.bin"), kF5000);
    }
  });
}

// Arguments, transports by scheme, start in a running download, cancel and
// a refused fragment.
TEST(Downloader, StartCancelAndRefusal) {
  run_real([&] {
    downloader *dl = new_downloader();
    downloader_host_cfg cfg{};
    char buf[16];
    downloader_cfg bad{callback, nullptr, 16};
    downloader other;
    EXPECT_EQ(downloader_init(&other, &bad), -EINVAL);
    bad = {nullptr, buf, sizeof(buf)};
    EXPECT_EQ(downloader_init(&other, &bad), -EINVAL);
    EXPECT_EQ(downloader_init(nullptr, &bad), -EINVAL);
    EXPECT_EQ(downloader_get_with_host_and_file(dl, nullptr, "h", "f", 0), -EINVAL);
    EXPECT_EQ(downloader_get_with_host_and_file(dl, &cfg, nullptr, "f", 0), -EINVAL);
    EXPECT_EQ(downloader_get_with_host_and_file(dl, &cfg, "ftp://h", "f", 0), -EPROTONOSUPPORT);
    EXPECT_EQ(downloader_get_with_host_and_file(dl, &cfg, "coaps://h", "f", 0), -EINVAL)
        << "CoAPS URLs pick the CoAP transport, which needs a security tag";
    EXPECT_EQ(downloader_get_with_host_and_file(dl, &cfg, std::string(kBufSize, 'h').c_str(), "f", 0), -EINVAL);
    // Cancelling without a running download gives -1, which also shows that none of the refused
    // starts above left the downloader busy.
    EXPECT_EQ(downloader_cancel(dl), -1);
    EXPECT_EQ(downloader_cancel(nullptr), -EINVAL);
    size_t size;
    EXPECT_EQ(downloader_file_size_get(dl, nullptr), -EINVAL);
    downloader fresh{};
    EXPECT_EQ(downloader_file_size_get(&fresh, &size), -1);

    {
      SCOPED_TRACE("start while downloading, then cancel");
      static int restart_rc;
      restart_rc = 0;
      client &c = fetch(dl, cfg, http_host(), "files/f70000.bin", 0, [dl](client &cl) {
        cl.on_fragment = [dl, &cl] {
          // Acts on the first fragment only, when the download is certainly running. Both calls
          // are made from inside the callback, so neither may wait for the download to end.
          if (cl.fragments == 1) {
            downloader_host_cfg again{};
            restart_rc = downloader_get_with_host_and_file(dl, &again, "http://dl.test", "x", 0);
            EXPECT_EQ(downloader_cancel(dl), 0);
          }
          // Zero accepts the fragment, so the stop that follows comes from the cancel and not from
          // a refusal.
          return 0;
        };
      });
      EXPECT_EQ(restart_rc, -1);
      EXPECT_EQ(c.stopped, 1);
      EXPECT_EQ(c.done, 0);
      EXPECT_LT(c.data.size(), kF70000.size());
      EXPECT_EQ(downloader_cancel(dl), -1) << "idle again";
    }
    {
      SCOPED_TRACE("refused fragment");
      client &c = fetch(dl, cfg, http_host(), "files/f70000.bin", 0,
                        [](client &cl) { cl.on_fragment = [] { return 1; }; });
      EXPECT_EQ(c.fragments, 1u);
      EXPECT_EQ(c.stopped, 1);
      EXPECT_EQ(c.done, 0);
    }
    {
      SCOPED_TRACE("a whole download afterwards");
      expect_whole(fetch(dl, cfg, http_host(), "files/f5000.bin"), kF5000);
    }
  });
}

// Against the scripted peer: a connection dropped mid-body is resumed with
// a range and no event; misbehaving answers reach the client; a header in
// small pieces with names in any case and "connection: close"; a range
// whose last bytes come late; a kept connection reused.
TEST(Downloader, ScriptedPeer) {
  const std::string file = pattern(10000, 3);
  using reply = peers::http_script_peer::reply;

  // The first connection (conn 0) is cut by the 3000 limit; later ones send everything asked for,
  // so the resumed request can finish.
  peers::http_script_peer drop([&](const std::string &req, int conn) {
    return peers::http_script_peer::file_reply(req, file, conn == 0 ? 3000 : std::string::npos);
  });
  peers::http_script_peer always200([&](const std::string &, int) {
    return reply{{"HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + file}, 0, false};
  });
  // The header never reaches its closing blank line, and its 3000 filler characters alone exceed
  // the 2048-byte buffer.
  peers::http_script_peer endless([&](const std::string &, int) {
    return reply{{"HTTP/1.1 200 OK\r\nX-Long: " + std::string(3000, 'a')}, 0, true};
  });
  peers::http_script_peer pieces([&](const std::string &req, int) {
    reply r = peers::http_script_peer::file_reply(req, file.substr(0, 3000));
    std::string all = r.pieces[0];
    const size_t head_end = all.find("\r\n\r\n");
    std::string head = all.substr(0, head_end);
    head.replace(head.find("Content-Length"), 14, "cOnTeNt-LeNgTh");
    // Needs a reply with a Content-Range line, as replace() throws when the name is not found. The
    // case using this peer therefore asks for ranges.
    head.replace(head.find("Content-Range"), 13, "CONTENT-RANGE");
    // The extra line goes in before the blank line, because the rest from head_end on starts with
    // the CRLF pair that ends the header.
    all = head + "\r\nConnection: close" + all.substr(head_end);
    r.pieces.clear();
    // Pieces of 7 bytes split names, numbers and line ends, so the parser must carry on across
    // reads.
    for (size_t i = 0; i < all.size(); i += 7) {
      r.pieces.push_back(all.substr(i, 7));
    }
    r.pause_ms = 1;
    r.close = true;
    return r;
  });
  peers::http_script_peer late_tail([&](const std::string &req, int) {
    reply r = peers::http_script_peer::file_reply(req, file.substr(0, 3000));
    std::string all = r.pieces[0];
    // The last 10 body bytes follow 300 ms after the rest, so a range is not complete when the
    // first piece has been read.
    r.pieces = {all.substr(0, all.size() - 10), all.substr(all.size() - 10)};
    r.pause_ms = 300;
    return r;
  });
  peers::http_script_peer keep([&](const std::string &req, int) { return peers::http_script_peer::file_reply(req, file); });

  auto host = [](const peers::http_script_peer &peer) { return "http://dl.test:" + std::to_string(peer.port()); };
  run_real([&] {
    downloader *dl = new_downloader();
    downloader_host_cfg cfg{};
    {
      SCOPED_TRACE("dropped mid-body, resumed");
      expect_whole(fetch(dl, cfg, host(drop), "f.bin"), file);
      EXPECT_EQ(drop.connections(), 2);
      auto reqs = drop.requests();
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[0].find("Range:"), std::string::npos);
      // expect_whole() has already ruled out an error event, so the second connection and its
      // Range header show that the downloader resumed on its own.
      EXPECT_NE(reqs[1].find("Range: bytes="), std::string::npos);
      EXPECT_NE(reqs[1].find("GET /f.bin HTTP/1.1\r\nHost: dl.test:" + std::to_string(drop.port()) + "\r\n"),
                std::string::npos)
          << reqs[1];
    }
    {
      SCOPED_TRACE("a resumed request answered with 200");
      // A 200 carries the file from byte 0. Accepted as the answer to a resume at 500, it would
      // put the wrong bytes at that offset, so it must be refused before any data is passed on.
      client &c = fetch(dl, cfg, host(always200), "f.bin", 500);
      EXPECT_EQ(c.errors, std::vector<int>{-EBADMSG});
      EXPECT_TRUE(c.data.empty());
      EXPECT_EQ(c.stopped, 1);
    }
    {
      SCOPED_TRACE("header larger than the buffer");
      client &c = fetch(dl, cfg, host(endless), "f.bin");
      EXPECT_EQ(c.errors, std::vector<int>{-E2BIG});
      EXPECT_EQ(c.stopped, 1);
    }
    {
      SCOPED_TRACE("header in pieces, names in any case, connection: close");
      downloader_host_cfg ranged = cfg;
      ranged.range_override = 1000;
      expect_whole(fetch(dl, ranged, host(pieces), "f.bin"), file.substr(0, 3000));
      // 3000 bytes in ranges of 1000 make three requests, and each reply closes its connection, so
      // each needs a new one.
      EXPECT_EQ(pieces.connections(), 3);
    }
    {
      SCOPED_TRACE("last bytes of a range come late");
      downloader_host_cfg ranged = cfg;
      ranged.range_override = 1000;
      int64_t start = k_uptime_get();
      expect_whole(fetch(dl, ranged, host(late_tail), "f.bin"), file.substr(0, 3000));
      // The three pauses add up to about 900 ms; the wide limit catches a receive timeout without
      // depending on host speed.
      EXPECT_LT(k_uptime_get() - start, 10000) << "waited for bytes that were not coming";
      EXPECT_EQ(late_tail.connections(), 1);
      EXPECT_EQ(late_tail.requests().size(), 3u);
    }
    {
      SCOPED_TRACE("kept connection reused for the same host");
      downloader_host_cfg kept = cfg;
      kept.keep_connection = true;
      expect_whole(fetch(dl, kept, host(keep), "a.bin"), file);
      expect_whole(fetch(dl, kept, host(keep), "b.bin", 4000), file.substr(4000));
      // The count covers both downloads: the second request, for another file and offset, went
      // over the connection the first one left open.
      EXPECT_EQ(keep.connections(), 1);
      EXPECT_EQ(keep.requests().size(), 2u);
      // Another host closes the kept connection first.
      expect_whole(fetch(dl, cfg, http_host(), "files/f20.bin"), kF20);
    }
    {
      SCOPED_TRACE("IPv6 address refused, IPv4 taken");
      sim_modem_dns_set("both.test", {"::1", "127.0.0.1"});
      // The peer counts connections over its whole life, so the check below uses the difference.
      // One more means that just the IPv4 attempt arrived.
      const int before = keep.connections();
      expect_whole(fetch(dl, cfg, "http://both.test:" + std::to_string(keep.port()), "c.bin"), file);
      EXPECT_EQ(keep.connections(), before + 1);
    }
    {
      SCOPED_TRACE("IPv4 asked for: no IPv6 look-up");
      downloader_host_cfg v4 = cfg;
      v4.family = NET_AF_INET;
      expect_whole(fetch(dl, v4, host(keep), "d.bin"), file);
    }
  });
}

struct number_case {
  const char *name;
  size_t from;   // resume offset
  size_t range;  // range_override
  // Header line (or status line) replacing the one that starts alike.
  std::string line;
};

// A number in a response header that does not fit a size_t (the status,
// the content length, the total of a content range, the length plus the
// resume offset) is a bad response: -EBADMSG before any byte of the body,
// never a wrapped value that makes a cut file look whole. The body sent is
// the whole small file, and the server closes after it.
TEST(Downloader, HeaderNumbersThatDoNotFitAreBadResponses) {
  const std::string file = pattern(516, 5);
  // The values wrap to believable ones: 4294967812 becomes 516 in 32 bits, 18446744073709552132
  // becomes 516 in 64 bits, and the status becomes 200. 4294966800 fits 32 bits by itself, but
  // with the offset of 500 the sum is 2^32 + 4 and wraps to 4.
  const number_case cases[] = {
      {"content length 2^32 + 516", 0, 0, "Content-Length: 4294967812"},
      {"content length beyond 64 bits", 0, 0, "Content-Length: 18446744073709552132"},
      {"content range total 2^32 + 516", 0, 1000, "Content-Range: bytes 0-515/4294967812"},
      {"content length plus the offset", 500, 0, "Content-Length: 4294966800"},
      {"status 2^32 + 200", 0, 0, "HTTP/1.1 4294967496 OK"},
  };
  std::vector<std::unique_ptr<peers::http_script_peer>> servers;
  for (const auto &nc : cases) {
    const std::string line = nc.line;
    // The line is copied into the handler because the loop variable is gone when requests come in;
    // the file outlives the servers and is taken by reference.
    servers.push_back(std::make_unique<peers::http_script_peer>([&file, line](const std::string &req, int) {
      peers::http_script_peer::reply r = peers::http_script_peer::file_reply(req, file);
      std::string &all = r.pieces[0];
      // The search key is the text up to the first colon or space, such as Content-Length or
      // HTTP/1.1. The line must exist in the reply, so the Content-Range case sets a range.
      const size_t at = all.find(line.substr(0, line.find_first_of(": ")));
      all.replace(at, all.find("\r\n", at) - at, line);
      r.close = true;
      return r;
    }));
  }
  run_real([&] {
    downloader *dl = new_downloader();
    for (size_t i = 0; i < std::size(cases); i++) {
      SCOPED_TRACE(cases[i].name);
      downloader_host_cfg cfg{};
      cfg.range_override = cases[i].range;
      client &c = fetch(dl, cfg, "http://dl.test:" + std::to_string(servers[i]->port()), "f.bin", cases[i].from);
      EXPECT_EQ(c.errors, std::vector<int>{-EBADMSG});
      EXPECT_EQ(c.done, 0);
      EXPECT_EQ(c.stopped, 1);
      // No fragment at all: the header has to be rejected before the body bytes that came with it
      // are handed out.
      EXPECT_EQ(c.fragments, 0u);
    }
  });
}

// A server that closes every connection before sending anything: the
// downloader reconnects on its own only
// CONFIG_DOWNLOADER_MAX_RECONNECTS_WITHOUT_PROGRESS times, then the client
// hears -ETIMEDOUT and stops the download.
TEST(Downloader, ServerClosingBeforeSendingEndsWithAnError) {
  peers::http_script_peer closes([](const std::string &, int) { return peers::http_script_peer::reply{{}, 0, true}; });
  run_real([&] {
    downloader *dl = new_downloader();
    downloader_host_cfg cfg{};
    client &c = fetch(dl, cfg, "http://dl.test:" + std::to_string(closes.port()), "f.bin");
    // Exactly one error: the reconnects before it stay silent, and the default answer then stops
    // the download.
    EXPECT_EQ(c.errors, std::vector<int>{-ETIMEDOUT});
    EXPECT_EQ(c.stopped, 1);
    EXPECT_TRUE(c.data.empty());
  });
  // The first connection plus the allowed reconnects. Read after the kernel run, when no further
  // attempt can be made.
  EXPECT_EQ(closes.connections(), CONFIG_DOWNLOADER_MAX_RECONNECTS_WITHOUT_PROGRESS + 1);
}

}  // namespace
