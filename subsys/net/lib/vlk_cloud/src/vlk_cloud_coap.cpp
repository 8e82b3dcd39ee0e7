/*
 * The cloud's CoAP services: the device shadow ("state/reported"), device
 * messages ("msg/d2c", "msg/d2c/bulk"), ground-fix location
 * ("loc/ground-fix") and assisted-GNSS data ("loc/agnss"), each one
 * transfer through the cloud's CoAP transport.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "coap_codec.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "vlk_cloud_coap.h"

// Sends shadow updates and device messages, fetches location and A-GNSS data, and turns transport
// results and CoAP codes into one return value. The two senders read the answer code from an int
// filled by vlk_cloud_coap_result_code_cb. The two fetches receive their data in callbacks on the
// receive thread, which leave the outcome in loc_err or agnss_err. Both fetches share
// coap_transfer_sem, held from encoding the request until that outcome has been copied. Without a
// connected session the four requests return -EACCES.
LOG_MODULE_REGISTER(vlk_cloud_coap, LOG_LEVEL_INF);

namespace {

// CoAP codes are class times 32 plus detail: 69 is 2.05, and 128 is 4.00, where the error classes
// begin.
constexpr int kCodeContent = 69;
constexpr int kCodeClientError = 128;
constexpr size_t kLocBufSize = 1024;
constexpr size_t kAgnssBufSize = 64;
// Room for the longest query and its terminator: "?doReply=false" takes 14 characters,
// "&fallback=false" 15 and "&hiConf=true" 12, which makes 41 plus one.
constexpr size_t kGroundFixQueryMax = 46;
constexpr const char kShadowResource[] = "state/reported";
constexpr const char kMsgResource[] = "msg/d2c";
constexpr const char kMsgBulkResource[] = "msg/d2c/bulk";
constexpr const char kGroundFixResource[] = "loc/ground-fix";
constexpr const char kAgnssResource[] = "loc/agnss";

// The request buffers and error words are static and shared by all callers, so a request may use
// them only while it holds coap_transfer_sem.
uint8_t loc_buf[kLocBufSize];
uint8_t agnss_buf[kAgnssBufSize];
int loc_err;
int agnss_err;
K_SEM_DEFINE(coap_transfer_sem, 1, 1);

// Splits a code for printing: 132 gives class 4 and detail 4, logged as 4.04.
unsigned code_class(int code) { return static_cast<unsigned>(code) / 32; }
unsigned code_detail(int code) { return static_cast<unsigned>(code) % 32; }

int shadow_update(const char *resource, const char *shadow_json) {
  if (!vlk_cloud_coap_is_connected()) {
    return -EACCES;
  }
  if (shadow_json == nullptr) {
    return -EINVAL;
  }
  // The result callback writes this before the patch call returns; it stays 0 if the callback did
  // not run.
  int code = 0;
  const int err = vlk_cloud_coap_patch(resource, nullptr, reinterpret_cast<const uint8_t *>(shadow_json),
                                       std::strlen(shadow_json), COAP_CONTENT_FORMAT_APP_JSON, true,
                                       vlk_cloud_coap_result_code_cb, &code);
  if (err < 0) {
    LOG_ERR("Failed to send shadow update request: %d", err);
    return err;
  }
  if (code < 0) {
    LOG_ERR("Shadow update failed: %d", code);
    return code;
  }
  // A refusal by the server becomes -EIO here, whereas vlk_cloud_coap_obj_send hands the positive
  // code to its caller.
  if (code >= kCodeClientError) {
    LOG_ERR("%s %u.%02u", "Error from server:", code_class(code), code_detail(code));
    return -EIO;
  }
  return 0;
}

/* Ground-fix answer. Runs on the CoAP client's receive thread. */
void get_location_callback(const coap_client_response_data *data, void *user) {
  auto *result = static_cast<vlk_cloud_location_result *>(user);
  // loc_err holds two kinds of failure: negative errors from the transfer or the decoder, and
  // positive CoAP codes. vlk_cloud_coap_location_get tells them apart by sign.
  if (data->result_code < 0) {
    loc_err = data->result_code;
    return;
  }
  if (data->result_code != kCodeContent) {
    loc_err = data->result_code;
    if (data->payload != nullptr && data->payload_len > 0) {
      LOG_ERR("Unexpected response: %.*s", static_cast<int>(data->payload_len),
              reinterpret_cast<const char *>(data->payload));
    }
    return;
  }
  // A 2.05 without a body counts as success, so the type has to be marked invalid; otherwise the
  // caller would read whatever the result held before.
  if (data->payload == nullptr || data->payload_len == 0) {
    loc_err = 0;
    result->type = LOCATION_TYPE__INVALID;
    return;
  }
  loc_err = coap_codec_ground_fix_resp_decode(result, data->payload, data->payload_len, COAP_CODEC_FORMAT_CBOR);
}

