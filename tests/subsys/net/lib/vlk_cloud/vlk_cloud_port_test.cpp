// The crash kit's cloud port and the cloud proxy download through the
// module's real socket path (RTOS sockets, the modem socket offload, the
// modem library and the simulated modem core with its DTLS) against the
// project's cloud endpoint on loopback: chunks that the endpoint
// reassembles and decodes, the update-URL query with the project key,
// and firmware fetched through "proxy" after the JWT exchange on the
// download's own socket. One kernel, real time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot_control.h"
#include "cloud_env.h"
#include "crashkit/coredump.h"
#include "crashkit/metrics.h"
#include "crashkit/packetizer.h"
#include "crashkit/platform.h"
#include "fota_download.h"
#include "log_capture.h"
#include "mcuboot_image.h"
#include "modem_test.h"
#include "rtos/errno.h"
#include "sim_modem/sock.h"
#include "soc/memmap.h"
#include "vlk_cloud_coap.h"
#include "vlk_cloud_coap_crashkit.h"
#include "vlk_cloud_download.h"
#include "vlk_modem_at.h"

// The secure world's answer to "which s-slot runs".
int tfm_platform_s0_active(uint32_t, uint32_t, bool *s0_active) {
  *s0_active = true;
  return 0;
}

namespace {

using namespace modem_test;
using bytes = std::vector<uint8_t>;

constexpr uint32_t kSecondary = 0x8E000;

bytes mcuboot_image(size_t n, unsigned seed) { return test_images::mcuboot_image(n, seed, "2.1.0"); }

// What the application's download callback saw.
struct fota_client {
  std::vector<int> ids;
  int last_progress = -1;
  k_sem ended;
};
fota_client g_fota;

void fota_reset() {
  g_fota.ids.clear();
  g_fota.last_progress = -1;
  k_sem_init(&g_fota.ended, 0, 10);
}

bytes flash_bytes(uint32_t off, size_t len) {
  auto *p = static_cast<const uint8_t *>(soc_host_ptr(SOC_FLASH_BASE + off));
  return bytes(p, p + len);
}

std::string g_dir;
cloud_env::env *g_penv;

}  // namespace

void memfault_fota_download_callback(const fota_download_evt *evt) {
  if (evt->id == FOTA_DOWNLOAD_EVT_PROGRESS) {
    g_fota.last_progress = evt->progress;
    return;
  }
  g_fota.ids.push_back(evt->id);
  if (evt->id == FOTA_DOWNLOAD_EVT_FINISHED || evt->id == FOTA_DOWNLOAD_EVT_ERROR ||
      evt->id == FOTA_DOWNLOAD_EVT_CANCELLED) {
    // As the application does: the download ends before anyone hears of it.
    vlk_cloud_download_end();
    k_sem_give(&g_fota.ended);
  }
}

