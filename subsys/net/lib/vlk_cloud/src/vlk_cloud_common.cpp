/*
 * Cloud identity and common services: the client id cache, the security
 * tags, modem-signed JWTs, the device-detail check, the address walk, and
 * the two remnants of cloud-driven firmware update (the "vlk_cloud/fota"
 * settings handler and the modem update-result hook).
 */
#include "vlk_cloud_common.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "modem_jwt.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "rtos/settings.h"
#include "vlk_modem_at.h"
#include "vlk_modem_lib.h"

LOG_MODULE_REGISTER(vlk_cloud_common, LOG_LEVEL_INF);

namespace {

char client_id_buf[VLK_CLOUD_CLIENT_ID_MAX_LEN + 1];
size_t client_id_len;
K_SEM_DEFINE(client_id_sem, 1, 1);

int vlk_cloud_sec_tag = CONFIG_VLK_CLOUD_SEC_TAG;
int coap_jwt_sec_tag = CONFIG_VLK_CLOUD_COAP_JWT_SEC_TAG;

/* Size of the answer buffer of the modem clock query. */
constexpr size_t kCclkAnswerSize = 43;
/* Size of the buffer the device details are read into in turn. */
constexpr size_t kDetailsBufSize = 100;

/* Reads the device UUID into the cache. Invoked with client_id_sem held;
 * may sleep. 0 or -EIO. */
int client_id_read_locked() {
  char uuid[40] = {};
  int err = vlk_modem_at_scanf("AT%DEVICEUUID", "%%DEVICEUUID: %37[^\r\n]", uuid);
  if (err < 0) {
    LOG_ERR("Failed to obtain device UUID, error: %d", err);
    return -EIO;
  }
  const size_t len = strnlen(uuid, VLK_CLOUD_CLIENT_ID_MAX_LEN);
  if (len == 0) {
    return -EIO;
  }
  std::memcpy(client_id_buf, uuid, len);
  client_id_buf[len] = '\0';
  client_id_len = len;
  return 0;
}

/* Makes sure the id is cached: 0 or -EIO (the next call tries again).
 * May sleep. */
int client_id_ensure() {
  if (client_id_len != 0) {
    return 0;
  }
  (void)k_sem_take(&client_id_sem, K_FOREVER);
  int err = client_id_len != 0 ? 0 : client_id_read_locked();
  k_sem_give(&client_id_sem);
  if (err) {
    LOG_ERR("Failed to initialize client ID, error: %d", err);
    return -EIO;
  }
  return 0;
}

/* Runs cmd into buf and cuts the answer at its first CR LF. May sleep. */
int at_line_get(const char *cmd, char *buf, size_t buf_sz) {
  if (!buf || buf_sz == 0) {
    return -EINVAL;
  }
  int err = vlk_modem_at_cmd(buf, buf_sz, "%s", cmd);
  if (err) {
    return err;
  }
  buf[buf_sz - 1] = '\0';
  if (char *end = std::strstr(buf, "\r\n")) {
    *end = '\0';
  }
  return 0;
}

/* Tries each address of one family: the first socket, -EADDRNOTAVAIL when
 * the name does not resolve, -ECONNREFUSED when no address connects. May
 * sleep. */
int vlk_cloud_try_addresses(const char *hostname, uint16_t port, const zsock_addrinfo *hints,
                            vlk_cloud_connect_cb_t connect_cb) {
  zsock_addrinfo *res = nullptr;
  if (zsock_getaddrinfo(hostname, nullptr, hints, &res) != 0) {
    return -EADDRNOTAVAIL;
  }
  int sock = -ECONNREFUSED;
  for (zsock_addrinfo *ai = res; ai; ai = ai->ai_next) {
    if (!ai->ai_addr) {
      continue;
    }
    if (ai->ai_family == NET_AF_INET) {
      reinterpret_cast<net_sockaddr_in *>(ai->ai_addr)->sin_port = net_htons(port);
    } else if (ai->ai_family == NET_AF_INET6) {
      reinterpret_cast<net_sockaddr_in6 *>(ai->ai_addr)->sin6_port = net_htons(port);
    } else {
      continue;
    }
    int rc = connect_cb(ai->ai_addr);
    if (rc >= 0) {
      sock = rc;
      break;
    }
  }
  zsock_freeaddrinfo(res);
  return sock;
}

/* "vlk_cloud/fota" settings: no update client registers a pending-job
 * record in this system, so every value is ignored. */
int fota_settings_set(const char *, size_t, settings_read_cb, void *) { return 0; }

/* Last modem update result; kept for a cloud update client, which this
 * system does not have. */
int modem_dfu_result;

void on_modem_dfu_res(int dfu_res, void *) { modem_dfu_result = dfu_res; }

}  // namespace

SETTINGS_STATIC_HANDLER_DEFINE(vlk_cloud_fota, "vlk_cloud/fota", nullptr, fota_settings_set, nullptr, nullptr);
VLK_MODEM_LIB_ON_DFU_RES(vlk_cloud_fota, on_modem_dfu_res, nullptr);

