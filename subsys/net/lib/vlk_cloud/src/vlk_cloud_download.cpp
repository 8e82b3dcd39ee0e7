/*
 * Cloud proxy download: the one active download, the proxy address, the
 * start through FOTA download or the caller's downloader, and the
 * authentication that the downloader's CoAP transport runs on every fresh
 * socket.
 */
#include "vlk_cloud_download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fota_download_util.h"
#include "net/coap.h"
#include "net/socket.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "vlk_cloud_codec.h"
#include "vlk_cloud_coap.h"
#include "vlk_cloud_common.h"

// Fetches a file through the cloud's CoAP proxy, with one active download at a time.
// vlk_cloud_download_start checks the request, copies it into active_dl and lets transfer_start
// build the proxy address and hand over to FOTA download or the caller's downloader. Both get
// handle_coap_auth as their callback, which authenticates a socket with a JWT. active_dl is
// accessed under active_dl_mutex, and vlk_cloud_download_end has to free it before another
// download of the same kind can start.
LOG_MODULE_REGISTER(vlk_cloud_download, LOG_LEVEL_INF);

namespace {

// Counts the terminator, so the longest accepted path has 511 characters and fits fota_file whole.
constexpr size_t kPathMax = 512;
// 4 header bytes, 8 token bytes and 11 option bytes make 23; the static_assert in handle_coap_auth
// keeps this in step.
constexpr size_t kAuthHeaderLen = 23;
constexpr size_t kAuthJwtMax = 600;
constexpr size_t kAuthBufSize = kAuthHeaderLen + kAuthJwtMax;
// Seven days, 7 * 86400 seconds; vlk_cloud_jwt_generate lowers it if its own maximum is smaller.
constexpr uint32_t kJwtValidS = 604800;
constexpr int kAuthAttempts = 10;
constexpr int32_t kAuthPollMs = 300;
// CoAP code 2.01: class 2 sits above five detail bits, so 2 * 32 + 1 = 65.
constexpr uint8_t kCodeCreated = 65;
constexpr const char kProxyResource[] = "proxy";

// The type field shows whether the slot is taken; a zeroed entry means idle, so the zero type must
// match neither kind of download.
vlk_cloud_download_data active_dl;
K_MUTEX_DEFINE(active_dl_mutex);
char proxy_uri[CONFIG_VLK_CLOUD_COAP_PROXY_URI_LENGTH];
char fota_file[kPathMax];
/* "coaps://" and the cloud's CoAP host: the downloader's host. */
char endpoint_url[8 + 256];

const char *endpoint() {
  std::snprintf(endpoint_url, sizeof(endpoint_url), "coaps://%s", CONFIG_VLK_CLOUD_COAP_SERVER_HOSTNAME);
  return endpoint_url;
}

/* Builds the proxy address and starts the transfer of active_dl. Invoked
 * with active_dl_mutex held; may sleep. */
int transfer_start() {
  // A firmware update gets a fresh configuration, with tag, PDN and range passed as arguments
  // instead; a plain download keeps the caller's settings and has the three fields below
  // overwritten.
  downloader_host_cfg fota_conf = {};
  downloader_host_cfg *conf = &fota_conf;
  if (active_dl.type == VLK_CLOUD_DL_TYPE_DL_CLIENT) {
    conf = &active_dl.dl_host_conf;
  }
  conf->cid = true;
  conf->auth_cb = handle_coap_auth;
  conf->proxy_uri = proxy_uri;

  const char *file = active_dl.path;
  if (active_dl.type == VLK_CLOUD_DL_TYPE_FOTA) {
    // The parser gets a writable copy because the path belongs to the caller. Unless it returns 0,
    // the original path is used.
    std::strncpy(fota_file, active_dl.path, sizeof(fota_file) - 1);
    fota_file[sizeof(fota_file) - 1] = '\0';
    if (fota_download_b1_file_parse(fota_file) == 0) {
      file = fota_file;
    }
  }

  int err = vlk_cloud_coap_transport_proxy_dl_uri_get(proxy_uri, sizeof(proxy_uri), active_dl.host, file);
  if (err) {
    LOG_ERR("Failed to get CoAP proxy URL, error: %d", err);
    return err;
  }

  if (active_dl.type == VLK_CLOUD_DL_TYPE_FOTA) {
    const downloader_host_cfg &req = active_dl.dl_host_conf;
    // Only the first tag of the list is passed on; a missing or empty list gives -1.
    const int sec_tag = req.sec_tag_list != nullptr && req.sec_tag_count > 0 ? req.sec_tag_list[0] : -1;
    return fota_download_with_host_cfg(endpoint(), kProxyResource, sec_tag, req.pdn_id, req.range_override,
                                       active_dl.fota.expected_type, &fota_conf);
  }
  return downloader_get_with_host_and_file(active_dl.dl, &active_dl.dl_host_conf, endpoint(), kProxyResource, 0);
}

}  // namespace