namespace {

int g_dl_stopped;
int dl_client_cb(const downloader_evt *evt) {
  if (evt->id == DOWNLOADER_EVT_STOPPED) {
    g_dl_stopped++;
  }
  return evt->id == DOWNLOADER_EVT_ERROR ? 1 : 0;
}

// The first request to path; an empty one when there is none.
peers::cloud_peer::request find(const std::vector<peers::cloud_peer::request> &reqs, const char *path) {
  for (const auto &r : reqs) {
    if (r.path == path) {
      return r;
    }
  }
  return {};
}

// Chunks of the kit's data (a coredump, events and logs) in the endpoint's
// reassembled messages, with the project key in option 2429; a refused
// chunk leaves its message for the next upload; a key too long for the
// option goes out without it; an empty kit sends nothing.
void chunks_reach_the_endpoint(peers::cloud_peer &peer) {
  ASSERT_TRUE(memfault_coredump_save(7, nullptr));
  ASSERT_GT(memfault_coredump_stored_size(), 0u);
  memfault_metrics_heartbeat_debug_trigger();

  // A key the endpoint does not take: 4.03, nothing is lost.
  g_mflt_http_client_config.api_key = "wrong-key";
  peer.expect_project_key("proj-key-1");
  log_capture::clear();
  EXPECT_EQ(memfault_zephyr_port_post_data_return_size(), -1);
  EXPECT_TRUE(log_capture::contains("Unexpected CoAP response code: 131"));
  EXPECT_GT(memfault_coredump_stored_size(), 0u) << "the refused coredump stays";

  g_mflt_http_client_config.api_key = "proj-key-1";
  const int sent = memfault_zephyr_port_post_data_return_size();
  EXPECT_GT(sent, 0);
  const auto msgs = peer.chunk_messages();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].decoded.rfind("coredump reason=7 size=", 0), 0u) << msgs[0].decoded;
  EXPECT_EQ(msgs[1].decoded, "reboot unknown");
  EXPECT_EQ(msgs[2].decoded.rfind("heartbeat ", 0), 0u) << msgs[2].decoded;
  size_t total = 0;
  for (const auto &m : msgs) {
    total += m.bytes.size();
  }
  EXPECT_EQ(static_cast<size_t>(sent), total + static_cast<size_t>(peer.chunks())) << "one header byte a chunk";
  EXPECT_EQ(memfault_coredump_stored_size(), 0u) << "sent and cleared";
  for (const auto &r : peer.requests()) {
    if (r.path == "chunks") {
      EXPECT_EQ(r.format, 42);
      EXPECT_EQ(r.type, 0) << "confirmable";
    }
  }
  EXPECT_EQ(memfault_zephyr_port_post_data_return_size(), 0) << "nothing left";

  // A key of 193 bytes does not fit option 2429: the chunk goes without.
  const std::string long_key(193, 'k');
  g_mflt_http_client_config.api_key = long_key.c_str();
  peer.expect_project_key("");
  memfault_metrics_heartbeat_debug_trigger();
  log_capture::clear();
  EXPECT_GT(memfault_zephyr_port_post_data_return_size(), 0);
  EXPECT_TRUE(log_capture::contains("API key too long: 193"));
  g_mflt_http_client_config.api_key = "";
  EXPECT_GT(memfault_zephyr_port_post_data_return_size(), -1);
}

