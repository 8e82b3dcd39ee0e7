/*
 * Cloud data objects and codecs: owns the memory hooks, the codec's
 * one-time init, the JSON and CBOR forms of the message object, the GNSS
 * message builder, the JSON shadow sections and position fields, and the
 * decoder of the service's JSON error messages.
 */
#include "vlk_cloud_codec.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "coap_codec.h"
#include "modem_info.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "rtos/sys_heap.h"

LOG_MODULE_REGISTER(vlk_cloud_codec);

namespace {

/* The largest device message: a position with all six members and a
 * current time stamp. */
constexpr size_t kCborBufferSize = 81;
// Shared by json_target and the GNSS builder, so an item added with data_child lands in the same
// "data" member that vlk_cloud_obj_gnss_msg_create fills.
constexpr const char *kDataKey = "data";

// These two wrappers serve cJSON_Init, which runs when the codec is initialised without hooks.
void *malloc_fn_hook(size_t size) { return k_malloc(size); }
void free_fn_hook(void *ptr) { k_free(ptr); }

// Starts out on the kernel heap, so vlk_cloud_malloc works before any hooks are installed. A block
// must be freed through the same hooks that allocated it, so do not swap hooks while blocks are
// live.
vlk_cloud_os_mem_hooks used_hooks = {k_malloc, k_calloc, k_free};

// Guards the hand-over of the allocator to cJSON, which happens once; modem information has its
// own flag because it can fail and be tried again.
bool codec_initialized;
bool modem_info_initialized;
K_MUTEX_DEFINE(modem_info_mutex);
modem_param_info modem_params;

bool is_json(const vlk_cloud_obj *obj) { return obj->type == VLK_CLOUD_OBJ_TYPE_JSON; }
bool is_cbor(const vlk_cloud_obj *obj) { return obj->type == VLK_CLOUD_OBJ_TYPE_COAP_CBOR; }

/* Initialises modem information once. May sleep. */
int modem_info_setup() {
  // The lock covers both the flag and modem_params, so a second caller waits for the first to
  // finish instead of initialising in parallel.
  k_mutex_lock(&modem_info_mutex, K_FOREVER);
  int err = 0;
  if (!modem_info_initialized) {
    err = modem_info_init();
    if (err) {
      LOG_ERR("modem_info_init() failed: %d", err);
    } else {
      err = modem_info_params_init(&modem_params);
      if (err) {
        LOG_ERR("modem_info_params_init() failed: %d", err);
      } else {
        // Set only after both steps succeed. If the parameter step fails, the next call starts
        // over from modem_info_init.
        modem_info_initialized = true;
      }
    }
  }
  k_mutex_unlock(&modem_info_mutex);
  return err;
}

/* The JSON object an item goes into: the root, or its "data" child
 * (created on first use). Null when the child cannot be had. */
cJSON *json_target(cJSON *root, bool data_child) {
  if (!data_child) {
    return root;
  }
  cJSON *data = cJSON_GetObjectItemCaseSensitive(root, kDataKey);
  if (data != nullptr) {
    // An existing "data" that is not an object, such as the sentence string of an NMEA message,
    // gives null instead of being replaced. The add functions report that as -ENOMEM, just like a
    // failed allocation.
    return cJSON_IsObject(data) ? data : nullptr;
  }
  return cJSON_AddObjectToObject(root, kDataKey);
}

/* Copies a string onto the cloud heap. */
char *str_dup(const char *s) {
  const size_t n = std::strlen(s) + 1;
  char *copy = static_cast<char *>(vlk_cloud_malloc(n));
  if (copy != nullptr) {
    std::memcpy(copy, s, n);
  }
  return copy;
}

// The type tells which value pointer is live, so the add functions set it only once their copy has
// been allocated. Records of number type or with no value own just app_id.
void cbor_record_free(vlk_cloud_obj_coap_cbor *rec) {
  if (rec == nullptr) {
    return;
  }
  vlk_cloud_free(rec->app_id);
  if (rec->type == VLK_CLOUD_DATA_TYPE_STR) {
    vlk_cloud_free(rec->str_val);
  } else if (rec->type == VLK_CLOUD_DATA_TYPE_PVT) {
    vlk_cloud_free(rec->pvt);
  }
  vlk_cloud_free(rec);
}

/* Frees the content of a JSON or CBOR object. */
void content_free(vlk_cloud_obj *obj) {
  // The pointer is cleared after freeing, so a second free does nothing and the object can be
  // initialised again.
  if (is_json(obj)) {
    cJSON_Delete(obj->json);
    obj->json = nullptr;
  } else if (is_cbor(obj)) {
    cbor_record_free(obj->coap_cbor);
    obj->coap_cbor = nullptr;
  }
}

void modem_pvt_convert(const vlk_modem_gnss_pvt_data_frame &m, vlk_cloud_gnss_pvt *pvt) {
  *pvt = {};
  pvt->lat = m.latitude;
  pvt->lon = m.longitude;
  pvt->accuracy = m.accuracy;
  pvt->alt = m.altitude;
  pvt->speed = m.speed;
  pvt->heading = m.heading;
  // The frame's altitude, speed and heading are always marked present, so a modem fix is encoded
  // with all six members.
  pvt->has_alt = 1;
  pvt->has_speed = 1;
  pvt->has_heading = 1;
}

bool json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* Parses len bytes as one JSON text: leading and trailing JSON white space
 * (and trailing NULs) only, so that binary data is never read as JSON. */
cJSON *json_parse_whole(const char *buf, size_t len) {
  size_t start = 0;
  while (start < len && json_ws(buf[start])) {
    start++;
  }
  // cJSON itself skips any leading byte up to 0x20, control bytes included. Rejecting them here
  // keeps a buffer that starts with, say, 0x01 from being parsed from its second byte on.
  if (start == len || static_cast<unsigned char>(buf[start]) <= ' ') {
    return nullptr;
  }
  const char *end = nullptr;
  // With the last argument false, cJSON stops after the first complete value and reports the
  // position in end; the length bound means buf needs no terminator.
  cJSON *root = cJSON_ParseWithLengthOpts(buf + start, len - start, &end, false);
  if (root == nullptr) {
    return nullptr;
  }
  // Whatever follows the value must be white space or NUL: "{} \n" passes, while "{} x" frees the
  // tree and gives null.
  for (const char *p = end; p < buf + len; p++) {
    if (!json_ws(*p) && *p != '\0') {
      cJSON_Delete(root);
      return nullptr;
    }
  }
  return root;
}

/* Whether item is a string equal to want; a null want asks for JSON null. */
bool json_str_matches(const cJSON *root, const char *key, const char *want) {
  // A missing key yields a null item, which both cJSON type checks answer with false, so absence
  // never counts as a match, not even for JSON null.
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, key);
  if (want == nullptr) {
    return cJSON_IsNull(item);
  }
  return cJSON_IsString(item) && item->valuestring != nullptr && std::strcmp(item->valuestring, want) == 0;
}

}  // namespace

