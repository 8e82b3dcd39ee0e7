/*
 * "AT#XFOTA" at the AT channel of a whole module started from reset
 * through the boot chain (keelboot, mcuboot, the secure image, the
 * application), in real time against nginx on loopback:
 * - an application image signed with the build's key is downloaded (over
 *   HTTPS, the server checked against a stored CA) into
 *   the secondary slot with progress URCs; after "AT#XRESET" the
 *   second-stage bootloader installs it and the application reports the
 *   result once;
 * - a modem delta image goes into the modem core's update area and is
 *   applied at the next modem start, with its result reported (once from
 *   python's http.server, an HTTP/1.0 server);
 * - a second-stage bootloader update (the s1 build of a higher version)
 *   raises the active bootloader's version and reports success; the same
 *   image again does not, and reports stage 5, status 1, info 1;
 * - a modem download into an area holding an applied image erases it first
 *   (erase URCs), and "AT#XFOTA=9" erases such an area;
 * - cancel, and the error URCs of a 404, of a server that closes before
 *   sending (after two reconnects), of a length beyond 32 bits and of
 *   files of the wrong type;
 *   parameter errors answer "ERROR" and leave a start possible.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "http_script_peer.h"
#include "nginx_peer.h"
#include "sign/sign.h"
#include "sim_modem/dfu.h"
#include "sockets_at.h"

using namespace sockets_at;

namespace {

constexpr const char *kNewUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
uint16_t g_port;
uint16_t g_tls_port;
// Python's http.server on the same files: an HTTP/1.0 server that closes
// after every answer.
uint16_t g_http10_port;

std::vector<std::string> images() {
  std::vector<std::string> out;
  std::stringstream ss(BOOT_IMAGES);
  for (std::string item; std::getline(ss, item, ':');) {
    out.push_back(item);
  }
  return out;
}

using bytes = std::vector<uint8_t>;

void put32(bytes &b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

constexpr uint32_t kPrimaryVector = 0x20200;

/* The code of a primary image as the build lays it out (the secure image's
 * vector table at 0x20200, the application's at 0x28000), padded to about
 * size bytes. */
bytes primary_body(size_t size) {
  constexpr uint32_t kAppVector = 0x28000, kStack = 0x20010000;
  bytes body(std::max<size_t>(size, kAppVector - kPrimaryVector + 0x100), 0x00);
  for (size_t i = kAppVector - kPrimaryVector + 0x100; i < body.size(); i++) {
    body[i] = static_cast<uint8_t>(i * 13);
  }
  put32(body, 0, kStack);
  put32(body, 4, kPrimaryVector + 0x401);
  put32(body, kAppVector - kPrimaryVector, kStack);
  put32(body, kAppVector - kPrimaryVector + 4, kAppVector + 0x401);
  return body;
}

/* That code signed with the build's application key (or with k). */
bytes primary_update(const std::string &version, size_t size, const sign::key *k = nullptr) {
  sign::image_options opt;
  opt.load_addr = kPrimaryVector;
  opt.version = sign::parse_version(version);
  if (k != nullptr) {
    return sign::sign_image(primary_body(size), *k, opt);
  }
  return sign::sign_image(primary_body(size), sign::key::from_file(APP_KEY), opt);
}

/* The s1 build of version 2 in the second-stage image format, as the
 * build staged it in the secondary slot of a flash file. */
bytes s1_update_from(const std::string &flash_path) {
  std::ifstream in(flash_path, std::ios::binary);
  bytes flash((std::istreambuf_iterator<char>(in)), {});
  constexpr size_t kSecondary = 0x8E000;
  if (flash.size() < kSecondary + 32) {
    return {};
  }
  auto u16 = [&](size_t off) { return static_cast<uint32_t>(flash[off] | flash[off + 1] << 8); };
  auto u32 = [&](size_t off) { return u16(off) | u16(off + 2) << 16; };
  const size_t tlv_off = kSecondary + u16(kSecondary + 8) + u32(kSecondary + 12) + u16(kSecondary + 10);
  const size_t end = tlv_off + u16(tlv_off + 2);
  return bytes(flash.begin() + kSecondary, flash.begin() + static_cast<long>(end));
}

void write_file(const std::string &path, const bytes &b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
}

