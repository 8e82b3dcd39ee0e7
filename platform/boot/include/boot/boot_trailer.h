/*
 * Slot trailer: the swap bookkeeping at the end of each slot, in the
 * slot's last sector. Every field is a 4-byte word (the flash write unit)
 * written once after the sector's erase; an erased word means "not set".
 *
 *   slot end - 16            magic (16 bytes): the trailer is in use
 *   slot end - 20            image_ok  (low byte 0x01 when set)
 *   slot end - 24            copy_done (low byte 0x01 when set)
 *   slot end - 28            swap_info (low byte: swap type)
 *   slot end - 32            swap_size (bytes being swapped)
 *   slot end - 32 - 4(i+1)   swap status entry i: step i is done
 *
 * In the secondary slot a trailer with its magic is an upgrade request
 * (image_ok set: permanent; swap_info REVERT: the revert of an unconfirmed
 * image, recorded before the revert starts). In the primary slot it records a swap: in
 * progress while copy_done is not set, on trial after a test swap until
 * image_ok is set.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos/flash_map.h"

inline constexpr uint8_t BOOT_SWAP_TYPE_NONE = 1;
inline constexpr uint8_t BOOT_SWAP_TYPE_TEST = 2;
inline constexpr uint8_t BOOT_SWAP_TYPE_PERM = 3;
inline constexpr uint8_t BOOT_SWAP_TYPE_REVERT = 4;
inline constexpr uint8_t BOOT_SWAP_TYPE_FAIL = 5;
inline constexpr uint8_t BOOT_SWAP_TYPE_PANIC = 0xFF;

inline constexpr uint8_t BOOT_FLAG_SET = 0x01;
inline constexpr uint8_t BOOT_FLAG_UNSET = 0xFF;

inline constexpr uint8_t BOOT_TRAILER_MAGIC[16] = {0x43, 0x56, 0x42, 0x54, 0x72, 0x6C, 0x72, 0x21,
                                                    0x5A, 0xA5, 0x0F, 0xF0, 0x96, 0x69, 0x3C, 0xC3};

/* Sectors an image may span, and the status entries a swap can need. */
inline constexpr uint32_t BOOT_MAX_IMG_SECTORS = 128;
inline constexpr uint32_t BOOT_STATUS_MAX_ENTRIES = 3 * BOOT_MAX_IMG_SECTORS;
inline constexpr uint32_t BOOT_TRAILER_FIXED_SIZE = 32;
inline constexpr uint32_t BOOT_TRAILER_SIZE = BOOT_TRAILER_FIXED_SIZE + 4 * BOOT_STATUS_MAX_ENTRIES;

/* What a slot's trailer says. */
struct boot_trailer_state {
  bool magic;        /* the magic is present */
  bool image_ok;
  bool copy_done;
  uint8_t swap_type; /* BOOT_FLAG_UNSET when swap_info is not written */
  uint32_t swap_size; /* 0xFFFFFFFF when not written */
};

/* Reads the trailer; -EIO on a read error. */
int boot_trailer_read(const flash_area *fa, boot_trailer_state *st);

/* Bytes at the end of the slot given to the trailer: whole sectors. */
uint32_t boot_trailer_area_size(const flash_area *fa);
/* Erases the trailer's sectors. */
int boot_trailer_erase(const flash_area *fa);
/* True when every trailer word is erased (fields can be written). */
int boot_trailer_is_erased(const flash_area *fa, bool *erased);

int boot_trailer_write_magic(const flash_area *fa);
int boot_trailer_write_image_ok(const flash_area *fa);
int boot_trailer_write_copy_done(const flash_area *fa);
int boot_trailer_write_swap_info(const flash_area *fa, uint8_t swap_type);
int boot_trailer_write_swap_size(const flash_area *fa, uint32_t swap_size);

/* Number of status entries written (leading entries that are not erased). */
int boot_trailer_status_count(const flash_area *fa, uint32_t *count);
/* Marks step idx done. */
int boot_trailer_status_write(const flash_area *fa, uint32_t idx);
