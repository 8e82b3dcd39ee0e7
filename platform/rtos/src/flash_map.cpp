/*
 * Flash map: the partition table and bounds-checked access to each area
 * through the flash device.
 */
#include "rtos/flash_map.h"

#include <array>

namespace {

// Maps area ids to fixed ranges of the flash device and turns area-relative offsets into device
// offsets. flash_area_open finds the table entry and fills in its device pointer, which starts out
// null, so the other calls need an area obtained from it. Reads, writes and erases are checked
// against the area's bounds before being passed to the flash driver; sector queries derive their
// layout from the driver's page information.
std::array<flash_area, 7> g_areas = {{
    {FLASH_AREA_ID_KEELBOOT, 0x00000, 0x08000, "keelboot", nullptr},
    {FLASH_AREA_ID_S0, 0x08000, 0x0C000, "s0", nullptr},
    {FLASH_AREA_ID_S1, 0x14000, 0x0C000, "s1", nullptr},
    {FLASH_AREA_ID_IMAGE_PRIMARY, 0x20000, 0x6E000, "image-0", nullptr},
    {FLASH_AREA_ID_IMAGE_SECONDARY, 0x8E000, 0x6D000, "image-1", nullptr},
    {FLASH_AREA_ID_COREDUMP, 0xFB000, 0x03000, "coredump", nullptr},
    {FLASH_AREA_ID_SETTINGS, 0xFE000, 0x02000, "settings", nullptr},
}};

/* True when [off, off + len) lies within the area. */
bool in_area(const flash_area *fa, off_t off, size_t len) {
  // The sign is tested before the cast, and the length is compared with the space left so that off
  // + len cannot wrap. In an area of 0x2000 bytes, offset 0x1000 admits 0x1000 bytes but not
  // 0x1001; an offset equal to the size admits only length 0.
  return off >= 0 && static_cast<size_t>(off) <= fa->fa_size && len <= fa->fa_size - static_cast<size_t>(off);
}

/* Page size of the area's device (uniform pages); 0 when unknown. */
size_t page_size(const flash_area *fa) {
  flash_pages_info info;
  return flash_get_page_info_by_offs(fa->fa_dev, fa->fa_off, &info) == 0 ? info.size : 0;
}

}  // namespace

int flash_area_open(uint8_t id, const flash_area **fa) {
  for (flash_area &area : g_areas) {
    if (area.fa_id != id) {
      continue;
    }
    // Looked up on every open, so a known id gives -ENODEV while the flash device is not ready,
    // and an unknown id gives -ENOENT.
    const device *dev = device_get_binding(FLASH_CONTROLLER_NAME);
    if (dev == nullptr) {
      return -ENODEV;
    }
    area.fa_dev = dev;
    *fa = &area;
    return 0;
  }
  return -ENOENT;
}

// Nothing to release: open hands out a pointer into the static table and takes no reference.
void flash_area_close(const flash_area *) {}

int flash_area_read(const flash_area *fa, off_t off, void *dst, size_t len) {
  if (!in_area(fa, off, len)) {
    return -EINVAL;
  }
  return flash_read(fa->fa_dev, fa->fa_off + off, dst, len);
}

int flash_area_write(const flash_area *fa, off_t off, const void *src, size_t len) {
  if (!in_area(fa, off, len)) {
    return -EINVAL;
  }
  return flash_write(fa->fa_dev, fa->fa_off + off, src, len);
}

int flash_area_erase(const flash_area *fa, off_t off, size_t len) {
  if (!in_area(fa, off, len)) {
    return -EINVAL;
  }
  return flash_erase(fa->fa_dev, fa->fa_off + off, len);
}

int flash_area_get_sectors(int fa_id, uint32_t *count, flash_sector *sectors) {
  const flash_area *fa;
  int err = flash_area_open(static_cast<uint8_t>(fa_id), &fa);
  if (err != 0) {
    return err;
  }
  size_t ps = page_size(fa);
  if (ps == 0) {
    return -EINVAL;
  }
  uint32_t n = static_cast<uint32_t>(fa->fa_size / ps);
  // *count holds the capacity of sectors on entry and the number filled on success; it is
  // unchanged on -ENOMEM. With 4096-byte pages, image-1 (0x6D000 bytes) needs 109 entries.
  if (n > *count) {
    return -ENOMEM;
  }
  for (uint32_t i = 0; i < n; i++) {
    sectors[i] = {static_cast<off_t>(i * ps), ps};
  }
  *count = n;
  return 0;
}

int flash_area_get_sector(const flash_area *fa, off_t off, flash_sector *sector) {
  // A length of 1 rejects an offset equal to the area size, which belongs to no sector.
  if (!in_area(fa, off, 1)) {
    return -EINVAL;
  }
  flash_pages_info info;
  // The driver works in device offsets, so the start is made area-relative again below. With
  // 4096-byte pages, offset 0x1234 in settings is device offset 0xFF234, its page starts at
  // 0xFF000, and the sector offset is 0x1000.
  int err = flash_get_page_info_by_offs(fa->fa_dev, fa->fa_off + off, &info);
  if (err != 0) {
    return err;
  }
  *sector = {info.start_offset - fa->fa_off, info.size};
  return 0;
}

uint32_t flash_area_sector_count(const flash_area *fa) {
  size_t ps = page_size(fa);
  // An unknown page size gives 0 sectors instead of a division by zero.
  return ps == 0 ? 0 : static_cast<uint32_t>(fa->fa_size / ps);
}

uint32_t flash_area_align(const flash_area *fa) {
  return static_cast<uint32_t>(flash_get_write_block_size(fa->fa_dev));
}

uint8_t flash_area_erased_val(const flash_area *fa) { return flash_get_parameters(fa->fa_dev)->erase_value; }

const device *flash_area_get_device(const flash_area *fa) { return fa->fa_dev; }
