/*
 * The crash kit's cloud port over the cloud CoAP transport: chunk upload,
 * the update check, the application and modem update starts through the
 * proxy download, and the transport's user-options hook that adds the
 * project key (and for "proxy" requests the Proxy-Uri).
 */
#include "vlk_cloud_coap_crashkit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crashkit/metrics.h"
#include "crashkit/packetizer.h"
#include "crashkit/platform.h"
#include "modem_info.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "vlk_cloud_coap.h"
#include "vlk_cloud_common.h"
#include "vlk_cloud_download.h"

// Uploads crash data in chunks, asks for update URLs and starts the downloads, and supplies the
// extra CoAP options for these requests. Uploads and update checks share one static context; its
// mutex is taken without waiting, so a second operation gets -EBUSY. For each request the context
// is prepared, the request is sent through the cloud transport, and a callback on the receive
// thread stores the code and gives response_sem. The transport calls the options hook while it
// builds a request, and the hook reads the project key from the global configuration at that
// moment. A modem check therefore swaps that configuration for the length of its request.
LOG_MODULE_REGISTER(memfault_coap_port, LOG_LEVEL_INF);

struct sMemfaultCoAPContext {
  int sock_fd;
  void *res;
  size_t bytes_sent;
  uint8_t message_token[8];
  // Holds -1 while no answer has arrived, then the CoAP code or a negative error, or kGaveUp after
  // a time-out.
  int last_result_code;
  // Heap string owned by the context until the update check hands it to its caller.
  char *download_url;
  void *coap_client;
  k_sem response_sem;
  bool response_received;
  char *proxy_url;
};