/* ------------------------------------------------------------- memory */

void vlk_cloud_os_mem_hooks_init(const vlk_cloud_os_mem_hooks *hooks) {
  __ASSERT_NO_MSG(hooks != nullptr);
  if (hooks == nullptr) {
    return;
  }
  used_hooks = *hooks;
  (void)vlk_cloud_codec_init(&used_hooks);
}

void *vlk_cloud_malloc(size_t size) { return used_hooks.malloc_fn(size); }

void *vlk_cloud_calloc(size_t count, size_t size) { return used_hooks.calloc_fn(count, size); }

void vlk_cloud_free(void *ptr) {
  if (ptr != nullptr) {
    used_hooks.free_fn(ptr);
  }
}

void cJSON_Init(void) {
  cJSON_Hooks hooks = {malloc_fn_hook, free_fn_hook};
  cJSON_InitHooks(&hooks);
}

// Null hooks select the kernel heap for cJSON. A modem information failure is logged but does not
// change the result, which is always 0; a later call tries that part again. May sleep on the modem
// information mutex.
int vlk_cloud_codec_init(const vlk_cloud_os_mem_hooks *hooks) {
  if (!codec_initialized) {
    if (hooks != nullptr) {
      cJSON_Hooks cjson_hooks = {hooks->malloc_fn, hooks->free_fn};
      cJSON_InitHooks(&cjson_hooks);
    } else {
      cJSON_Init();
    }
    codec_initialized = true;
  }
  (void)modem_info_setup();
  return 0;
}

/* ------------------------------------------------------------- objects */

