// The observability unit's project key against a swap of the same kit
// setting on cv_blocking_work_q, as the cloud FOTA command makes for its
// update checks: while an upload or a forward is on its way, the other
// queue's swap waits for the kit's configuration lock, so every request
// carries the key it was made with, and the configured key is back after
// both. The kit's cloud port and the cloud transport are test doubles that
// give the other queue its chance in the middle of each request.
#include <atomic>
#include <string>
#include <vector>

#include "crashkit/platform.h"
#include "cv_at_vlkcloud.h"
#include "cv_at_vlkcloud_obs.h"
#include "cv_main.h"
#include "host_record.h"
#include "modem_test.h"
#include "vlk_cloud_coap.h"
#include "vlk_cloud_coap_crashkit.h"

using namespace modem_test;

bool cv_vlk_cloud_ready = true;

namespace {

K_MUTEX_DEFINE(g_config_lock);

// What each request saw: the key when it started and when it ended.
std::vector<std::string> g_keys;
// The other queue's swap: done, and whether a request was on its way then.
std::atomic<bool> g_swapped{false};
std::atomic<bool> g_swapped_mid_request{false};
std::atomic<bool> g_in_request{false};

void other_queue_swap(k_work *) {
  memfault_zephyr_port_config_lock();
  g_swapped_mid_request = g_in_request.load();
  const char *saved = g_mflt_http_client_config.api_key;
  g_mflt_http_client_config.api_key = "fota-key";
  k_msleep(10);
  g_mflt_http_client_config.api_key = saved;
  g_swapped = true;
  memfault_zephyr_port_config_unlock();
}
K_WORK_DEFINE(g_swap_work, other_queue_swap);

// One request: the other queue is asked to swap, and gets time for it.
void request() {
  g_in_request = true;
  g_keys.emplace_back(g_mflt_http_client_config.api_key);
  (void)k_work_submit_to_queue(&cv_blocking_work_q, &g_swap_work);
  k_msleep(100);
  g_keys.emplace_back(g_mflt_http_client_config.api_key);
  g_in_request = false;
}

}  // namespace

void memfault_zephyr_port_config_lock(void) { (void)k_mutex_lock(&g_config_lock, K_FOREVER); }
int memfault_zephyr_port_config_trylock(void) { return k_mutex_lock(&g_config_lock, K_NO_WAIT) == 0 ? 0 : -EBUSY; }
void memfault_zephyr_port_config_unlock(void) { (void)k_mutex_unlock(&g_config_lock); }

int memfault_zephyr_port_post_data_return_size(void) {
  request();
  return 123;
}

int vlk_cloud_coap_post(const char *, const char *, const uint8_t *, size_t, coap_content_format, bool,
                        vlk_cloud_coap_cb_t cb, void *user) {
  request();
  coap_client_response_data rsp{};
  rsp.result_code = 65;
  rsp.last_block = true;
  cb(&rsp, user);
  return 0;
}

// The kit's platform: no coredump storage.
void memfault_platform_get_device_info(sMemfaultDeviceInfo *info) { *info = {"serial", "app", "1.0.0", "hw"}; }
void memfault_platform_coredump_storage_get_info(sMfltCoredumpStorageInfo *info) { *info = {0, 0}; }
bool memfault_platform_coredump_storage_read(uint32_t, void *, size_t) { return false; }
bool memfault_platform_coredump_storage_erase(uint32_t, size_t) { return false; }
bool memfault_platform_coredump_storage_write(uint32_t, const void *, size_t) { return false; }
void memfault_platform_coredump_storage_clear(void) {}
bool memfault_coredump_read(uint32_t, void *, size_t) { return false; }
void memfault_platform_metrics_connectivity_boot(void) {}

