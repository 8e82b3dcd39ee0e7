/*
 * Flash map: the fixed partitions of the internal flash, the same in every
 * image, and access to one partition ("flash area") by offsets within it.
 *
 *   id  label        offset   size
 *    0  keelboot     0x00000  0x08000   first-stage bootloader
 *    1  s0           0x08000  0x0C000   second-stage bootloader, slot s0
 *    2  s1           0x14000  0x0C000   second-stage bootloader, slot s1
 *    5  image-0      0x20000  0x6E000   primary slot (secure image + application)
 *    6  image-1      0x8E000  0x6D000   secondary slot (staged updates)
 *   10  coredump     0xFB000  0x03000   crash-kit coredump storage
 *   11  settings     0xFE000  0x02000   settings store
 *
 * Every partition lies on the device named FLASH_CONTROLLER_NAME.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "rtos/flash.h"

inline constexpr uint8_t FLASH_AREA_ID_KEELBOOT = 0;
inline constexpr uint8_t FLASH_AREA_ID_S0 = 1;
inline constexpr uint8_t FLASH_AREA_ID_S1 = 2;
inline constexpr uint8_t FLASH_AREA_ID_IMAGE_PRIMARY = 5;
inline constexpr uint8_t FLASH_AREA_ID_IMAGE_SECONDARY = 6;
inline constexpr uint8_t FLASH_AREA_ID_COREDUMP = 10;
inline constexpr uint8_t FLASH_AREA_ID_SETTINGS = 11;

struct flash_area {
  uint8_t fa_id;
  off_t fa_off;        /* offset of the partition in the device */
  size_t fa_size;      /* bytes */
  const char *fa_label;
  const device *fa_dev; /* set when the area is opened */
};

struct flash_sector {
  off_t fs_off;   /* offset within the area */
  size_t fs_size; /* bytes */
};

/* Opens partition id: -ENOENT for an unknown id, -ENODEV when the flash
 * device is not ready. Areas are static; opening twice is fine. */
int flash_area_open(uint8_t id, const flash_area **fa);
void flash_area_close(const flash_area *fa);

/* Access within the area: -EINVAL when [off, off + len) leaves it, else the
 * device's result (writes and erases keep the device's alignment rules). */
int flash_area_read(const flash_area *fa, off_t off, void *dst, size_t len);
int flash_area_write(const flash_area *fa, off_t off, const void *src, size_t len);
int flash_area_erase(const flash_area *fa, off_t off, size_t len);

/* Fills sectors[] with the area's pages; *count holds the capacity on entry
 * and the number of sectors on return. -ENOMEM when the array is too small,
 * -ENOENT / -ENODEV as flash_area_open. */
int flash_area_get_sectors(int fa_id, uint32_t *count, flash_sector *sectors);
/* The sector that holds offset off of the area; -EINVAL outside it. */
int flash_area_get_sector(const flash_area *fa, off_t off, flash_sector *sector);
/* Number of sectors of the area (its size over the page size). */
uint32_t flash_area_sector_count(const flash_area *fa);

/* Write unit in bytes, and the value of an erased byte. */
uint32_t flash_area_align(const flash_area *fa);
uint8_t flash_area_erased_val(const flash_area *fa);
const device *flash_area_get_device(const flash_area *fa);