int vlk_cloud_client_id_get(char *id_buf, size_t id_buf_sz) {
  if (!id_buf || id_buf_sz == 0) {
    return -EINVAL;
  }
  int err = client_id_ensure();
  if (err) {
    return err;
  }
  (void)k_sem_take(&client_id_sem, K_FOREVER);
  if (id_buf_sz < client_id_len + 1) {
    k_sem_give(&client_id_sem);
    LOG_ERR("Provided client ID buffer is too small, required size: %d ", static_cast<int>(client_id_len + 1));
    return -EMSGSIZE;
  }
  std::memcpy(id_buf, client_id_buf, client_id_len + 1);
  k_sem_give(&client_id_sem);
  return 0;
}

int vlk_cloud_client_id_ptr_get(const char **client_id) {
  if (!client_id) {
    return -EINVAL;
  }
  int err = client_id_ensure();
  if (err) {
    return err;
  }
  *client_id = client_id_buf;
  return 0;
}

int vlk_cloud_sec_tag_get(void) { return vlk_cloud_sec_tag; }

int vlk_cloud_sec_tag_coap_jwt_get(void) { return coap_jwt_sec_tag; }

int vlk_cloud_jwt_generate(uint32_t time_valid_s, char *const jwt_buf, size_t jwt_buf_sz) {
  if (!jwt_buf || jwt_buf_sz == 0) {
    return -EINVAL;
  }
  char cclk[kCclkAnswerSize];
  if (vlk_modem_at_cmd(cclk, sizeof(cclk), "AT%%CCLK?") != 0) {
    LOG_ERR("Modem does not have valid date/time, JWT not generated");
    return -ETIME;
  }
  if (time_valid_s == 0) {
    time_valid_s = VLK_CLOUD_JWT_VALID_TIME_S_DEF;
  }
  time_valid_s = std::min(time_valid_s, VLK_CLOUD_JWT_VALID_TIME_S_MAX);

  jwt_data jwt = {};
  jwt.sec_tag = static_cast<unsigned int>(coap_jwt_sec_tag);
  jwt.key = JWT_KEY_TYPE_CLIENT_PRIV;
  jwt.alg = JWT_ALG_TYPE_ES256;
  jwt.exp_delta_s = time_valid_s;
  jwt.jwt_buf = jwt_buf;
  jwt.jwt_sz = jwt_buf_sz;
  int err = modem_jwt_generate(&jwt);
  if (err) {
    LOG_ERR("Failed to generate JWT, error: %d", err);
  }
  return err;
}

int vlk_cloud_get_uuid(char *buf, size_t buf_sz) {
  if (!buf) {
    return -EINVAL;
  }
  vlk_device_uuid dev;
  if (buf_sz < sizeof(dev.str)) {
    return -ENOMEM;
  }
  int err = modem_jwt_get_uuids(&dev, nullptr);
  if (err) {
    return err;
  }
  std::memcpy(buf, dev.str, sizeof(dev.str));
  buf[sizeof(dev.str) - 1] = '\0';
  return 0;
}

int vlk_cloud_get_imei(char *buf, size_t buf_sz) { return at_line_get("AT+CGSN", buf, buf_sz); }

int vlk_cloud_get_modem_fw(char *buf, size_t buf_sz) { return at_line_get("AT+CGMR", buf, buf_sz); }

int vlk_cloud_print_details(void) {
  char buf[kDetailsBufSize];
  int err = vlk_cloud_client_id_get(buf, sizeof(buf));
  if (err) {
    LOG_ERR("Error requesting the device ID: %d", err);
  }
  err = vlk_cloud_get_imei(buf, sizeof(buf));
  if (err && err != -ENOTSUP) {
    LOG_ERR("Error requesting the IMEI: %d", err);
  }
  err = vlk_cloud_get_uuid(buf, sizeof(buf));
  if (err && err != -ENOTSUP) {
    LOG_ERR("Error requesting the UUID: %d", err);
  }
  err = vlk_cloud_get_modem_fw(buf, sizeof(buf));
  if (err && err != -ENOTSUP) {
    LOG_ERR("Error requesting the modem fw version: %d", err);
  }
  return err;
}

int vlk_cloud_connect_host(const char *hostname, uint16_t port, zsock_addrinfo *hints,
                           vlk_cloud_connect_cb_t connect_cb) {
  if (!hints) {
    return -EINVAL;
  }
  if (!hostname || !connect_cb) {
    return -EINVAL;
  }
  hints->ai_family = NET_AF_INET6;
  int sock = vlk_cloud_try_addresses(hostname, port, hints, connect_cb);
  if (sock >= 0) {
    return sock;
  }
  hints->ai_family = NET_AF_INET;
  sock = vlk_cloud_try_addresses(hostname, port, hints, connect_cb);
  return sock >= 0 ? sock : -ECONNREFUSED;
}