namespace {

// Runs the command and waits (bounded) for its URC and the other swap.
void command(cv_at_callback *handler, const std::string &line, const std::string &urc) {
  host_record::clear();
  g_keys.clear();
  g_swapped = false;
  g_swapped_mid_request = false;
  ASSERT_EQ(host_record::run(handler, line), 0) << line;
  for (int i = 0; i < 100 && !(g_swapped && !host_record::lines().empty()); i++) {
    k_msleep(10);
  }
  ASSERT_EQ(host_record::lines(), std::vector<std::string>{urc}) << line;
  EXPECT_TRUE(g_swapped) << line;
  EXPECT_FALSE(g_swapped_mid_request) << line << ": the other queue swapped the key during the request";
  EXPECT_STREQ(g_mflt_http_client_config.api_key, "configured") << line;
}

TEST(VlkCloudObs, KeySwapsOfTwoQueuesDoNotOverlap) {
  run([] {
    host_record::start_queues();
    g_mflt_http_client_config.api_key = "configured";

    command(handle_at_vlk_cloud_obs_upload, "AT#XVLKCLOUDOBSUPLOAD=\"obs-key\"", "\r\n#XVLKCLOUDOBSUPLOAD: 0,123\r\n");
    EXPECT_EQ(g_keys, (std::vector<std::string>{"obs-key", "obs-key"}));

    // Without a key of its own the request keeps the configured one.
    command(handle_at_vlk_cloud_obs_upload, "AT#XVLKCLOUDOBSUPLOAD", "\r\n#XVLKCLOUDOBSUPLOAD: 0,123\r\n");
    EXPECT_EQ(g_keys, (std::vector<std::string>{"configured", "configured"}));

    command(handle_at_vlk_cloud_obs_forward, "AT#XVLKCLOUDOBSFORWARD=\"RGhiIHRleHQ=\",\"fwd-key\"",
            "\r\n#XVLKCLOUDOBSFORWARD: 0\r\n");
    EXPECT_EQ(g_keys, (std::vector<std::string>{"fwd-key", "fwd-key"}));
  });
}

// A request of the other queue that holds the kit's configuration for as
// long as the cloud takes (until released here).
K_SEM_DEFINE(g_release, 0, 1);
std::atomic<bool> g_holding{false};
void other_queue_long_request(k_work *) {
  memfault_zephyr_port_config_lock();
  g_holding = true;
  (void)k_sem_take(&g_release, K_FOREVER);
  memfault_zephyr_port_config_unlock();
  g_holding = false;
}
K_WORK_DEFINE(g_long_work, other_queue_long_request);

// While the other queue's request holds the configuration, an upload or a
// forward fails at once as busy ("-1"), and cv_work_q goes on working.
TEST(VlkCloudObs, HeldConfigurationFailsTheRequestAtOnce) {
  run([] {
    host_record::start_queues();
    g_mflt_http_client_config.api_key = "configured";
    (void)k_work_submit_to_queue(&cv_blocking_work_q, &g_long_work);
    for (int i = 0; i < 100 && !g_holding; i++) {
      k_msleep(10);
    }
    ASSERT_TRUE(g_holding);
    struct Case {
      cv_at_callback *handler;
      const char *line;
      const char *urc;
    };
    const Case cases[] = {
        {handle_at_vlk_cloud_obs_upload, "AT#XVLKCLOUDOBSUPLOAD=\"obs-key\"", "\r\n#XVLKCLOUDOBSUPLOAD: -1\r\n"},
        {handle_at_vlk_cloud_obs_forward, "AT#XVLKCLOUDOBSFORWARD=\"RGhiIHRleHQ=\"", "\r\n#XVLKCLOUDOBSFORWARD: -1\r\n"},
    };
    for (const Case &c : cases) {
      host_record::clear();
      g_keys.clear();
      ASSERT_EQ(host_record::run(c.handler, c.line), 0) << c.line;
      for (int i = 0; i < 100 && host_record::lines().empty(); i++) {
        k_msleep(10);
      }
      EXPECT_EQ(host_record::lines(), std::vector<std::string>{c.urc}) << c.line;
      EXPECT_TRUE(g_keys.empty()) << c.line << ": nothing was sent";
    }
    EXPECT_STREQ(g_mflt_http_client_config.api_key, "configured");
    k_sem_give(&g_release);
    for (int i = 0; i < 100 && g_holding; i++) {
      k_msleep(10);
    }
    // Free again: the next upload goes out.
    command(handle_at_vlk_cloud_obs_upload, "AT#XVLKCLOUDOBSUPLOAD", "\r\n#XVLKCLOUDOBSUPLOAD: 0,123\r\n");
  });
}

}  // namespace
