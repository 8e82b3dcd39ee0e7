/*
 * DFU targets: one way for every update path to put an image where it is
 * installed from. A target is a table of six operations; the dispatcher
 * keeps one current target, chosen by image type, and forwards the generic
 * calls to it. Callers serialise (one transfer at a time).
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Image types, as bits so that masks of accepted types can be formed. */
enum dfu_target_image_type : int {
  DFU_TARGET_IMAGE_TYPE_NONE = 0,
  DFU_TARGET_IMAGE_TYPE_MCUBOOT = 1,
  DFU_TARGET_IMAGE_TYPE_MODEM_DELTA = 2,
  DFU_TARGET_IMAGE_TYPE_FULL_MODEM = 4,
  DFU_TARGET_IMAGE_TYPE_SMP = 8,
  DFU_TARGET_IMAGE_TYPE_CUSTOM = 128,
  DFU_TARGET_IMAGE_TYPE_ANY_APPLICATION = DFU_TARGET_IMAGE_TYPE_MCUBOOT,
  DFU_TARGET_IMAGE_TYPE_ANY_MODEM = DFU_TARGET_IMAGE_TYPE_MODEM_DELTA | DFU_TARGET_IMAGE_TYPE_FULL_MODEM,
  DFU_TARGET_IMAGE_TYPE_ANY = DFU_TARGET_IMAGE_TYPE_MCUBOOT | DFU_TARGET_IMAGE_TYPE_MODEM_DELTA |
                              DFU_TARGET_IMAGE_TYPE_FULL_MODEM | DFU_TARGET_IMAGE_TYPE_CUSTOM,
};
static_assert(DFU_TARGET_IMAGE_TYPE_ANY == 135 && DFU_TARGET_IMAGE_TYPE_ANY_MODEM == 6);

/* Events a target raises through the callback given at init. */
enum dfu_target_evt_id : int {
  DFU_TARGET_EVT_ERASE_PENDING = 0,
  DFU_TARGET_EVT_TIMEOUT = 1,
  DFU_TARGET_EVT_ERASE_DONE = 2,
};

using dfu_target_callback_t = void (*)(enum dfu_target_evt_id evt_id);

/* A target's operations, in this order. */
struct dfu_target {
  /* Prepares for an image of file_size bytes: 0 or a negative errno
   * (-EFBIG when it does not fit). */
  int (*init)(size_t file_size, int img_num, dfu_target_callback_t cb);
  /* Bytes of the image already stored (the resume point). */
  int (*offset_get)(size_t *offset);
  /* Appends image bytes; -EINVAL means the image is refused. */
  int (*write)(const void *buf, size_t len);
  /* Ends the transfer: flush and keep (true) or abort (false). */
  int (*done)(bool successful);
  /* Requests installation at the next boot. */
  int (*schedule_update)(int img_num);
  /* Discards what was stored, so that the next transfer starts from 0. */
  int (*reset)(void);
};

/* The type of an image from its first bytes: NONE with fewer than 32
 * bytes or no known magic. */
enum dfu_target_image_type dfu_target_img_type(const void *buf, size_t len);

/* Selects the target for type and returns its init; 0 without calling it
 * when the same secondary-slot image is current already (its transfer goes
 * on, opened again when done closed it and the slot still holds it).
 * -ENOTSUP for a type without a target. May sleep. */
int dfu_target_init(int img_type, int img_num, size_t file_size, dfu_target_callback_t cb);

/* Forwarded to the current target; -EACCES when none is current (and for
 * a null buffer). May sleep. */
int dfu_target_offset_get(size_t *offset);
int dfu_target_write(const void *buf, size_t len);
/* The target stays current. */
int dfu_target_done(bool successful);
/* Success makes no target current. */
int dfu_target_reset(void);
int dfu_target_schedule_update(int img_num);
