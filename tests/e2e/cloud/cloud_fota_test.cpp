/*
 * "AT#XVLKCLOUDFOTA" at the AT channel of a whole module, in real time,
 * against the project's cloud endpoint on loopback:
 * - an application update through the boot chain: the URL from
 *   "ota/latest/url" asked with the command's project key, the image
 *   fetched from "proxy" on a fresh DTLS session that authenticated itself
 *   with its own JWT first, byte-exact in the secondary slot; after the
 *   reset the bootloader installs it and the result is reported under the
 *   command's name;
 * - a modem update with a partial image of 4097 bytes stored: the partial
 *   image is erased first (erase URCs), then the image is downloaded and
 *   applied at the modem's restart;
 * - the update checks (none, one, a refused key), the parameter errors, and
 *   the starts refused while a check, an erase or a download runs.
 */
#include <unistd.h>

#include <fstream>
#include <vector>

#include "cloud_at.h"
#include "dfu_chain.h"
#include "sim_modem/dfu.h"

using namespace cloud_at;

namespace {

cloud_env g_env_storage;
cloud_env *const g_env = &g_env_storage;

constexpr const char *kAppUrl = "https://files.vlk.example/fw/app_v2.bin";
constexpr const char *kDeltaUrl = "https://files.vlk.example/fw/delta.bin";
constexpr const char *kNewUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char *kUrc = "\r\n#XVLKCLOUDFOTA: ";

std::string urc(const std::string &fields) { return kUrc + fields + "\r\n"; }

std::string temp_file(const std::string &tag, const uint8_t *data, size_t len) {
  const std::string path = ::testing::TempDir() + "cloud_fota_" + tag + "." + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(len));
  return path;
}

