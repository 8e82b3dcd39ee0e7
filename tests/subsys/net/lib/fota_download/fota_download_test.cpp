// FOTA download as its client sees it: files served by nginx on loopback,
// fetched through the module's real socket path (RTOS sockets, the modem
// offload, the modem library and the simulated modem core), streamed into
// the chip's secondary slot or the modem core's delta-update area. Real
// time: nginx is a host program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot_control.h"
#include "fota_download.h"
#include "mcuboot_image.h"
#include "modem_test.h"
#include "nginx_peer.h"
#include "rtos/errno.h"
#include "sim_modem/dfu.h"
#include "sim_modem/sock.h"
#include "soc/flash.h"
#include "soc/memmap.h"
#include "tfm_ioctl_api.h"
#include "zt4x_sockets.h"

// The secure world's answer to "which s-slot runs", set by each test.
int g_s0_active_err;
bool g_s0_active = true;
int tfm_platform_s0_active(uint32_t s0_address, uint32_t s1_address, bool *s0_active) {
  EXPECT_EQ(s0_address, 0x8000u);
  EXPECT_EQ(s1_address, 0x14000u);
  *s0_active = g_s0_active;
  return g_s0_active_err;
}

namespace {

using namespace modem_test;
using bytes = std::vector<uint8_t>;

constexpr uint32_t kSecondary = 0x8E000;
constexpr const char *kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

bytes mcuboot_image(size_t n, unsigned seed) { return test_images::mcuboot_image(n, seed, "2.0.0"); }

const bytes kApp = mcuboot_image(30000, 7);
const bytes kApp2 = mcuboot_image(9000, 11);
const bytes kDelta = sim_modem_dfu_make_image(12000, kUuid, 5);
uint16_t g_port;

void write_file(const std::string &path, const bytes &b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
}

class nginx_env : public testing::Environment {
 public:
  void SetUp() override {
    const std::string dir = FOTA_TEST_DIR;
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/www").c_str(), 0755);
    write_file(dir + "/www/app.bin", kApp);
    write_file(dir + "/www/app2.bin", kApp2);
    write_file(dir + "/www/delta.bin", kDelta);
    write_file(dir + "/www/text.txt", bytes(100, 'x'));
    bytes big = mcuboot_image(0x6D001, 3);
    write_file(dir + "/www/big.bin", big);
    g_port = peers::free_loopback_port();
    std::string s = "server {\n listen 127.0.0.1:" + std::to_string(g_port) + ";\n root " + dir + "/www;\n}\n";
    nginx_ = std::make_unique<peers::nginx_peer>(dir, s, std::vector<uint16_t>{g_port});
  }
  void TearDown() override { nginx_.reset(); }
  bool running() const { return nginx_ && nginx_->running(); }