/* One block of A-GNSS data. Runs on the CoAP client's receive thread. */
void get_agnss_callback(const coap_client_response_data *data, void *user) {
  auto *result = static_cast<vlk_cloud_coap_agnss_result *>(user);
  if (result == nullptr) {
    LOG_ERR("Cannot process result");
    agnss_err = -EINVAL;
    return;
  }
  if (data->result_code != kCodeContent) {
    agnss_err = data->result_code;
    if (data->payload != nullptr && data->payload_len > 0) {
      LOG_ERR("Unexpected response: %.*s", static_cast<int>(data->payload_len),
              reinterpret_cast<const char *>(data->payload));
    }
    return;
  }
  // The overflow error has to stick: a later block that does fit would set agnss_err back to 0 and
  // hide the missing data.
  if (agnss_err == -ENOBUFS) {
    return;
  }
  // An empty block changes neither the error nor the size.
  if (data->payload == nullptr || data->payload_len == 0) {
    return;
  }
  // Blocks are placed by their offset, not appended, and are copied whole or not at all. A block
  // of 200 bytes at offset 512 needs a buffer of at least 712 bytes and raises agnss_sz to at
  // least 712.
  if (result->buf != nullptr && data->offset + data->payload_len <= result->buf_sz) {
    std::memcpy(result->buf + data->offset, data->payload, data->payload_len);
    /* The size is where the data ends: a block that comes again (the same
     * block number twice) lands on itself and is counted once. */
    result->agnss_sz = std::max(result->agnss_sz, data->offset + data->payload_len);
    agnss_err = 0;
  } else {
    agnss_err = -ENOBUFS;
    LOG_ERR("Received A-GNSS data cannot fit in result buffer");
  }
}

}  // namespace

int vlk_cloud_coap_shadow_state_update(const char *const shadow_json) {
  return shadow_update(kShadowResource, shadow_json);
}

// Returns 0, a negative error, or the positive CoAP code of a server refusal. Data encoded here is
// also freed here; data that arrives already encoded is left to the caller.
int vlk_cloud_coap_obj_send(vlk_cloud_obj *const obj, bool confirmable) {
  if (!vlk_cloud_coap_is_connected()) {
    return -EACCES;
  }
  if (obj == nullptr) {
    return -EINVAL;
  }
  const bool typed = obj->type == VLK_CLOUD_OBJ_TYPE_JSON || obj->type == VLK_CLOUD_OBJ_TYPE_COAP_CBOR;
  // Other object types pass only with ready-made data, which then goes out labelled as JSON,
  // because the CBOR format is chosen for the COAP_CBOR type alone.
  if (!typed && obj->enc_src != VLK_CLOUD_ENC_SRC_PRE_ENCODED) {
    return -ENOTSUP;
  }
  const char *resource = vlk_cloud_obj_bulk_check(obj) ? kMsgBulkResource : kMsgResource;
  bool encoded_here = false;
  if (obj->enc_src == VLK_CLOUD_ENC_SRC_NONE) {
    const int err = vlk_cloud_obj_cloud_encode(obj);
    if (err < 0) {
      LOG_ERR("Unable to encode data: %d", err);
      return err;
    }
    encoded_here = true;
  }
  const coap_content_format fmt =
      obj->type == VLK_CLOUD_OBJ_TYPE_COAP_CBOR ? COAP_CONTENT_FORMAT_APP_CBOR : COAP_CONTENT_FORMAT_APP_JSON;
  int code = 0;
  int err = vlk_cloud_coap_post(resource, nullptr, static_cast<const uint8_t *>(obj->encoded_data.ptr),
                                obj->encoded_data.len, fmt, confirmable, vlk_cloud_coap_result_code_cb, &code);
  // Freed before the results are looked at, so success and failure both release it. The post has
  // returned by now and no longer needs the payload.
  if (encoded_here) {
    (void)vlk_cloud_obj_cloud_encoded_free(obj);
  }
  if (err < 0) {
    LOG_ERR("Failed to send POST request: %d", err);
    return err;
  }
  // For a non-confirmable message the transport returns the server's error code itself; copying it
  // into code lets the check below handle both routes.
  if (err >= kCodeClientError) {
    code = err;
  }
  if (code < 0) {
    LOG_ERR("Send failed: %d", code);
    return code;
  }
  if (code >= kCodeClientError) {
    LOG_ERR("%s %u.%02u", "Error from server:", code_class(code), code_detail(code));
    return code;
  }
  return 0;
}