class nginx_env : public testing::Environment {
 public:
  void SetUp() override {
    // One directory per process: the two runs of this program may run at once.
    const std::string dir = std::string(FOTA_TEST_DIR) + "." + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/www").c_str(), 0755);
    ::mkdir((dir + "/www/slow").c_str(), 0755);
    write_file(dir + "/www/app_v2.bin", primary_update("2.0.0", 0));
    write_file(dir + "/www/slow/app_big.bin", primary_update("3.0.0", 300000));
    write_file(dir + "/www/delta.bin", sim_modem_dfu_make_image(20000, kNewUuid, 9));
    write_file(dir + "/www/slow/delta_big.bin", sim_modem_dfu_make_image(300000, kNewUuid, 9));
    write_file(dir + "/www/notes.txt", bytes(200, 'n'));
    write_file(dir + "/www/s1_v2.bin", s1_update_from(S1_STAGED));
    // Signed with a key the bootloader does not trust: downloads, never installs.
    const sign::key stranger = sign::key::generate();
    write_file(dir + "/www/app_stranger.bin", primary_update("2.0.0", 0, &stranger));
    // Built and signed without the project's tools (python and openssl).
    write_file(dir + "/body.bin", primary_body(0));
    const std::string cmd = std::string(PYTHON3 " " MCUBOOT_IMAGE_PY " " APP_KEY " ") + dir + "/body.bin " + dir +
                            "/www/app_openssl.bin 4.1.0+7 0x20200";
    openssl_built_ = std::system(cmd.c_str()) == 0;
    g_port = peers::free_loopback_port();
    g_tls_port = peers::free_loopback_port();
    std::string s = "server {\n listen 127.0.0.1:" + std::to_string(g_port) + ";\n root " + dir + "/www;\n" +
                    " location /slow/ { limit_rate 16k; }\n}\n";
    s += "server {\n listen 127.0.0.1:" + std::to_string(g_tls_port) + " ssl;\n root " + dir + "/www;\n";
    s += " ssl_certificate " FOTA_TEST_CERTS "/test_server.pem;\n";
    s += " ssl_certificate_key " FOTA_TEST_CERTS "/test_server.key;\n ssl_protocols TLSv1.2;\n}\n";
    nginx_ = std::make_unique<peers::nginx_peer>(dir, s, std::vector<uint16_t>{g_port, g_tls_port});
    dir_ = dir;
    g_http10_port = peers::free_loopback_port();
    python_ = start_http_server(dir, g_http10_port);
  }
  void TearDown() override {
    (void)peers::stop_child(python_);
    nginx_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool running() const { return nginx_ && nginx_->running() && python_ready_; }
  bool openssl_built() const { return openssl_built_; }

 private:
  /* "python3 -m http.server" on port serving dir/www; its pid, once it
   * accepts (at most 10 s). */
  pid_t start_http_server(const std::string &dir, uint16_t port) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open((dir + "/python.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      const std::string p = std::to_string(port), www = dir + "/www";
      execl(PYTHON3, PYTHON3, "-m", "http.server", p.c_str(), "--bind", "127.0.0.1", "--directory", www.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid > 0 && !peers::loopback_accepts(port) && std::chrono::steady_clock::now() < deadline) {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    python_ready_ = pid > 0 && peers::loopback_accepts(port);
    return pid;
  }
  pid_t python_ = -1;
  bool python_ready_ = false;
  bool openssl_built_ = false;
  std::unique_ptr<peers::nginx_peer> nginx_;
  std::string dir_;
};
nginx_env *g_env = static_cast<nginx_env *>(testing::AddGlobalTestEnvironment(new nginx_env));

std::string url(const std::string &path) { return "\"http://127.0.0.1:" + std::to_string(g_port) + path + "\""; }

/* The module from reset through the boot chain, in real time, modem online
 * (after offline, which runs while the modem is still offline). */
template <typename F>
void start_chain(ModuleHarness &m, F offline, ModuleHarness::Options o = {}) {
  ASSERT_TRUE(g_env->running()) << "nginx did not start";
  o.mode = RTOS_TIME_REAL;
  o.boot_images = images();
  o.flash_file = FLASH_V1;
  o.otp_file = OTP_V1;
  m.start(o);
  ASSERT_TRUE(m.expect_line("Ready", 60000)) << m.received();
  offline();
  ASSERT_TRUE(ok(at(m, "AT+CFUN=1"))) << m.received();
}
void start_chain(ModuleHarness &m) {
  start_chain(m, [] {});
}

/* Starts a download (op, path) and waits for its end URC (one of ends). */
std::string download(ModuleHarness &m, int op, const std::string &path, const std::string &end,
                     int timeout_ms = 60000) {
  const std::string target = path.front() == '/' ? url(path) : path;
  std::string rsp = at(m, "AT#XFOTA=" + std::to_string(op) + "," + target);
  EXPECT_TRUE(ok(rsp)) << rsp;
  EXPECT_TRUE(wait_for(m, end, timeout_ms)) << m.received();
  return m.received();
}

/* Percentages of the progress URCs in rx, in order. */
std::vector<int> progress(const std::string &rx) {
  std::vector<int> out;
  const std::string tag = "\r\n#XFOTA: 1,0,";
  for (size_t p = rx.find(tag); p != std::string::npos; p = rx.find(tag, p + 1)) {
    out.push_back(std::atoi(rx.c_str() + p + tag.size()));
  }
  return out;
}

void expect_progress_to_100(const std::string &rx) {
  std::vector<int> p = progress(rx);
  ASSERT_FALSE(p.empty()) << rx;
  for (size_t i = 1; i < p.size(); i++) {
    EXPECT_LE(p[i - 1], p[i]);
  }
  EXPECT_EQ(p.back(), 100);
}

/* Resets the module and waits for the next start's "Ready". */
/* Resets the module; returns what it sent from the reset on: through the
 * update's result line when report is given (it may come well after
 * "Ready" on a loaded machine), else through half a second of quiet. */
std::string reboot(ModuleHarness &m, const char *report = nullptr) {
  m.clear_received();
  m.send_line("AT#XRESET");
  EXPECT_TRUE(m.expect_line("Ready", 90000)) << m.received();
  if (report) {
    EXPECT_TRUE(m.expect_line(report, 30000)) << m.received();
  } else {
    (void)m.read_for(500, 3000);
  }
  return m.received();
}

TEST(Fota, ApplicationImageInstalledThroughTheBootChain) {
  ModuleHarness m;
  // Over HTTPS: the server is verified against the CA stored under tag 42.
  start_chain(m, [&] {
    std::ifstream in(FOTA_TEST_CERTS "/test_ca.pem");
    const std::string ca((std::istreambuf_iterator<char>(in)), {});
    ASSERT_TRUE(ok(at(m, "AT%CMNG=0,42,0,\"" + ca + "\""))) << m.received();
  });
  const std::string https = "\"https://127.0.0.1:" + std::to_string(g_tls_port) + "/app_v2.bin\"";
  std::string rx = download(m, 1, https + ",42", "\r\n#XFOTA: 4,0\r\n");
  expect_progress_to_100(rx);

  // The second-stage bootloader installs the image on trial; the new
  // application confirms itself and reports once.
  rx = reboot(m, "#XFOTA: 5,");
  EXPECT_NE(rx.find("Ready\r\n\r\n#XFOTA: 5,0\r\n"), std::string::npos) << rx;
  // Installed: the primary slot holds version 2.
  std::vector<uint8_t> hdr = m.read_flash(0x20000, 32);
  EXPECT_EQ(hdr[20], 2) << "primary image major version";
  rx = reboot(m);
  EXPECT_EQ(rx.find("#XFOTA"), std::string::npos) << "reported once: " << rx;
  m.stop();
}

// An image made with python's standard library and the openssl command line
// (DER signature, key hash of the DER public key, an unknown TLV) installs.
TEST(Fota, ApplicationImageBuiltWithOpensslInstalls) {
  ASSERT_TRUE(g_env->openssl_built()) << "building the image with openssl failed";
  ModuleHarness m;
  start_chain(m);
  std::string rx = download(m, 1, "/app_openssl.bin", "\r\n#XFOTA: 4,0\r\n");
  expect_progress_to_100(rx);
  rx = reboot(m, "#XFOTA: 5,");
  EXPECT_NE(rx.find("Ready\r\n\r\n#XFOTA: 5,0\r\n"), std::string::npos) << rx;
  std::vector<uint8_t> hdr = m.read_flash(0x20000, 32);
  EXPECT_EQ(hdr[20], 4) << "primary image major version";
  EXPECT_EQ(hdr[21], 1) << "primary image minor version";
  m.stop();
}

TEST(Fota, BootloaderUpdateReportsWhetherTheVersionRose) {
  ModuleHarness m;
  start_chain(m);
  // The bootloader copies the s1 build into s1 and reboots cold; the first
  // stage then starts the newer s1.
  std::string rx = download(m, 5, "/s1_v2.bin", "\r\n#XFOTA: 4,0\r\n");
  expect_progress_to_100(rx);
  rx = reboot(m, "#XFOTA: 5,");
  EXPECT_NE(rx.find("Ready\r\n\r\n#XFOTA: 5,0\r\n"), std::string::npos) << rx;

  // The same image once more: s1 runs it already, the version stays.
  download(m, 5, "/s1_v2.bin", "\r\n#XFOTA: 4,0\r\n");
  rx = reboot(m, "#XFOTA: 5,");
  EXPECT_NE(rx.find("Ready\r\n\r\n#XFOTA: 5,1,1\r\n"), std::string::npos) << rx;
  m.stop();
}

TEST(Fota, ModemDeltaCancelAndErrors) {
  ModuleHarness m;
  start_chain(m);

  // Parameter errors answer ERROR; https needs a security tag.
  EXPECT_EQ(at(m, "AT#XFOTA=?"),
            "\r\n#XFOTA: (0,1,2,5,7,9)[,<file_url>[,<sec_tag>[,<pdn_id>]]]\r\n\r\nOK\r\n");
  std::string rsp = at(m, "AT#XFOTA=1,\"https://127.0.0.1/app.bin\"");
  EXPECT_NE(rsp.find("\r\n#XFOTA: 1,1,-22\r\n"), std::string::npos) << rsp;
  EXPECT_TRUE(error(rsp)) << rsp;
  const std::string long_url = "\"http://127.0.0.1/" + std::string(4097 - 17, 'a') + "\"";
  for (const std::string &line : {std::string("AT#XFOTA=1,\"ftp://127.0.0.1/app.bin\""),
                                  std::string("AT#XFOTA=1,\"http://127.0.0.1\""), "AT#XFOTA=1," + long_url,
                                  std::string("AT#XFOTA=3,") + url("/app_v2.bin"),
                                  std::string("AT#XFOTA=4"), std::string("AT#XFOTA?")}) {
    EXPECT_TRUE(error(at(m, line))) << line.substr(0, 60);
  }
  EXPECT_TRUE(error(at(m, "AT#XFOTA=0"))) << "nothing to cancel";
  rsp = at(m, "AT#XFOTA=7");
  EXPECT_NE(rsp.find("\r\n#XFOTA: 1703936,0\r\n"), std::string::npos) << rsp;

  // Failures end with their cause in the error URC and free the family.
  struct {
    int op;
    const char *path;
    const char *urc;
  } errors[] = {
      {1, "/missing.bin", "\r\n#XFOTA: 1,1,2\r\n"},  // 404: download failed
      {1, "/notes.txt", "\r\n#XFOTA: 1,1,3\r\n"},    // no image: invalid update
      {2, "/app_v2.bin", "\r\n#XFOTA: 1,1,4\r\n"},   // application image for the modem: type mismatch
      {1, "/delta.bin", "\r\n#XFOTA: 1,1,4\r\n"},    // and the other way round
  };
  for (const auto &e : errors) {
    SCOPED_TRACE(e.path);
    download(m, e.op, e.path, e.urc);
  }
  // A server that closes every connection before sending: a bounded
  // number of reconnects, then the download-failed URC.
  {
    peers::http_script_peer closes([](const std::string &, int) { return peers::http_script_peer::reply{{}, 0, true}; });
    const std::string closing_url = "\"http://127.0.0.1:" + std::to_string(closes.port()) + "/app.bin\"";
    EXPECT_TRUE(ok(at(m, "AT#XFOTA=1," + closing_url)));
    EXPECT_TRUE(wait_for(m, "\r\n#XFOTA: 1,1,2\r\n", 30000)) << m.received();
    EXPECT_EQ(closes.connections(), 3) << "the first connection and two reconnects";
    // The request names the server's port, which is not the default one.
    const auto reqs = closes.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs[0].find("\r\nHost: 127.0.0.1:" + std::to_string(closes.port()) + "\r\n"), std::string::npos)
        << reqs[0];
  }
  // A length that does not fit 32 bits with a whole 516-byte image: a bad
  // response, reported as a failed download, never as a finished one.
  {
    const bytes img = sim_modem_dfu_make_image(516, kNewUuid, 9);
    const std::string body(img.begin(), img.end());
    peers::http_script_peer too_long([&body](const std::string &, int) {
      return peers::http_script_peer::reply{{"HTTP/1.1 200 OK\r\nContent-Length: 4294967812\r\n\r\n" + body}, 0, true};
    });
    const std::string too_long_url = "\"http://127.0.0.1:" + std::to_string(too_long.port()) + "/delta.bin\"";
    m.clear_received();
    EXPECT_TRUE(ok(at(m, "AT#XFOTA=2," + too_long_url)));
    EXPECT_TRUE(wait_for(m, "\r\n#XFOTA: 1,1,2\r\n", 30000)) << m.received();
    EXPECT_EQ(m.received().find("\r\n#XFOTA: 4,"), std::string::npos) << m.received();
    EXPECT_EQ(m.received().find("\r\n#XFOTA: 1,0,"), std::string::npos) << m.received();
  }
  // A chunked image has no size before it ends: refused before anything
  // of it is written, as a failed download.
  {
    const bytes img = sim_modem_dfu_make_image(516, kNewUuid, 9);
    const std::string body(img.begin(), img.end());
    peers::http_script_peer chunked([&body](const std::string &, int) {
      return peers::http_script_peer::reply{
          {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n204\r\n" + body + "\r\n0\r\n\r\n"}, 0, true};
    });
    const std::string chunked_url = "\"http://127.0.0.1:" + std::to_string(chunked.port()) + "/delta.bin\"";
    m.clear_received();
    EXPECT_TRUE(ok(at(m, "AT#XFOTA=2," + chunked_url)));
    EXPECT_TRUE(wait_for(m, "\r\n#XFOTA: 1,1,2\r\n", 30000)) << m.received();
    EXPECT_EQ(m.received().find("\r\n#XFOTA: 1,0,"), std::string::npos) << m.received();
    EXPECT_EQ(chunked.connections(), 1);
  }
  // An http URL with a security tag goes without TLS: the plain server
  // answers (with a file that is no image).
  EXPECT_TRUE(ok(at(m, "AT#XFOTA=1," + url("/notes.txt") + ",42")));
  EXPECT_TRUE(wait_for(m, "\r\n#XFOTA: 1,1,3\r\n", 30000)) << m.received();

  // Cancel during a slow download, then a new start is accepted.
  EXPECT_TRUE(ok(at(m, "AT#XFOTA=1," + url("/slow/app_big.bin"))));
  ASSERT_TRUE(wait_for(m, "\r\n#XFOTA: 1,0,", 20000)) << m.received();
  EXPECT_TRUE(error(at(m, "AT#XFOTA=1," + url("/app_v2.bin")))) << "busy";
  EXPECT_TRUE(error(at(m, "AT#XFOTA=9"))) << "erase while downloading";
  rsp = at(m, "AT#XFOTA=0", 20000);
  EXPECT_TRUE(ok(rsp)) << rsp;
  EXPECT_TRUE(wait_for(m, "\r\n#XFOTA: 1,2\r\n", 5000)) << m.received();

  // The modem delta image, applied at the next start.
  std::string rx = download(m, 2, "/delta.bin", "\r\n#XFOTA: 4,0\r\n");
  expect_progress_to_100(rx);
  rx = reboot(m, "#XFOTA: 5,");
  EXPECT_NE(rx.find("Ready\r\n\r\n#XFOTA: 5,0\r\n"), std::string::npos) << rx;

  // The area now holds the applied image: the next modem download erases
  // it first (erase pending, erased), then streams and is applied again.
  // This one comes from an HTTP/1.0 server that closes after its answer.
  EXPECT_NE(at(m, "AT#XFOTA=7").find("\r\n#XFOTA: 1703936,2621440\r\n"), std::string::npos);
  rx = download(m, 2, "\"http://127.0.0.1:" + std::to_string(g_http10_port) + "/delta.bin\"", "\r\n#XFOTA: 4,0\r\n");
  const size_t pending = rx.find("\r\n#XFOTA: 2,0\r\n"), erased = rx.find("\r\n#XFOTA: 3,0\r\n");
  EXPECT_NE(pending, std::string::npos) << rx;
  EXPECT_NE(erased, std::string::npos) << rx;
  EXPECT_LT(pending, erased);
  EXPECT_LT(erased, rx.find("\r\n#XFOTA: 1,0,"));
  expect_progress_to_100(rx);
  rx = reboot(m, "#XFOTA: 5,");
  EXPECT_NE(rx.find("Ready\r\n\r\n#XFOTA: 5,0\r\n"), std::string::npos) << rx;

  // The erase command clears the applied image and waits for the modem.
  EXPECT_TRUE(ok(at(m, "AT#XFOTA=9", 70000)));
  EXPECT_NE(at(m, "AT#XFOTA=7").find("\r\n#XFOTA: 1703936,0\r\n"), std::string::npos);
  EXPECT_TRUE(ok(at(m, "AT#XFOTA=9"))) << "nothing to erase";
  m.stop();
}

/* Feeds img to the host-fed update of the application (type 0) and
 * applies it; true when every step reported success. */
bool host_fed_update(ModuleHarness &m, const bytes &img) {
  if (!ok(at(m, "AT#XDFUINIT=0," + std::to_string(img.size())))) {
    ADD_FAILURE() << m.received();
    return false;
  }
  constexpr size_t kChunk = 4096;
  for (size_t off = 0; off < img.size(); off += kChunk) {
    const size_t n = std::min(kChunk, img.size() - off);
    if (!ok(at(m, "AT#XDFUWRITE=0," + std::to_string(off) + "," + std::to_string(n)))) {
      ADD_FAILURE() << m.received();
      return false;
    }
    m.send(std::string(reinterpret_cast<const char *>(img.data() + off), n));
    if (!wait_for(m, "#XDFU: 0,1,0\r\n", 20000)) {
      ADD_FAILURE() << "chunk at " << off << ": " << m.received();
      return false;
    }
  }
  at(m, "AT#XDFUAPPLY=0");
  return wait_for(m, "#XDFU: 0,2,0\r\n", 20000);
}

/* Cancels the running download: "OK", then the cancelled URC. */
void cancel(ModuleHarness &m) {
  std::string rsp = at(m, "AT#XFOTA=0", 20000);
  EXPECT_TRUE(ok(rsp)) << rsp;
  EXPECT_TRUE(wait_for(m, "\r\n#XFOTA: 1,2\r\n", 5000)) << m.received();
}

/* Starts a slow download (the command without its URL, and the file) and
 * waits for its first progress URC. */
void start_slow(ModuleHarness &m, const char *start = "AT#XFOTA=1,", const char *file = "/slow/app_big.bin") {
  EXPECT_TRUE(ok(at(m, start + url(file))));
  ASSERT_TRUE(wait_for(m, "\r\n#XFOTA: 1,0,", 20000)) << m.received();
}

/* Waits, bounded, until the second UART shows text. */
bool uart1_shows(ModuleHarness &m, const std::string &text, int timeout_ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (m.uart1().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    (void)m.read_for(10, 50);
  }
  return true;
}

// An application update that the bootloader refuses (untrusted signer)
// finds no swap after the reboot: reported as failed (info: swap type
// "none"), and the stored type is cleared, so that a later host-fed update
// is not reported as an "#XFOTA" result.
TEST(Fota, OutcomeUpdateNotInstalledIsReported) {
  ModuleHarness m;
  start_chain(m);
  download(m, 1, "/app_stranger.bin", "\r\n#XFOTA: 4,0\r\n");
  std::string rx = reboot(m, "#XFOTA: 5,");
  EXPECT_NE(rx.find("Ready\r\n\r\n#XFOTA: 5,1,1\r\n"), std::string::npos) << rx;
  EXPECT_EQ(m.read_flash(0x20000, 32)[20], 1) << "the old image runs";

  ASSERT_TRUE(host_fed_update(m, primary_update("2.0.0", 0))) << m.received();
  rx = reboot(m);
  EXPECT_EQ(m.read_flash(0x20000, 32)[20], 2) << "the host-fed image is installed";
  EXPECT_EQ(rx.find("#XFOTA"), std::string::npos) << rx;
  m.stop();
}

// "AT#XDFUINIT" while "#XFOTA" downloads is refused, for the slot the
// application image goes to and for every type during a modem delta
// download, and so are "AT#XDFUWRITE" (before data mode) and
// "AT#XDFUAPPLY": the download keeps its target and goes on undisturbed.
TEST(Fota, OutcomeHostFedInitRefusedDuringDownload) {
  struct download_case {
    const char *name;
    const char *start;  // the download command, without its URL
    const char *file;
    std::vector<const char *> refused;
  };
  const download_case cases[] = {
      {"application",
       "AT#XFOTA=1,",
       "/slow/app_big.bin",
       {"AT#XDFUINIT=0,1000", "AT#XDFUINIT=3,1000", "AT#XDFUWRITE=0,0,10", "AT#XDFUAPPLY=0"}},
      {"modem delta",
       "AT#XFOTA=2,",
       "/slow/delta_big.bin",
       {"AT#XDFUINIT=1,1000", "AT#XDFUINIT=0,1000", "AT#XDFUINIT=3,1000", "AT#XDFUINIT=2", "AT#XDFUWRITE=1,0,10",
        "AT#XDFUAPPLY=1"}},
  };
  for (const download_case &c : cases) {
    SCOPED_TRACE(c.name);
    ModuleHarness m;
    start_chain(m);
    ASSERT_NO_FATAL_FAILURE(start_slow(m, c.start, c.file));
    for (const char *line : c.refused) {
      EXPECT_TRUE(error(at(m, line))) << line << ": " << m.received();
    }
    m.clear_received();
    EXPECT_TRUE(wait_for(m, "\r\n#XFOTA: 1,0,", 20000)) << "download goes on: " << m.received();
    EXPECT_EQ(m.received().find("#XFOTA: 1,1,"), std::string::npos) << m.received();
    cancel(m);
    m.stop();
  }
}

// A cancel between the refused first fragment of a resumed download and
// the resume (1 s later) stops the download and reports CANCELLED; a new
// download is accepted afterwards.
TEST(Fota, OutcomeCancelWhileResumePending) {
  ModuleHarness m;
  ModuleHarness::Options o;
  o.capture_uart1 = true;
  start_chain(m, [] {}, o);
  ASSERT_TRUE(ok(at(m, "AT#XLOG=1"))) << m.received();
  start_slow(m);
  cancel(m);

  // The same file again: its first fragment is refused, the resume waits.
  EXPECT_TRUE(ok(at(m, "AT#XFOTA=1," + url("/slow/app_big.bin"))));
  ASSERT_TRUE(uart1_shows(m, "Refuse fragment, restart with offset")) << m.uart1();
  cancel(m);
  // Nothing resumed: a new download starts and completes.
  std::string rsp = at(m, "AT#XFOTA=1," + url("/app_v2.bin"));
  EXPECT_TRUE(ok(rsp)) << rsp;
  EXPECT_TRUE(wait_for(m, "\r\n#XFOTA: 4,0\r\n", 60000)) << m.received();
  m.stop();
}

// A download that ends on a downloader error (the server cuts the file,
// then closes every reconnect), or that the host cancels while the server
// sends nothing more (answered at once, not after the receive time-out),
// keeps what it wrote: the same URL again drops its first fragment and asks
// for the rest from the offset written, and the image completes.
TEST(Fota, ResumeAfterAnErrorOrACancelFromTheOffsetWritten) {
  const bytes img = primary_update("3.0.0", 300000);
  const std::string content(img.begin(), img.end());
  // The first byte count that reports 33 %: that URC means all of it came.
  const size_t cut = (33 * content.size() + 99) / 100;
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "error");
    ModuleHarness m;
    start_chain(m);  // before the peer's thread: the module starts as a child process
    std::atomic<bool> serve{false};
    peers::http_script_peer peer([&](const std::string &request, int conn) {
      if (serve.load()) {
        return peers::http_script_peer::file_reply(request, content);
      }
      if (conn > 0) {
        return peers::http_script_peer::reply{{}, 0, true};
      }
      peers::http_script_peer::reply r = peers::http_script_peer::file_reply(request, content, cut);
      if (cancel) {
        // The rest only once the test lets go (then the connection drops).
        r.pieces.push_back(content.substr(cut));
        r.close = false;
        r.before_piece = [&serve](size_t) {
          for (int i = 0; i < 3000 && !serve.load(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          return false;
        };
      }
      return r;
    });
    const std::string file_url = "\"http://127.0.0.1:" + std::to_string(peer.port()) + "/app.bin\"";
    ASSERT_TRUE(ok(at(m, "AT#XFOTA=1," + file_url))) << m.received();
    if (cancel) {
      ASSERT_TRUE(wait_for(m, "\r\n#XFOTA: 1,0,33\r\n", 30000)) << m.received();
      const std::string rsp = at(m, "AT#XFOTA=0", 10000);
      EXPECT_TRUE(ok(rsp)) << "cancel answered at once: " << rsp;
      EXPECT_TRUE(wait_for(m, "\r\n#XFOTA: 1,2\r\n", 5000)) << m.received();
    } else {
      ASSERT_TRUE(wait_for(m, "\r\n#XFOTA: 1,1,2\r\n", 30000)) << m.received();
    }

    serve = true;
    const size_t before = peer.requests().size();
    m.clear_received();
    ASSERT_TRUE(ok(at(m, "AT#XFOTA=1," + file_url))) << m.received();
    EXPECT_TRUE(wait_for(m, "\r\n#XFOTA: 4,0\r\n", 60000)) << m.received();
    const std::vector<std::string> requests = peer.requests();
    ASSERT_EQ(requests.size(), before + 2) << "the whole file, then the rest";
    EXPECT_EQ(requests[before].find("Range:"), std::string::npos) << requests[before];
    EXPECT_NE(requests[before + 1].find("Range: bytes=" + std::to_string(cut) + "-\r\n"), std::string::npos)
        << requests[before + 1];
    const std::vector<int> p = progress(m.received());
    ASSERT_FALSE(p.empty());
    EXPECT_GE(p.front(), 33) << "counted from the offset";
    m.stop();
  }
}

// A modem update whose result is fatal makes the modem start fail with an
// I/O error, and the start reboots: the result is kept over that reboot
// and reported after "Ready".
TEST(Fota, OutcomeFatalModemResultReportedAfterTheReboot) {
  ModuleHarness m;
  ModuleHarness::Options o;
  o.scenario = std::string(FOTA_TEST_DIR) + ".fatal." + std::to_string(::getpid()) + ".json";
  std::ofstream(o.scenario) << R"({"dfu": {"result": "0x4400001"}})";
  start_chain(m, [] {}, o);
  std::string rx = download(m, 2, "/delta.bin", "\r\n#XFOTA: 4,0\r\n");
  expect_progress_to_100(rx);
  rx = reboot(m, "#XFOTA: 5,");
  EXPECT_NE(rx.find("Ready\r\n\r\n#XFOTA: 5,1,71303169\r\n"), std::string::npos) << rx;
  EXPECT_GE(m.runs(), 3u) << "the I/O error rebooted once more";
  rx = reboot(m);
  EXPECT_EQ(rx.find("#XFOTA"), std::string::npos) << "reported once: " << rx;
  m.stop();
  std::remove(o.scenario.c_str());
}

// Power cut at flash operations of "AT#XFOTA" writing an application image
// into the secondary slot and its upgrade request (the slot trailer's
// magic). The cut points come from a reference run's flash operation log,
// from the first write into the secondary slot on: every erase, the first
// word of each of the stream writer's 512-byte flushes and the last word
// of each page, every word written into the slot's trailer sector (also
// torn), and every operation elsewhere (the settings) after the download
// began. Every word would be some 8,300 points of about 30 s each; a cut
// between those leaves the same state as one at the flush's start (an
// incomplete image without a request). FOTA_POWER_POINTS=0 runs them all (scripts/fota-power-sweep.sh);
// otherwise a fixed sample: an erase in the middle of the image, the last
// image word, the request's last word torn, and that word complete.
//
// After a cut before the request is complete the module boots the old
// image (validated by the bootloader), answers "AT", and a new download
// completes and installs; after it, the next boot installs the update.
class FotaPower : public testing::Test {
 protected:
  struct point {
    uint32_t op;  // 1-based among the run's writes and erases
    bool torn;
    std::string what;
  };
  static constexpr uint32_t kSlot = 0x8E000, kSlotEnd = 0x8E000 + 0x6D000, kTrailer = kSlotEnd - 0x1000;

  static std::string ops_log() { return std::string(FOTA_TEST_DIR) + ".ops." + std::to_string(::getpid()); }

  /* Starts the module, takes it online and starts the download. */
  static void start_download(ModuleHarness &m, ModuleHarness::Options o) {
    start_chain(m, [] {}, o);
    EXPECT_TRUE(ok(at(m, "AT#XFOTA=1," + url("/app_v2.bin")))) << m.received();
  }

  static std::vector<point> cut_points() {
    std::remove(ops_log().c_str());
    {
      ModuleHarness m;
      ModuleHarness::Options o;
      o.flash_op_log = ops_log();
      start_download(m, o);
      EXPECT_TRUE(wait_for(m, "\r\n#XFOTA: 4,0\r\n", 60000)) << m.received();
      m.stop();
    }
    std::ifstream log(ops_log());
    uint32_t run, addr, index = 0, first_slot_op = 0, magic_last = 0, body_last = 0;
    std::string kind;
    std::vector<point> all;
    std::vector<uint32_t> erases;
    while (log >> run >> kind >> std::hex >> addr >> std::dec) {
      if (run != 1) {
        continue;
      }
      index++;
      const bool in_slot = addr >= kSlot && addr < kSlotEnd;
      if (first_slot_op == 0 && !in_slot) {
        continue;
      }
      first_slot_op = first_slot_op ? first_slot_op : index;
      const bool erase = kind == "E";
      const bool trailer = addr >= kTrailer && addr < kSlotEnd;
      // The first word of each of the stream writer's 512-byte flushes and
      // the last word of each page.
      const bool boundary = !erase && (addr % 512 == 0 || addr % 0x1000 == 0x1000 - 4);
      if (erase) {
        erases.push_back(index);
      }
      if (!erase && in_slot && !trailer) {
        body_last = index;
      }
      if (!erase && addr == kSlotEnd - 4) {
        magic_last = index;
      }
      if (erase || trailer || !in_slot || boundary) {
        all.push_back({index, false, kind + " 0x" + hex(addr)});
      }
      if (trailer && !erase) {
        all.push_back({index, true, kind + " 0x" + hex(addr) + " torn"});
      }
    }
    std::remove(ops_log().c_str());
    magic_done_ = magic_last;
    std::printf("%u flash operations, download from %u, %zu cut points, request complete at %u\n", index,
                first_slot_op, all.size(), magic_last);
    const char *env = std::getenv("FOTA_POWER_POINTS");
    if (env != nullptr && std::atoi(env) == 0) {
      return all;
    }
    std::vector<point> sample;
    if (!erases.empty()) {
      sample.push_back({erases[erases.size() / 2], false, "erase in the middle of the image"});
    }
    sample.push_back({body_last, false, "last image word"});
    sample.push_back({magic_last, true, "the request's last word, torn"});
    sample.push_back({magic_last, false, "the request's last word"});
    return sample;
  }

  static std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof(b), "%x", v);
    return b;
  }

  static uint32_t magic_done_;
};
uint32_t FotaPower::magic_done_;

TEST_F(FotaPower, CutWhileWritingTheImageAndTheRequest) {
  const std::vector<point> points = cut_points();
  ASSERT_NE(magic_done_, 0u) << "no upgrade request seen";
  for (const point &p : points) {
    SCOPED_TRACE(::testing::Message() << "cut at operation " << p.op << " (" << p.what << ")");
    ModuleHarness m;
    ModuleHarness::Options o;
    o.flash_power_cut_after = p.op;
    o.flash_power_cut_during = p.torn;
    start_download(m, o);
    ASSERT_TRUE(m.wait_runs(2, 60000)) << "no cut: " << m.received();
    m.clear_received();
    ASSERT_TRUE(m.expect_line("Ready", 90000)) << m.received();
    const bool requested = p.op >= magic_done_ && !(p.op == magic_done_ && p.torn);
    EXPECT_TRUE(ok(at(m, "AT"))) << m.received();
    if (requested) {
      EXPECT_EQ(m.read_flash(0x20000, 32)[20], 2) << "the complete request installs";
    } else {
      EXPECT_EQ(m.read_flash(0x20000, 32)[20], 1) << "the old image boots";
      ASSERT_TRUE(ok(at(m, "AT+CFUN=1"))) << m.received();
      download(m, 1, "/app_v2.bin", "\r\n#XFOTA: 4,0\r\n");
      std::string rx = reboot(m, "#XFOTA: 5,");
      EXPECT_NE(rx.find("Ready\r\n\r\n#XFOTA: 5,0\r\n"), std::string::npos) << rx;
      EXPECT_EQ(m.read_flash(0x20000, 32)[20], 2) << "installed";
    }
    m.stop();
    if (HasFailure()) {
      break;
    }
  }
}

// Power cut in the start that installs an application update, right after
// the new image confirmed itself and before its result was reported and
// the stored update state cleared. The next start finds no swap left and
// the new version running: the update is reported installed, once. The
// cut point is the last write into the primary slot's trailer in that
// start (the confirmation), taken from a reference run's operation log.
TEST_F(FotaPower, CutAfterTheConfirmationReportsTheUpdateInstalled) {
  constexpr uint32_t kPrimaryTrailer = 0x8E000 - 0x1000, kPrimaryEnd = 0x8E000;
  std::remove(ops_log().c_str());
  {
    ModuleHarness m;
    ModuleHarness::Options o;
    o.flash_op_log = ops_log();
    start_chain(m, [] {}, o);
    download(m, 1, "/app_v2.bin", "\r\n#XFOTA: 4,0\r\n");
    EXPECT_NE(reboot(m, "#XFOTA: 5,").find("Ready\r\n\r\n#XFOTA: 5,0\r\n"), std::string::npos) << m.received();
    m.stop();
  }
  uint32_t confirm = 0;
  {
    std::ifstream log(ops_log());
    uint32_t run, addr, index = 0;
    std::string kind;
    while (log >> run >> kind >> std::hex >> addr >> std::dec) {
      if (run != 2) {
        continue;
      }
      index++;
      if (kind == "W" && addr >= kPrimaryTrailer && addr < kPrimaryEnd) {
        confirm = index;
      }
    }
  }
  std::remove(ops_log().c_str());
  ASSERT_NE(confirm, 0u) << "no confirmation seen";

  ModuleHarness m;
  ModuleHarness::Options o;
  o.flash_power_cut_after = confirm;
  o.flash_power_cut_run = 2;
  start_chain(m, [] {}, o);
  download(m, 1, "/app_v2.bin", "\r\n#XFOTA: 4,0\r\n");
  m.clear_received();
  m.send_line("AT#XRESET");
  ASSERT_TRUE(m.wait_runs(3, 90000)) << "no cut: " << m.received();
  EXPECT_EQ(m.received().find("#XFOTA"), std::string::npos) << "cut before the report: " << m.received();
  m.clear_received();
  ASSERT_TRUE(m.expect_line("Ready", 90000)) << m.received();
  EXPECT_TRUE(m.expect_line("#XFOTA: 5,", 30000)) << m.received();
  std::string rx = m.received();
  EXPECT_NE(rx.find("Ready\r\n\r\n#XFOTA: 5,0\r\n"), std::string::npos) << rx;
  EXPECT_EQ(m.read_flash(0x20000, 32)[20], 2) << "the new image runs";
  rx = reboot(m);
  EXPECT_EQ(rx.find("#XFOTA"), std::string::npos) << "reported once: " << rx;
  m.stop();
}

}  // namespace