 private:
  std::unique_ptr<peers::nginx_peer> nginx_;
};
nginx_env *g_env = static_cast<nginx_env *>(testing::AddGlobalTestEnvironment(new nginx_env));

// What the client saw.
struct client {
  std::vector<fota_download_evt> evts;
  std::vector<int> progress;
  k_sem ended;
  // Runs on every PROGRESS (downloader thread).
  std::function<void(int)> on_progress;
  // fota_download_is_active() as seen at ERASE_DONE.
  int active_at_erase_done = -1;
};
client g_client;

void handler(const fota_download_evt *evt) {
  g_client.evts.push_back(*evt);
  if (evt->id == FOTA_DOWNLOAD_EVT_ERASE_DONE) {
    g_client.active_at_erase_done = fota_download_is_active();
  }
  if (evt->id == FOTA_DOWNLOAD_EVT_PROGRESS) {
    g_client.progress.push_back(evt->progress);
    if (g_client.on_progress) {
      g_client.on_progress(evt->progress);
    }
  }
  if (evt->id == FOTA_DOWNLOAD_EVT_FINISHED || evt->id == FOTA_DOWNLOAD_EVT_ERROR ||
      evt->id == FOTA_DOWNLOAD_EVT_CANCELLED) {
    k_sem_give(&g_client.ended);
  }
}

void reset_client() {
  g_client.evts.clear();
  g_client.progress.clear();
  g_client.on_progress = nullptr;
  g_client.active_at_erase_done = -1;
  k_sem_init(&g_client.ended, 0, 10);
}

// The events other than PROGRESS, in order.
std::vector<int> milestones() {
  std::vector<int> out;
  for (const auto &e : g_client.evts) {
    if (e.id != FOTA_DOWNLOAD_EVT_PROGRESS) {
      out.push_back(e.id);
    }
  }
  return out;
}

fota_download_evt last_evt() { return g_client.evts.empty() ? fota_download_evt{} : g_client.evts.back(); }

std::string host() { return "http://127.0.0.1:" + std::to_string(g_port); }

// Starts a download and waits (at most 60 s) for its end event.
int fetch(const std::string &file, dfu_target_image_type type, size_t fragment = 0, const std::string &h = host()) {
  reset_client();
  static std::string host_s, file_s;
  host_s = h;
  file_s = file;
  int rc = fota_download_start_with_image_type(host_s.c_str(), file_s.c_str(), -1, 0, fragment, type);
  if (rc == 0) {
    EXPECT_EQ(k_sem_take(&g_client.ended, K_SECONDS(60)), 0) << "no end event for " << file;
  }
  return rc;
}

bytes flash_bytes(uint32_t off, size_t len) {
  auto *p = static_cast<const uint8_t *>(soc_host_ptr(SOC_FLASH_BASE + off));
  return bytes(p, p + len);
}

// Progress never goes back and ends at 100.
void expect_progress_to_100() {
  ASSERT_FALSE(g_client.progress.empty());
  for (size_t i = 1; i < g_client.progress.size(); i++) {
    EXPECT_LE(g_client.progress[i - 1], g_client.progress[i]);
  }
  EXPECT_EQ(g_client.progress.back(), 100);
}


// Whole images land where their type says and are scheduled: the
// application image in the secondary slot with an upgrade request, the
// modem delta image in the modem's area, erasing a banked image first.
void images_reach_their_target() {
  {
    ASSERT_EQ(fetch("app.bin", DFU_TARGET_IMAGE_TYPE_MCUBOOT), 0);
    EXPECT_EQ(milestones(), std::vector<int>{FOTA_DOWNLOAD_EVT_FINISHED});
    expect_progress_to_100();
    EXPECT_TRUE(flash_bytes(kSecondary, kApp.size()) == kApp) << "slot content differs";
    EXPECT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_TEST);

    // Ranged requests of 1000 bytes give the same image.
    ASSERT_EQ(fetch("app2.bin", DFU_TARGET_IMAGE_TYPE_ANY, 1000), 0);
    EXPECT_EQ(milestones(), std::vector<int>{FOTA_DOWNLOAD_EVT_FINISHED});
    EXPECT_GE(g_client.progress.size(), 9u);
    EXPECT_TRUE(flash_bytes(kSecondary, kApp2.size()) == kApp2);

    // The modem area holds an old image: erased before the transfer.
    ASSERT_EQ(fetch("delta.bin", DFU_TARGET_IMAGE_TYPE_MODEM_DELTA), 0);
    EXPECT_EQ(milestones(), std::vector<int>{FOTA_DOWNLOAD_EVT_FINISHED});
    sim_modem_dfu_state st = sim_modem_dfu_state_get();
    EXPECT_TRUE(st.scheduled);
    EXPECT_TRUE(st.data == kDelta) << "area content differs";
    ASSERT_EQ(vlk_modem_shutdown(), 0);
    ASSERT_EQ(vlk_modem_init(&kParams), 0);  // applies it; the area is banked now
    ASSERT_TRUE(sim_modem_dfu_state_get().banked);
    ASSERT_EQ(fetch("delta.bin", DFU_TARGET_IMAGE_TYPE_ANY_MODEM), 0);
    EXPECT_EQ(milestones(), (std::vector<int>{FOTA_DOWNLOAD_EVT_ERASE_PENDING, FOTA_DOWNLOAD_EVT_ERASE_DONE,
                                              FOTA_DOWNLOAD_EVT_FINISHED}));
    EXPECT_EQ(g_client.active_at_erase_done, 1) << "the download runs on after the erase";
    EXPECT_FALSE(fota_download_is_active()) << "and has ended";
    expect_progress_to_100();
    EXPECT_TRUE(sim_modem_dfu_state_get().scheduled);
  }
}

struct error_case {
  const char *what;
  std::string host;
  const char *file;
  dfu_target_image_type type;
  fota_download_error_cause cause;
};