namespace {

constexpr size_t kChunkSize = 460;
constexpr int kMaxMessages = 100;
constexpr int32_t kAnswerWaitMs = 5000;
constexpr size_t kQuerySize = 160;
constexpr size_t kOptionMax = 192;
constexpr size_t kModemVersionSize = 64;
constexpr uint16_t kOptionProjectKey = 2429;
constexpr int kCodeCreated = 65;
constexpr int kCodeValid = 67;
constexpr int kCodeContent = 69;
constexpr int kCodeNotFound = 132;
// Marks a wait that was abandoned; both answer callbacks return at once when they find it.
constexpr int kGaveUp = -ETIMEDOUT;
constexpr const char kChunksResource[] = "chunks";
constexpr const char kUrlResource[] = "ota/latest/url";
constexpr const char kProxyResource[] = "proxy";

sMemfaultCoAPContext s_memfault_coap_async_ctx;
K_MUTEX_DEFINE(s_memfault_coap_async_ctx_mutex);
K_MUTEX_DEFINE(s_config_lock);
// Owned here while a download runs, because the host and path given to the downloader point into
// this string.
char *s_download_url;
// Static because the device information refers to this buffer by pointer after the function that
// filled it has returned.
char s_modem_version[kModemVersionSize];
const char *s_memfault_fota_modem_project_key_override;
// Static because the download configuration takes its address, which must outlive fota_start.
int s_fota_sec_tag;

void ctx_reset() {
  sMemfaultCoAPContext &c = s_memfault_coap_async_ctx;
  // Frees a URL that nobody took over. Whoever takes it must null the field first, or this would
  // free the caller's string.
  std::free(c.download_url);
  c.sock_fd = -1;
  c.res = nullptr;
  c.bytes_sent = 0;
  std::memset(c.message_token, 0, sizeof(c.message_token));
  c.last_result_code = -1;
  c.download_url = nullptr;
  c.coap_client = nullptr;
  c.response_received = false;
  c.proxy_url = nullptr;
  (void)k_sem_init(&c.response_sem, 0, 1);
}

/* Connects the cloud when needed and resets the context. 0 or -1. */
int ctx_open() {
  if (!vlk_cloud_coap_is_connected()) {
    // Connecting here passes no application version. The caller already holds the context mutex,
    // so the order is context first, then the transport's API mutex.
    const int err = vlk_cloud_coap_connect(nullptr);
    if (err) {
      LOG_ERR("Failed to connect to VLK Cloud CoAP: %d", err);
      return -1;
    }
  }
  ctx_reset();
  return 0;
}

// Must run before every request: it replaces the previous code and drops a count left in the
// semaphore, which would otherwise end the next wait at once with no new answer.
void wait_prepare() {
  sMemfaultCoAPContext &c = s_memfault_coap_async_ctx;
  c.response_received = false;
  c.last_result_code = -1;
  k_sem_reset(&c.response_sem);
}

/* Waits for the answer callback. false after a time-out, which makes late
 * answers be ignored. */
bool wait_answer() {
  sMemfaultCoAPContext &c = s_memfault_coap_async_ctx;
  // The transport call returns after its own wait, so for an answer whose last block has been
  // delivered the count is already there and this take does not sleep.
  const int err = k_sem_take(&c.response_sem, K_MSEC(kAnswerWaitMs));
  if (err) {
    LOG_ERR("Timeout or error waiting for CoAP response: %d", err);
    c.last_result_code = kGaveUp;
    return false;
  }
  return true;
}

/* Answers to "chunks". CoAP client's receive thread. */
void prv_coap_response_cb(const coap_client_response_data *response, void *user) {
  auto *c = static_cast<sMemfaultCoAPContext *>(user);
  if (c->last_result_code == kGaveUp) {
    return;
  }
  // Earlier blocks of a longer answer are passed over; the last block or a failure ends the wait.
  if (response->last_block || response->result_code < 0) {
    c->last_result_code = response->result_code;
    c->response_received = true;
    k_sem_give(&c->response_sem);
  }
}

/* The "url" value of a JSON answer as a new heap string in *url: 0,
 * -ENOENT without a value, -ENOMEM. */
int url_parse(const uint8_t *payload, size_t len, char **url) {
  const char *p = reinterpret_cast<const char *>(payload);
  const char *end = p + len;
  static const char kKey[] = "\"url\"";
  const char *key = nullptr;
  // The payload has no terminator, so the search is bounded by end. In {"url":"ab"} the key is
  // found at index 1, the colon at 6 and the opening quote at 7; the value starts at 8 with n = 2,
  // and 3 bytes are allocated.
  for (const char *s = p; s + sizeof(kKey) - 1 <= end; s++) {
    if (std::memcmp(s, kKey, sizeof(kKey) - 1) == 0) {
      key = s;
      break;
    }
  }
  if (key == nullptr) {
    return -ENOENT;
  }
  const char *colon = static_cast<const char *>(std::memchr(key, ':', static_cast<size_t>(end - key)));
  if (colon == nullptr) {
    return -ENOENT;
  }
  const char *open = static_cast<const char *>(std::memchr(colon, '"', static_cast<size_t>(end - colon)));
  if (open == nullptr) {
    return -ENOENT;
  }
  open++;
  const char *close = static_cast<const char *>(std::memchr(open, '"', static_cast<size_t>(end - open)));
  // An empty value counts as no value, so a stored URL has at least one character.
  if (close == nullptr || close == open) {
    return -ENOENT;
  }
  const size_t n = static_cast<size_t>(close - open);
  *url = static_cast<char *>(std::malloc(n + 1));
  if (*url == nullptr) {
    return -ENOMEM;
  }
  std::memcpy(*url, open, n);
  (*url)[n] = '\0';
  return 0;
}

/* Answers to "ota/latest/url". CoAP client's receive thread. */
void prv_fota_url_response_cb(const coap_client_response_data *response, void *user) {
  auto *c = static_cast<sMemfaultCoAPContext *>(user);
  if (c->last_result_code == kGaveUp) {
    return;
  }
  if (!response->last_block && response->result_code >= 0) {
    return;
  }
  if (response->last_block && response->result_code == kCodeContent && response->payload != nullptr &&
      response->payload_len > 0) {
    char *url = nullptr;
    const int err = url_parse(response->payload, response->payload_len, &url);
    if (err == -ENOMEM) {
      LOG_ERR("Failed to allocate memory for download URL");
    } else if (err) {
      LOG_ERR("Failed to parse URL from JSON response");
    } else {
      // The URL is stored before the semaphore is given, because the waiting thread reads it as
      // soon as it wakes.
      std::free(c->download_url);
      c->download_url = url;
    }
  }
  c->last_result_code = response->result_code;
  c->response_received = true;
  k_sem_give(&c->response_sem);
}

void prv_fota_download_callback_wrapper(const fota_download_evt *evt) {
  // The application sees the event first. On a final event the download is ended before the string
  // is freed, since its host and path lie inside that string.
  memfault_fota_download_callback(evt);
  if (evt->id == FOTA_DOWNLOAD_EVT_FINISHED || evt->id == FOTA_DOWNLOAD_EVT_ERROR ||
      evt->id == FOTA_DOWNLOAD_EVT_CANCELLED) {
    vlk_cloud_download_end();
    std::free(s_download_url);
    s_download_url = nullptr;
  }
}

/* Fetches the update URL and starts its proxy download. */
int fota_start(int (*get_url)(char **)) {
  // Anything but 1 means there is no URL to own: 0 for no update, or an error, passed on
  // unchanged.
  const int rv = get_url(&s_download_url);
  if (rv != 1) {
    return rv;
  }
  LOG_INF("FOTA Update Available. Starting Download with URL: %s", s_download_url);
  char *scheme = std::strstr(s_download_url, "://");
  char *host = scheme != nullptr ? scheme + 3 : s_download_url;
  char *slash = std::strchr(host, '/');
  if (slash == nullptr) {
    LOG_ERR("Invalid URL format");
    std::free(s_download_url);
    s_download_url = nullptr;
    return -1;
  }
  *slash = '\0';

  s_fota_sec_tag = vlk_cloud_sec_tag_get();
  vlk_cloud_download_data dl = {};
  dl.type = VLK_CLOUD_DL_TYPE_FOTA;
  dl.host = host;
  dl.path = slash + 1;
  dl.dl_host_conf.sec_tag_list = &s_fota_sec_tag;
  dl.dl_host_conf.sec_tag_count = 1;
  dl.fota.expected_type = DFU_TARGET_IMAGE_TYPE_ANY;
  dl.fota.cb = prv_fota_download_callback_wrapper;
  const int err = vlk_cloud_download_start(&dl);
  // When the start fails the string is released here; after a successful start that is left to the
  // event wrapper.
  if (err) {
    LOG_ERR("FOTA start failed, rv=%d", err);
    std::free(s_download_url);
    s_download_url = nullptr;
    return err;
  }
  LOG_INF("FOTA In Progress");
  return 1;
}

void prv_get_modem_device_info(sMemfaultDeviceInfo *info) {
  // Serial number and hardware version stay those of the platform; only the software type and
  // version are replaced, so the check is about the modem of this same device.
  memfault_platform_get_device_info(info);
  info->software_type = "mfw";
  info->software_version = s_modem_version;
}

/* The update check with the modem's key and identity. */
int modem_download_url_get(char **url) {
  // Read before the check, because prv_get_modem_device_info hands out this buffer when the query
  // is built.
  const int err = modem_info_get_fw_version(s_modem_version, sizeof(s_modem_version));
  if (err < 0) {
    LOG_ERR("Failed to read modem FW version: %d", err);
    return err;
  }
  if (s_memfault_fota_modem_project_key_override == nullptr) {
    /* No check can run: not the same as "up to date". */
    LOG_WRN("Modem project key not set. Set CONFIG_MEMFAULT_FOTA_MODEM_PROJECT_KEY or call "
            "memfault_zephyr_fota_modem_project_key_set().");
    return -EINVAL;
  }
  // The lock is held over the whole blocking request: the query uses get_device_info and the
  // options hook reads api_key while the request is being built. The saved copy is put back
  // whatever the check returned.
  memfault_zephyr_port_config_lock();
  const sMfltHttpClientConfig saved = g_mflt_http_client_config;
  g_mflt_http_client_config.api_key = s_memfault_fota_modem_project_key_override;
  g_mflt_http_client_config.get_device_info = prv_get_modem_device_info;
  const int rv = memfault_zephyr_port_coap_get_download_url(url);
  g_mflt_http_client_config = saved;
  memfault_zephyr_port_config_unlock();
  return rv;
}

/* Writes one option; false when the value does not fit. */
bool option_put(coap_client_option *opt, uint16_t code, const char *value, size_t len) {
  // Rejected before the option is touched. The limit also guarantees that the length fits the
  // 16-bit field.
  if (len > kOptionMax) {
    return false;
  }
  opt->code = code;
  opt->len = static_cast<uint16_t>(len);
  if (len) {
    std::memcpy(opt->value, value, len);
  }
  return true;
}

}  // namespace