int vlk_cloud_obj_init(vlk_cloud_obj *obj) {
  if (obj == nullptr) {
    return -EINVAL;
  }
  if (!is_json(obj)) {
    return -ENOTSUP;
  }
  if (obj->json != nullptr) {
    return -EMSGSIZE;
  }
  obj->json = cJSON_CreateObject();
  return obj->json != nullptr ? 0 : -ENOMEM;
}

int vlk_cloud_obj_msg_init(vlk_cloud_obj *obj, const char *app_id, const char *msg_type) {
  if (obj == nullptr || app_id == nullptr) {
    return -EINVAL;
  }
  if (is_json(obj)) {
    if (obj->json != nullptr) {
      return -EMSGSIZE;
    }
    cJSON *root = cJSON_CreateObject();
    // The tree is attached to obj only when complete, so a failure at any step leaves obj as it
    // was. cJSON_Delete accepts the null root of the first case.
    if (root == nullptr || cJSON_AddStringToObject(root, "appId", app_id) == nullptr ||
        (msg_type != nullptr && cJSON_AddStringToObject(root, "messageType", msg_type) == nullptr)) {
      cJSON_Delete(root);
      return -ENOMEM;
    }
    obj->json = root;
    return 0;
  }
  if (is_cbor(obj)) {
    if (obj->coap_cbor != nullptr) {
      return -EMSGSIZE;
    }
    // Nothing here sets the type: the add functions rely on a zeroed record reading as
    // VLK_CLOUD_DATA_TYPE_NONE. A record takes one value, and a further add gets -EMSGSIZE.
    auto *rec = static_cast<vlk_cloud_obj_coap_cbor *>(vlk_cloud_calloc(1, sizeof(vlk_cloud_obj_coap_cbor)));
    if (rec == nullptr) {
      return -ENOMEM;
    }
    rec->app_id = str_dup(app_id);
    if (rec->app_id == nullptr) {
      vlk_cloud_free(rec);
      return -ENOMEM;
    }
    if (msg_type != nullptr) {
      LOG_WRN("msg_type is not used for VLK_CLOUD_OBJ_TYPE_COAP_CBOR");
    }
    obj->coap_cbor = rec;
    return 0;
  }
  return -ENOTSUP;
}

int vlk_cloud_obj_ts_add(vlk_cloud_obj *obj, int64_t time_ms) {
  if (obj == nullptr) {
    return -EINVAL;
  }
  if (is_json(obj)) {
    if (obj->json == nullptr) {
      return -ENOENT;
    }
    // cJSON keeps numbers as doubles, which hold whole milliseconds exactly up to 2^53, far beyond
    // present-day times.
    return cJSON_AddNumberToObject(obj->json, "ts", static_cast<double>(time_ms)) != nullptr ? 0 : -ENOMEM;
  }
  if (is_cbor(obj)) {
    if (obj->coap_cbor == nullptr) {
      return -ENOENT;
    }
    obj->coap_cbor->ts = time_ms;
    return 0;
  }
  return -ENOTSUP;
}

int vlk_cloud_obj_num_add(vlk_cloud_obj *obj, const char *key, double val, bool data_child) {
  if (obj == nullptr) {
    return -EINVAL;
  }
  if (is_json(obj)) {
    if (key == nullptr) {
      return -EINVAL;
    }
    if (obj->json == nullptr) {
      return -ENOENT;
    }
    cJSON *target = json_target(obj->json, data_child);
    return target != nullptr && cJSON_AddNumberToObject(target, key, val) != nullptr ? 0 : -ENOMEM;
  }
  // The CBOR record has no place for a key or a "data" child, so both arguments are ignored here
  // and key may be null.
  if (is_cbor(obj)) {
    vlk_cloud_obj_coap_cbor *rec = obj->coap_cbor;
    if (rec == nullptr) {
      return -ENOENT;
    }
    if (rec->type != VLK_CLOUD_DATA_TYPE_NONE) {
      return -EMSGSIZE;
    }
    /* Whole numbers that an int holds go as integers; others (and those
     * beyond an int) keep their value as a double. */
    if (val == std::ceil(val) && val >= std::numeric_limits<int>::min() && val <= std::numeric_limits<int>::max()) {
      rec->type = VLK_CLOUD_DATA_TYPE_INT;
      rec->int_val = static_cast<int>(val);
    } else {
      rec->type = VLK_CLOUD_DATA_TYPE_DOUBLE;
      rec->double_val = val;
    }
    return 0;
  }
  return -ENOTSUP;
}

