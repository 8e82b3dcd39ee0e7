/*
 * DFU target for the second-stage bootloader's secondary slot: stores a
 * signed image as it arrives and requests a test swap at the next boot.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "dfu/dfu_target.h"

/* Secondary slot ("image-1"). */
inline constexpr size_t DFU_TARGET_MCUBOOT_SLOT_OFFSET = 0x8E000;
inline constexpr size_t DFU_TARGET_MCUBOOT_SLOT_SIZE = 0x6D000;
inline constexpr uint32_t DFU_TARGET_MCUBOOT_MAGIC = 0x96F3B83D;

/* Header of an image in the second-stage bootloader's format. */
struct mcuboot_image_version {
  uint8_t iv_major;
  uint8_t iv_minor;
  uint16_t iv_revision;
  uint32_t iv_build_num;
};

struct mcuboot_image_header {
  uint32_t ih_magic;
  uint32_t ih_load_addr;
  uint16_t ih_hdr_size;
  uint16_t ih_protect_tlv_size;
  uint32_t ih_img_size;
  uint32_t ih_flags;
  mcuboot_image_version ih_ver;
  uint32_t _pad1;
};
static_assert(sizeof(mcuboot_image_header) == 32);

extern const struct dfu_target dfu_target_mcuboot;

/* True when the first word is the image magic (buf holds 4 bytes). */
bool dfu_target_mcuboot_identify(const void *buf);
/* Lends the write buffer (4-byte aligned); must come before init.
 * -EINVAL for null or misaligned. */
int dfu_target_mcuboot_set_buf(uint8_t *buf, size_t len);

int dfu_target_mcuboot_init(size_t file_size, int img_num, dfu_target_callback_t cb);
int dfu_target_mcuboot_offset_get(size_t *offset);
int dfu_target_mcuboot_write(const void *buf, size_t len);
int dfu_target_mcuboot_done(bool successful);
int dfu_target_mcuboot_schedule_update(int img_num);
int dfu_target_mcuboot_reset(void);
/* Takes up a transfer that done ended without success, where the slot's
 * writer still holds it: 0, or the stream writer's refusal. */
int dfu_target_mcuboot_resume(void);
