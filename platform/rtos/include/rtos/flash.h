/*
 * Flash device API: drivers of the device model that read, write and erase
 * a flash memory, with its page layout and write parameters.
 *
 * The chip's internal flash is 1 MB in 4096-byte pages, written in aligned
 * 4-byte words and erased to 0xFF a page at a time; a write can only clear
 * bits (the stored word becomes old & new). Its driver instance is named
 * FLASH_CONTROLLER_NAME; offsets are from the start of the device.
 *
 * A RAM-backed device with the same rules (flash_ram_*) serves tests and
 * lets them cut the power after a given number of writes and erases.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "rtos/device.h"

/* Name of the internal flash's driver instance. */
#define FLASH_CONTROLLER_NAME "flash_controller"

struct flash_parameters {
  size_t write_block_size; /* write unit in bytes; offsets and lengths are multiples of it */
  uint8_t erase_value;     /* value of an erased byte */
};

struct flash_pages_info {
  off_t start_offset; /* offset of the page's first byte */
  size_t size;        /* page size in bytes */
  uint32_t index;     /* page number */
};

/* Operations of a flash driver. Every operation returns 0 or a negative
 * errno: -EINVAL for a range outside the device or a misaligned write or
 * erase, -EIO when the memory fails. */
struct flash_driver_api {
  int (*read)(const device *dev, off_t offset, void *data, size_t len);
  int (*write)(const device *dev, off_t offset, const void *data, size_t len);
  int (*erase)(const device *dev, off_t offset, size_t size);
  const flash_parameters *(*get_parameters)(const device *dev);
  int (*get_page_info)(const device *dev, off_t offset, flash_pages_info *info);
  size_t (*get_page_count)(const device *dev);
  size_t (*get_size)(const device *dev);
};

inline const flash_driver_api *flash_api(const device *dev) {
  return static_cast<const flash_driver_api *>(dev->api);
}

/* Reads len bytes at offset (any alignment). */
inline int flash_read(const device *dev, off_t offset, void *data, size_t len) {
  return flash_api(dev)->read(dev, offset, data, len);
}
/* Writes len bytes at offset; both multiples of the write block size. */
inline int flash_write(const device *dev, off_t offset, const void *data, size_t len) {
  return flash_api(dev)->write(dev, offset, data, len);
}
/* Erases the pages of [offset, offset + size); both page-aligned. */
inline int flash_erase(const device *dev, off_t offset, size_t size) {
  return flash_api(dev)->erase(dev, offset, size);
}
inline const flash_parameters *flash_get_parameters(const device *dev) {
  return flash_api(dev)->get_parameters(dev);
}
inline size_t flash_get_write_block_size(const device *dev) { return flash_get_parameters(dev)->write_block_size; }
/* The page that holds offset; -EINVAL outside the device. */
inline int flash_get_page_info_by_offs(const device *dev, off_t offset, flash_pages_info *info) {
  return flash_api(dev)->get_page_info(dev, offset, info);
}
inline size_t flash_get_page_count(const device *dev) { return flash_api(dev)->get_page_count(dev); }
/* Page number idx (the devices here have pages of one size); -EINVAL past the last page. */
inline int flash_get_page_info_by_idx(const device *dev, uint32_t idx, flash_pages_info *info) {
  if (idx >= flash_get_page_count(dev)) {
    return -EINVAL;
  }
  int err = flash_get_page_info_by_offs(dev, 0, info);
  if (err != 0) {
    return err;
  }
  return flash_get_page_info_by_offs(dev, static_cast<off_t>(idx * info->size), info);
}
inline size_t flash_get_size(const device *dev) { return flash_api(dev)->get_size(dev); }

/* ------------------------------------------------ RAM-backed flash device */

/* State of a RAM-backed flash: the memory (caller's, size a multiple of
 * the page size), its geometry and the power-cut control. */
struct flash_ram_data {
  uint8_t *mem;
  size_t size;
  size_t page_size;        /* 0: 4096 */
  size_t write_block_size; /* 0: 4 */
  /* Writes and erases done since the device was set up. */
  uint32_t ops;
  /* The write or erase with this op number (1-based, counted in ops) is
   * cut half-way and every later one fails with -EIO; 0 = no cut. */
  uint32_t cut_at;
  bool powered_off;
  flash_parameters params;
  /* The write or erase with this op number fails with -EIO and leaves the
   * memory as it was; the later ones work. 0 = none. */
  uint32_t fail_at;
};

extern const flash_driver_api flash_ram_api;

/* Device init: fills in the geometry defaults; the memory keeps its content. */
int flash_ram_init(const device *dev);

/* Defines a RAM flash device `sym` named dev_name over data (a flash_ram_data). */
#define FLASH_RAM_DEFINE(sym, dev_name, data_ptr) \
  DEVICE_DEFINE(sym, dev_name, flash_ram_init, nullptr, data_ptr, nullptr, PRE_KERNEL_1, 0, &flash_ram_api)

/* Cuts the power during the n-th write or erase from now (n >= 1): half of
 * it reaches the memory, then that operation and every later one fail with
 * -EIO until flash_ram_power_restore(). */
void flash_ram_power_cut_after(const device *dev, uint32_t n);
/* Fails the n-th write or erase from now (n >= 1) with -EIO, the memory
 * left as it was; the later ones work (a write the flash refused). */
void flash_ram_fail_op(const device *dev, uint32_t n);
/* Restores the power and cancels a pending cut or failure. */
void flash_ram_power_restore(const device *dev);
/* True once a cut has happened. */
bool flash_ram_powered_off(const device *dev);
/* Writes and erases done so far. */
uint32_t flash_ram_op_count(const device *dev);
