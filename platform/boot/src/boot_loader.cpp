/*
 * The boot decision: resume, upgrade request, revert, then validation of
 * the primary image. Images judged bad in the secondary slot are
 * scrambled; a flash read error leaves them for the next boot.
 */
#include "boot/boot_loader.h"

#include "boot/boot_swap_move.h"

namespace {

constexpr int kImageIndex = 0;

/* State of one run. */
struct loader {
  const boot_loader_cfg *cfg;
  boot_loader_state st;
};

__attribute__((format(printf, 3, 4))) void log(const loader &l, char level, const char *fmt, ...) {
  if (l.cfg->hooks.log == nullptr) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  l.cfg->hooks.log(level, fmt, ap);
  va_end(ap);
}

/* Bytes of a slot an image may occupy (the trailer sectors excluded). */
uint32_t image_limit(const flash_area *fa) { return static_cast<uint32_t>(fa->fa_size) - boot_trailer_area_size(fa); }

/* True for results that judge an image bad (rather than a read failure). */
bool judged_bad(int err) { return err == -ENOENT || err == -EBADMSG || err == -EPERM || err == -EFBIG; }

/* Removes the secondary's request and header. Returns 0 or -EIO. */
int scramble_secondary(const loader &l) {
  int err = boot_scramble_trailer_sectors(l.st.secondary);
  if (err == 0) {
    err = boot_scramble_region(l.st.secondary, 0, 1);
  }
  if (err == 0) {
    log(l, 'I', "Cleaned-up secondary slot of image %d\n", kImageIndex);
  }
  return err;
}

/* Bytes the image in fa occupies, 0 when there is none or it is malformed. */
uint32_t image_size_or_zero(const flash_area *fa) {
  image_header hdr;
  uint32_t size;
  if (boot_image_read_header(fa, &hdr) != 0 || boot_image_total_size(fa, &hdr, &size) != 0) {
    return 0;
  }
  return size;
}

/* Swaps the secondary image in with swap_type. Returns 0 (also when the
 * swap was refused and the secondary scrambled) or a flash error. */
int swap_in(loader &l, uint8_t swap_type) {
  uint32_t sectors;
  int err = boot_swap_move_sectors(l.st.primary, l.st.secondary, image_size_or_zero(l.st.primary),
                                   image_size_or_zero(l.st.secondary), &sectors);
  if (err != 0) {
    log(l, 'E', "Images too large to swap: %d\n", err);
    return swap_type == BOOT_SWAP_TYPE_REVERT ? 0 : scramble_secondary(l);
  }
  log(l, 'I', "Starting swap using move algorithm (type %u, %u sectors).\n", swap_type, sectors);
  err = boot_swap_move_run(l.st.primary, l.st.secondary, sectors, swap_type);
  if (err != 0) {
    log(l, 'E', "Swap failed: %d\n", err);
  }
  return err;
}

/* Handles an upgrade request found in the secondary trailer. Returns 0,
 * BOOT_LOADER_REBOOT or an error. */
int handle_request(loader &l, const boot_trailer_state &sec) {
  const boot_loader_cfg *cfg = l.cfg;
  image_header hdr;
  int err = boot_image_read_header(l.st.secondary, &hdr);
  if (err != 0) {
    log(l, 'W', "Upgrade requested without an image: %d\n", err);
    return err == -EIO ? 0 : scramble_secondary(l);
  }
  boot_secondary_kind kind = cfg->hooks.classify != nullptr ? cfg->hooks.classify(&hdr) : BOOT_SECONDARY_REGULAR;
  if (kind == BOOT_SECONDARY_REFUSE || (kind == BOOT_SECONDARY_BEDROCK && cfg->hooks.bedrock_swap_run == nullptr)) {
    return scramble_secondary(l);
  }
  err = boot_image_validate(l.st.secondary, cfg->crypto, cfg->keys, image_limit(l.st.secondary), nullptr);
  if (err != 0) {
    log(l, 'E', "Image in the secondary slot is not valid: %d\n", err);
    return judged_bad(err) ? scramble_secondary(l) : 0;
  }
  l.st.secondary_hdr = hdr;
  if (kind == BOOT_SECONDARY_BEDROCK) {
    l.st.owner_bedrock = true;
    err = cfg->hooks.bedrock_swap_run(&l.st);
    return err != 0 ? err : BOOT_LOADER_REBOOT;
  }
  if (sec.swap_type == BOOT_SWAP_TYPE_REVERT) {
    return swap_in(l, BOOT_SWAP_TYPE_REVERT);
  }
  image_header cur;
  if (boot_image_read_header(l.st.primary, &cur) == 0 && boot_version_cmp(&hdr.ih_ver, &cur.ih_ver) < 0) {
    log(l, 'W', "Refusing a downgrade to %u.%u.%u+%u\n", hdr.ih_ver.iv_major, hdr.ih_ver.iv_minor,
        hdr.ih_ver.iv_revision, static_cast<unsigned>(hdr.ih_ver.iv_build_num));
    return scramble_secondary(l);
  }
  return swap_in(l, sec.image_ok ? BOOT_SWAP_TYPE_PERM : BOOT_SWAP_TYPE_TEST);
}

/* Reverts an image left on trial, if the previous image is still good. */
int handle_revert(loader &l) {
  int err = boot_image_validate(l.st.secondary, l.cfg->crypto, l.cfg->keys, image_limit(l.st.secondary), nullptr);
  if (err != 0) {
    log(l, 'W', "No valid image to revert to (%d); keeping the image on trial\n", err);
    return 0;
  }
  log(l, 'I', "Reverting an unconfirmed image\n");
  /* The swap erases the primary trailer, which alone says "on trial": first
   * turn the revert into a request of its own in the secondary trailer, so
   * that a power cut at any point still ends in the revert. */
  bool erased;
  err = boot_trailer_is_erased(l.st.secondary, &erased);
  if (err == 0 && !erased) {
    err = boot_trailer_erase(l.st.secondary);
  }
  if (err == 0) {
    err = boot_trailer_write_swap_info(l.st.secondary, BOOT_SWAP_TYPE_REVERT);
  }
  if (err == 0) {
    err = boot_trailer_write_image_ok(l.st.secondary);
  }
  if (err == 0) {
    err = boot_trailer_write_magic(l.st.secondary);
  }
  return err != 0 ? err : swap_in(l, BOOT_SWAP_TYPE_REVERT);
}

/* Settles the slots before the primary is validated. */
int settle(loader &l) {
  boot_trailer_state pri, sec;
  int err = boot_trailer_read(l.st.primary, &pri);
  if (err != 0) {
    return err;
  }
  if (pri.magic && !pri.copy_done && pri.swap_type != BOOT_FLAG_UNSET) {
    log(l, 'I', "Resuming an interrupted swap\n");
    err = boot_swap_move_resume(l.st.primary, l.st.secondary, &pri);
    if (err == -EBADMSG) {
      log(l, 'E', "Unusable swap record; closing it\n");
      return boot_trailer_write_copy_done(l.st.primary);
    }
    return err;
  }
  err = boot_trailer_read(l.st.secondary, &sec);
  if (err != 0) {
    return err;
  }
  if (sec.magic) {
    return handle_request(l, sec);
  }
  if (pri.magic && pri.copy_done && !pri.image_ok && pri.swap_type == BOOT_SWAP_TYPE_TEST) {
    return handle_revert(l);
  }
  return 0;
}

}  // namespace

