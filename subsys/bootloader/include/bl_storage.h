/*
 * OTP provisioning record of the first-stage bootloader (bl_storage_data at
 * 0x00FF8108): slot addresses, public-key hashes with validity tokens and
 * the monotonic counters, of which counter 1 holds the lowest second-stage
 * version that may still boot (version * 2 + 1 when first booted from s0).
 *
 * OTP is written once at production and later only by clearing bits; it
 * is read and written through the flash controller (word and halfword
 * access, with the chip's erratum-7 read on part 9).
 */
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t BL_STORAGE_ADDRESS = 0x00FF8108;
inline constexpr uint32_t BL_STORAGE_END = 0x00FF8400; /* end of the OTP area */
inline constexpr uint32_t BL_STORAGE_SIZE = BL_STORAGE_END - BL_STORAGE_ADDRESS;

inline constexpr uint32_t BL_STORAGE_MAX_PUBLIC_KEYS = 16;
inline constexpr size_t SB_PUBLIC_KEY_HASH_LEN = 16;
inline constexpr uint16_t BL_COLLECTION_TYPE_MONOTONIC_COUNTERS = 1;
/* Counter 1: the second stage's firmware version. */
inline constexpr uint16_t BL_MONOTONIC_COUNTERS_DESC_VERSION = 1;
inline constexpr uint16_t BL_STORAGE_ERASED_HALFWORD = 0xFFFF;

/* Key tokens: valid, and revoked (the valid token with its low half cleared). */
constexpr uint32_t bl_storage_key_valid_token(uint32_t i) { return 0x50FAFFFFu | (i << 24); }
constexpr uint32_t bl_storage_key_revoked_token(uint32_t i) { return 0x50FA0000u | (i << 24); }

enum bl_storage_lcs {
  BL_STORAGE_LCS_UNKNOWN = 0,
  BL_STORAGE_LCS_ASSEMBLY = 1,
  BL_STORAGE_LCS_PROVISIONING = 2,
  BL_STORAGE_LCS_SECURED = 3,
  BL_STORAGE_LCS_DECOMMISSIONED = 4,
};

struct life_cycle_state_data {
  uint16_t provisioning;
  uint16_t secure;
  uint16_t reserved_for_padding;
  uint16_t decommissioned;
};

struct bl_storage_key_data {
  uint32_t valid;
  uint32_t hash[SB_PUBLIC_KEY_HASH_LEN / 4];
};
static_assert(sizeof(bl_storage_key_data) == 20);

struct bl_storage_counter_collection_header {
  uint16_t type;
  uint16_t count;
};

/* A counter: `num_counter_slots` halfword slots follow; each used slot holds
 * the inverse of a value, an erased slot (0xFFFF) is free. */
struct monotonic_counter {
  uint16_t description;
  uint16_t num_counter_slots;
};

/* Fixed head of the record; `num_public_keys` key entries follow, then the
 * counter collection header and the counters. */
struct bl_storage_data {
  life_cycle_state_data lcs;
  uint8_t implementation_id[32];
  uint32_t s0_address;
  uint32_t s1_address;
  uint32_t num_public_keys;
};
static_assert(sizeof(bl_storage_data) == 0xFF813C - BL_STORAGE_ADDRESS);

uint32_t s0_address_read(void);
uint32_t s1_address_read(void);
uint32_t num_public_keys_read(void);

/* False for an index past the keys or a revoked token; a token that is
 * neither valid nor revoked is a damaged record and panics. */
bool key_is_valid(uint32_t key_idx);
/* -EINVAL for more than 16 keys, -113 when a valid key has an unprogrammed
 * (0xFFFF) hash halfword, else 0. */
int verify_public_keys(void);
/* Copies key key_idx's 16 hash bytes into p_key and returns 16; -EINVAL
 * when the key is not valid, -EFAULT past the keys. */
int public_key_data_read(uint32_t key_idx, uint8_t *p_key);
/* Revokes a valid key (writes 0xFFFF0000 over its token). */
void invalidate_public_key(uint32_t key_idx);

/* Slot count of a counter; -EINVAL (and 0 slots) when it does not exist or
 * its count is unprogrammed. */
int num_monotonic_counter_slots(uint16_t counter_desc, uint16_t *counter_slots);
/* Current value (0 when no slot is used); -EINVAL when the counter does not exist. */
int get_monotonic_counter(uint16_t counter_desc, uint16_t *counter_value);
/* Stores a higher value in the next free slot: -EINVAL when the counter does
 * not exist or the value is not higher, -ENOMEM when every slot is used. */
int set_monotonic_counter(uint16_t counter_desc, uint16_t new_counter);
/* Counter 1's value / 2; -EINVAL for null or a missing counter. */
int get_monotonic_version(uint16_t *version_out);
/* Counter 1 = version * 2 + (slot == 0 ? 1 : 0); -EINVAL when it has no slots. */
int set_monotonic_version(uint16_t version, uint16_t slot);
