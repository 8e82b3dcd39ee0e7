/*
 * keelboot, the immutable first-stage bootloader: chooses the second-stage
 * slot with the higher firmware-info version (s0 on a tie), validates it,
 * raises the version counter and boots it.
 *
 * Chip code addresses of its external-API functions and its vector table:
 * its firmware-info record in flash carries these, and the image's export
 * table maps them to the functions.
 */
#pragma once

#include <cstdint>

#include "fw_info.h"

inline constexpr uint32_t KEELBOOT_VECTOR_TABLE = 0x0;
inline constexpr uint32_t KEELBOOT_RESET_HANDLER = 0x401;
inline constexpr uint32_t KEELBOOT_INITIAL_SP = 0x20010000;
inline constexpr uint32_t KEELBOOT_INFO_OFFSET = 0x200;

/* Function addresses, in the order of the EXT_API tables. */
enum keelboot_fn : uint32_t {
  KEELBOOT_FN_SECP256R1_VALIDATE = 0x1001,
  KEELBOOT_FN_SHA256_INIT = 0x1011,
  KEELBOOT_FN_SHA256_UPDATE = 0x1021,
  KEELBOOT_FN_SHA256_FINALIZE = 0x1031,
  KEELBOOT_FN_SHA256_VERIFY = 0x1041,
  KEELBOOT_FN_ROT_VERIFY = 0x1051,
  KEELBOOT_FN_VALIDATE_FIRMWARE = 0x1061,
  KEELBOOT_FN_EXT_API_PROVIDE = 0x1071,
};

/* The boot flow: returns only when nothing could be booted (0) or the own
 * flash could not be protected (-EIO). */
int keelboot_main(void);

/* Validates one candidate and boots it if good; returns when it cannot be
 * booted. */
void validate_and_boot(const fw_info *info, uint16_t slot);
