/*
 * File-pair choice for second-stage bootloader updates: of two names
 * separated by one blank, the one linked for the s-slot that is not
 * running.
 */
#include "fota_download_util.h"

#include <cstring>

#include "rtos/errno.h"
#include "rtos/log.h"
#include "soc/memmap.h"
#include "tfm_ioctl_api.h"

LOG_MODULE_REGISTER(fota_download_util, CONFIG_LOG_DEFAULT_LEVEL);

namespace {

constexpr uint32_t kS0Address = 0x8000;
constexpr uint32_t kS1Address = 0x14000;
constexpr size_t kFileMax = 512;

}  // namespace

int fota_download_parse_dual_resource_locator(char *file, bool s0_active, const char **selected) {
  if (file == nullptr || selected == nullptr) {
    LOG_ERR("Got NULL pointer");
    return -EINVAL;
  }
  if (!soc_ptr_in_ram(file)) {
    LOG_ERR("'file' pointer is not located in RAM");
    return -EFAULT;
  }
  if (memchr(file, '\0', kFileMax) == nullptr) {
    LOG_ERR("Input is not null terminated");
    return -ENOTSUP;
  }

  char *blank = std::strchr(file, ' ');
  if (blank == nullptr) {
    *selected = nullptr;
    return 0;
  }
  *blank = '\0';
  /* The first name is linked for s0, the second for s1: take the other. */
  *selected = s0_active ? blank + 1 : file;
  LOG_INF("B1 update, selected s%u file:\n%s", s0_active ? 1u : 0u, *selected);
  return 0;
}

int fota_download_b1_file_parse(char *file) {
  bool s0_active = false;
  int err = tfm_platform_s0_active(kS0Address, kS1Address, &s0_active);
  if (err != 0) {
    return -EIO;
  }

  const char *selected = nullptr;
  err = fota_download_parse_dual_resource_locator(file, s0_active, &selected);
  if (err != 0) {
    return -ENOEXEC;
  }
  if (selected == nullptr) {
    return -ENOMSG;
  }
  std::memmove(file, selected, std::strlen(selected) + 1);
  return 0;
}
