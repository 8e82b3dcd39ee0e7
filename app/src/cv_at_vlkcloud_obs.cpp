/*
 * Observability commands. Handlers, the upload and forward works and the
 * periodic upload all run on cv_work_q, so they never overlap one another;
 * only the chunk response callback runs elsewhere (the CoAP client's
 * receive thread) and it touches nothing but obs_coap_ctx.
 *
 * The project key of a request travels in the crash kit's configuration
 * (g_mflt_http_client_config.api_key), which the cloud FOTA command also
 * replaces for its update checks, from cv_blocking_work_q. Every request
 * made here holds the kit's configuration lock from before the key is
 * replaced until after it is restored (also when no key is replaced, so
 * that another queue's key never rides on this request). The lock is only
 * tried: an update check may hold it for as long as the cloud takes to
 * answer, and cv_work_q must keep serving the AT channels, so a held lock
 * fails the request as busy (-EBUSY).
 */
#include "cv_at_vlkcloud_obs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "at_cmd_custom.h"
#include "crashkit/log.h"
#include "crashkit/metrics.h"
#include "crashkit/packetizer.h"
#include "crashkit/platform.h"
#include "cv_at_host.h"
#include "cv_at_vlkcloud.h"
#include "cv_main.h"
#include "cv_util.h"
#include "rtos/atomic.h"
#include "rtos/base64.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "rtos/settings.h"
#include "vlk_cloud_coap.h"
#include "vlk_cloud_coap_crashkit.h"

LOG_MODULE_REGISTER(cv_vlkcloud_obs, LOG_LEVEL_DBG);

namespace {

constexpr size_t kKeyMaxLen = 64;
constexpr uint32_t kIntervalMin = 60;
constexpr uint32_t kIntervalMax = 86400;
constexpr int32_t kChunkResponseWaitS = 30;
constexpr int kCodeCreated = 65;
constexpr uint32_t kSourcesWithCoredump = kMfltDataSourceMask_All;
constexpr uint32_t kSourcesWithoutCoredump =
    kMfltDataSourceMask_Event | kMfltDataSourceMask_Log | kMfltDataSourceMask_Cdr;

struct obs_coap_context {
  k_sem response_sem;
  /* CoAP result or negative error; -1 while waiting. */
  atomic_t result_code;
  /* A chunk POST awaits its response. */
  atomic_t outstanding;
};

bool obs_auto_enabled;
uint32_t obs_auto_interval = CONFIG_CV_VLK_CLOUD_OBSERVABILITY_AUTO_INTERVAL_SECONDS;
char obs_auto_key[kKeyMaxLen + 1];
bool obs_coredump_enabled = true;

bool obs_busy;
modem_pipe *obs_pipe;
char obs_project_key[kKeyMaxLen + 1];
uint8_t *obs_chunk;
size_t obs_chunk_len;
obs_coap_context obs_coap_ctx = {Z_SEM_INITIALIZER(obs_coap_ctx.response_sem, 0, 1), -1, 0};

void obs_upload_work_fn(k_work *work);
void obs_forward_work_fn(k_work *work);
void obs_auto_work_fn(k_work *work);

K_WORK_DEFINE(obs_upload_work, obs_upload_work_fn);
K_WORK_DEFINE(obs_forward_work, obs_forward_work_fn);
K_WORK_DELAYABLE_DEFINE(obs_auto_work, obs_auto_work_fn);

/* Takes the kit's configuration lock, without waiting, for one request
 * and, with a non-empty key, makes it the request's project key until
 * destroyed. busy(): the lock was held elsewhere and nothing changed. */
class key_swap {
 public:
  explicit key_swap(const char *key) : locked_(memfault_zephyr_port_config_trylock() == 0) {
    if (!locked_) {
      LOG_ERR("Cloud configuration in use, request refused");
      return;
    }
    saved_ = g_mflt_http_client_config.api_key;
    if (key != nullptr && key[0] != '\0') {
      g_mflt_http_client_config.api_key = key;
    }
  }
  ~key_swap() {
    if (locked_) {
      g_mflt_http_client_config.api_key = saved_;
      memfault_zephyr_port_config_unlock();
    }
  }
  bool busy() const { return !locked_; }
  key_swap(const key_swap &) = delete;
  key_swap &operator=(const key_swap &) = delete;

