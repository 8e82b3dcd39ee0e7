/*
 * Cloud data objects and codecs: the message object the application fills
 * and the services send (a JSON tree, or a single-value CBOR record), the
 * GNSS message builder, the JSON position and device-shadow encoders, the
 * decoder of the service's JSON error messages, the records of the
 * location and assisted-GNSS services, and the memory hooks through which
 * the cloud client and cJSON allocate.
 */
#pragma once

#include <cJSON.h>

#include <cstddef>
#include <cstdint>

#include "net/lte_lc.h"
#include "net/wifi.h"
#include "rtos/slist.h"
#include "vlk_modem_gnss.h"

/* ------------------------------------------------------------- memory */

struct vlk_cloud_os_mem_hooks {
  void *(*malloc_fn)(size_t size);
  void *(*calloc_fn)(size_t count, size_t size);
  void (*free_fn)(void *ptr);
};

/* Takes the application's allocation functions (null is a programming
 * error) and initialises the codec with them. */
void vlk_cloud_os_mem_hooks_init(const vlk_cloud_os_mem_hooks *hooks);
void *vlk_cloud_malloc(size_t size);
void *vlk_cloud_calloc(size_t count, size_t size);
/* Ignores null. */
void vlk_cloud_free(void *ptr);

/* Effective once: cJSON allocates through the hooks' malloc and free, or,
 * without hooks, through the RTOS heap (cJSON_Init); then modem
 * information is initialised once. Returns 0. May sleep. */
int vlk_cloud_codec_init(const vlk_cloud_os_mem_hooks *hooks);
/* The allocator glue of cJSON: the RTOS heap's allocate and free. */
void cJSON_Init(void);

/* ------------------------------------------------------------- records */

struct vlk_cloud_data {
  uint32_t len;
  const void *ptr;
};

enum vlk_cloud_obj_type : uint8_t {
  VLK_CLOUD_OBJ_TYPE__UNDEFINED = 0,
  VLK_CLOUD_OBJ_TYPE_JSON = 1,
  VLK_CLOUD_OBJ_TYPE_COAP_CBOR = 2,
  VLK_CLOUD_OBJ_TYPE__LAST = 3,
};

enum vlk_cloud_enc_src : uint8_t {
  VLK_CLOUD_ENC_SRC_NONE = 0,
  VLK_CLOUD_ENC_SRC_CLOUD_ENCODED = 1,
  VLK_CLOUD_ENC_SRC_PRE_ENCODED = 2,
};

enum vlk_cloud_data_type : uint8_t {
  VLK_CLOUD_DATA_TYPE_NONE = 0,
  VLK_CLOUD_DATA_TYPE_PVT = 1,
  VLK_CLOUD_DATA_TYPE_STR = 2,
  VLK_CLOUD_DATA_TYPE_DOUBLE = 3,
  VLK_CLOUD_DATA_TYPE_INT = 4,
};

/* A position; 40 bytes as on the chip. */
struct alignas(8) vlk_cloud_gnss_pvt {
  double lat;
  double lon;
  float accuracy; /* m */
  float alt;
  float speed;
  float heading;
  uint8_t has_alt : 1;
  uint8_t has_speed : 1;
  uint8_t has_heading : 1;
  uint8_t reserved : 5;
};
static_assert(sizeof(vlk_cloud_gnss_pvt) == 40);

/* The CBOR form of a message: exactly one value. */
struct vlk_cloud_obj_coap_cbor {
  char *app_id; /* heap copy */
  vlk_cloud_data_type type;
  union {
    char *str_val;           /* heap copy */
    vlk_cloud_gnss_pvt *pvt; /* heap copy */
    double double_val;
    int int_val;
  };
  int64_t ts; /* ms since the Unix epoch */
};

struct vlk_cloud_obj {
  vlk_cloud_obj_type type;
  union {
    cJSON *json;
    vlk_cloud_obj_coap_cbor *coap_cbor;
  };
  vlk_cloud_enc_src enc_src;
  vlk_cloud_data encoded_data;
};