// The update query: the device's identity in the query, the key in option
// 2429; newer, same and unknown software; an answer without a URL value.
void update_url_queries(peers::cloud_peer &peer) {
  g_mflt_http_client_config.api_key = "proj-key-1";
  peer.set_latest("proj-key-1", "app", "2.1.0", "https://files.example/fw/app.bin");
  peer.clear();
  char *url = nullptr;
  EXPECT_EQ(memfault_zephyr_port_coap_get_download_url(&url), 1);
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url, "https://files.example/fw/app.bin");
  EXPECT_EQ(memfault_zephyr_port_coap_release_download_url(&url), 0);
  EXPECT_EQ(url, nullptr);
  auto q = find(peer.requests(), "ota/latest/url");
  ASSERT_EQ(q.path, "ota/latest/url");
  EXPECT_EQ(q.method, 1);
  EXPECT_EQ(q.accept, 50);
  EXPECT_EQ(q.project_key, "proj-key-1");
  EXPECT_NE(q.query.find("&hardware_version=zt4088dk&software_type=app&current_version=2.0.0+0"),
            std::string::npos)
      << q.query;
  EXPECT_EQ(q.query.rfind("device_serial=", 0), 0u);

  peer.set_latest("proj-key-1", "app", "2.0.0+0", "https://files.example/fw/app.bin");
  EXPECT_EQ(memfault_zephyr_port_coap_get_download_url(&url), 0) << "2.03: up to date";
  peer.set_latest("proj-key-1", "app", "2.1.0", "");
  log_capture::clear();
  EXPECT_EQ(memfault_zephyr_port_coap_get_download_url(&url), 0);
  EXPECT_TRUE(log_capture::contains("Failed to parse URL from JSON response"));
  EXPECT_EQ(url, nullptr);
  g_mflt_http_client_config.api_key = "";
  EXPECT_EQ(memfault_zephyr_port_coap_get_download_url(&url), -1) << "4.03 without the key";

  // The modem variant: its own key and identity; without a key no check
  // runs, which is an error, not "up to date".
  memfault_zephyr_fota_modem_project_key_set(nullptr);
  log_capture::clear();
  EXPECT_EQ(memfault_zephyr_fota_modem_start(), -EINVAL);
  EXPECT_EQ(memfault_zephyr_fota_modem_get_download_url(&url), -EINVAL);
  EXPECT_TRUE(log_capture::contains(
      "Modem project key not set. Set CONFIG_MEMFAULT_FOTA_MODEM_PROJECT_KEY or call "
      "memfault_zephyr_fota_modem_project_key_set()."));
  peer.set_latest("modem-key", "mfw", "mfw_zt40_1.3.6", "https://files.example/fw/mfw.bin");
  memfault_zephyr_fota_modem_project_key_set("modem-key");
  EXPECT_STREQ(memfault_zephyr_fota_modem_project_key_get(), "modem-key");
  log_capture::clear();
  peer.clear();
  EXPECT_EQ(memfault_zephyr_fota_modem_start(), 0);
  EXPECT_TRUE(log_capture::contains("Modem firmware is up to date"));
  q = find(peer.requests(), "ota/latest/url");
  ASSERT_EQ(q.path, "ota/latest/url");
  EXPECT_EQ(q.project_key, "modem-key");
  EXPECT_NE(q.query.find("software_type=mfw&current_version=mfw_zt40_1.3.6"), std::string::npos) << q.query;
  EXPECT_STREQ(g_mflt_http_client_config.api_key, "") << "the key is restored";
  peer.set_latest("modem-key", "mfw", "mfw_zt40_1.4.0", "https://files.example/fw/mfw.bin");
  EXPECT_EQ(memfault_zephyr_fota_modem_get_download_url(&url), 1);
  EXPECT_STREQ(url, "https://files.example/fw/mfw.bin");
  memfault_zephyr_port_coap_release_download_url(&url);

  // One key replacement at a time: a modem check started while another
  // holder has replaced the key waits for its restore, and restores the
  // key that holder restored, not the holder's.
  memfault_zephyr_port_config_lock();
  g_mflt_http_client_config.api_key = "holder-key";
  static k_thread th;
  static k_thread_stack_t stack[1];
  static int b_rv;
  static bool b_done;
  static k_sem b_end;
  b_done = false;
  b_rv = 0;
  k_sem_init(&b_end, 0, 1);
  stack[0].size = 8192;
  k_thread_create(&th, stack, 8192,
                  [](void *, void *, void *) {
                    char *u = nullptr;
                    b_rv = memfault_zephyr_fota_modem_get_download_url(&u);
                    memfault_zephyr_port_coap_release_download_url(&u);
                    b_done = true;
                    k_sem_give(&b_end);
                  },
                  nullptr, nullptr, nullptr, k_thread_priority_get(k_current_get()), 0, K_NO_WAIT);
  k_yield();
  EXPECT_FALSE(b_done) << "the check waits for the holder";
  EXPECT_STREQ(g_mflt_http_client_config.api_key, "holder-key");
  g_mflt_http_client_config.api_key = "";
  memfault_zephyr_port_config_unlock();
  ASSERT_EQ(k_sem_take(&b_end, K_SECONDS(30)), 0);
  EXPECT_EQ(b_rv, 1);
  EXPECT_STREQ(g_mflt_http_client_config.api_key, "");
  memfault_zephyr_fota_modem_project_key_set(nullptr);
}

