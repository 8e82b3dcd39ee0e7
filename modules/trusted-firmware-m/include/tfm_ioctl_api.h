/*
 * Client of the secure world's platform services: firmware-info records of
 * images in flash and the active second-stage bootloader slot.
 */
#pragma once

#include <cstdint>

#include "fw_info.h"

/* Copies the firmware-info record of the image at fw_address into info.
 * 0, -1, -EINVAL or -ENOTSUP. */
int tfm_platform_firmware_info(uint32_t fw_address, fw_info *info);

/* Which second-stage bootloader slot is active: 0 with *s0_active set, or
 * -EINVAL when neither slot holds a valid image. */
int tfm_platform_s0_active(uint32_t s0_address, uint32_t s1_address, bool *s0_active);
