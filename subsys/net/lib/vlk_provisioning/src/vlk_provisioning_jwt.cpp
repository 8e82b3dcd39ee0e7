/*
 * Modem-signed JWT of the provisioning client, signed with the modem's
 * own key after a check that the modem has a valid time.
 */
#include <cerrno>

#include "modem_jwt.h"
#include "rtos/log.h"
#include "vlk_provisioning.h"
#include "vlk_provisioning_at.h"

LOG_MODULE_REGISTER(vlk_provisioning_jwt, LOG_LEVEL_INF);

int vlk_provisioning_jwt_generate(uint32_t time_valid_s, char *buf, size_t size) {
  if (buf == nullptr || size == 0) {
    return -EINVAL;
  }
  char cclk[65];
  if (vlk_provisioning_at_time_get(cclk, sizeof(cclk)) != 0) {
    LOG_ERR("Modem does not have valid date/time, JWT not generated");
    return -ETIME;
  }
  if (time_valid_s == 0 || time_valid_s > CONFIG_VLK_PROVISIONING_JWT_MAX_VALID_TIME_S) {
    time_valid_s = CONFIG_VLK_PROVISIONING_JWT_MAX_VALID_TIME_S;
  }
  jwt_data jwt = {};
  jwt.sec_tag = 0;
  jwt.key = JWT_KEY_TYPE_CLIENT_PRIV;
  jwt.alg = JWT_ALG_TYPE_ES256;
  jwt.exp_delta_s = time_valid_s;
  jwt.jwt_buf = buf;
  jwt.jwt_sz = size;
  const int err = modem_jwt_generate(&jwt);
  if (err) {
    LOG_ERR("Failed to generate JWT, error: %d", err);
  }
  return err;
}