// Starts refused before any traffic.
void download_start_checks() {
  static int tag = 16842753;
  vlk_cloud_download_data d = {};
  d.type = VLK_CLOUD_DL_TYPE_FOTA;
  d.host = "files.example";
  d.dl_host_conf.sec_tag_list = &tag;
  d.dl_host_conf.sec_tag_count = 1;
  d.fota.expected_type = DFU_TARGET_IMAGE_TYPE_ANY;
  EXPECT_EQ(vlk_cloud_download_start(nullptr), -EINVAL);
  d.path = "fw/a.bin";
  EXPECT_EQ(vlk_cloud_download_start(&d), -ENOEXEC) << "FOTA without callback";
  d.fota.cb = memfault_fota_download_callback;
  d.fota.expected_type = DFU_TARGET_IMAGE_TYPE_SMP;
  EXPECT_EQ(vlk_cloud_download_start(&d), -ENOSYS);
  d.fota.expected_type = DFU_TARGET_IMAGE_TYPE_ANY;
  const std::string p512(512, 'p');
  d.path = p512.c_str();
  log_capture::clear();
  EXPECT_EQ(vlk_cloud_download_start(&d), -E2BIG);
  EXPECT_TRUE(log_capture::contains("FOTA download file path is too long"));
  // 511 characters pass the path check; with the host the proxy address
  // does not fit 512 bytes: -E2BIG and no download stays active.
  const std::string p511(511, 'p');
  d.path = p511.c_str();
  log_capture::clear();
  EXPECT_EQ(vlk_cloud_download_start(&d), -E2BIG);
  EXPECT_TRUE(log_capture::contains("Failed to get CoAP proxy URL, error: -7"));
  d.type = VLK_CLOUD_DL_TYPE_NONE;
  EXPECT_EQ(vlk_cloud_download_start(&d), -EINVAL);
}