// Every failure after the start ends in one ERROR with its cause.
void failures_end_in_one_error() {
  const std::string refused = "http://127.0.0.1:" + std::to_string(peers::free_loopback_port());
  const error_case cases[] = {
      {"image type outside the mask", host(), "app.bin", DFU_TARGET_IMAGE_TYPE_MODEM_DELTA,
       FOTA_DOWNLOAD_ERROR_CAUSE_TYPE_MISMATCH},
      {"not an image", host(), "text.txt", DFU_TARGET_IMAGE_TYPE_ANY, FOTA_DOWNLOAD_ERROR_CAUSE_INVALID_UPDATE},
      {"larger than the slot", host(), "big.bin", DFU_TARGET_IMAGE_TYPE_ANY, FOTA_DOWNLOAD_ERROR_CAUSE_INVALID_UPDATE},
      {"404", host(), "missing.bin", DFU_TARGET_IMAGE_TYPE_ANY, FOTA_DOWNLOAD_ERROR_CAUSE_DOWNLOAD_FAILED},
      {"unknown host", "http://nohost.test:" + std::to_string(g_port), "app.bin", DFU_TARGET_IMAGE_TYPE_ANY,
       FOTA_DOWNLOAD_ERROR_CAUSE_CONNECT_FAILED},
      {"nobody listens", refused, "app.bin", DFU_TARGET_IMAGE_TYPE_ANY, FOTA_DOWNLOAD_ERROR_CAUSE_CONNECT_FAILED},
  };
  {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(fetch(c.file, c.type, 0, c.host), 0);
      EXPECT_EQ(milestones(), std::vector<int>{FOTA_DOWNLOAD_EVT_ERROR});
      EXPECT_EQ(last_evt().cause, c.cause);
    }
    // Still usable afterwards.
    ASSERT_EQ(fetch("app2.bin", DFU_TARGET_IMAGE_TYPE_MCUBOOT), 0);
    EXPECT_EQ(milestones(), std::vector<int>{FOTA_DOWNLOAD_EVT_FINISHED});
  }
}

// Synchronous refusals change nothing and send no event.
void start_refusals() {
  {
    static const std::string h = host();
    EXPECT_EQ(fota_download_start_with_image_type(nullptr, "app.bin", -1, 0, 0, DFU_TARGET_IMAGE_TYPE_ANY), -EINVAL);
    EXPECT_EQ(fota_download_start_with_image_type(h.c_str(), nullptr, -1, 0, 0, DFU_TARGET_IMAGE_TYPE_ANY), -EINVAL);
    EXPECT_EQ(fota_download_init(nullptr), -EINVAL);
    EXPECT_EQ(fota_download_cancel(), -EAGAIN) << "nothing runs";
    EXPECT_FALSE(fota_download_is_active());

    g_s0_active_err = -EINVAL;
    EXPECT_EQ(fota_download_start_with_image_type(h.c_str(), "app.bin", -1, 0, 0, DFU_TARGET_IMAGE_TYPE_ANY), -EIO);
    g_s0_active_err = 0;
    EXPECT_EQ(fota_download_start_with_image_type("ftp://127.0.0.1", "app.bin", -1, 0, 0, DFU_TARGET_IMAGE_TYPE_ANY),
              -EPROTONOSUPPORT);

    // A second start while one runs.
    reset_client();
    ASSERT_EQ(fota_download_start_with_image_type(h.c_str(), "app.bin", -1, 0, 1000, DFU_TARGET_IMAGE_TYPE_ANY), 0);
    EXPECT_EQ(fota_download_start_with_image_type(h.c_str(), "app2.bin", -1, 0, 0, DFU_TARGET_IMAGE_TYPE_ANY),
              -EALREADY);
    EXPECT_TRUE(fota_download_is_active());
    ASSERT_EQ(k_sem_take(&g_client.ended, K_SECONDS(60)), 0);
    EXPECT_EQ(milestones(), std::vector<int>{FOTA_DOWNLOAD_EVT_FINISHED});
    EXPECT_TRUE(flash_bytes(kSecondary, kApp.size()) == kApp) << "the running download was not disturbed";
    EXPECT_TRUE(g_client.evts.size() > 1);
  }
}

