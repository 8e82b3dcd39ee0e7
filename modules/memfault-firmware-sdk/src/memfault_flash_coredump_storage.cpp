/*
 * Coredump storage of the crash kit in the internal-flash partition
 * "coredump" (0xFB000, 12 KB). Writes are collected in 32-byte blocks and
 * programmed through the flash controller; the block holding the
 * coredump header (offsets 0-31) is programmed last, when the header
 * arrives, so a coredump becomes valid only once all of it is in flash.
 * Read, write and erase run in the fault handler with interrupts off:
 * direct flash-controller calls, no locks, no RTOS services. Only the
 * clear runs in thread context, through the flash map.
 */
#include <algorithm>
#include <cstring>

#include "memfault_hdk.h"
#include "rtos/flash_map.h"
#include "rtos/log.h"
#include "soc/memmap.h"
#include "vlkx/vlkx_nvmc.h"

LOG_MODULE_REGISTER(memfault_coredump_storage, LOG_LEVEL_INF);

namespace {

constexpr uint32_t kBlock = MEMFAULT_COREDUMP_BLOCK_SIZE;

struct working_buffer {
  alignas(4) uint8_t data[kBlock];
  uint32_t offset;
  uint32_t bytes_written;
};

working_buffer s_working_buffer_header;
working_buffer s_working_buffer;
bool last_coredump_cleared;

bool in_range(uint32_t offset, size_t len) {
  return offset <= MEMFAULT_COREDUMP_STORAGE_SIZE && len <= MEMFAULT_COREDUMP_STORAGE_SIZE - offset;
}

const uint8_t *mapped(uint32_t offset) {
  return static_cast<const uint8_t *>(soc_host_ptr(MEMFAULT_COREDUMP_STORAGE_ADDR + offset));
}

/* Programs a block and clears the buffer. A refused word shows in the
 * read-back (flash bits only clear), so it fails the write. In the first
 * block the word holding the header's magic goes last: a power cut while
 * the block is programmed must not leave a valid header over missing
 * bytes. */
bool block_write(working_buffer &b) {
  if (!in_range(b.offset, kBlock)) {
    return false;
  }
  const uint32_t addr = MEMFAULT_COREDUMP_STORAGE_ADDR + b.offset;
  if (b.offset == 0) {
    vlkx_nvmc_words_write(addr + 4, b.data + 4, kBlock / 4 - 1);
    vlkx_nvmc_words_write(addr, b.data, 1);
  } else {
    vlkx_nvmc_words_write(addr, b.data, kBlock / 4);
  }
  if (std::memcmp(mapped(b.offset), b.data, kBlock) != 0) {
    return false;
  }
  b = {};
  return true;
}

/* Writes what is full: the header block (after any data block holding
 * bytes), then a full data block. */
bool flush_rule() {
  if (s_working_buffer_header.bytes_written >= kBlock) {
    if (s_working_buffer.bytes_written && !block_write(s_working_buffer)) {
      return false;
    }
    if (!block_write(s_working_buffer_header)) {
      return false;
    }
  }
  if (s_working_buffer.bytes_written >= kBlock) {
    return block_write(s_working_buffer);
  }
  return true;
}

/* Copies n bytes for storage offset into its block's buffer. Refuses
 * bytes of a block other than the one the data buffer holds (the kit
 * writes in one ascending run; anything else would mix two blocks). */
bool copy_piece(uint32_t offset, const uint8_t *src, uint32_t n) {
  const uint32_t start = offset - offset % kBlock;
  working_buffer &b = start == 0 ? s_working_buffer_header : s_working_buffer;
  if (b.bytes_written && b.offset != start) {
    return false;
  }
  std::memcpy(b.data + offset % kBlock, src, n);
  b.offset = start;
  b.bytes_written += n;
  return flush_rule();
}

}  // namespace

void memfault_platform_coredump_storage_get_info(sMfltCoredumpStorageInfo *info) {
  info->size = MEMFAULT_COREDUMP_STORAGE_SIZE;
  info->sector_size = 0;
}

bool memfault_platform_coredump_storage_read(uint32_t offset, void *data, size_t read_len) {
  if (!in_range(offset, read_len)) {
    return false;
  }
  std::memcpy(data, mapped(offset), read_len);
  return true;
}

bool memfault_coredump_read(uint32_t offset, void *data, size_t read_len) {
  if (last_coredump_cleared) {
    if (!in_range(offset, read_len)) {
      return false;
    }
    std::memset(data, 0, read_len);
    return true;
  }
  return memfault_platform_coredump_storage_read(offset, data, read_len);
}

bool memfault_platform_coredump_storage_erase(uint32_t offset, size_t erase_size) {
  const uint32_t page = vlkx_nvmc_flash_page_size_get();
  if (!in_range(offset, erase_size) || offset % page != 0) {
    return false;
  }
  /* A new coredump starts: nothing buffered belongs to it, and the
   * cleared one no longer hides what the storage holds. */
  s_working_buffer_header = {};
  s_working_buffer = {};
  last_coredump_cleared = false;
  for (uint32_t at = offset; at < offset + erase_size; at += page) {
    if (vlkx_nvmc_page_erase(MEMFAULT_COREDUMP_STORAGE_ADDR + at) != 0) {
      return false;
    }
  }
  return true;
}

bool memfault_platform_coredump_storage_write(uint32_t offset, const void *data, size_t data_len) {
  if (!in_range(offset, data_len)) {
    return false;
  }
  const uint8_t *src = static_cast<const uint8_t *>(data);
  uint32_t len = static_cast<uint32_t>(data_len);
  if (offset % kBlock != 0 && len) {
    const uint32_t n = std::min(kBlock - offset % kBlock, len);
    if (!copy_piece(offset, src, n)) {
      return false;
    }
    offset += n;
    src += n;
    len -= n;
  }
  while (len) {
    const uint32_t n = std::min(kBlock, len);
    if (!copy_piece(offset, src, n)) {
      return false;
    }
    offset += n;
    src += n;
    len -= n;
  }
  return true;
}

void memfault_platform_coredump_storage_clear(void) {
  const flash_area *fa = nullptr;
  int err = flash_area_open(FLASH_AREA_ID_COREDUMP, &fa);
  if (err) {
    LOG_ERR("Unable to open coredump storage: 0x%x", err);
    return;
  }
  const uint32_t zero = 0;
  err = flash_area_write(fa, 0, &zero, sizeof(zero));
  flash_area_close(fa);
  if (err) {
    LOG_ERR("Unable to clear storage: 0x%x", err);
    return;
  }
  last_coredump_cleared = true;
}