 private:
  bool locked_;
  const char *saved_ = nullptr;
};

/* The key at index into key (65 bytes): empty when absent or empty. */
int obs_parse_project_key(at_parser *parser, uint32_t count, uint32_t index, char *key) {
  key[0] = '\0';
  if (index >= count) {
    return 0;
  }
  size_t len = kKeyMaxLen + 1;
  const int err = util_string_get(parser, index, key, &len);
  if (err == -ENODATA) {
    key[0] = '\0';
    return 0;
  }
  if (err) {
    key[0] = '\0';
  }
  return err;
}

/* The 0/1 value at index 1. */
int obs_parse_enable(at_parser *parser, bool *enable) {
  uint16_t v;
  const int err = at_parser_uint16_get(parser, 1, &v);
  if (err) {
    return err;
  }
  if (v > 1) {
    return -EINVAL;
  }
  *enable = v != 0;
  return 0;
}

int obs_ready_check(void) {
  if (!cv_vlk_cloud_ready) {
    LOG_ERR("Not connected to VLK Cloud");
    return -ENOTCONN;
  }
  if (obs_busy) {
    LOG_ERR("Observability operation already ongoing");
    return -EBUSY;
  }
  return 0;
}

/* The test form answers test_text (0); the set form goes on (1); the
 * read form is refused. */
int obs_set_or_test(at_parser_cmd_type cmd_type, const char *test_text) {
  if (cmd_type == AT_PARSER_CMD_TYPE_TEST) {
    rsp_send("%s", test_text);
    return 0;
  }
  return cmd_type == AT_PARSER_CMD_TYPE_SET ? 1 : -ENOTSUP;
}

void obs_submit(k_work *work) {
  obs_pipe = cv_at_host_get_current_pipe();
  obs_busy = true;
  (void)k_work_submit_to_queue(&cv_work_q, work);
}

/* Posts everything the kit has pending; bytes sent or a negative error. */
ssize_t obs_upload(void) {
  memfault_log_trigger_collection();
  memfault_packetizer_set_active_sources(obs_coredump_enabled ? kSourcesWithCoredump : kSourcesWithoutCoredump);
  return memfault_zephyr_port_post_data_return_size();
}

ssize_t obs_upload_with_key(const char *key) {
  key_swap swap(key);
  if (swap.busy()) {
    return -EBUSY;
  }
  return obs_upload();
}

void obs_auto_rearm(void) {
  if (obs_auto_enabled) {
    (void)k_work_reschedule_for_queue(&cv_work_q, &obs_auto_work, K_SECONDS(obs_auto_interval));
  } else {
    (void)k_work_cancel_delayable(&obs_auto_work);
  }
}

void obs_upload_work_fn(k_work *) {
  const ssize_t rc = obs_upload_with_key(obs_project_key);
  if (rc < 0) {
    LOG_ERR("Upload failed: %zd", rc);
    urc_send_to(obs_pipe, "\r\n#XVLKCLOUDOBSUPLOAD: -1\r\n");
  } else {
    urc_send_to(obs_pipe, "\r\n#XVLKCLOUDOBSUPLOAD: 0,%zd\r\n", rc);
  }
  obs_busy = false;
}

/* Chunk responses. CoAP client's receive thread. */
void obs_coap_response_cb(const coap_client_response_data *response, void *user) {
  auto *ctx = static_cast<obs_coap_context *>(user);
  if (!response->last_block && response->result_code >= 0) {
    return;
  }
  /* Stored only while the waiter still waits (-1); after its time-out
   * (-ETIMEDOUT) a late answer only clears the outstanding flag. */
  if (atomic_cas(&ctx->result_code, -1, response->result_code)) {
    k_sem_give(&ctx->response_sem);
  }
  atomic_clear(&ctx->outstanding);
}

int obs_forward_chunk(void) {
  key_swap swap(obs_project_key);
  if (swap.busy()) {
    return -EBUSY;
  }
  obs_coap_context &ctx = obs_coap_ctx;
  if (!atomic_cas(&ctx.outstanding, 0, 1)) {
    LOG_ERR("Chunk post still outstanding");
    return -EBUSY;
  }
  k_sem_reset(&ctx.response_sem);
  atomic_set(&ctx.result_code, -1);
  int err = vlk_cloud_coap_post("chunks", nullptr, obs_chunk, obs_chunk_len, COAP_CONTENT_FORMAT_APP_OCTET_STREAM,
                                true, obs_coap_response_cb, &ctx);
  if (err) {
    LOG_ERR("Chunk post failed: %d", err);
    atomic_clear(&ctx.outstanding);
    return err;
  }
  if (k_sem_take(&ctx.response_sem, K_SECONDS(kChunkResponseWaitS)) != 0) {
    LOG_ERR("Chunk response timeout");
    atomic_set(&ctx.result_code, -ETIMEDOUT);
    return -ETIMEDOUT;
  }
  const int code = static_cast<int>(atomic_get(&ctx.result_code));
  if (code != kCodeCreated) {
    LOG_ERR("Unexpected CoAP response code: %d", code);
    return -EIO;
  }
  return 0;
}

void obs_forward_work_fn(k_work *) {
  const int err = obs_forward_chunk();
  std::free(obs_chunk);
  obs_chunk = nullptr;
  obs_chunk_len = 0;
  urc_send_to(obs_pipe, "\r\n#XVLKCLOUDOBSFORWARD: %d\r\n", err ? -1 : 0);
  obs_busy = false;
}

void obs_auto_work_fn(k_work *) {
  if (!obs_auto_enabled) {
    return;
  }
  /* The period runs from the start of this upload. */
  obs_auto_rearm();
  if (!cv_vlk_cloud_ready) {
    LOG_DBG("%s: Not connected to VLK Cloud, skipping upload", __func__);
    return;
  }
  const ssize_t rc = obs_upload_with_key(obs_auto_key);
  if (rc < 0) {
    LOG_WRN("Auto upload failed: %zd", rc);
  } else {
    LOG_DBG("%s: Auto upload sent %zd B", __func__, rc);
  }
}

/* ------------------------------------------------------------ settings */

bool name_is(const char *name, const char *key) {
  const char *next = nullptr;
  return settings_name_steq(name, key, &next) && next == nullptr;
}

int obs_settings_set(const char *name, size_t len, settings_read_cb read_cb, void *arg) {
  if (name_is(name, "auto") || name_is(name, "coredump")) {
    if (len != 1) {
      return -EINVAL;
    }
    uint8_t v;
    const ssize_t n = read_cb(arg, &v, 1);
    if (n < 0) {
      return static_cast<int>(n);
    }
    (name_is(name, "auto") ? obs_auto_enabled : obs_coredump_enabled) = v != 0;
  } else if (name_is(name, "interval")) {
    if (len != sizeof(uint32_t)) {
      return -EINVAL;
    }
    uint32_t v;
    const ssize_t n = read_cb(arg, &v, sizeof(v));
    if (n < 0) {
      return static_cast<int>(n);
    }
    obs_auto_interval = v;
  } else if (name_is(name, "key")) {
    if (len > kKeyMaxLen) {
      return -EINVAL;
    }
    char key[kKeyMaxLen + 1];
    const ssize_t n = read_cb(arg, key, len);
    if (n >= 0) {
      key[std::min(static_cast<size_t>(n), kKeyMaxLen)] = '\0';
      std::memcpy(obs_auto_key, key, sizeof(obs_auto_key));
    }
  }
  return 0;
}

int obs_settings_commit(void) {
  obs_auto_rearm();
  return 0;
}

}  // namespace

