/*
 * OTP provisioning record: key tokens and hashes, the counter collection
 * and its slot encoding, over the UICR's OTP area. Every access goes
 * through the four primitives at the top, which read the OTP words (with
 * the erratum-7 workaround) and write them through the flash controller.
 */
#include "bl_storage.h"

#include <algorithm>
#include <cstring>

#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "soc/memmap.h"
#include "vlkx/vlkx_common.h"
#include "vlkx/vlkx_nvmc.h"

namespace {

/* -113: a provisioned key hash is not programmed. */
constexpr int kErrHashNotProgrammed = -113;
/* Parts that need interrupts masked around UICR reads (erratum 7). */
constexpr uint32_t kErratum7Part = 9;
constexpr uint32_t kPartMask = 0xFFF;

/* --- primitives: record offsets, word-aligned; outside the area reads as erased */

/* True on parts whose UICR reads must not be interrupted. */
bool needs_erratum7(void) {
  uint32_t part;
  std::memcpy(&part, soc_host_ptr(SOC_FICR_INFO_PART), 4);
  return (part & kPartMask) == kErratum7Part;
}

uint32_t otp_read_word(uint32_t off) {
  if (off % 4 != 0 || off > BL_STORAGE_SIZE - 4) {
    return 0xFFFFFFFF;
  }
  const bool masked = needs_erratum7();
  unsigned int key = masked ? irq_lock() : 0;
  uint32_t v;
  std::memcpy(&v, soc_host_ptr(BL_STORAGE_ADDRESS + off), 4);
  vlkx_dsb();
  if (masked) {
    irq_unlock(key);
  }
  return v;
}

uint16_t otp_read_halfword(uint32_t off) {
  uint32_t word = otp_read_word(off & ~3u);
  return static_cast<uint16_t>((off & 2) != 0 ? word >> 16 : word);
}

/* Word write through the flash controller (only clears bits). */
void otp_write_word(uint32_t off, uint32_t value) {
  if (off % 4 != 0 || off > BL_STORAGE_SIZE - 4) {
    return;
  }
  vlkx_nvmc_word_write(BL_STORAGE_ADDRESS + off, value);
}

/* The other halfword of the word gets all ones, so it keeps its value. */
void otp_write_halfword(uint32_t off, uint16_t value) {
  uint32_t word = (off & 2) != 0 ? (static_cast<uint32_t>(value) << 16) | 0xFFFF : 0xFFFF0000u | value;
  otp_write_word(off & ~3u, word);
}

/* --- record layout */

constexpr uint32_t kNumKeysOff = offsetof(bl_storage_data, num_public_keys);
constexpr uint32_t kKeysOff = sizeof(bl_storage_data);

uint32_t key_off(uint32_t i) { return kKeysOff + i * sizeof(bl_storage_key_data); }

/* Key entries that fit in the OTP area (a damaged count cannot send reads past it). */
uint32_t key_count(void) {
  uint32_t n = otp_read_word(kNumKeysOff);
  return std::min(n, (BL_STORAGE_SIZE - kKeysOff) / static_cast<uint32_t>(sizeof(bl_storage_key_data)));
}

/* Offset of counter desc's struct, or 0 when there is no such counter. */
uint32_t get_counter_struct(uint16_t desc) {
  uint32_t off = key_off(key_count());
  if (otp_read_halfword(off) != BL_COLLECTION_TYPE_MONOTONIC_COUNTERS) {
    return 0;
  }
  uint16_t count = otp_read_halfword(off + 2);
  off += 4;
  for (uint16_t i = 0; i < count && off + 4 <= BL_STORAGE_SIZE; i++) {
    uint16_t slots = otp_read_halfword(off + 2);
    if (otp_read_halfword(off) == desc) {
      return off;
    }
    if (slots == BL_STORAGE_ERASED_HALFWORD) {
      return 0;
    }
    off += 4 + 2u * slots;
  }
  return 0;
}

/* Reads counter at off: its value and the offset of its first free slot
 * (0 when all are used). */
void counter_read(uint32_t off, uint16_t *value, uint32_t *free_slot) {
  uint16_t slots = otp_read_halfword(off + 2);
  *value = 0;
  *free_slot = 0;
  for (uint16_t i = 0; i < slots; i++) {
    uint32_t slot = off + 4 + 2u * i;
    if (slot + 2 > BL_STORAGE_SIZE) {
      return;
    }
    uint16_t raw = otp_read_halfword(slot);
    if (raw == BL_STORAGE_ERASED_HALFWORD) {
      *free_slot = slot;
      return;
    }
    *value = std::max<uint16_t>(*value, static_cast<uint16_t>(~raw));
  }
}

}  // namespace