int vlk_cloud_obj_str_add(vlk_cloud_obj *obj, const char *key, const char *val, bool data_child) {
  if (obj == nullptr || val == nullptr) {
    return -EINVAL;
  }
  if (is_json(obj)) {
    if (key == nullptr) {
      return -EINVAL;
    }
    if (obj->json == nullptr) {
      return -ENOENT;
    }
    cJSON *target = json_target(obj->json, data_child);
    return target != nullptr && cJSON_AddStringToObject(target, key, val) != nullptr ? 0 : -ENOMEM;
  }
  if (is_cbor(obj)) {
    vlk_cloud_obj_coap_cbor *rec = obj->coap_cbor;
    if (rec == nullptr) {
      return -ENOENT;
    }
    if (rec->type != VLK_CLOUD_DATA_TYPE_NONE) {
      return -EMSGSIZE;
    }
    // The copy is made before the type is set. If it fails, the record still counts as empty and
    // can take another value.
    rec->str_val = str_dup(val);
    if (rec->str_val == nullptr) {
      return -ENOMEM;
    }
    rec->type = VLK_CLOUD_DATA_TYPE_STR;
    return 0;
  }
  return -ENOTSUP;
}

// Moves the tree of obj_to_add into obj without copying it. On success obj_to_add ends up empty
// and must be initialised before reuse; on failure it keeps its tree and the caller must still
// free it.
int vlk_cloud_obj_object_add(vlk_cloud_obj *obj, const char *key, vlk_cloud_obj *obj_to_add, bool data_child) {
  if (obj == nullptr || key == nullptr || obj_to_add == nullptr) {
    return -EINVAL;
  }
  if (!is_json(obj) || !is_json(obj_to_add)) {
    return -ENOTSUP;
  }
  if (obj->json == nullptr || obj_to_add->json == nullptr) {
    return -ENOENT;
  }
  cJSON *target = json_target(obj->json, data_child);
  if (target == nullptr || !cJSON_AddItemToObject(target, key, obj_to_add->json)) {
    return -ENOMEM;
  }
  /* The tree now belongs to obj. */
  return vlk_cloud_obj_reset(obj_to_add);
}

int vlk_cloud_obj_pvt_add(vlk_cloud_obj *obj, const vlk_cloud_gnss_pvt *pvt) {
  if (obj == nullptr || pvt == nullptr) {
    return -EINVAL;
  }
  if (is_json(obj)) {
    if (obj->json == nullptr) {
      return -ENOENT;
    }
    // The members go straight into the root; vlk_cloud_obj_gnss_msg_create is the one that nests
    // them under "data".
    return vlk_cloud_pvt_data_encode(pvt, obj->json);
  }
  if (is_cbor(obj)) {
    vlk_cloud_obj_coap_cbor *rec = obj->coap_cbor;
    if (rec == nullptr) {
      return -ENOENT;
    }
    if (rec->type != VLK_CLOUD_DATA_TYPE_NONE) {
      return -EMSGSIZE;
    }
    // The record owns its own copy, so the caller's position may go out of scope before encoding.
    // cbor_record_free releases it.
    auto *copy = static_cast<vlk_cloud_gnss_pvt *>(vlk_cloud_malloc(sizeof(vlk_cloud_gnss_pvt)));
    if (copy == nullptr) {
      return -ENOMEM;
    }
    *copy = *pvt;
    rec->pvt = copy;
    rec->type = VLK_CLOUD_DATA_TYPE_PVT;
    return 0;
  }
  return -EBADF;
}

int vlk_cloud_obj_modem_pvt_add(vlk_cloud_obj *obj, const vlk_modem_gnss_pvt_data_frame *mdm_pvt) {
  if (obj == nullptr || mdm_pvt == nullptr) {
    return -EINVAL;
  }
  if (is_json(obj)) {
    if (obj->json == nullptr) {
      return -ENOENT;
    }
    return vlk_cloud_modem_pvt_data_encode(mdm_pvt, obj->json);
  }
  // A modem frame has no CBOR path here. A caller can fill a vlk_cloud_gnss_pvt instead and use
  // vlk_cloud_obj_pvt_add.
  return is_cbor(obj) ? -ENOTSUP : -EBADF;
}