enum vlk_cloud_gnss_type {
  VLK_CLOUD_GNSS_TYPE_INVALID = 0,
  VLK_CLOUD_GNSS_TYPE_PVT = 1,
  VLK_CLOUD_GNSS_TYPE_NMEA = 2,
  VLK_CLOUD_GNSS_TYPE_MODEM_PVT = 3,
  VLK_CLOUD_GNSS_TYPE_MODEM_NMEA = 4,
};

struct vlk_cloud_gnss_data {
  vlk_cloud_gnss_type type;
  int64_t ts_ms;
  union {
    vlk_cloud_gnss_pvt pvt;
    struct {
      const char *sentence;
    } nmea;
    const vlk_modem_gnss_nmea_data_frame *mdm_nmea;
    const vlk_modem_gnss_pvt_data_frame *mdm_pvt;
  };
};

struct vlk_cloud_ctrl_data {
  bool memfault_enabled;
};

/* Service error numbers of JSON error messages. The service may send any
 * number, so the type holds every 32-bit value, not only the named ones. */
enum vlk_cloud_error : int32_t {
  VLK_CLOUD_ERROR_UNKNOWN = -1,
  VLK_CLOUD_ERROR_NONE = 0,
  VLK_CLOUD_ERROR_BAD_REQUEST = 40000,
  VLK_CLOUD_ERROR_INVALID_CERT = 40001,
  VLK_CLOUD_ERROR_DISSOCIATE = 40002,
  VLK_CLOUD_ERROR_ACCESS_DENIED = 40100,
  VLK_CLOUD_ERROR_DEV_ID_IN_USE = 40101,
  VLK_CLOUD_ERROR_INVALID_OWNER_CODE = 40102,
  VLK_CLOUD_ERROR_DEV_NOT_ASSOCIATED = 40103,
  VLK_CLOUD_ERROR_DATA_NOT_FOUND = 40410,
  VLK_CLOUD_ERROR_VLK_DEV_NOT_FOUND = 40411,
  VLK_CLOUD_ERROR_NO_DEV_NOT_PROV = 40412,
  VLK_CLOUD_ERROR_NO_DEV_DISSOCIATE = 40413,
  VLK_CLOUD_ERROR_NO_DEV_DELETE = 40414,
  VLK_CLOUD_ERROR_NOT_FOUND_NO_ERROR = 40499,
  VLK_CLOUD_ERROR_BAD_RANGE = 41600,
  VLK_CLOUD_ERROR_VALIDATION = 42200,
  VLK_CLOUD_ERROR_INTERNAL_SERVER = 50010,
};

struct vlk_cloud_location_config {
  bool do_reply;
  bool hi_conf;
  bool fallback;
};

struct vlk_cloud_coap_location_request {
  const lte_lc_cells_info *cell_info;         /* may be null */
  const wifi_scan_info *wifi_info;            /* may be null */
  const vlk_cloud_location_config *config;    /* may be null */
};

enum vlk_cloud_location_type : uint8_t {
  LOCATION_TYPE_SINGLE_CELL = 0,
  LOCATION_TYPE_MULTI_CELL = 1,
  LOCATION_TYPE_WIFI = 2,
  LOCATION_TYPE__INVALID = 3,
};

struct vlk_cloud_location_result {
  vlk_cloud_location_type type;
  double lat;
  double lon;
  uint32_t unc; /* m */
  vlk_cloud_error err;
  uint32_t anchor_cnt;
  sys_slist_t anchor_list;
  char *anchor_buf;
  size_t anchor_buf_sz;
  int64_t timestamp;
};

enum vlk_cloud_coap_agnss_req_type : uint8_t {
  VLK_CLOUD_COAP_AGNSS_REQ_ASSISTANCE = 0,
  VLK_CLOUD_COAP_AGNSS_REQ_LOCATION = 1,
  VLK_CLOUD_COAP_AGNSS_REQ_CUSTOM = 2,
};

