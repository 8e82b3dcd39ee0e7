/*
 * Validation of a second-stage image by the first-stage bootloader: the
 * firmware-info record's sanity and bounds, the roll-back counter, and the
 * validation record appended to the image, whose ECDSA P-256 signature must
 * verify with a provisioned, unrevoked public key. Verifying with a key
 * revokes every older key.
 *
 * Besides the yes/no forms the boot flow needs to know why an image was not
 * accepted: an image judged bad may be invalidated for good, but one that
 * could not be judged (counter, crypto engine or OTP keys unreadable) must
 * only be skipped for this boot, so that a transient or provisioning fault
 * does not brick both slots.
 */
#pragma once

#include <cstdint>

#include "fw_info.h"

#ifndef CONFIG_SB_VALIDATION_INFO_MAGIC
#define CONFIG_SB_VALIDATION_INFO_MAGIC 0x86518483u
#endif
/* Offset of a second-stage image (its vector table) in its slot. */
#ifndef CONFIG_SB_IMAGE_BOOT_OFFSET
#define CONFIG_SB_IMAGE_BOOT_OFFSET 0x200u
#endif
/* Largest image: one s-slot. */
inline constexpr uint32_t BL_VALIDATION_MAX_IMAGE_SIZE = 0xC000;
/* The validation record starts up to this many bytes after the image end. */
inline constexpr uint32_t BL_VALIDATION_INFO_MAX_GAP = 4;

struct fw_validation_info {
  uint32_t magic[3];      /* common, validation, compatibility word with crypto id 1 */
  uint32_t address;       /* must equal the image's boot_address */
  uint8_t hash[32];       /* SHA-256 of the signed data (carried, not trusted) */
  uint8_t public_key[64]; /* P-256 point, X then Y */
  uint8_t signature[64];  /* r then s over SHA-256(SHA-256(signed data)) */
};
static_assert(sizeof(fw_validation_info) == 176);

inline constexpr uint32_t FW_VALIDATION_INFO_MAGIC[3] = {CONFIG_FW_INFO_MAGIC_COMMON, CONFIG_SB_VALIDATION_INFO_MAGIC,
                                                         fw_info_compat_word(FW_INFO_CRYPTO_ID_ECDSA)};

enum bl_validation_result {
  /* The image may boot. */
  BL_VALIDATION_VALID = 0,
  /* The image itself is bad: a record or bound check failed, its version
   * is below the counter, or no provisioned key verifies it. */
  BL_VALIDATION_INVALID = 1,
  /* The image could not be judged: the counter could not be read, the
   * crypto engine did not start, or the OTP keys are unreadable or not
   * fully programmed (-113). Its record must stay valid. */
  BL_VALIDATION_SKIPPED = 2,
};

/* Validates the image stored at fw_src_address that is meant to run at
 * fw_dst_address, described by fwinfo (its record, found from
 * fw_src_address + 0x200). external selects the buffering of callers from
 * other images. detail (may be null) receives the reason: 0, -101 (no key
 * hash matches), -102 (signature invalid), -113, -EINVAL, -EFAULT or the
 * failing call's result. */
bl_validation_result bl_validation_check(uint32_t fw_dst_address, uint32_t fw_src_address, const fw_info *fwinfo,
                                         bool external, int *detail);

/* In place, internal buffering: true only for BL_VALIDATION_VALID. */
bool bl_validate_firmware_local(uint32_t fw_address, const fw_info *fwinfo);
/* EXT_API 0x1101: the record is searched from fw_src_address + 0x200;
 * external buffering. */
bool bl_validate_firmware(uint32_t fw_dst_address, uint32_t fw_src_address);
void bl_validate_housekeeping(void);

using bl_validate_firmware_t = bool (*)(uint32_t fw_dst_address, uint32_t fw_src_address);
struct bl_validate_fw_ext_api {
  bl_validate_firmware_t bl_validate_firmware;
};