// What the module sends from now on: the command helper clears what came
// before, so each command keeps it first.
class transcript {
 public:
  explicit transcript(ModuleHarness &m) : m_(m) { m_.clear_received(); }
  std::string at(const std::string &line, int timeout_ms = 10000) {
    seen_ += m_.received();
    return cloud_at::at(m_, line, timeout_ms);
  }
  std::string all() const { return seen_ + m_.received(); }
  // Waits for what; gives up early when the update ended otherwise.
  bool wait(const std::string &what, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (all().find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end || failed()) {
        return false;
      }
      (void)m_.read_for(20, 200);
    }
    return true;
  }

 private:
  bool failed() const {
    const std::string rx = all();
    for (const char *end : {"0,1,", "1,1,", "2,1,", "1,2\r"}) {
      if (rx.find(kUrc + std::string(end)) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  ModuleHarness &m_;
  std::string seen_;
};

// The progress URCs in rx rise to 100.
void expect_progress_to_100(const std::string &rx) {
  std::vector<int> p;
  const std::string tag = kUrc + std::string("1,0,");
  for (size_t pos = rx.find(tag); pos != std::string::npos; pos = rx.find(tag, pos + 1)) {
    p.push_back(std::atoi(rx.c_str() + pos + tag.size()));
  }
  ASSERT_FALSE(p.empty()) << rx;
  for (size_t i = 1; i < p.size(); i++) {
    EXPECT_LE(p[i - 1], p[i]) << rx;
  }
  EXPECT_EQ(p.back(), 100) << rx;
}

// The update check of a software type carried the key; returns its session.
int expect_url_query(const std::vector<peer_request> &reqs, const std::string &type, const std::string &key) {
  for (const peer_request &r : reqs) {
    if (r.path == "ota/latest/url" && r.query.find("software_type=" + type + "&") != std::string::npos) {
      EXPECT_TRUE(r.has_key);
      EXPECT_EQ(r.project_key, key);
      return r.session;
    }
  }
  ADD_FAILURE() << "no update check for " << type;
  return -1;
}

// Every "proxy" request asked for uri on a session other than the check's,
// which had posted its JWT to "auth/jwt" before.
void expect_proxy_after_auth(const std::vector<peer_request> &reqs, const std::string &uri, int check_session) {
  int proxies = 0;
  for (size_t i = 0; i < reqs.size(); i++) {
    if (reqs[i].path != "proxy") {
      continue;
    }
    proxies++;
    EXPECT_EQ(reqs[i].proxy_uri, uri);
    EXPECT_NE(reqs[i].session, check_session) << "the download has a socket of its own";
    bool authed = false;
    for (size_t j = 0; j < i && !authed; j++) {
      authed = reqs[j].path == "auth/jwt" && reqs[j].session == reqs[i].session;
    }
    EXPECT_TRUE(authed) << "proxy request " << i << " on session " << reqs[i].session << " without auth first";
  }
  EXPECT_GT(proxies, 1) << "the image comes block by block";
}

// From reset through the boot chain: FOTA download asks the secure world
// which second-stage slot runs.
ModuleHarness::Options chain() {
  ModuleHarness::Options o = real_time();
  o.boot_images = dfu_chain::images();
  o.flash_file = FLASH_V1;
  o.otp_file = OTP_V1;
  return o;
}

TEST(CloudFota, ApplicationUpdateThroughTheProxyIsInstalled) {
  const std::vector<uint8_t> img = dfu_chain::staged_image(APP_V2_FLASH);
  ASSERT_GT(img.size(), 1000u);
  const std::string file = temp_file("app", img.data(), img.size());
  ModuleHarness m;
  start_module(m, *g_env, "", "cloud_ca.pem", chain());
  peers::cloud_peer &peer = *g_env->peer;
  peer.set_latest("app-key-1", "app", "none", kAppUrl);
  peer.serve_proxy(kAppUrl, file);
  peer.clear();

  transcript t(m);
  ASSERT_TRUE(ok(t.at("AT#XVLKCLOUDFOTA=1,\"app-key-1\""))) << t.all();
  ASSERT_TRUE(t.wait(kUrc + std::string("1,0,"), 60000)) << t.all();
  // Downloading (or finished and waiting for the reset): no other start.
  EXPECT_TRUE(error(t.at("AT#XVLKCLOUDFOTA=1,\"app-key-1\""))) << t.all();
  EXPECT_TRUE(error(t.at("AT#XFOTA=1,\"http://127.0.0.1/app.bin\""))) << t.all();
  ASSERT_TRUE(t.wait(urc("4,0"), 120000)) << t.all();
  const std::string rx = t.all();
  EXPECT_EQ(rx.find(kUrc + std::string("1,1,")), std::string::npos) << rx;
  expect_progress_to_100(rx);

  const auto reqs = peer.requests();
  expect_proxy_after_auth(reqs, kAppUrl, expect_url_query(reqs, "app", "app-key-1"));
  EXPECT_EQ(m.read_flash(dfu_chain::kSecondary, static_cast<uint32_t>(img.size())), img)
      << "the secondary slot holds the image byte for byte";

  ASSERT_TRUE(dfu_chain::reset_ready(m)) << m.received();
  EXPECT_TRUE(wait_for(m, "Ready\r\n" + urc("5,0"), 30000)) << m.received();
  EXPECT_EQ(dfu_chain::primary_major(m), 2) << "version 2 runs";
  m.stop();
  g_env->stop_peers();
  std::remove(file.c_str());
}

TEST(CloudFota, ModemUpdateDiscardsAPartialImageFirst) {
  const std::vector<uint8_t> img = sim_modem_dfu_make_image(20000, kNewUuid, 9);
  const std::string file = temp_file("delta", img.data(), img.size());
  ModuleHarness m;
  {
    // The modem's update area holds the first 4097 bytes of an image.
    std::ofstream area(m.flash_path() + ".dfu", std::ios::binary);
    area << "corvane-modem-dfu 1 - 0 0 4097\n";
    area.write(reinterpret_cast<const char *>(img.data()), 4097);
  }
  start_module(m, *g_env, ",\"dfu\":{\"erase_ms\":6000}", "cloud_ca.pem", chain());
  peers::cloud_peer &peer = *g_env->peer;
  peer.set_latest("mfw-key-1", "mfw", "none", kDeltaUrl);
  peer.serve_proxy(kDeltaUrl, file);
  transcript t(m);
  ASSERT_NE(t.at("AT#XFOTA=7").find("\r\n#XFOTA: 1703936,4097\r\n"), std::string::npos) << t.all();
  peer.clear();

  ASSERT_TRUE(ok(t.at("AT#XVLKCLOUDFOTA=2,\"mfw-key-1\""))) << t.all();
  ASSERT_TRUE(t.wait(urc("2,0"), 30000)) << t.all();
  // Erasing: no other start, no erase of the area.
  EXPECT_TRUE(error(t.at("AT#XVLKCLOUDFOTA=6,\"mfw-key-1\""))) << t.all();
  EXPECT_TRUE(error(t.at("AT#XFOTA=2,\"http://127.0.0.1/delta.bin\""))) << t.all();
  EXPECT_TRUE(error(t.at("AT#XFOTA=9"))) << t.all();
  ASSERT_TRUE(t.wait(urc("4,0"), 120000)) << t.all();
  const std::string rx = t.all();
  const size_t pending = rx.find(urc("2,0")), erased = rx.find(urc("3,0"));
  const size_t first_progress = rx.find(kUrc + std::string("1,0,"));
  EXPECT_LT(pending, erased) << rx;
  EXPECT_LT(erased, first_progress) << rx;
  EXPECT_EQ(rx.find(urc("2,0"), pending + 1), std::string::npos) << "erased once: " << rx;
  expect_progress_to_100(rx);
  const auto reqs = peer.requests();
  expect_proxy_after_auth(reqs, kDeltaUrl, expect_url_query(reqs, "mfw", "mfw-key-1"));

  // The modem applies the image at its restart; the result carries the name.
  const std::string rsp = t.at("AT#XMODEMRESET", 60000);
  EXPECT_NE(rsp.find("\r\n#XMODEMRESET: 0\r\n"), std::string::npos) << rsp;
  EXPECT_TRUE(t.wait(urc("5,0"), 10000)) << t.all();
  m.stop();
  std::ifstream area(m.flash_path() + ".dfu");
  std::string line;
  std::getline(area, line);
  EXPECT_EQ(line, std::string("corvane-modem-dfu 1 ") + kNewUuid + " 1 0 20000");
  g_env->stop_peers();
  std::remove(file.c_str());
}

TEST(CloudFota, ChecksParameterErrorsAndRefusals) {
  ModuleHarness m;
  start_module(m, *g_env);
  peers::cloud_peer &peer = *g_env->peer;
  const std::string key32(32, 'k');
  peer.set_latest(key32, "app", "none", kAppUrl);
  peer.set_latest("mfw-key-1", "mfw", "none", kDeltaUrl);
  transcript t(m);

  // A check that has to connect first waits for a slow authentication:
  // meanwhile neither FOTA command starts anything.
  peer.delay_auth(3000);
  ASSERT_TRUE(ok(t.at("AT#XVLKCLOUDFOTA=4,\"" + key32 + "\""))) << t.all();
  EXPECT_TRUE(error(t.at("AT#XFOTA=1,\"http://127.0.0.1/app.bin\""))) << t.all();
  EXPECT_TRUE(error(t.at("AT#XVLKCLOUDFOTA=6,\"mfw-key-1\""))) << t.all();
  EXPECT_EQ(t.all().find(kUrc + std::string("0,")), std::string::npos) << "the check was still running";
  ASSERT_TRUE(t.wait(urc("0,0,1"), 30000)) << t.all();
  peer.delay_auth(0);

  struct {
    std::string line;
    std::string answer;  // the whole answer, or "ERROR"
    std::string result;  // the URC that follows, if any
  } cases[] = {
      {"AT#XVLKCLOUDFOTA=?", "\r\n#XVLKCLOUDFOTA: (0,1,2,4,6)[,<project_key>]\r\n\r\nOK\r\n", ""},
      {"AT#XVLKCLOUDFOTA?", "ERROR", ""},
      {"AT#XVLKCLOUDFOTA", "ERROR", ""},
      {"AT#XVLKCLOUDFOTA=0", "ERROR", ""},  // nothing to cancel
      {"AT#XVLKCLOUDFOTA=3", "ERROR", ""},
      {"AT#XVLKCLOUDFOTA=5", "ERROR", ""},
      {"AT#XVLKCLOUDFOTA=7", "ERROR", ""},
      {"AT#XVLKCLOUDFOTA=4,\"" + key32 + "k\"", "ERROR", ""},  // 33 characters
      {"AT#XVLKCLOUDFOTA=4,\"" + key32 + "\"", "\r\nOK\r\n", "0,0,1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    transcript one(m);
    const std::string rsp = one.at(c.line);
    EXPECT_NE(rsp.find(c.answer), std::string::npos) << rsp;
    if (c.answer == "ERROR") {
      EXPECT_FALSE(ok(rsp)) << rsp;
    }
    if (!c.result.empty()) {
      EXPECT_TRUE(one.wait(urc(c.result), 30000)) << one.all();
    }
  }

  // The current version as the check sent it: the same version is no update.
  std::string version;
  for (const peer_request &r : peer.requests()) {
    const size_t at = r.query.find("current_version=");
    if (r.path == "ota/latest/url" && at != std::string::npos) {
      version = r.query.substr(at + 16);
    }
  }
  ASSERT_FALSE(version.empty());
  peer.set_latest(key32, "app", version, kAppUrl);
  struct {
    std::string line;
    std::string result;
  } checks[] = {
      {"AT#XVLKCLOUDFOTA=4,\"" + key32 + "\"", "0,0,0"},     // up to date
      {"AT#XVLKCLOUDFOTA=4,\"other-key\"", "0,1,-1"},        // the cloud answers 4.03
      {"AT#XVLKCLOUDFOTA=6,\"mfw-key-1\"", "0,0,1"},         // newer modem firmware
      {"AT#XVLKCLOUDFOTA=6", "0,1,-22"},                     // no modem key: no check, it failed
      {"AT#XVLKCLOUDFOTA=2", "0,1,-22"},                     // modem update without a key too
      {"AT#XVLKCLOUDFOTA=1,\"" + key32 + "\"", "0,0,0"},     // update: nothing newer
      {"AT#XVLKCLOUDFOTA=1,\"other-key\"", "0,1,-1"},        // update: check refused
  };
  for (const auto &c : checks) {
    SCOPED_TRACE(c.line);
    transcript one(m);
    ASSERT_TRUE(ok(one.at(c.line))) << one.all();
    EXPECT_TRUE(one.wait(urc(c.result), 30000)) << one.all();
  }
  m.stop();
  g_env->stop_peers();
}

}  // namespace