// A weak default that ignores events; a program that defines its own function replaces it.
__attribute__((weak)) void memfault_fota_download_callback(const fota_download_evt *) {}

void memfault_zephyr_port_config_lock(void) { (void)k_mutex_lock(&s_config_lock, K_FOREVER); }

int memfault_zephyr_port_config_trylock(void) {
  return k_mutex_lock(&s_config_lock, K_NO_WAIT) == 0 ? 0 : -EBUSY;
}

void memfault_zephyr_port_config_unlock(void) { (void)k_mutex_unlock(&s_config_lock); }

int memfault_zephyr_port_post_data_return_size(void) { return memfault_zephyr_port_coap_post_data_return_size(); }

// Returns the bytes acknowledged, 0 with nothing to send, -EBUSY when the context is taken, or -1.
// One failed chunk makes the whole call return -1, even if earlier chunks were accepted.
int memfault_zephyr_port_coap_post_data_return_size(void) {
  if (!memfault_packetizer_data_available()) {
    return 0;
  }
  if (k_mutex_lock(&s_memfault_coap_async_ctx_mutex, K_NO_WAIT) != 0) {
    LOG_ERR("CoAP operation in progress, cannot post data");
    return -EBUSY;
  }
  sMemfaultCoAPContext &c = s_memfault_coap_async_ctx;
  if (ctx_open() != 0) {
    memfault_metrics_connectivity_sync_failure();
    k_mutex_unlock(&s_memfault_coap_async_ctx_mutex);
    return -1;
  }
  bool ok = true;
  // Limits one call to 100 chunks of at most 460 bytes, so 46000 bytes; what remains waits for the
  // next call.
  for (int i = 0; i < kMaxMessages; i++) {
    auto *chunk = static_cast<uint8_t *>(std::malloc(kChunkSize));
    if (chunk == nullptr) {
      ok = false;
      break;
    }
    size_t len = kChunkSize;
    // No further chunk is the normal end, so ok stays true. The length goes in as the buffer size
    // and comes back as the bytes filled.
    if (!memfault_packetizer_get_chunk(chunk, &len)) {
      std::free(chunk);
      break;
    }
    wait_prepare();
    const int err = vlk_cloud_coap_post(kChunksResource, nullptr, chunk, len, COAP_CONTENT_FORMAT_APP_OCTET_STREAM,
                                        true, prv_coap_response_cb, &c);
    if (err < 0) {
      LOG_ERR("Failed to send CoAP request: %d", err);
      ok = false;
    } else if (!wait_answer()) {
      // The server must answer 2.01 (65); other codes, including other success codes, stop the
      // upload.
      ok = false;
    } else if (c.last_result_code != kCodeCreated) {
      LOG_ERR("Unexpected CoAP response code: %d", c.last_result_code);
      ok = false;
    }
    std::free(chunk);
    if (!ok) {
      // Abandons the message being cut into chunks, so that a later upload starts it again instead
      // of continuing after a gap.
      memfault_packetizer_abort();
      break;
    }
    c.bytes_sent += len;
    if (i == kMaxMessages - 1 && memfault_packetizer_data_available()) {
      LOG_WRN("Hit max message limit: %d", kMaxMessages);
    }
  }
  // Copied first, because ctx_reset sets the counter to zero.
  const size_t sent = c.bytes_sent;
  // After a time-out the marker has to stay so that late answers are ignored; ctx_reset would
  // overwrite it with -1. The next ctx_open does the reset instead.
  if (c.last_result_code != kGaveUp) {
    ctx_reset();
  }
  if (ok) {
    memfault_metrics_connectivity_sync_success();
  } else {
    memfault_metrics_connectivity_sync_failure();
  }
  k_mutex_unlock(&s_memfault_coap_async_ctx_mutex);
  return ok ? static_cast<int>(sent) : -1;
}

