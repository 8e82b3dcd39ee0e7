/*
 * Swap using move: the step sequence, its record in the primary trailer,
 * and sector copies through a small buffer.
 */
#include "boot/boot_swap_move.h"

namespace {

constexpr uint32_t kCopyChunk = 1024;

alignas(4) uint8_t g_copy_buf[kCopyChunk];

/* Sector size shared by both slots; 0 when they differ or are unknown. */
uint32_t sector_size(const flash_area *primary, const flash_area *secondary) {
  flash_sector a, b;
  if (flash_area_get_sector(primary, 0, &a) != 0 || flash_area_get_sector(secondary, 0, &b) != 0 ||
      a.fs_size != b.fs_size) {
    return 0;
  }
  return static_cast<uint32_t>(a.fs_size);
}

/* Erases sector dst_idx of dst and copies sector src_idx of src into it. */
int copy_sector(const flash_area *src, uint32_t src_idx, const flash_area *dst, uint32_t dst_idx, uint32_t size) {
  off_t dst_off = static_cast<off_t>(dst_idx * size);
  off_t src_off = static_cast<off_t>(src_idx * size);
  if (flash_area_erase(dst, dst_off, size) != 0) {
    return -EIO;
  }
  for (uint32_t done = 0; done < size; done += kCopyChunk) {
    if (flash_area_read(src, src_off + done, g_copy_buf, kCopyChunk) != 0 ||
        flash_area_write(dst, dst_off + done, g_copy_buf, kCopyChunk) != 0) {
      return -EIO;
    }
  }
  return 0;
}

/* Step s of an n-sector swap (0 <= s < 3n). */
int run_step(const flash_area *primary, const flash_area *secondary, uint32_t n, uint32_t s, uint32_t size) {
  if (s < n) {
    uint32_t i = n - 1 - s; /* move primary[i] up to primary[i + 1] */
    return copy_sector(primary, i, primary, i + 1, size);
  }
  uint32_t i = (s - n) / 2;
  if ((s - n) % 2 == 0) {
    return copy_sector(secondary, i, primary, i, size);
  }
  return copy_sector(primary, i + 1, secondary, i, size);
}

/* Runs the steps not yet recorded and completes the swap. */
int run_from_status(const flash_area *primary, const flash_area *secondary, uint32_t n, uint8_t swap_type) {
  uint32_t size = sector_size(primary, secondary);
  uint32_t done;
  if (size == 0 || size % kCopyChunk != 0) {
    return -EINVAL;
  }
  int err = boot_trailer_status_count(primary, &done);
  if (err != 0) {
    return err;
  }
  for (uint32_t s = done; s < 3 * n; s++) {
    err = run_step(primary, secondary, n, s, size);
    if (err == 0) {
      err = boot_trailer_status_write(primary, s);
    }
    if (err != 0) {
      return err;
    }
  }
  if (swap_type != BOOT_SWAP_TYPE_TEST) {
    err = boot_trailer_write_image_ok(primary);
    if (err != 0) {
      return err;
    }
  }
  return boot_trailer_write_copy_done(primary);
}

}  // namespace

uint32_t boot_swap_move_max_sectors(const flash_area *primary, const flash_area *secondary) {
  uint32_t size = sector_size(primary, secondary);
  if (size == 0) {
    return 0;
  }
  uint32_t trailer = boot_trailer_area_size(primary) / size;
  uint32_t p = static_cast<uint32_t>(primary->fa_size / size);
  uint32_t s = static_cast<uint32_t>(secondary->fa_size / size);
  uint32_t n = BOOT_MAX_IMG_SECTORS;
  if (p < trailer + 1 || s < trailer) {
    return 0;
  }
  n = p - trailer - 1 < n ? p - trailer - 1 : n;
  return s - trailer < n ? s - trailer : n;
}

int boot_swap_move_sectors(const flash_area *primary, const flash_area *secondary, uint32_t primary_size,
                           uint32_t secondary_size, uint32_t *sectors) {
  uint32_t size = sector_size(primary, secondary);
  if (size == 0) {
    return -EINVAL;
  }
  uint32_t larger = primary_size > secondary_size ? primary_size : secondary_size;
  uint32_t n = static_cast<uint32_t>((uint64_t{larger} + size - 1) / size);
  if (n > boot_swap_move_max_sectors(primary, secondary)) {
    return -EFBIG;
  }
  *sectors = n;
  return 0;
}

int boot_swap_move_run(const flash_area *primary, const flash_area *secondary, uint32_t sectors,
                       uint8_t swap_type) {
  uint32_t size = sector_size(primary, secondary);
  if (size == 0 || sectors == 0 || sectors > boot_swap_move_max_sectors(primary, secondary)) {
    return -EINVAL;
  }
  /* The record is complete once the magic is written, last. */
  int err = boot_trailer_erase(primary);
  if (err == 0) {
    err = boot_trailer_write_swap_size(primary, sectors * size);
  }
  if (err == 0) {
    err = boot_trailer_write_swap_info(primary, swap_type);
  }
  if (err == 0) {
    err = boot_trailer_write_magic(primary);
  }
  /* From here the primary record drives the swap: the request is consumed. */
  if (err == 0) {
    err = boot_trailer_erase(secondary);
  }
  if (err != 0) {
    return err;
  }
  return run_from_status(primary, secondary, sectors, swap_type);
}

int boot_swap_move_resume(const flash_area *primary, const flash_area *secondary, const boot_trailer_state *st) {
  uint32_t size = sector_size(primary, secondary);
  if (size == 0 || st->swap_size == 0 || st->swap_size % size != 0 ||
      st->swap_size / size > boot_swap_move_max_sectors(primary, secondary) ||
      (st->swap_type != BOOT_SWAP_TYPE_TEST && st->swap_type != BOOT_SWAP_TYPE_PERM &&
       st->swap_type != BOOT_SWAP_TYPE_REVERT)) {
    return -EBADMSG;
  }
  /* The secondary's request may have survived a cut right after the record was written. */
  bool erased;
  int err = boot_trailer_is_erased(secondary, &erased);
  if (err == 0 && !erased) {
    err = boot_trailer_erase(secondary);
  }
  if (err != 0) {
    return err;
  }
  return run_from_status(primary, secondary, st->swap_size / size, st->swap_type);
}