SETTINGS_STATIC_HANDLER_DEFINE(cv_obs, "cv/obs", nullptr, obs_settings_set, obs_settings_commit, nullptr);

/* ------------------------------------------------------------ commands */

int handle_at_vlk_cloud_obs_auto(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET:
      break;
    case AT_PARSER_CMD_TYPE_READ:
      rsp_send("\r\n#XVLKCLOUDOBSAUTO: %d,%u,\"%s\"\r\n", obs_auto_enabled, static_cast<unsigned>(obs_auto_interval),
               obs_auto_key);
      return 0;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XVLKCLOUDOBSAUTO: (0,1),(%d-%d),<project_key>\r\n", static_cast<int>(kIntervalMin),
               static_cast<int>(kIntervalMax));
      return 0;
    default:
      return -ENOTSUP;
  }
  bool enable;
  int err = obs_parse_enable(parser, &enable);
  if (err) {
    return err;
  }
  uint32_t interval = obs_auto_interval;
  if (param_count > 2) {
    err = at_parser_uint32_get(parser, 2, &interval);
    if (err == -ENODATA) {
      interval = obs_auto_interval;
    } else if (err) {
      return err;
    } else if (interval < kIntervalMin || interval > kIntervalMax) {
      return -EINVAL;
    }
  }
  char key[kKeyMaxLen + 1];
  if ((err = obs_parse_project_key(parser, param_count, 3, key)) != 0) {
    return err;
  }

  obs_auto_enabled = enable;
  obs_auto_interval = interval;
  if (param_count > 3) {
    std::memcpy(obs_auto_key, key, sizeof(obs_auto_key));
  }
  obs_auto_rearm();

  const uint8_t enabled = obs_auto_enabled ? 1 : 0;
  if ((err = settings_save_one("cv/obs/auto", &enabled, sizeof(enabled))) != 0 ||
      (err = settings_save_one("cv/obs/interval", &obs_auto_interval, sizeof(obs_auto_interval))) != 0 ||
      (err = settings_save_one("cv/obs/key", obs_auto_key, std::strlen(obs_auto_key))) != 0) {
    LOG_WRN("Auto upload config save failed: %d", err);
  }
  return 0;
}