bool vlk_cloud_obj_bulk_check(const vlk_cloud_obj *obj) {
  // cJSON_IsArray is false for a null pointer, so an object without content is simply not a bulk.
  return obj != nullptr && is_json(obj) && cJSON_IsArray(obj->json);
}

int vlk_cloud_obj_cloud_encode(vlk_cloud_obj *obj) {
  if (obj == nullptr) {
    return -EINVAL;
  }
  if (is_json(obj)) {
    if (obj->json == nullptr) {
      return -ENOENT;
    }
    // The new text is made before the old one is released, so running out of memory leaves the
    // earlier encoding usable.
    char *text = cJSON_PrintUnformatted(obj->json);
    if (text == nullptr) {
      return -ENOMEM;
    }
    /* Encoded again: the new text replaces the earlier one. */
    (void)vlk_cloud_obj_cloud_encoded_free(obj);
    // The length leaves out the terminating NUL, although the text has one.
    obj->encoded_data = {static_cast<uint32_t>(std::strlen(text)), text};
    obj->enc_src = VLK_CLOUD_ENC_SRC_CLOUD_ENCODED;
    return 0;
  }
  if (is_cbor(obj)) {
    if (obj->coap_cbor == nullptr) {
      return -ENOENT;
    }
    auto *buf = static_cast<uint8_t *>(vlk_cloud_malloc(kCborBufferSize));
    if (buf == nullptr) {
      return -ENOMEM;
    }
    // Goes in as the capacity of buf and is read back as the encoded length.
    size_t len = kCborBufferSize;
    const int err = coap_codec_message_encode(obj->coap_cbor, buf, &len, COAP_CODEC_FORMAT_CBOR);
    if (err) {
      vlk_cloud_free(buf);
      return err;
    }
    (void)vlk_cloud_obj_cloud_encoded_free(obj);
    obj->encoded_data = {static_cast<uint32_t>(len), buf};
    obj->enc_src = VLK_CLOUD_ENC_SRC_CLOUD_ENCODED;
    return 0;
  }
  return -ENOTSUP;
}

// Releases only data that vlk_cloud_obj_cloud_encode produced; any other source gets -EACCES and
// is left alone. The type selects the allocator, cJSON's for text and the cloud heap for CBOR, so
// it must not change between encoding and this call.
int vlk_cloud_obj_cloud_encoded_free(vlk_cloud_obj *obj) {
  if (obj == nullptr) {
    return -EINVAL;
  }
  if (obj->enc_src != VLK_CLOUD_ENC_SRC_CLOUD_ENCODED) {
    return -EACCES;
  }
  if (is_json(obj)) {
    cJSON_free(const_cast<void *>(obj->encoded_data.ptr));
  } else if (is_cbor(obj)) {
    vlk_cloud_free(const_cast<void *>(obj->encoded_data.ptr));
  } else {
    return -ENOTSUP;
  }
  obj->encoded_data = {0, nullptr};
  obj->enc_src = VLK_CLOUD_ENC_SRC_NONE;
  return 0;
}

// Forgets the tree and the encoded data without freeing either. It is meant for a tree that has
// passed to another owner, as in vlk_cloud_obj_object_add; use vlk_cloud_obj_free to release
// content.
int vlk_cloud_obj_reset(vlk_cloud_obj *obj) {
  if (obj == nullptr) {
    return -EINVAL;
  }
  if (!is_json(obj)) {
    return -ENOTSUP;
  }
  obj->json = nullptr;
  obj->enc_src = VLK_CLOUD_ENC_SRC_NONE;
  obj->encoded_data = {0, nullptr};
  return 0;
}

// Frees the content only. Encoded data stays valid and is released separately with
// vlk_cloud_obj_cloud_encoded_free, so the content can go while the encoded bytes are still in
// use.
int vlk_cloud_obj_free(vlk_cloud_obj *obj) {
  if (obj == nullptr) {
    return -EINVAL;
  }
  if (!is_json(obj) && !is_cbor(obj)) {
    return -ENOTSUP;
  }
  content_free(obj);
  return 0;
}

/* ------------------------------------------------------------ GNSS */

