// Test fixture of the first-stage boot chain on the simulated chip: a flash
// device over the chip's flash controller (the one the firmware-info unit
// writes through), record builders, the OTP record programmed into the
// chip's UICR, and
// s-slot images signed with generated keys.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bl_storage.h"
#include "bl_validation.h"
#include "fw_info.h"
#include "rtos/flash.h"
#include "sign/sign.h"
#include "soc/chip.h"
#include "vlkx/vlkx_nvmc.h"

namespace boot_chain_test {

using bytes = std::vector<uint8_t>;

inline constexpr uint32_t kS0 = 0x8000;
inline constexpr uint32_t kS1 = 0x14000;
inline constexpr uint32_t kSha256Word = 0x200046F4;
inline constexpr uint32_t kSecp256r1Word = 0x200046F0;

template <typename T>
void put(bytes &b, size_t off, const T &v) {
  if (b.size() < off + sizeof(T)) {
    b.resize(off + sizeof(T), 0xFF);
  }
  std::memcpy(b.data() + off, &v, sizeof(T));
}

inline void program(uint32_t addr, const bytes &b) {
  ASSERT_EQ(soc_flash_program(addr, b.data(), static_cast<uint32_t>(b.size())), 0);
}

inline void erase(uint32_t addr, uint32_t len) { ASSERT_EQ(soc_flash_erase_range(addr, len), 0); }

inline uint32_t read_word(uint32_t addr) {
  uint32_t v;
  std::memcpy(&v, soc_host_ptr(addr), 4);
  return v;
}

inline uint32_t *ram_word(uint32_t addr) { return static_cast<uint32_t *>(soc_host_ptr(addr)); }

/* A firmware-info record with the given EXT_APIs and requests appended. */
inline fw_info info_header(uint32_t total, uint32_t version, uint32_t address, uint32_t n_apis, uint32_t n_reqs) {
  fw_info i{};
  i.magic[0] = CONFIG_FW_INFO_MAGIC_COMMON;
  i.magic[1] = CONFIG_FW_INFO_MAGIC_FIRMWARE_INFO;
  i.magic[2] = fw_info_compat_word(FW_INFO_CRYPTO_ID_NONE);
  i.total_size = total;
  i.size = 0x1000;
  i.version = version;
  i.address = address;
  i.boot_address = address;
  i.valid = CONFIG_FW_INFO_VALID_VAL;
  i.ext_api_num = n_apis;
  i.ext_api_request_num = n_reqs;
  return i;
}

inline fw_info_ext_api ext_api_header(uint32_t len, uint32_t id, uint32_t flags, uint32_t version) {
  return {{CONFIG_FW_INFO_MAGIC_COMMON, CONFIG_FW_INFO_MAGIC_EXT_API, fw_info_compat_word(0)}, len, id, flags, version};
}

struct api_desc {
  uint32_t id, flags, version, table_words;
};
/* The first-stage bootloader's providers, in the order of its record. */
inline const api_desc kKeelbootApis[] = {
    {BL_SECP256R1_EXT_API_ID, 1, 1, 1}, {BL_SHA256_EXT_API_ID, 0, 1, 5}, {BL_ROT_VERIFY_EXT_API_ID, 2, 1, 1},
    {BL_VALIDATE_FW_EXT_API_ID, 3, 1, 1}, {EXT_API_PROVIDE_EXT_API_ID, 0, 1, 1},
};

/* The first-stage bootloader's record (0xEC bytes) with its five EXT_APIs. */
inline bytes keelboot_record() {
  bytes b;
  put(b, 0, info_header(0xEC, 1, 0, 5, 0));
  for (const api_desc &a : kKeelbootApis) {
    size_t off = b.size();
    put(b, off, ext_api_header(28 + 4 * a.table_words, a.id, a.flags, a.version));
    for (uint32_t w = 0; w < a.table_words; w++) {
      put(b, b.size(), uint32_t{0x1000 + 4 * w});
    }
  }
  return b;
}

struct request_desc {
  uint32_t id, flags, version, max_version, required, word;
};
inline fw_info_ext_api_request request(const request_desc &r) {
  return {ext_api_header(40, r.id, r.flags, r.version), r.max_version, r.required, r.word};
}

/* A second stage's record with the given requests. */
inline bytes requester_record(std::initializer_list<request_desc> reqs) {
  bytes b;
  put(b, 0, info_header(60 + 40 * static_cast<uint32_t>(reqs.size()), 1, kS0, 0,
                         static_cast<uint32_t>(reqs.size())));
  for (const request_desc &r : reqs) {
    put(b, b.size(), request(r));
  }
  return b;
}

/* An OTP record: key hashes with their tokens, and one counter collection. */
struct otp_key {
  bytes hash; /* 16 bytes */
  enum { VALID, REVOKED, DAMAGED } state = VALID;
};
struct otp_counter {
  uint16_t description;
  std::vector<uint16_t> slots; /* raw slot contents */
};
inline bytes otp_record(const std::vector<otp_key> &keys, const std::vector<otp_counter> &counters,
                        uint16_t collection_type = BL_COLLECTION_TYPE_MONOTONIC_COUNTERS, int32_t num_keys = -1) {
  bytes b(sizeof(bl_storage_data), 0x00);
  put(b, offsetof(bl_storage_data, s0_address), kS0);
  put(b, offsetof(bl_storage_data, s1_address), kS1);
  put(b, offsetof(bl_storage_data, num_public_keys),
      num_keys >= 0 ? static_cast<uint32_t>(num_keys) : static_cast<uint32_t>(keys.size()));
  for (size_t i = 0; i < keys.size(); i++) {
    uint32_t token = keys[i].state == otp_key::VALID     ? bl_storage_key_valid_token(static_cast<uint32_t>(i))
                     : keys[i].state == otp_key::REVOKED ? bl_storage_key_revoked_token(static_cast<uint32_t>(i))
                                                          : 0x12345678u;
    put(b, b.size(), token);
    b.insert(b.end(), keys[i].hash.begin(), keys[i].hash.end());
  }
  put(b, b.size(), bl_storage_counter_collection_header{collection_type, static_cast<uint16_t>(counters.size())});
  for (const otp_counter &c : counters) {
    put(b, b.size(), monotonic_counter{c.description, static_cast<uint16_t>(c.slots.size())});
    for (uint16_t s : c.slots) {
      put(b, b.size(), s);
    }
  }
  return b;
}

/* Programs an OTP record into the chip's UICR as production would (the
 * page erased first), and the OTP area as the chip holds it. */
inline void otp_load(const bytes &record) {
  ASSERT_EQ(soc_flash_erase_range(SOC_UICR_BASE, SOC_UICR_SIZE), 0);
  ASSERT_EQ(soc_flash_program(BL_STORAGE_ADDRESS, record.data(), static_cast<uint32_t>(record.size())), 0);
}
inline const uint8_t *otp_view() { return static_cast<const uint8_t *>(soc_host_ptr(BL_STORAGE_ADDRESS)); }

inline otp_counter version_counter(size_t slots = 8) {
  return {BL_MONOTONIC_COUNTERS_DESC_VERSION, std::vector<uint16_t>(slots, 0xFFFF)};
}

/* The code of an s-slot image linked for slot: vector table (stack, reset
 * handler inside the image) and a pattern. */
inline bytes s_slot_code(uint32_t slot, size_t len) {
  bytes b(len);
  for (size_t i = 0; i < len; i++) {
    b[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  put(b, 0, uint32_t{0x20010000});
  put(b, 4, uint32_t{slot + CONFIG_SB_IMAGE_BOOT_OFFSET + 0x301});
  return b;
}

/* An s-slot image (from its vector table) with a fresh record at 0x200 and
 * the validation record, signed with k. */
inline bytes signed_s_image(const sign::key &k, uint32_t slot, uint32_t version, size_t code_len = 0x1000) {
  sign::validation_options opt;
  opt.slot_address = slot;
  opt.version = version;
  opt.info_offset = 0x200;
  return sign::sign_validation(s_slot_code(slot, code_len), k, opt);
}

/* Places an image (from its vector table) into the slot at slot. */
inline void install(uint32_t slot, const bytes &image) {
  erase(slot, 0xC000);
  program(slot + CONFIG_SB_IMAGE_BOOT_OFFSET, image);
}

/* The flash device over the chip's flash controller. */
int nvmc_read(const device *, off_t off, void *out, size_t len);
int nvmc_write(const device *, off_t off, const void *src, size_t len);
int nvmc_erase(const device *, off_t off, size_t size);
const flash_parameters *nvmc_params(const device *);
int nvmc_page_info(const device *, off_t off, flash_pages_info *info);
size_t nvmc_page_count(const device *);
size_t nvmc_size(const device *);

/* Resets the chip, erases flash and RAM words, registers the flash device. */
void chip_setup();

}  // namespace boot_chain_test
