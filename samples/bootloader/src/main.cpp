/*
 * keelboot's boot flow: protect the own flash, find the records of s0 and
 * s1, try them newest first, and boot the first that validates. A slot
 * whose image is judged bad is invalidated for good; one that could not be
 * judged this boot (counter, crypto engine or OTP keys unreadable) is only
 * skipped, so a transient or provisioning fault cannot brick both slots.
 */
#include <cstdint>

#include "bl_boot.h"
#include "bl_storage.h"
#include "bl_validation.h"
#include "fprotect.h"
#include "fw_info.h"
#include "keelboot.h"
#include "rtos/errno.h"
#include "rtos/printk.h"
#include "soc/memmap.h"

namespace {

constexpr uint32_t kVersionMask = 0xFFFF;

}  // namespace

void validate_and_boot(const fw_info *info, uint16_t slot) {
  printk("Attempting to boot slot %d.\r\n", slot);
  printk("Attempting to boot from address 0x%x.\r\n", info->boot_address);
  int detail = 0;
  switch (bl_validation_check(info->address, info->address, info, false, &detail)) {
    case BL_VALIDATION_VALID:
      break;
    case BL_VALIDATION_INVALID:
      printk("Failed to validate, permanently invalidating!\r\n");
      fw_info_invalidate(info);
      return;
    case BL_VALIDATION_SKIPPED:
      printk("Failed to validate (%d), skipping the slot for this boot.\r\n", detail);
      return;
  }
  printk("Firmware version %d\r\n", info->version);
  uint16_t stored;
  if (get_monotonic_version(&stored) != 0) {
    printk("Failed to read the monotonic counter!\r\n");
    return;
  }
  if (info->version > stored) {
    uint16_t version = static_cast<uint16_t>(info->version & kVersionMask);
    if (set_monotonic_version(version, slot) != 0) {
      return;
    }
  }
  bl_boot(info);
}

int main(void) {
  if (fprotect_area(SOC_PARTITION_KEELBOOT, SOC_PARTITION_KEELBOOT_SIZE) != 0) {
    printk("Failed to protect KEELBOOT flash, cancel startup.\r\n");
    return -EIO;
  }
  printk("LCS-awareness disabled.\n\r");
  const uint32_t s0 = s0_address_read();
  const uint32_t s1 = s1_address_read();
  const fw_info *s0_info = s0 <= UINT32_MAX - CONFIG_SB_IMAGE_BOOT_OFFSET ? fw_info_find(s0 + CONFIG_SB_IMAGE_BOOT_OFFSET) : nullptr;
  const fw_info *s1_info = s1 <= UINT32_MAX - CONFIG_SB_IMAGE_BOOT_OFFSET ? fw_info_find(s1 + CONFIG_SB_IMAGE_BOOT_OFFSET) : nullptr;

  struct candidate {
    const fw_info *info;
    uint16_t slot;
  } order[2] = {{s0_info, 0}, {s1_info, 1}};
  if (s0_info != nullptr && s1_info != nullptr && s1_info->version > s0_info->version) {
    order[0] = {s1_info, 1};
    order[1] = {s0_info, 0};
  }
  for (const candidate &c : order) {
    if (c.info != nullptr) {
      validate_and_boot(c.info, c.slot);
    }
  }
  printk("No bootable image found. Aborting boot.\r\n");
  return 0;
}