int vlk_cloud_obj_gnss_msg_create(vlk_cloud_obj *obj, const vlk_cloud_gnss_data *gnss) {
  if (obj == nullptr || gnss == nullptr) {
    return -EINVAL;
  }
  if (!is_json(obj) && !is_cbor(obj)) {
    return -EBADF;
  }
  int err = vlk_cloud_obj_msg_init(obj, "GNSS", is_json(obj) ? "DATA" : nullptr);
  // Return without the cleanup below: -EMSGSIZE means obj already held content of the caller's,
  // which must not be freed.
  if (err) {
    return err;
  }
  cJSON *data = nullptr;
  // A time of zero or less means no time stamp, and the message goes out without "ts".
  if (gnss->ts_ms > 0 && vlk_cloud_obj_ts_add(obj, gnss->ts_ms) != 0) {
    err = -ENOMEM;
  } else if (is_cbor(obj)) {
    err = gnss->type == VLK_CLOUD_GNSS_TYPE_PVT ? vlk_cloud_obj_pvt_add(obj, &gnss->pvt) : -ENOTSUP;
  } else {
    switch (gnss->type) {
      case VLK_CLOUD_GNSS_TYPE_NMEA:
      case VLK_CLOUD_GNSS_TYPE_MODEM_NMEA: {
        const char *sentence =
            gnss->type == VLK_CLOUD_GNSS_TYPE_NMEA
                ? gnss->nmea.sentence
                : (gnss->mdm_nmea != nullptr ? gnss->mdm_nmea->nmea_str : nullptr);
        if (sentence == nullptr) {
          err = -EINVAL;
        } else if (std::memchr(sentence, '\0', VLK_MODEM_GNSS_NMEA_MAX_LEN) == nullptr) {
          err = -EFBIG;
        } else if (cJSON_AddStringToObject(obj->json, kDataKey, sentence) == nullptr) {
          err = -ENOMEM;
        }
        break;
      }
      case VLK_CLOUD_GNSS_TYPE_PVT:
      case VLK_CLOUD_GNSS_TYPE_MODEM_PVT:
        // The position is built in a detached object and attached only when complete. Until then
        // data belongs to this function.
        data = cJSON_CreateObject();
        if (data == nullptr) {
          err = -ENOMEM;
        } else if (gnss->type == VLK_CLOUD_GNSS_TYPE_PVT) {
          err = vlk_cloud_pvt_data_encode(&gnss->pvt, data);
        } else {
          err = gnss->mdm_pvt != nullptr ? vlk_cloud_modem_pvt_data_encode(gnss->mdm_pvt, data) : -EINVAL;
        }
        if (!err) {
          err = cJSON_AddItemToObject(obj->json, kDataKey, data) ? 0 : -ENOMEM;
          if (!err) {
            data = nullptr; /* owned by the message now */
          }
        }
        break;
      default:
        err = -EPROTO;
        break;
    }
  }
  if (err) {
    // Non-null only if the position object was never attached; otherwise content_free releases it
    // with the message, and deleting it here too would free it twice.
    cJSON_Delete(data);
    content_free(obj);
  }
  return err;
}

/* ------------------------------------------------------ shadow sections */

void vlk_cloud_device_control_get(vlk_cloud_ctrl_data *ctrl) {
  if (ctrl != nullptr) {
    ctrl->memfault_enabled = false;
  }
}

// Produces, for example, {"control":{"memfaultEn":false}}. The caller owns the text and releases
// it with cJSON_free; on failure *output is not written.
int vlk_cloud_shadow_control_response_encode(const vlk_cloud_ctrl_data *data, bool accept, char **output) {
  (void)accept;
  __ASSERT_NO_MSG(data != nullptr && output != nullptr);
  if (data == nullptr || output == nullptr) {
    return -EINVAL;
  }
  cJSON *root = cJSON_CreateObject();
  cJSON *control = root != nullptr ? cJSON_AddObjectToObject(root, "control") : nullptr;
  char *text = nullptr;
  if (control != nullptr && cJSON_AddBoolToObject(control, "memfaultEn", data->memfault_enabled) != nullptr) {
    text = cJSON_PrintUnformatted(root);
  }
  // The printed text is a separate allocation, so the tree can go on success and failure alike.
  cJSON_Delete(root);
  if (text == nullptr) {
    LOG_ERR("Failed to encode device control");
    return -ENOMEM;
  }
  *output = text;
  return 0;
}

