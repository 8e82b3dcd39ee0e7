/*
 * The second-stage bootloader's decision at every boot, for image 0 (the
 * primary slot) and the secondary slot:
 *
 * 1. A swap recorded in the primary trailer and not completed is resumed.
 * 2. Else an upgrade request in the secondary slot is handled: the image
 *    is classified by the image's glue (a second-stage bootloader update is
 *    handed to its own installer and the chip rebooted), validated, checked
 *    against downgrade, and swapped in (test or permanent). A refused or
 *    invalid image is scrambled (its trailer and header sectors erased).
 * 3. Else an image still on trial after a test swap (never confirmed) is
 *    reverted: the previous image, now in the secondary slot, swaps back.
 * 4. The primary image is validated (every boot) and, if good, booted.
 */
#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>

#include "boot/boot_image.h"
#include "boot/boot_trailer.h"
#include "rtos/flash_map.h"

/* How the glue sees a pending secondary image. */
enum boot_secondary_kind {
  BOOT_SECONDARY_REGULAR = 0, /* an update of image 0: swap it in */
  BOOT_SECONDARY_BEDROCK = 1, /* a second-stage bootloader update: the glue installs it */
  BOOT_SECONDARY_REFUSE = 2,  /* not installable here: scramble the slot */
};

/* What the loader knows about the image being handled, for the hooks. */
struct boot_loader_state {
  const flash_area *primary;
  const flash_area *secondary;
  image_header secondary_hdr;
  /* The pending update belongs to the s0/s1 scheme (a second-stage
   * bootloader update): no downgrade prevention and no trailer handling. */
  bool owner_bedrock;
};

struct boot_loader_hooks {
  /* Classifies a pending secondary image by its header; null: regular. */
  boot_secondary_kind (*classify)(const image_header *hdr);
  /* Installs a validated bedrock image; 0 or an error (fatal for the glue). */
  int (*bedrock_swap_run)(boot_loader_state *state);
  /* Log output: level 'E', 'W', 'I' or 'D' and a printf format ending in "\n". */
  void (*log)(char level, const char *fmt, va_list ap);
};

struct boot_loader_cfg {
  uint8_t primary_id;   /* flash area ids of the slots */
  uint8_t secondary_id;
  const boot_crypto *crypto;
  std::span<const boot_key> keys; /* trusted signing keys */
  boot_loader_hooks hooks;
};

/* What to do after the loader ran. */
struct boot_loader_rsp {
  uint32_t image_off; /* flash offset of the primary image's header */
  image_header hdr;   /* its header (ih_hdr_size gives the code start) */
};

inline constexpr int BOOT_LOADER_JUMP = 0;   /* boot the primary image (rsp filled) */
inline constexpr int BOOT_LOADER_REBOOT = 1; /* a bedrock update was installed: reboot cold */

/* Runs the decision. Returns BOOT_LOADER_JUMP, BOOT_LOADER_REBOOT, or a
 * negative errno when no image can be booted (-ENOENT, -EBADMSG, -EPERM,
 * -EIO) or the bedrock installer failed (its error). */
int boot_loader_run(const boot_loader_cfg *cfg, boot_loader_rsp *rsp);

/* Erases the sectors that hold [off, off + len) of fa (rounded out to
 * whole sectors), so that what was there can never be taken for an image. */
int boot_scramble_region(const flash_area *fa, uint32_t off, uint32_t len);
/* Erases the trailer's sectors of fa. */
int boot_scramble_trailer_sectors(const flash_area *fa);
