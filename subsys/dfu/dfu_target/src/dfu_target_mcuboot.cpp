/*
 * DFU target for the second-stage bootloader's secondary slot: the image is
 * streamed into the slot as it arrives and a test swap is requested; the
 * bootloader does every check of the image.
 */
#include "dfu/dfu_target_mcuboot.h"

#include <cstring>

#include "boot/boot_control.h"
#include "dfu/dfu_target_stream.h"
#include "rtos/errno.h"
#include "rtos/flash_map.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(dfu_target_mcuboot, CONFIG_LOG_DEFAULT_LEVEL);

namespace {

constexpr const char *kStreamId = "MCUBOOT0";
constexpr const char *kPartition = "slot1_partition";

uint8_t *stream_buf;
size_t stream_buf_len;
/* Bytes accepted but still in the buffer, so the reported offset
 * includes them. */
size_t stream_buf_bytes;

/* The flash device of the secondary slot, or null when it is not ready. */
const device *slot_device() {
  const flash_area *fa = nullptr;
  if (flash_area_open(FLASH_AREA_ID_IMAGE_SECONDARY, &fa) != 0) {
    return nullptr;
  }
  const device *dev = flash_area_get_device(fa);
  flash_area_close(fa);
  return dev != nullptr && device_is_ready(dev) ? dev : nullptr;
}

}  // namespace

const struct dfu_target dfu_target_mcuboot = {
    dfu_target_mcuboot_init,     dfu_target_mcuboot_offset_get,      dfu_target_mcuboot_write,
    dfu_target_mcuboot_done,     dfu_target_mcuboot_schedule_update, dfu_target_mcuboot_reset,
};

bool dfu_target_mcuboot_identify(const void *buf) {
  uint32_t magic;
  std::memcpy(&magic, buf, sizeof(magic));
  return magic == DFU_TARGET_MCUBOOT_MAGIC;
}

int dfu_target_mcuboot_set_buf(uint8_t *buf, size_t len) {
  if (buf == nullptr || reinterpret_cast<uintptr_t>(buf) % 4 != 0) {
    return -EINVAL;
  }
  stream_buf = buf;
  stream_buf_len = len;
  return 0;
}

int dfu_target_mcuboot_init(size_t file_size, int img_num, dfu_target_callback_t cb) {
  (void)img_num;
  (void)cb; /* this target raises no events */
  stream_buf_bytes = 0;
  if (stream_buf == nullptr) {
    LOG_ERR("Missing stream_buf, call '..set_buf' before '..init");
    return -ENODEV;
  }
  if (file_size > DFU_TARGET_MCUBOOT_SLOT_SIZE) {
    LOG_ERR("Requested file too big to fit in flash %zu > 0x%x", file_size,
            static_cast<unsigned>(DFU_TARGET_MCUBOOT_SLOT_SIZE));
    return -EFBIG;
  }
  const device *dev = slot_device();
  if (dev == nullptr) {
    LOG_ERR("Failed to get device for area '%s'", kPartition);
    return -EFAULT;
  }
  const struct dfu_target_stream_init init = {kStreamId, dev, stream_buf, stream_buf_len,
                                       DFU_TARGET_MCUBOOT_SLOT_OFFSET, DFU_TARGET_MCUBOOT_SLOT_SIZE, nullptr};
  int err = dfu_target_stream_init(&init);
  if (err < 0) {
    LOG_ERR("dfu_target_stream_init failed %d", err);
    return err;
  }
  return 0;
}

int dfu_target_mcuboot_resume(void) { return dfu_target_stream_resume(kStreamId); }

int dfu_target_mcuboot_offset_get(size_t *offset) {
  int err = dfu_target_stream_offset_get(offset);
  if (err == 0) {
    *offset += stream_buf_bytes;
  }
  return err;
}

int dfu_target_mcuboot_write(const void *buf, size_t len) {
  int err = dfu_target_stream_write(static_cast<const uint8_t *>(buf), len);
  /* Counted once accepted: a refused write leaves the offset where the
   * stream writer still is. */
  if (err == 0 && stream_buf_len != 0) {
    stream_buf_bytes = (stream_buf_bytes + len) % stream_buf_len;
  }
  return err;
}

int dfu_target_mcuboot_done(bool successful) {
  int err = dfu_target_stream_done(successful);
  if (err != 0) {
    LOG_ERR("dfu_target_stream_done error %d", err);
    return err;
  }
  if (successful) {
    stream_buf_bytes = 0;
  } else {
    LOG_INF("MCUBoot image upgrade aborted.");
  }
  return 0;
}

int dfu_target_mcuboot_schedule_update(int img_num) {
  if (img_num != 0 && img_num != -1) {
    return -ENOENT;
  }
  const int image = 0;
  int err = boot_request_upgrade_multi(image, false);
  if (err != 0) {
    LOG_ERR("boot_request_upgrade for image-%d error %d", image, err);
    return err;
  }
  LOG_INF("MCUBoot image-%d upgrade scheduled. Reset device to apply", image);
  return 0;
}

int dfu_target_mcuboot_reset(void) {
  stream_buf_bytes = 0;
  return dfu_target_stream_reset();
}