// Adds {"connectionInfo":{"protocol":"CoAP","method":"LTE"}} to obj under "device". On -ENOMEM a
// partly built section may remain in obj, which the caller still owns.
int vlk_cloud_enabled_info_sections_json_encode(cJSON *obj, const char *app_ver) {
  (void)app_ver;
  if (obj == nullptr) {
    return -EINVAL;
  }
  cJSON *device = cJSON_AddObjectToObject(obj, "device");
  cJSON *conn = device != nullptr ? cJSON_AddObjectToObject(device, "connectionInfo") : nullptr;
  if (conn == nullptr || cJSON_AddStringToObject(conn, "protocol", "CoAP") == nullptr ||
      cJSON_AddStringToObject(conn, "method", "LTE") == nullptr) {
    return -ENOMEM;
  }
  return 0;
}

/* ------------------------------------------------------------ decoding */

int vlk_cloud_error_msg_decode_n(const char *buf, size_t len, const char *app_id, const char *msg_type,
                                 vlk_cloud_error *err) {
  if (buf == nullptr || err == nullptr) {
    return -EINVAL;
  }
  *err = VLK_CLOUD_ERROR_NONE;
  cJSON *root = json_parse_whole(buf, len);
  if (root == nullptr) {
    return -ENODATA;
  }
  int rc = 0;
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, "err");
  if (item == nullptr) {
    rc = -ENOMSG;
  } else if (!cJSON_IsNumber(item)) {
    LOG_WRN("Invalid JSON data type for error value");
    rc = -EBADMSG;
  } else {
    *err = static_cast<vlk_cloud_error>(item->valueint);
    // The code is stored before these checks, so it is available even with -ENOENT. For
    // {"err":5,"appId":"GNSS"} with msg_type "DATA", *err is 5 and the result is -ENOENT, because
    // "messageType" is missing.
    if ((msg_type != nullptr && !json_str_matches(root, "messageType", msg_type)) ||
        (app_id != nullptr && !json_str_matches(root, "appId", app_id))) {
      rc = -ENOENT;
    }
  }
  cJSON_Delete(root);
  return rc;
}

int vlk_cloud_error_msg_decode(const char *buf, const char *app_id, const char *msg_type, vlk_cloud_error *err) {
  if (buf == nullptr) {
    return -EINVAL;
  }
  // A null err is caught by the called function; only buf must be checked here, before strlen
  // reads it.
  return vlk_cloud_error_msg_decode_n(buf, std::strlen(buf), app_id, msg_type, err);
}

/* --------------------------------------------------------- positions */

int vlk_cloud_pvt_data_encode(const vlk_cloud_gnss_pvt *pvt, cJSON *obj) {
  if (pvt == nullptr || obj == nullptr) {
    return -EINVAL;
  }
  // Evaluation stops at the first failed add, so obj may keep some members after -ENOMEM and the
  // caller should discard it. Optional members are left out when their flag is clear, not written
  // as zero.
  if (cJSON_AddNumberToObject(obj, "lon", pvt->lon) == nullptr ||
      cJSON_AddNumberToObject(obj, "lat", pvt->lat) == nullptr ||
      cJSON_AddNumberToObject(obj, "acc", pvt->accuracy) == nullptr ||
      (pvt->has_alt && cJSON_AddNumberToObject(obj, "alt", pvt->alt) == nullptr) ||
      (pvt->has_speed && cJSON_AddNumberToObject(obj, "spd", pvt->speed) == nullptr) ||
      (pvt->has_heading && cJSON_AddNumberToObject(obj, "hdg", pvt->heading) == nullptr)) {
    return -ENOMEM;
  }
  return 0;
}

int vlk_cloud_modem_pvt_data_encode(const vlk_modem_gnss_pvt_data_frame *mdm_pvt, cJSON *obj) {
  if (mdm_pvt == nullptr || obj == nullptr) {
    return -EINVAL;
  }
  // Converting first gives modem frames and plain positions the same keys and member order through
  // one encoder.
  vlk_cloud_gnss_pvt pvt;
  modem_pvt_convert(*mdm_pvt, &pvt);
  return vlk_cloud_pvt_data_encode(&pvt, obj);
}
