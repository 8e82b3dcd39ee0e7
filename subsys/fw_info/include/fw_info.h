/*
 * Firmware-info record of the boot-chain images, the external-API (EXT_API)
 * provider and request records that follow it, the record search at the
 * allowed offsets, invalidation, and the filling and start-up check of
 * EXT_API requests.
 *
 * Records live in flash (or in a RAM copy) and are little-endian 32-bit
 * words. Addresses in them, and the ones these functions take, are chip
 * addresses; the functions return host pointers to the records.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Build-time settings; equal across the images of one system. */
#ifndef CONFIG_FW_INFO_MAGIC_COMMON
#define CONFIG_FW_INFO_MAGIC_COMMON 0x281EE6DEu
#endif
#ifndef CONFIG_FW_INFO_MAGIC_FIRMWARE_INFO
#define CONFIG_FW_INFO_MAGIC_FIRMWARE_INFO 0x8FCEBB4Cu
#endif
#ifndef CONFIG_FW_INFO_MAGIC_EXT_API
#define CONFIG_FW_INFO_MAGIC_EXT_API 0xB845ACEAu
#endif
#ifndef CONFIG_FW_INFO_VERSION
#define CONFIG_FW_INFO_VERSION 2u
#endif
#ifndef CONFIG_FW_INFO_HARDWARE_ID
#define CONFIG_FW_INFO_HARDWARE_ID 0x5Bu
#endif
#ifndef CONFIG_FW_INFO_VALID_VAL
#define CONFIG_FW_INFO_VALID_VAL 0x9102FFFFu
#endif

/* Compatibility word: format version, hardware id, crypto id. */
constexpr uint32_t fw_info_compat_word(uint32_t crypto_id) {
  return CONFIG_FW_INFO_VERSION | (CONFIG_FW_INFO_HARDWARE_ID << 8) | (crypto_id << 16);
}
inline constexpr uint32_t FW_INFO_CRYPTO_ID_NONE = 0;
inline constexpr uint32_t FW_INFO_CRYPTO_ID_ECDSA = 1;

/* What invalidation leaves in the valid word (0xFFFF0000 written over it). */
inline constexpr uint32_t FW_INFO_INVALIDATE_WORD = 0xFFFF0000u;
inline constexpr uint32_t FW_INFO_INVALID_VAL = CONFIG_FW_INFO_VALID_VAL & FW_INFO_INVALIDATE_WORD;

inline constexpr uint32_t FW_INFO_MAGIC_LEN = 12;

struct fw_info_ext_api {
  uint32_t magic[3];
  uint32_t ext_api_len; /* header plus function table */
  uint32_t ext_api_id;
  uint32_t ext_api_flags;
  uint32_t ext_api_version;
};
static_assert(sizeof(fw_info_ext_api) == 28);

struct fw_info_ext_api_request {
  fw_info_ext_api request; /* wanted id, required flags, lowest version; ext_api_len = 40 */
  uint32_t ext_api_max_version; /* first version no longer acceptable */
  uint32_t required;            /* 1: the image cannot run without it */
  uint32_t ext_api;             /* chip address of the RAM word that receives the provider's address */
};
static_assert(sizeof(fw_info_ext_api_request) == 40);

struct fw_info {
  uint32_t magic[3];
  uint32_t total_size; /* record plus EXT_APIs and requests */
  uint32_t size;       /* image size counted from address */
  uint32_t version;
  uint32_t address;      /* slot address */
  uint32_t boot_address; /* vector table */
  uint32_t valid;
  uint32_t reserved[4];
  uint32_t ext_api_num;
  uint32_t ext_api_request_num;
};
static_assert(sizeof(fw_info) == 60);
static_assert(offsetof(fw_info, valid) == 32 && offsetof(fw_info, ext_api_num) == 52);

/* Offsets of the record from the image start, searched in this order. */
inline constexpr uint32_t fw_info_allowed_offsets[] = {0x0, 0x200, 0x400, 0x600, 0x800, 0xE00, 0x1000};

/* EXT_API ids of the first-stage bootloader's providers. */
inline constexpr uint32_t BL_ROT_VERIFY_EXT_API_ID = 0x1001;
inline constexpr uint32_t BL_SHA256_EXT_API_ID = 0x1002;
inline constexpr uint32_t BL_SECP256R1_EXT_API_ID = 0x1003;
inline constexpr uint32_t BL_VALIDATE_FW_EXT_API_ID = 0x1101;
inline constexpr uint32_t EXT_API_PROVIDE_EXT_API_ID = 0x1200;

/* The record at chip address `address` when its 12 magic bytes match, else null. */
const fw_info *fw_info_check(uint32_t address);
/* The first matching record at the allowed offsets from image_start whose
 * address is not 0, else null. */
const fw_info *fw_info_find(uint32_t image_start);
/* The first EXT_API request of info: after the record and its EXT_APIs.
 * Null when the EXT_API lengths leave the record's total_size. */
const fw_info_ext_api_request *skip_ext_apis(const fw_info *info);
/* Clears the low half of a valid record's valid word in flash (flash can
 * only clear bits: 0x9102FFFF becomes 0x91020000); anything else is left
 * alone. Returns 0, or -EINVAL (not a flash record), -ENODEV (no flash
 * device) or the flash write's error. */
int fw_info_invalidate(const fw_info *info);
/* Matches every request of info against the providers' EXT_APIs and, with
 * provide, writes the chosen addresses (or 0) into the requests' RAM words.
 * False when info is null or a required request cannot be met. */
bool fw_info_ext_api_provide(const fw_info *info, bool provide);

/* The running image's own record, for the start-up check (set by the image). */
void fw_info_self_set(const fw_info *own);
const fw_info *fw_info_self(void);
/* Start-up check of the running image's requests: a required one that is
 * not met prints "ERROR: Cannot fulfill EXT_API request.\r\n" and panics,
 * an optional one prints a warning and clears its RAM word. Returns 0. */
int check_ext_api_requests(void);