int vlk_cloud_download_start(const vlk_cloud_download_data *const cloud_dl) {
  if (cloud_dl == nullptr || cloud_dl->path == nullptr || cloud_dl->host == nullptr) {
    return -EINVAL;
  }
  if (cloud_dl->type == VLK_CLOUD_DL_TYPE_FOTA) {
    if (cloud_dl->fota.cb == nullptr) {
      return -ENOEXEC;
    }
    if (cloud_dl->fota.expected_type == DFU_TARGET_IMAGE_TYPE_SMP) {
      return -ENOSYS;
    }
  } else if (cloud_dl->type != VLK_CLOUD_DL_TYPE_DL_CLIENT || cloud_dl->dl == nullptr) {
    return -EINVAL;
  }
  if (std::memchr(cloud_dl->path, '\0', kPathMax) == nullptr) {
    LOG_ERR("FOTA download file path is too long");
    return -E2BIG;
  }

  k_mutex_lock(&active_dl_mutex, K_FOREVER);
  int err = 0;
  // An active firmware update refuses every request, while an active plain download refuses only
  // another plain one.
  if (active_dl.type == VLK_CLOUD_DL_TYPE_FOTA ||
      (active_dl.type == VLK_CLOUD_DL_TYPE_DL_CLIENT && cloud_dl->type == VLK_CLOUD_DL_TYPE_DL_CLIENT)) {
    err = -EBUSY;
  } else {
    if (active_dl.type == VLK_CLOUD_DL_TYPE_DL_CLIENT) {
      /* A firmware update takes the place of a plain download. */
      const int cancel_err = downloader_cancel(active_dl.dl);
      if (cancel_err) {
        LOG_WRN("Download disconnect failed, error %d", cancel_err);
      }
    }
    // Copies the structure but not what it points to, so dl must stay valid while the entry is
    // held: a later firmware update may cancel it.
    active_dl = *cloud_dl;
    if (active_dl.type == VLK_CLOUD_DL_TYPE_FOTA) {
      err = fota_download_init(active_dl.fota.cb);
      if (err == 0) {
        err = transfer_start();
      }
    } else {
      err = transfer_start();
      if (err) {
        (void)downloader_cancel(cloud_dl->dl);
      }
    }
    if (err) {
      // Frees the slot after a failed start, so a retry is not met with -EBUSY.
      active_dl = {};
    }
  }
  k_mutex_unlock(&active_dl_mutex);
  return err;
}

// Only frees the slot; it does not stop a running transfer.
void vlk_cloud_download_end(void) {
  k_mutex_lock(&active_dl_mutex, K_FOREVER);
  active_dl = {};
  k_mutex_unlock(&active_dl_mutex);
}

int handle_coap_auth(int sock) {
  auto *buf = static_cast<uint8_t *>(vlk_cloud_malloc(kAuthBufSize));
  if (buf == nullptr) {
    LOG_ERR("Failed to allocate memory for CoAP auth request buffer");
    return -ENOMEM;
  }
  const uint16_t id = coap_next_id();
  uint8_t token[COAP_TOKEN_MAX_LEN];
  coap_token_generate(token);
  buf[0] = 0x48; /* version 1, confirmable, token length 8 */
  buf[1] = 0x02; /* POST */
  buf[2] = static_cast<uint8_t>(id >> 8);
  buf[3] = static_cast<uint8_t>(id);
  std::memcpy(buf + 4, token, sizeof(token));
  static const uint8_t kOptions[] = {0xB4, 'a', 'u', 't', 'h', 0x03, 'j', 'w', 't', 0x10, 0xFF};
  static_assert(4 + COAP_TOKEN_MAX_LEN + sizeof(kOptions) == kAuthHeaderLen);
  std::memcpy(buf + 12, kOptions, sizeof(kOptions));

  int err = vlk_cloud_jwt_generate(kJwtValidS, reinterpret_cast<char *>(buf + kAuthHeaderLen), kAuthJwtMax);
  if (err) {
    LOG_ERR("Error generating JWT with modem: %d", err);
    vlk_cloud_free(buf);
    return err;
  }
  // The terminator is not sent: a JWT of 500 characters gives a datagram of 523 bytes.
  const size_t len = kAuthHeaderLen + std::strlen(reinterpret_cast<char *>(buf + kAuthHeaderLen));
  if (zsock_send(sock, buf, len, 0) < 0) {
    LOG_ERR("Failed to send CoAP request, errno %d", errno);
    vlk_cloud_free(buf);
    return -1;
  }

  err = -ETIMEDOUT;
  // Ten polls, each after a 300 ms sleep, wait about 3 seconds in total. Replies that do not parse
  // or carry another token use up a poll.
  for (int attempt = 0; attempt < kAuthAttempts; attempt++) {
    k_msleep(kAuthPollMs);
    // The reply overwrites the request, which is why the token is kept in its own array for the
    // comparison.
    const ssize_t n = zsock_recv(sock, buf, kAuthBufSize, ZSOCK_MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      // errno is saved before logging, which might change it.
      err = -errno;
      LOG_ERR("Error receiving response: %d", err);
      break;
    }
    coap_packet pkt;
    const int perr = coap_packet_parse(&pkt, buf, static_cast<uint16_t>(n));
    if (perr) {
      LOG_ERR("Error parsing response: %d", perr);
      continue;
    }
    uint8_t got[COAP_TOKEN_MAX_LEN];
    if (coap_header_get_token(&pkt, got) != sizeof(token) || std::memcmp(got, token, sizeof(token)) != 0) {
      continue;
    }
    const uint8_t code = coap_header_get_code(&pkt);
    if (code == kCodeCreated) {
      err = 0;
      break;
    }
    LOG_ERR("Error in response: %d", code);
  }
  vlk_cloud_free(buf);
  return err;
}
