/*
 * Boot-control API: reads and writes the slot trailers the way the
 * bootloader interprets them.
 */
#include "boot/boot_control.h"

#include "boot/boot_image.h"

namespace {

/* Opens the slot of image 0: -EINVAL for another index. */
int open_slot(int image_index, uint8_t id, const flash_area **fa) {
  if (image_index != 0) {
    return -EINVAL;
  }
  return flash_area_open(id, fa) == 0 ? 0 : -EIO;
}

}  // namespace

int mcuboot_swap_type_multi(int image_index) {
  const flash_area *pri, *sec;
  int err = open_slot(image_index, FLASH_AREA_ID_IMAGE_PRIMARY, &pri);
  if (err == 0) {
    err = open_slot(image_index, FLASH_AREA_ID_IMAGE_SECONDARY, &sec);
  }
  if (err != 0) {
    return err;
  }
  boot_trailer_state p, s;
  if (boot_trailer_read(pri, &p) != 0 || boot_trailer_read(sec, &s) != 0) {
    return -EIO;
  }
  if (p.magic && !p.copy_done && p.swap_type != BOOT_FLAG_UNSET) {
    return BOOT_SWAP_TYPE_PANIC;
  }
  if (s.magic) {
    if (s.swap_type == BOOT_SWAP_TYPE_REVERT) {
      return BOOT_SWAP_TYPE_REVERT;
    }
    return s.image_ok ? BOOT_SWAP_TYPE_PERM : BOOT_SWAP_TYPE_TEST;
  }
  if (p.magic && p.copy_done && !p.image_ok && p.swap_type == BOOT_SWAP_TYPE_TEST) {
    return BOOT_SWAP_TYPE_REVERT;
  }
  return BOOT_SWAP_TYPE_NONE;
}

int mcuboot_swap_type(void) { return mcuboot_swap_type_multi(0); }

int boot_request_upgrade_multi(int image_index, bool permanent) {
  const flash_area *sec;
  int err = open_slot(image_index, FLASH_AREA_ID_IMAGE_SECONDARY, &sec);
  if (err != 0) {
    return err;
  }
  image_header hdr;
  uint32_t size;
  err = boot_image_read_header(sec, &hdr);
  if (err != 0) {
    return err;
  }
  if (boot_image_total_size(sec, &hdr, &size) != 0) {
    return -ENOENT;
  }
  if (size > sec->fa_size - boot_trailer_area_size(sec)) {
    return -EFBIG;
  }
  boot_trailer_state st;
  if (boot_trailer_read(sec, &st) != 0) {
    return -EIO;
  }
  if (!st.magic) {
    bool erased;
    if (boot_trailer_is_erased(sec, &erased) != 0 || (!erased && boot_trailer_erase(sec) != 0)) {
      return -EIO;
    }
    st.image_ok = false; /* whatever was there is erased now */
  }
  /* image_ok first: the magic makes the request visible. */
  if (permanent && !st.image_ok && boot_trailer_write_image_ok(sec) != 0) {
    return -EIO;
  }
  if (!st.magic && boot_trailer_write_magic(sec) != 0) {
    return -EIO;
  }
  return 0;
}

int boot_request_upgrade(bool permanent) { return boot_request_upgrade_multi(0, permanent); }

int boot_write_img_confirmed_multi(int image_index) {
  const flash_area *pri;
  int err = open_slot(image_index, FLASH_AREA_ID_IMAGE_PRIMARY, &pri);
  if (err != 0) {
    return err;
  }
  boot_trailer_state st;
  if (boot_trailer_read(pri, &st) != 0) {
    return -EIO;
  }
  if (!st.magic || st.image_ok) {
    return 0;
  }
  return boot_trailer_write_image_ok(pri);
}

int boot_write_img_confirmed(void) { return boot_write_img_confirmed_multi(0); }
