/*
 * DFU target for modem delta images: drives the modem library's delta
 * update calls. All storage is the modem's; erasing its area takes minutes
 * and is reported through the target's events.
 *
 * The library returns 0, its own negative errno, or a positive status
 * code of the modem.
 */
#include "dfu/dfu_target_modem_delta.h"

#include <cstring>

#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "vlk_modem_delta_dfu.h"

LOG_MODULE_REGISTER(dfu_target_modem_delta, CONFIG_LOG_DEFAULT_LEVEL);

namespace {

/* Offset the modem reports while its area holds a banked (old) image. */
constexpr size_t kBankedOffset = 0x280000;
/* Modem codes. */
constexpr int kErasing = 17;
constexpr int kEraseBusy = 5;
constexpr int kIncomplete = 19;
constexpr int kNoMemory = 1;
constexpr int kTooBig = 2;
constexpr int kEraseNeeded = 11;
constexpr int kEraseNeededToo = 14;
/* Erase polls (one a second) between two TIMEOUT events. */
constexpr int kPollsPerTimeout = 61;

dfu_target_callback_t callback;
bool write_initialized;

/* Raises an erase event; a caller that gave no callback gets none. */
void raise_event(dfu_target_evt_id evt) {
  if (callback != nullptr) {
    callback(evt);
  }
}

/* Erases the area and waits for the modem to finish, raising ERASE_PENDING,
 * TIMEOUT every 61 s and ERASE_DONE. 0, -EFAULT when the erase is refused,
 * or the poll's result as it is. May sleep (minutes). */
int delete_banked_modem_delta_fw() {
  LOG_INF("Deleting firmware image, this can take several minutes");
  int err = vlk_modem_delta_dfu_erase();
  if (err != 0 && err != kErasing) {
    LOG_ERR("Failed to delete backup, error %d", err);
    return -EFAULT;
  }
  raise_event(DFU_TARGET_EVT_ERASE_PENDING);
  int waits = 0;
  for (;;) {
    size_t offset;
    err = vlk_modem_delta_dfu_offset(&offset);
    if (err == 0) {
      raise_event(DFU_TARGET_EVT_ERASE_DONE);
      LOG_INF("Modem FW delete complete");
      return 0;
    }
    if (err != kErasing && err != kEraseBusy) {
      LOG_ERR("Error during erase, error %d", err);
      return err;
    }
    k_sleep(K_SECONDS(1));
    if (++waits == kPollsPerTimeout) {
      raise_event(DFU_TARGET_EVT_TIMEOUT);
      waits = 0;
    }
  }
}

/* Opens the write transfer (an open one counts) and writes once. 0, or
 * the modem's positive code, or -EFAULT for library errors. May sleep. */
int write_once(const void *buf, size_t len) {
  int err = vlk_modem_delta_dfu_write_init();
  if (err != 0 && err != -EALREADY) {
    LOG_ERR("Failed to ready modem for firmware update receival, error %d", err);
    return -EFAULT;
  }
  write_initialized = true;
  err = vlk_modem_delta_dfu_write(buf, len);
  if (err < 0) {
    LOG_ERR("Write failed, modem library error %d", err);
    return -EFAULT;
  }
  return err;
}

}  // namespace

const struct dfu_target dfu_target_modem_delta = {
    dfu_target_modem_delta_init,     dfu_target_modem_delta_offset_get,      dfu_target_modem_delta_write,
    dfu_target_modem_delta_done,     dfu_target_modem_delta_schedule_update, dfu_target_modem_delta_reset,
};

bool dfu_target_modem_delta_identify(const void *buf) {
  uint32_t magic;
  std::memcpy(&magic, static_cast<const uint8_t *>(buf) + 4, sizeof(magic));
  return magic == DFU_TARGET_MODEM_DELTA_MAGIC;
}

int dfu_target_modem_delta_init(size_t file_size, int img_num, dfu_target_callback_t cb) {
  (void)img_num;
  callback = cb;
  struct vlk_modem_delta_dfu_uuid version;
  int err = vlk_modem_delta_dfu_uuid(&version);
  if (err != 0) {
    LOG_ERR("Firmware version request failed, error %d", err);
    return -EFAULT;
  }
  LOG_INF("Modem firmware version: %.*s", static_cast<int>(sizeof(version.data)), version.data);

  size_t area = 0;
  err = vlk_modem_delta_dfu_area(&area);
  if (err != 0) {
    LOG_ERR("Failed to retrieve size of modem DFU area, error %d", err);
    return -EFAULT;
  }
  if (file_size > area) {
    LOG_ERR("Requested file too big to fit in flash %d > %d", static_cast<int>(file_size), static_cast<int>(area));
    return -EFBIG;
  }

  size_t offset = 0;
  err = vlk_modem_delta_dfu_offset(&offset);
  if ((err == 0 && offset == kBankedOffset) || err == kErasing) {
    return delete_banked_modem_delta_fw();
  }
  if (err != 0) {
    LOG_ERR("Failed to retrieve offset in scratch area, error %d", err);
    return -EFAULT;
  }
  return 0;
}

int dfu_target_modem_delta_offset_get(size_t *offset) {
  int err = vlk_modem_delta_dfu_offset(offset);
  if (err != 0) {
    LOG_ERR("Failed to retrieve offset in scratch area, error %d", err);
    return -EFAULT;
  }
  return 0;
}

int dfu_target_modem_delta_write(const void *buf, size_t len) {
  int err = write_once(buf, len);
  if (err <= 0) {
    return err;
  }
  LOG_ERR("Write failed, modem error %d", err);
  switch (err) {
    case kNoMemory:
      return -ENOMEM;
    case kTooBig:
      return -E2BIG;
    case 3:
    case 5:
    case 9:
      return -EINVAL; /* the image is refused */
    case kEraseNeeded:
    case kEraseNeededToo:
      /* The area must be erased first; then the same data once more. */
      err = delete_banked_modem_delta_fw();
      if (err == 0) {
        err = write_once(buf, len);
      }
      return err == 0 ? 0 : -EINVAL;
    default:
      return -EFAULT;
  }
}

int dfu_target_modem_delta_done(bool successful) {
  (void)successful; /* the transfer ends alike either way */
  int err = vlk_modem_delta_dfu_write_done();
  if (err != 0) {
    LOG_ERR("Failed to stop MFU and release resources, error %d", err);
    return -EFAULT;
  }
  write_initialized = false;
  return 0;
}

int dfu_target_modem_delta_schedule_update(int img_num) {
  (void)img_num;
  int err = vlk_modem_delta_dfu_update();
  if (err == kIncomplete) {
    LOG_ERR("Modem firmware upgrade scheduling failed, incomplete data");
    return -EINVAL;
  }
  if (err != 0) {
    LOG_ERR("Modem firmware upgrade scheduling failed, error %d", err);
    return -EFAULT;
  }
  LOG_INF("Scheduling modem firmware upgrade at next boot");
  return 0;
}

int dfu_target_modem_delta_reset(void) {
  if (write_initialized) {
    int err = dfu_target_modem_delta_done(true);
    if (err != 0) {
      return -EFAULT;
    }
  }
  /* The erase runs on in the modem; the next init waits for it. */
  return vlk_modem_delta_dfu_erase();
}