// Works in two passes: with a null buf it returns the bytes to reserve, otherwise it writes the
// URL and returns 0. The caller must pass at least the reserved size.
int vlk_cloud_ground_fix_url_encode(char *buf, size_t size, const char *base,
                                    const vlk_cloud_location_config *config) {
  const size_t need = std::strlen(base) + kGroundFixQueryMax;
  if (buf == nullptr) {
    return static_cast<int>(need);
  }
  __ASSERT_NO_MSG(size >= need);
  size_t pos = static_cast<size_t>(std::snprintf(buf, size, "%s", base));
  if (config == nullptr) {
    return 0;
  }
  struct item {
    bool on;
    const char *key;
    const char *value;
  };
  // A setting is written only when it departs from do_reply on, fallback on and hi_conf off. With
  // exactly those values, or a null config, the URL is the bare base.
  const item items[] = {{!config->do_reply, "doReply", "false"},
                        {!config->fallback, "fallback", "false"},
                        {config->hi_conf, "hiConf", "true"}};
  bool first = true;
  for (const item &it : items) {
    // Without the test on pos, size - pos would wrap round to a huge unsigned length.
    if (!it.on || pos >= size) {
      continue;
    }
    pos += static_cast<size_t>(std::snprintf(buf + pos, size - pos, "%c%s=%s", first ? '?' : '&', it.key, it.value));
    first = false;
  }
  return 0;
}

int vlk_cloud_coap_location_get(const vlk_cloud_coap_location_request *const request,
                                vlk_cloud_location_result *const result) {
  __ASSERT_NO_MSG(request && result);
  __ASSERT_NO_MSG(request->cell_info || request->wifi_info);
  if (!vlk_cloud_coap_is_connected()) {
    return -EACCES;
  }
  // The resource has 14 characters, so 14 + 46 = 60 is rounded up to 64, the same size the array
  // below gets at compile time.
  const size_t url_size = (static_cast<size_t>(vlk_cloud_ground_fix_url_encode(nullptr, 0, kGroundFixResource,
                                                                               request->config)) +
                           7) & ~size_t{7};
  char url[((sizeof(kGroundFixResource) - 1 + kGroundFixQueryMax) + 7) & ~size_t{7}];
  static_assert(sizeof(url) >= 8);
  (void)vlk_cloud_ground_fix_url_encode(url, url_size <= sizeof(url) ? url_size : sizeof(url), kGroundFixResource,
                                        request->config);

  // Taken before loc_err is cleared and loc_buf filled, since another thread's fetch may still be
  // using both.
  k_sem_take(&coap_transfer_sem, K_FOREVER);
  loc_err = 0;
  size_t len = sizeof(loc_buf);
  int err = coap_codec_ground_fix_req_encode(request->cell_info, request->wifi_info, loc_buf, &len,
                                             COAP_CODEC_FORMAT_CBOR);
  if (err < 0) {
    LOG_ERR("Unable to encode location data: %d", err);
    k_sem_give(&coap_transfer_sem);
    return err;
  }
  err = vlk_cloud_coap_fetch(url, nullptr, loc_buf, len, COAP_CONTENT_FORMAT_APP_CBOR, COAP_CONTENT_FORMAT_APP_CBOR,
                             true, get_location_callback, result);
  if (err == -EAGAIN) {
    LOG_ERR("Timeout waiting for location");
  } else if (err < 0) {
    LOG_ERR("CoAP client error: %d", err);
  } else if (loc_err > 0) {
    LOG_ERR("%s %u.%02u", "Error getting location; result code:", code_class(loc_err), code_detail(loc_err));
  } else if (loc_err < 0) {
    LOG_ERR("Location response decoding error: %d", loc_err);
  }
  // A transport error wins over the callback's outcome. The value is copied before the semaphore
  // is given, because the next fetch clears loc_err.
  const int ret = err < 0 ? err : loc_err;
  k_sem_give(&coap_transfer_sem);
  return ret;
}

int vlk_cloud_coap_agnss_data_get(const vlk_cloud_coap_agnss_request *const request,
                                  vlk_cloud_coap_agnss_result *const result) {
  __ASSERT_NO_MSG(request && result);
  if (!vlk_cloud_coap_is_connected()) {
    return -EACCES;
  }
  k_sem_take(&coap_transfer_sem, K_FOREVER);
  size_t len = sizeof(agnss_buf);
  int err = coap_codec_agnss_encode(request, agnss_buf, &len, COAP_CODEC_FORMAT_CBOR);
  if (err < 0) {
    LOG_ERR("Unable to encode A-GNSS request: %d", err);
    k_sem_give(&coap_transfer_sem);
    return err;
  }
  // The callback only raises agnss_sz, so a size left from an earlier call would survive a shorter
  // answer.
  result->agnss_sz = 0;
  agnss_err = 0;
  err = vlk_cloud_coap_fetch(kAgnssResource, nullptr, agnss_buf, len, COAP_CONTENT_FORMAT_APP_CBOR,
                             COAP_CONTENT_FORMAT_APP_CBOR, true, get_agnss_callback, result);
  if (err == -EAGAIN) {
    LOG_ERR("Timeout waiting for A-GNSS data");
  } else if (err < 0) {
    LOG_ERR("CoAP client error: %d", err);
  } else if (agnss_err > 0) {
    LOG_ERR("%s %u.%02u", "Unexpected A-GNSS result code:", code_class(agnss_err), code_detail(agnss_err));
  } else if (agnss_err < 0) {
    LOG_ERR("A-GNSS response processing error: %d", agnss_err);
  }
  const int ret = err < 0 ? err : agnss_err;
  k_sem_give(&coap_transfer_sem);
  return ret;
}