// Returns 1 with a heap string the caller must release, 0 when there is no update, or a negative
// error. The output pointer is written only for 1.
int memfault_zephyr_port_coap_get_download_url(char **download_url) {
  auto *query = static_cast<char *>(std::malloc(kQuerySize));
  if (query == nullptr) {
    return -ENOMEM;
  }
  sMemfaultDeviceInfo info = {};
  g_mflt_http_client_config.get_device_info(&info);
  const int n = std::snprintf(query, kQuerySize,
                              "device_serial=%s&hardware_version=%s&software_type=%s&current_version=%s",
                              info.device_serial, info.hardware_version, info.software_type, info.software_version);
  if (n < 0) {
    LOG_ERR("Failed to build OTA query: rv=%d", n);
    std::free(query);
    return -1;
  }
  // snprintf returns the length it wanted, without the terminator, so 159 characters fit and 160
  // do not. A cut query is refused because it would carry a wrong version.
  if (static_cast<size_t>(n) >= kQuerySize) {
    LOG_ERR("Failed to build OTA query. Increase CONFIG_COAP_CLIENT_MAX_PATH_LENGTH to >= %d.", n + 17);
    std::free(query);
    return -1;
  }
  if (k_mutex_lock(&s_memfault_coap_async_ctx_mutex, K_NO_WAIT) != 0) {
    LOG_ERR("CoAP operation in progress, cannot get download URL");
    std::free(query);
    return -EBUSY;
  }
  sMemfaultCoAPContext &c = s_memfault_coap_async_ctx;
  int rv = -1;
  if (ctx_open() == 0) {
    wait_prepare();
    const int err = vlk_cloud_coap_get(kUrlResource, query, nullptr, 0, COAP_CONTENT_FORMAT_TEXT_PLAIN,
                                       COAP_CONTENT_FORMAT_APP_JSON, true, prv_fota_url_response_cb, &c);
    if (err < 0) {
      LOG_ERR("Failed to send CoAP request: %d", err);
    } else if (wait_answer()) {
      if (c.last_result_code == kCodeContent) {
        // The callback stores a URL only if it could take one from the answer, so the pointer
        // decides between 1 and 0.
        rv = c.download_url != nullptr ? 1 : 0;
        if (rv == 1) {
          *download_url = c.download_url;
          // Ownership has moved to the caller; clearing the field keeps the ctx_reset below from
          // freeing the string.
          c.download_url = nullptr;
        }
      } else if (c.last_result_code == kCodeValid || c.last_result_code == kCodeNotFound) {
        rv = 0;
      } else {
        LOG_ERR("Unexpected CoAP response code: %d", c.last_result_code);
      }
    }
    if (c.last_result_code != kGaveUp) {
      ctx_reset();
    }
  }
  std::free(query);
  k_mutex_unlock(&s_memfault_coap_async_ctx_mutex);
  return rv;
}