// Cancel stops a running download: CANCELLED once, and the cancel returns
// 0 only after it. The same file started again resumes from the target's
// offset (progress does not start at 0); another file starts afresh.
void cancel_then_resume_or_start_afresh() {
  {
    static const std::string h = host();
    reset_client();
    ASSERT_EQ(fota_download_start_with_image_type(h.c_str(), "app.bin", -1, 0, 1000, DFU_TARGET_IMAGE_TYPE_MCUBOOT), 0);
    for (int i = 0; i < 600 && g_client.progress.size() < 5; i++) {
      k_msleep(10);
    }
    ASSERT_GE(g_client.progress.size(), 5u);
    ASSERT_LT(g_client.progress.back(), 100);
    EXPECT_EQ(fota_download_cancel(), 0);
    EXPECT_EQ(milestones(), std::vector<int>{FOTA_DOWNLOAD_EVT_CANCELLED}) << "reported before cancel returned";
    const int at_cancel = g_client.progress.back();

    ASSERT_EQ(fetch("app.bin", DFU_TARGET_IMAGE_TYPE_MCUBOOT, 1000), 0);
    EXPECT_EQ(milestones(), std::vector<int>{FOTA_DOWNLOAD_EVT_FINISHED});
    ASSERT_FALSE(g_client.progress.empty());
    EXPECT_GE(g_client.progress.front(), at_cancel) << "resumed from the stored offset";
    expect_progress_to_100();
    EXPECT_TRUE(flash_bytes(kSecondary, kApp.size()) == kApp) << "resumed image differs";

    // Interrupted again, then another file: the target starts from 0.
    reset_client();
    ASSERT_EQ(fota_download_start_with_image_type(h.c_str(), "app.bin", -1, 0, 1000, DFU_TARGET_IMAGE_TYPE_MCUBOOT), 0);
    for (int i = 0; i < 600 && g_client.progress.size() < 5; i++) {
      k_msleep(10);
    }
    EXPECT_EQ(fota_download_cancel(), 0);
    ASSERT_EQ(fetch("app2.bin", DFU_TARGET_IMAGE_TYPE_MCUBOOT, 1000), 0);
    EXPECT_EQ(milestones(), std::vector<int>{FOTA_DOWNLOAD_EVT_FINISHED});
    ASSERT_FALSE(g_client.progress.empty());
    EXPECT_LE(g_client.progress.front(), 12) << "started from 0";
    EXPECT_TRUE(flash_bytes(kSecondary, kApp2.size()) == kApp2);
  }
}

// A file pair: the second name while s0 runs, the first while s1 runs; a
// single name unchanged.
void file_pair_picks_the_other_slot() {
  struct pair_case {
    bool s0_active;
    const char *file;
    const bytes *want;
  } cases[] = {{true, "app.bin app2.bin", &kApp2}, {false, "app.bin app2.bin", &kApp}, {true, "app.bin", &kApp}};
  {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.file);
      g_s0_active = c.s0_active;
      ASSERT_EQ(fetch(c.file, DFU_TARGET_IMAGE_TYPE_MCUBOOT), 0);
      EXPECT_EQ(milestones(), std::vector<int>{FOTA_DOWNLOAD_EVT_FINISHED});
      EXPECT_TRUE(flash_bytes(kSecondary, c.want->size()) == *c.want);
    }
  }
}

// The library is one instance with one downloader thread per boot, so
// all scenarios share one kernel run, in this order.
TEST(FotaDownload, Scenarios) {
  ASSERT_TRUE(g_env->running()) << "nginx did not start";
  soc_reset();
  soc_flash_detach();
  sim_modem_attach();
  sim_modem_reset();
  sim_modem_sock_install();
  sim_modem_dfu_install();
  sim_modem_dfu_clear();
  g_rec = {};
  int rc = rtos_kernel_run(
      [] {
        EXPECT_EQ(vlk_modem_init(&kParams), 0);
        sim_modem_dns_fail("nohost.test", 6);
        EXPECT_EQ(fota_download_init(handler), 0);
        const std::pair<const char *, void (*)()> scenarios[] = {
            {"images reach their target and are scheduled", images_reach_their_target},
            {"failures end in one error with their cause", failures_end_in_one_error},
            {"start refusals", start_refusals},
            {"cancel, then resume or start afresh", cancel_then_resume_or_start_afresh},
            {"a file pair picks the variant for the other slot", file_pair_picks_the_other_slot},
        };
        for (const auto &[name, fn] : scenarios) {
          SCOPED_TRACE(name);
          g_s0_active = true;
          g_s0_active_err = 0;
          fn();
          settle();
          EXPECT_EQ(sim_modem_sock_open_count(), 0u) << "modem sockets left open";
        }
        epilogue();
        return 0;
      },
      RTOS_TIME_REAL);
  EXPECT_EQ(rc, 0);
}

}  // namespace
