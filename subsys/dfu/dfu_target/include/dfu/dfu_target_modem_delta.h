/*
 * DFU target for modem delta images: passes the image to the modem, which
 * stores it in its own update area and applies it at its next start.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "dfu/dfu_target.h"

inline constexpr uint32_t DFU_TARGET_MODEM_DELTA_MAGIC = 0x7544656D;

extern const struct dfu_target dfu_target_modem_delta;

/* True when the word at offset 4 is the delta magic (buf holds 8 bytes). */
bool dfu_target_modem_delta_identify(const void *buf);

/* init needs the callback; erasing the area blocks the caller for as long
 * as the modem erases and raises the erase events on its thread. */
int dfu_target_modem_delta_init(size_t file_size, int img_num, dfu_target_callback_t cb);
int dfu_target_modem_delta_offset_get(size_t *offset);
int dfu_target_modem_delta_write(const void *buf, size_t len);
int dfu_target_modem_delta_done(bool successful);
int dfu_target_modem_delta_schedule_update(int img_num);
int dfu_target_modem_delta_reset(void);
