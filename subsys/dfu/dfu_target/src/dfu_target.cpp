/*
 * DFU target dispatcher: image-type detection from an image's first bytes
 * and the one current target that the generic calls go to.
 */
#include "dfu/dfu_target.h"

#include <cstring>

#include "dfu/dfu_target_mcuboot.h"
#include "dfu/dfu_target_modem_delta.h"
#include "dfu/dfu_target_stream.h"
#include "rtos/errno.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(dfu_target, CONFIG_LOG_DEFAULT_LEVEL);

namespace {

constexpr size_t kMinHeaderLen = 32;

const dfu_target *current_target;
int current_img_num = -1;
/* The current target's transfer is open: from its init to its done. */
bool transfer_open;
/* Areas the stream writer had opened when the current transfer started:
 * another count means another writer used the slot since. */
uint32_t transfer_opens;

}  // namespace

enum dfu_target_image_type dfu_target_img_type(const void *buf, size_t len) {
  if (buf == nullptr || len < kMinHeaderLen) {
    return DFU_TARGET_IMAGE_TYPE_NONE;
  }
  if (dfu_target_mcuboot_identify(buf)) {
    return DFU_TARGET_IMAGE_TYPE_MCUBOOT;
  }
  if (dfu_target_modem_delta_identify(buf)) {
    return DFU_TARGET_IMAGE_TYPE_MODEM_DELTA;
  }
  LOG_ERR("No supported image type found");
  return DFU_TARGET_IMAGE_TYPE_NONE;
}

int dfu_target_init(int img_type, int img_num, size_t file_size, dfu_target_callback_t cb) {
  const dfu_target *new_target;
  switch (img_type) {
    case DFU_TARGET_IMAGE_TYPE_MCUBOOT:
      new_target = &dfu_target_mcuboot;
      break;
    case DFU_TARGET_IMAGE_TYPE_MODEM_DELTA:
      new_target = &dfu_target_modem_delta;
      break;
    default:
      LOG_ERR("Unknown image type");
      return -ENOTSUP;
  }
  /* The same secondary-slot image again: its transfer goes on, so a
   * download resumes within one boot; one that done closed is opened
   * again first, and only where the slot still holds it (else it starts
   * anew). A modem transfer is always set up anew (the modem may have been
   * restarted in between). */
  if (new_target == current_target && img_num == current_img_num && img_type != DFU_TARGET_IMAGE_TYPE_MODEM_DELTA) {
    if (transfer_open) {
      return 0;
    }
    if (dfu_target_stream_opens() == transfer_opens && dfu_target_mcuboot_resume() == 0) {
      transfer_open = true;
      return 0;
    }
  }
  current_target = new_target;
  current_img_num = img_num;
  const int err = current_target->init(file_size, img_num, cb);
  transfer_open = err == 0;
  transfer_opens = dfu_target_stream_opens();
  return err;
}

int dfu_target_offset_get(size_t *offset) {
  if (current_target == nullptr) {
    return -EACCES;
  }
  return current_target->offset_get(offset);
}

int dfu_target_write(const void *buf, size_t len) {
  if (current_target == nullptr || buf == nullptr) {
    return -EACCES;
  }
  return current_target->write(buf, len);
}

int dfu_target_done(bool successful) {
  if (current_target == nullptr) {
    return -EACCES;
  }
  int err = current_target->done(successful);
  transfer_open = false;
  if (err != 0) {
    LOG_ERR("Unable to clean up dfu_target");
  }
  return err;
}

int dfu_target_schedule_update(int img_num) {
  if (current_target == nullptr) {
    return -EACCES;
  }
  return current_target->schedule_update(img_num);
}

int dfu_target_reset(void) {
  if (current_target == nullptr) {
    return -EACCES;
  }
  int err = current_target->reset();
  if (err != 0) {
    LOG_ERR("Unable to clean up dfu_target");
    return err;
  }
  current_target = nullptr;
  current_img_num = -1;
  transfer_open = false;
  return 0;
}