struct vlk_cloud_coap_agnss_request {
  vlk_cloud_coap_agnss_req_type type;
  const vlk_modem_gnss_agnss_data_frame *agnss_req;
  const lte_lc_cells_info *net_info; /* may be null */
  bool filtered;
  uint8_t mask_angle;
};

struct vlk_cloud_coap_agnss_result {
  char *buf;
  size_t buf_sz;
  size_t agnss_sz; /* bytes received */
};

/* ------------------------------------------------------------- objects */

/*
 * All return 0 or a negative errno: -EINVAL for null arguments, -ENOTSUP
 * for a type the function does not handle, -ENOENT when the object has no
 * content yet, -EMSGSIZE when content exists that may not be replaced,
 * -ENOMEM for allocation or cJSON failures.
 */
int vlk_cloud_obj_init(vlk_cloud_obj *obj);
int vlk_cloud_obj_msg_init(vlk_cloud_obj *obj, const char *app_id, const char *msg_type);
int vlk_cloud_obj_ts_add(vlk_cloud_obj *obj, int64_t time_ms);
int vlk_cloud_obj_num_add(vlk_cloud_obj *obj, const char *key, double val, bool data_child);
int vlk_cloud_obj_str_add(vlk_cloud_obj *obj, const char *key, const char *val, bool data_child);
int vlk_cloud_obj_object_add(vlk_cloud_obj *obj, const char *key, vlk_cloud_obj *obj_to_add, bool data_child);
int vlk_cloud_obj_pvt_add(vlk_cloud_obj *obj, const vlk_cloud_gnss_pvt *pvt);
int vlk_cloud_obj_modem_pvt_add(vlk_cloud_obj *obj, const vlk_modem_gnss_pvt_data_frame *mdm_pvt);
bool vlk_cloud_obj_bulk_check(const vlk_cloud_obj *obj);
int vlk_cloud_obj_cloud_encode(vlk_cloud_obj *obj);
/* -EACCES unless the encoded bytes are this library's. */
int vlk_cloud_obj_cloud_encoded_free(vlk_cloud_obj *obj);
int vlk_cloud_obj_reset(vlk_cloud_obj *obj);
int vlk_cloud_obj_free(vlk_cloud_obj *obj);

/* A "GNSS" message from a position or NMEA sentence; on failure the
 * object's content is freed. */
int vlk_cloud_obj_gnss_msg_create(vlk_cloud_obj *obj, const vlk_cloud_gnss_data *gnss);

/* ------------------------------------------------------ shadow sections */

void vlk_cloud_device_control_get(vlk_cloud_ctrl_data *ctrl);
/* {"control":{"memfaultEn":...}} as unformatted text into *output (heap,
 * freed by the caller with cJSON_free). */
int vlk_cloud_shadow_control_response_encode(const vlk_cloud_ctrl_data *data, bool accept, char **output);
/* Adds the "device" section with the connection information to obj. */
int vlk_cloud_enabled_info_sections_json_encode(cJSON *obj, const char *app_ver);

/* ------------------------------------------------------------ decoding */

/*
 * Reads a service error message {"err": n, "appId": ..., "messageType":
 * ...}: 0 and *err set; -EINVAL null arguments; -ENODATA not JSON; -ENOMSG
 * no "err"; -EBADMSG "err" not a number; -ENOENT app id or message type
 * differ from the given ones. The text must be JSON as a whole.
 */
int vlk_cloud_error_msg_decode(const char *buf, const char *app_id, const char *msg_type, vlk_cloud_error *err);
/* The same over len bytes that need not end in a NUL. */
int vlk_cloud_error_msg_decode_n(const char *buf, size_t len, const char *app_id, const char *msg_type,
                                 vlk_cloud_error *err);

/* --------------------------------------------------------- positions */

/* The position fields "lon", "lat", "acc" and the given "alt", "spd",
 * "hdg" into obj. */
int vlk_cloud_pvt_data_encode(const vlk_cloud_gnss_pvt *pvt, cJSON *obj);
int vlk_cloud_modem_pvt_data_encode(const vlk_modem_gnss_pvt_data_frame *mdm_pvt, cJSON *obj);
