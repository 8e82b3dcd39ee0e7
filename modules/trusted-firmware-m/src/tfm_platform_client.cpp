/*
 * Client of the secure world's platform services.
 *
 * Placeholder with the unit's interface until the secure-world client is
 * built: no service answers, so no record can be read and no slot is
 * valid.
 */
#include "tfm_ioctl_api.h"

#include "rtos/errno.h"

int tfm_platform_firmware_info(uint32_t, fw_info *info) {
  if (info == nullptr) {
    return -EINVAL;
  }
  return -ENOTSUP;
}

int tfm_platform_s0_active(uint32_t, uint32_t, bool *s0_active) {
  if (s0_active == nullptr) {
    return -EINVAL;
  }
  return -EINVAL;
}