uint32_t s0_address_read(void) { return otp_read_word(offsetof(bl_storage_data, s0_address)); }

uint32_t s1_address_read(void) { return otp_read_word(offsetof(bl_storage_data, s1_address)); }

uint32_t num_public_keys_read(void) { return otp_read_word(kNumKeysOff); }

bool key_is_valid(uint32_t key_idx) {
  if (key_idx >= key_count()) {
    return false;
  }
  uint32_t token = otp_read_word(key_off(key_idx));
  if (token == bl_storage_key_revoked_token(key_idx)) {
    return false;
  }
  if (token != bl_storage_key_valid_token(key_idx)) {
    k_panic();
  }
  return true;
}

int verify_public_keys(void) {
  uint32_t n = num_public_keys_read();
  if (n > BL_STORAGE_MAX_PUBLIC_KEYS) {
    return -EINVAL;
  }
  for (uint32_t i = 0; i < n; i++) {
    if (!key_is_valid(i)) {
      continue;
    }
    for (uint32_t h = 0; h < SB_PUBLIC_KEY_HASH_LEN; h += 2) {
      if (otp_read_halfword(key_off(i) + 4 + h) == BL_STORAGE_ERASED_HALFWORD) {
        return kErrHashNotProgrammed;
      }
    }
  }
  return 0;
}

int public_key_data_read(uint32_t key_idx, uint8_t *p_key) {
  if (key_idx >= key_count()) {
    return -EFAULT;
  }
  if (!key_is_valid(key_idx)) {
    return -EINVAL;
  }
  for (uint32_t w = 0; w < SB_PUBLIC_KEY_HASH_LEN / 4; w++) {
    uint32_t word = otp_read_word(key_off(key_idx) + 4 + 4 * w);
    std::memcpy(p_key + 4 * w, &word, 4);
  }
  return static_cast<int>(SB_PUBLIC_KEY_HASH_LEN);
}

void invalidate_public_key(uint32_t key_idx) {
  if (key_is_valid(key_idx)) {
    otp_write_word(key_off(key_idx), 0xFFFF0000u);
  }
}

int num_monotonic_counter_slots(uint16_t counter_desc, uint16_t *counter_slots) {
  uint32_t off = get_counter_struct(counter_desc);
  uint16_t slots = off == 0 ? BL_STORAGE_ERASED_HALFWORD : otp_read_halfword(off + 2);
  if (slots == BL_STORAGE_ERASED_HALFWORD) {
    *counter_slots = 0;
    return -EINVAL;
  }
  *counter_slots = slots;
  return slots;
}

int get_monotonic_counter(uint16_t counter_desc, uint16_t *counter_value) {
  uint32_t off = get_counter_struct(counter_desc);
  if (off == 0 || counter_value == nullptr) {
    return -EINVAL;
  }
  uint32_t free_slot;
  counter_read(off, counter_value, &free_slot);
  return 0;
}

int set_monotonic_counter(uint16_t counter_desc, uint16_t new_counter) {
  uint32_t off = get_counter_struct(counter_desc);
  if (off == 0) {
    return -EINVAL;
  }
  uint16_t current;
  uint32_t free_slot;
  counter_read(off, &current, &free_slot);
  if (new_counter <= current) {
    return -EINVAL;
  }
  if (free_slot == 0) {
    return -ENOMEM;
  }
  otp_write_halfword(free_slot, static_cast<uint16_t>(~new_counter));
  return 0;
}

int get_monotonic_version(uint16_t *version_out) {
  if (version_out == nullptr) {
    return -EINVAL;
  }
  uint16_t value;
  int err = get_monotonic_counter(BL_MONOTONIC_COUNTERS_DESC_VERSION, &value);
  if (err != 0) {
    return err;
  }
  *version_out = value / 2;
  return 0;
}

int set_monotonic_version(uint16_t version, uint16_t slot) {
  uint16_t slots;
  if (num_monotonic_counter_slots(BL_MONOTONIC_COUNTERS_DESC_VERSION, &slots) <= 0) {
    return -EINVAL;
  }
  return set_monotonic_counter(BL_MONOTONIC_COUNTERS_DESC_VERSION,
                               static_cast<uint16_t>(version * 2 + (slot == 0 ? 1 : 0)));
}
