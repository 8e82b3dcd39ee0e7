/*
 * The internal flash's driver (device FLASH_CONTROLLER_NAME) on the chip
 * HAL's flash controller functions: reads from the memory-mapped flash,
 * word writes and page erases through the controller, the page layout.
 *
 * Accesses are serialised by one mutex (not taken in an interrupt). Each
 * write and erase is checked against the flash afterwards, so one the
 * controller refused (a power cut) ends in -EIO.
 */
#include <cstring>

#include "rtos/flash.h"
#include "soc/memmap.h"
#include "vlkx/vlkx_nvmc.h"

namespace {

constexpr size_t kWriteBlock = SOC_FLASH_WRITE_UNIT;
constexpr size_t kPageSize = SOC_FLASH_PAGE_SIZE;
constexpr size_t kSize = SOC_FLASH_SIZE;
constexpr uint8_t kErased = 0xFF;
/* Words written per controller call (bounded stack buffer). */
constexpr size_t kChunkWords = 64;

const flash_parameters kParameters = {kWriteBlock, kErased};

K_MUTEX_DEFINE(g_lock);

/* Holds the flash lock outside interrupts. */
class flash_guard {
 public:
  flash_guard() : held_(!k_is_in_isr() && k_mutex_lock(&g_lock, K_FOREVER) == 0) {}
  ~flash_guard() {
    if (held_) {
      k_mutex_unlock(&g_lock);
    }
  }
  flash_guard(const flash_guard &) = delete;
  flash_guard &operator=(const flash_guard &) = delete;

 private:
  bool held_;
};

bool in_range(off_t offset, size_t len) {
  return offset >= 0 && static_cast<size_t>(offset) <= kSize && len <= kSize - static_cast<size_t>(offset);
}

/* Host view of the flash at a device offset (read-only). */
const uint8_t *mapped(off_t offset) {
  return static_cast<const uint8_t *>(soc_host_ptr(SOC_FLASH_BASE + static_cast<uint32_t>(offset)));
}

int vlkx_read(const device *, off_t offset, void *data, size_t len) {
  if (!in_range(offset, len)) {
    return -EINVAL;
  }
  if (len == 0) {
    return 0;
  }
  flash_guard guard;
  std::memcpy(data, mapped(offset), len);
  return 0;
}

/* Writes one chunk of at most kChunkWords words and checks it. Invoked
 * with the flash lock held; 0 or -EIO. */
int write_chunk_locked(uint32_t addr, const uint8_t *src, size_t words) {
  uint32_t buf[kChunkWords];
  std::memcpy(buf, src, words * kWriteBlock);
  const uint8_t *now = mapped(addr - SOC_FLASH_BASE);
  uint32_t expect[kChunkWords];
  std::memcpy(expect, now, words * kWriteBlock);
  for (size_t i = 0; i < words; i++) {
    expect[i] &= buf[i];
  }
  vlkx_nvmc_words_write(addr, buf, static_cast<uint32_t>(words));
  return std::memcmp(now, expect, words * kWriteBlock) == 0 ? 0 : -EIO;
}

int vlkx_write(const device *, off_t offset, const void *data, size_t len) {
  if (!in_range(offset, len) || offset % kWriteBlock != 0 || len % kWriteBlock != 0) {
    return -EINVAL;
  }
  flash_guard guard;
  const auto *src = static_cast<const uint8_t *>(data);
  uint32_t addr = SOC_FLASH_BASE + static_cast<uint32_t>(offset);
  for (size_t done = 0; done < len;) {
    size_t words = (len - done) / kWriteBlock;
    words = words < kChunkWords ? words : kChunkWords;
    int err = write_chunk_locked(addr + static_cast<uint32_t>(done), src + done, words);
    if (err != 0) {
      return err;
    }
    done += words * kWriteBlock;
  }
  return 0;
}

int vlkx_erase(const device *, off_t offset, size_t size) {
  if (!in_range(offset, size) || offset % kPageSize != 0 || size % kPageSize != 0) {
    return -EINVAL;
  }
  flash_guard guard;
  for (size_t page = 0; page < size; page += kPageSize) {
    const off_t at = offset + static_cast<off_t>(page);
    int err = vlkx_nvmc_page_erase(SOC_FLASH_BASE + static_cast<uint32_t>(at));
    if (err != 0) {
      return -EINVAL;
    }
    const uint8_t *p = mapped(at);
    for (size_t i = 0; i < kPageSize; i++) {
      if (p[i] != kErased) {
        return -EIO;
      }
    }
  }
  return 0;
}

const flash_parameters *vlkx_parameters(const device *) { return &kParameters; }

int vlkx_page_info(const device *, off_t offset, flash_pages_info *info) {
  if (offset < 0 || static_cast<size_t>(offset) >= kSize) {
    return -EINVAL;
  }
  info->index = static_cast<uint32_t>(offset / kPageSize);
  info->size = kPageSize;
  info->start_offset = static_cast<off_t>(info->index * kPageSize);
  return 0;
}

size_t vlkx_page_count(const device *) { return vlkx_nvmc_flash_page_count_get(); }

size_t vlkx_size(const device *) { return vlkx_nvmc_flash_size_get(); }

int vlkx_flash_init(const device *) { return k_mutex_init(&g_lock); }

const flash_driver_api kFlashApi = {vlkx_read,      vlkx_write,      vlkx_erase, vlkx_parameters,
                                    vlkx_page_info, vlkx_page_count, vlkx_size};

}  // namespace

DEVICE_DEFINE(flash_controller, FLASH_CONTROLLER_NAME, vlkx_flash_init, nullptr, nullptr, nullptr, PRE_KERNEL_1, 0,
              &kFlashApi);