int memfault_zephyr_port_coap_release_download_url(char **download_url) {
  // Nulling the pointer makes a second release harmless, as free accepts null.
  if (download_url != nullptr) {
    std::free(*download_url);
    *download_url = nullptr;
  }
  return 0;
}

int memfault_zephyr_fota_app_start(void) { return fota_start(memfault_zephyr_port_coap_get_download_url); }

int memfault_zephyr_fota_modem_start(void) {
  const int rv = fota_start(modem_download_url_get);
  if (rv == 0) {
    LOG_INF("Modem firmware is up to date");
  }
  return rv;
}

int memfault_zephyr_fota_modem_get_download_url(char **download_url) { return modem_download_url_get(download_url); }

// Keeps the pointer, not a copy, so the string must stay valid as long as modem checks may run.
// Null makes them return -EINVAL.
void memfault_zephyr_fota_modem_project_key_set(const char *key) { s_memfault_fota_modem_project_key_override = key; }

const char *memfault_zephyr_fota_modem_project_key_get(void) { return s_memfault_fota_modem_project_key_override; }

// client_transfer calls this for each request it builds, the JWT post included. On entry
// *num_options is the room in the array, on return the number of options written; resources not
// handled here leave it at 0.
void vlk_cloud_coap_get_user_options(coap_client_option *options, size_t *num_options, const char *resource,
                                     void *user_data) {
  if (num_options == nullptr) {
    return;
  }
  const size_t room = *num_options;
  *num_options = 0;
  if (options == nullptr || resource == nullptr || room == 0) {
    return;
  }
  const char *key = g_mflt_http_client_config.api_key;
  const size_t key_len = key != nullptr ? std::strlen(key) : 0;
  if (std::strcmp(resource, kChunksResource) == 0 || std::strcmp(resource, kUrlResource) == 0) {
    // Without a key the request still goes out, just without the option.
    if (key_len == 0) {
      return;
    }
    if (!option_put(&options[0], kOptionProjectKey, key, key_len)) {
      LOG_ERR("API key too long: %zu", key_len);
      return;
    }
    *num_options = 1;
    return;
  }
  // The resource name alone is not enough: the request must also carry this port's context as user
  // data, so another module's "proxy" request gets no options from here. Both options need room.
  if (std::strcmp(resource, kProxyResource) != 0 || user_data != &s_memfault_coap_async_ctx ||
      s_memfault_coap_async_ctx.proxy_url == nullptr || room < 2) {
    return;
  }
  const char *url = s_memfault_coap_async_ctx.proxy_url;
  const size_t url_len = std::strlen(url);
  if (!option_put(&options[0], COAP_OPTION_PROXY_URI, url, url_len)) {
    LOG_ERR("Proxy URL too long: %zu", url_len);
    return;
  }
  // The count is raised only after both options are written, so a value that is too long leaves
  // the request with neither.
  if (!option_put(&options[1], kOptionProjectKey, key, key_len)) {
    LOG_ERR("API key too long: %zu", key_len);
    return;
  }
  *num_options = 2;
}