int handle_at_vlk_cloud_obs_coredump(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET:
      break;
    case AT_PARSER_CMD_TYPE_READ:
      rsp_send("\r\n#XVLKCLOUDOBSCOREDUMP: %d\r\n", obs_coredump_enabled);
      return 0;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XVLKCLOUDOBSCOREDUMP: (0,1)\r\n");
      return 0;
    default:
      return -ENOTSUP;
  }
  bool enable;
  int err = obs_parse_enable(parser, &enable);
  if (err) {
    return err;
  }
  obs_coredump_enabled = enable;
  const uint8_t v = enable ? 1 : 0;
  if ((err = settings_save_one("cv/obs/coredump", &v, sizeof(v))) != 0) {
    LOG_WRN("Core dump upload save failed: %d", err);
  }
  return 0;
}

int handle_at_vlk_cloud_obs_upload(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  int err = obs_set_or_test(cmd_type, "\r\n#XVLKCLOUDOBSUPLOAD: <project_key>\r\n");
  if (err != 1) {
    return err;
  }
  if ((err = obs_ready_check()) != 0) {
    return err;
  }
  if ((err = obs_parse_project_key(parser, param_count, 1, obs_project_key)) != 0) {
    return err;
  }
  obs_submit(&obs_upload_work);
  return 0;
}

int handle_at_vlk_cloud_obs_heartbeat(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -ENOTSUP;
  }
  if (!cv_util_at_bare_set(cmd_type, parser, param_count)) {
    return -EINVAL;
  }
  /* The LTE metrics are read in the kit's collection hook. */
  memfault_metrics_heartbeat_debug_trigger();
  return 0;
}

int handle_at_vlk_cloud_obs_forward(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  int err = obs_set_or_test(cmd_type, "\r\n#XVLKCLOUDOBSFORWARD: <base64_chunk>,<project_key>\r\n");
  if (err != 1) {
    return err;
  }
  if (param_count < 2) {
    return -EINVAL;
  }
  if ((err = obs_ready_check()) != 0) {
    return err;
  }
  if ((err = obs_parse_project_key(parser, param_count, 2, obs_project_key)) != 0) {
    return err;
  }
  const char *text;
  size_t text_len;
  if ((err = at_parser_string_ptr_get(parser, 1, &text, &text_len)) != 0) {
    return err == -ENODATA ? -EINVAL : err;
  }
  if (text_len == 0) {
    return -EINVAL;
  }
  /* At least one byte, so that a one-character text reads as bad input
   * rather than as a failed allocation. */
  const size_t size = std::max<size_t>(text_len * 3 / 4, 1);
  auto *chunk = static_cast<uint8_t *>(std::malloc(size));
  if (chunk == nullptr) {
    return -ENOMEM;
  }
  size_t len = 0;
  err = base64_decode(chunk, size, &len, reinterpret_cast<const uint8_t *>(text), text_len);
  if (err || len == 0) {
    LOG_ERR("Chunk decode failed: %d", err);
    std::free(chunk);
    return -EBADMSG;
  }
  obs_chunk = chunk;
  obs_chunk_len = len;
  obs_submit(&obs_forward_work);
  return 0;
}

namespace {






}  // namespace

CV_AT_CMD(xvlkcloudobsauto, "AT#XVLKCLOUDOBSAUTO", handle_at_vlk_cloud_obs_auto, cv_at_runs_here);
CV_AT_CMD(xvlkcloudobscoredump, "AT#XVLKCLOUDOBSCOREDUMP", handle_at_vlk_cloud_obs_coredump, cv_at_runs_here);
CV_AT_CMD(xvlkcloudobsupload, "AT#XVLKCLOUDOBSUPLOAD", handle_at_vlk_cloud_obs_upload, cv_at_runs_here);
CV_AT_CMD(xvlkcloudobsheartbeat, "AT#XVLKCLOUDOBSHEARTBEAT", handle_at_vlk_cloud_obs_heartbeat, cv_at_runs_here);
CV_AT_CMD(xvlkcloudobsforward, "AT#XVLKCLOUDOBSFORWARD", handle_at_vlk_cloud_obs_forward, cv_at_runs_here);