int boot_scramble_region(const flash_area *fa, uint32_t off, uint32_t len) {
  if (len == 0 || off >= fa->fa_size) {
    return 0;
  }
  flash_sector first, last;
  uint32_t end = off + len > fa->fa_size ? static_cast<uint32_t>(fa->fa_size) : off + len;
  if (flash_area_get_sector(fa, static_cast<off_t>(off), &first) != 0 ||
      flash_area_get_sector(fa, static_cast<off_t>(end - 1), &last) != 0) {
    return -EIO;
  }
  size_t size = static_cast<size_t>(last.fs_off - first.fs_off) + last.fs_size;
  return flash_area_erase(fa, first.fs_off, size) == 0 ? 0 : -EIO;
}

int boot_scramble_trailer_sectors(const flash_area *fa) { return boot_trailer_erase(fa); }

int boot_loader_run(const boot_loader_cfg *cfg, boot_loader_rsp *rsp) {
  if (cfg == nullptr || rsp == nullptr || cfg->crypto == nullptr) {
    return -EINVAL;
  }
  loader l{cfg, {}};
  if (flash_area_open(cfg->primary_id, &l.st.primary) != 0 || flash_area_open(cfg->secondary_id, &l.st.secondary) != 0) {
    return -EIO;
  }
  int err = settle(l);
  if (err != 0) {
    return err;
  }
  err = boot_image_validate(l.st.primary, cfg->crypto, cfg->keys, image_limit(l.st.primary), &rsp->hdr);
  if (err != 0) {
    log(l, 'E', "Image in the primary slot is not valid: %d\n", err);
    return err;
  }
  rsp->image_off = static_cast<uint32_t>(l.st.primary->fa_off);
  return BOOT_LOADER_JUMP;
}
