/*
 * Swap using move: exchanges the first N sectors of the primary and the
 * secondary slot without a scratch area. The primary slot has one sector
 * more than an image may use; its image is first moved up by one sector
 * (from the top down), then for each sector i the new sector i goes from
 * the secondary to primary[i] and the old sector i (now at primary[i + 1])
 * to secondary[i].
 *
 * Each step (erase the destination sector, copy one sector) is recorded in
 * the primary trailer's status entries once done. A step never changes its
 * own source, so after a power cut the swap resumes at the first step not
 * recorded and redoes it.
 */
#pragma once

#include <cstdint>

#include "boot/boot_trailer.h"
#include "rtos/flash_map.h"

/* Sectors the swap of images of the given sizes (bytes) needs; -EFBIG when
 * they exceed what the slots allow, -EINVAL for slots of different sector
 * sizes. */
int boot_swap_move_sectors(const flash_area *primary, const flash_area *secondary, uint32_t primary_size,
                           uint32_t secondary_size, uint32_t *sectors);

/* Largest image, in sectors, that the two slots can swap. */
uint32_t boot_swap_move_max_sectors(const flash_area *primary, const flash_area *secondary);

/* Starts a swap of `sectors` sectors of type swap_type (test, permanent or
 * revert): records it in the primary trailer, consumes the secondary's
 * request, runs every step and completes it (image_ok for permanent and
 * revert, then copy_done). 0 or the first flash error. */
int boot_swap_move_run(const flash_area *primary, const flash_area *secondary, uint32_t sectors,
                       uint8_t swap_type);

/* Finishes a swap recorded in the primary trailer st (magic and swap_info
 * set, copy_done not). -EBADMSG when the record is unusable. */
int boot_swap_move_resume(const flash_area *primary, const flash_area *secondary, const boot_trailer_state *st);