TEST(VlkCloudPort, ChunksUpdateQueryAndProxyDownload) {
  g_penv = new cloud_env::env;
  g_dir = std::string(CLOUD_CERTS) + "/../port-" + std::to_string(getpid());
  std::system(("mkdir -p " + g_dir).c_str());
  const bytes image = mcuboot_image(7000, 5);
  std::ofstream(g_dir + "/app.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
  ASSERT_TRUE(g_penv->start());
  peers::cloud_peer &peer = *g_penv->peer;
  peer.serve_proxy("https://files.example/fw/app.bin", g_dir + "/app.bin");
  peer.serve_proxy("https://files.example/fw/app2.bin", g_dir + "/app.bin");

  cloud_env::run_real(*g_penv, [&] {
    ASSERT_EQ(vlk_cloud_coap_init(), 0);
    ASSERT_EQ(vlk_cloud_coap_connect(nullptr), 0);

    chunks_reach_the_endpoint(peer);
    update_url_queries(peer);
    download_start_checks();

    // The application update: URL from the endpoint, its own DTLS socket
    // authenticated with the raw "auth/jwt" POST (answered after 1 s, so
    // in the fourth poll), then "proxy" block by block with the file's
    // address in Proxy-Uri; the image lands byte-exact in the slot.
    g_mflt_http_client_config.api_key = "proj-key-1";
    peer.set_latest("proj-key-1", "app", "2.1.0", "https://files.example/fw/app.bin");
    peer.delay_auth(1000);
    peer.clear();
    fota_reset();
    const int jwts = peer.good_jwts();
    ASSERT_EQ(memfault_zephyr_fota_app_start(), 1);
    ASSERT_EQ(k_sem_take(&g_fota.ended, K_SECONDS(60)), 0);
    EXPECT_EQ(g_fota.ids, std::vector<int>{FOTA_DOWNLOAD_EVT_FINISHED});
    EXPECT_EQ(g_fota.last_progress, 100);
    EXPECT_TRUE(flash_bytes(kSecondary, image.size()) == image) << "slot content differs";
    EXPECT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_TEST);
    EXPECT_EQ(peer.good_jwts(), jwts + 1);
    const auto reqs = peer.requests();
    size_t auth_at = reqs.size(), proxy_at = reqs.size(), proxies = 0;
    for (size_t i = 0; i < reqs.size(); i++) {
      if (reqs[i].path == "auth/jwt" && auth_at == reqs.size()) {
        auth_at = i;
        EXPECT_EQ(reqs[i].format, 0);
        EXPECT_TRUE(reqs[i].query.empty()) << "the hand-built POST has no query";
      }
      if (reqs[i].path == "proxy") {
        proxy_at = std::min(proxy_at, i);
        proxies++;
        EXPECT_EQ(reqs[i].proxy_uri, "https://files.example/fw/app.bin");
      }
    }
    EXPECT_LT(auth_at, proxy_at) << "authenticated before the first block";
    EXPECT_EQ(proxies, (image.size() + 1023) / 1024);

    // With the download ended another one may start; one whose auth
    // answer never comes in time fails to connect and reports an error.
    // (The endpoint serves one session at a time: the download's session
    // ended the cloud connection's, which is made again.)
    ASSERT_EQ(vlk_cloud_coap_disconnect(), 0);
    peer.delay_auth(3500);
    fota_reset();
    log_capture::clear();
    ASSERT_EQ(memfault_zephyr_fota_app_start(), 1);
    ASSERT_EQ(k_sem_take(&g_fota.ended, K_SECONDS(60)), 0);
    EXPECT_EQ(g_fota.ids, std::vector<int>{FOTA_DOWNLOAD_EVT_ERROR});
    EXPECT_TRUE(log_capture::contains("Authentication callback failed, err -116"));
    peer.delay_auth(0);
    ASSERT_EQ(vlk_cloud_coap_disconnect(), 0);

    // A file the endpoint does not have: each block request is answered
    // 4.04; after the bounded reconnects the download ends with an error.
    peer.set_latest("proj-key-1", "app", "2.1.0", "https://files.example/fw/missing.bin");
    fota_reset();
    const int sessions = peer.sessions();
    ASSERT_EQ(memfault_zephyr_fota_app_start(), 1);
    ASSERT_EQ(k_sem_take(&g_fota.ended, K_SECONDS(60)), 0);
    EXPECT_EQ(g_fota.ids, std::vector<int>{FOTA_DOWNLOAD_EVT_ERROR});
    EXPECT_EQ(peer.sessions(), sessions + 1 + 1 + CONFIG_DOWNLOADER_MAX_RECONNECTS_WITHOUT_PROGRESS)
        << "the cloud connection, then one session per connect of the download";
    ASSERT_EQ(vlk_cloud_coap_disconnect(), 0);

    // A download-client download gives way to a FOTA start; a
    // download-client start while a FOTA download runs is refused.
    static downloader dl;
    static char dl_buf[2048];
    const downloader_cfg dl_cfg{dl_client_cb, dl_buf, sizeof(dl_buf)};
    ASSERT_EQ(downloader_init(&dl, &dl_cfg), 0);
    vlk_cloud_download_data c = {};
    c.type = VLK_CLOUD_DL_TYPE_DL_CLIENT;
    c.host = "files.example";
    c.path = "fw/app.bin";
    c.dl = &dl;
    static int tag = 16842753;
    c.dl_host_conf.sec_tag_list = &tag;
    c.dl_host_conf.sec_tag_count = 1;
    c.dl_host_conf.family = NET_AF_INET6; /* the endpoint has no IPv6 address: no traffic */
    g_dl_stopped = 0;
    peer.set_latest("proj-key-1", "app", "2.1.0", "https://files.example/fw/app2.bin");
    ASSERT_EQ(vlk_cloud_download_start(&c), 0);
    EXPECT_EQ(vlk_cloud_download_start(&c), -EBUSY);
    fota_reset();
    ASSERT_EQ(memfault_zephyr_fota_app_start(), 1);
    EXPECT_EQ(vlk_cloud_download_start(&c), -EBUSY);
    ASSERT_EQ(k_sem_take(&g_fota.ended, K_SECONDS(60)), 0);
    EXPECT_EQ(g_fota.ids, std::vector<int>{FOTA_DOWNLOAD_EVT_FINISHED});
    EXPECT_EQ(g_dl_stopped, 1);

    (void)vlk_cloud_coap_disconnect();
  });
  g_penv->peer.reset();
  std::system(("rm -rf " + g_dir).c_str());
}

}  // namespace
