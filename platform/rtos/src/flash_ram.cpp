/*
 * RAM-backed flash device with the internal flash's rules: aligned word
 * writes that only clear bits, page erase to 0xFF, and a power cut after a
 * chosen number of writes and erases for interruption tests, or one failed
 * write or erase.
 */
#include <cstring>

#include "rtos/flash.h"

namespace {

// Emulates flash in a plain memory buffer, with all state kept in the device's flash_ram_data.
// Writes and erases pass through admit_op, which counts them and decides how much of each reaches
// the buffer, while reads check only the range and the power state. A cut leaves the device
// refusing access until power is restored, but the buffer keeps its half-finished contents for
// recovery code to find. flash_ram_init has to run first, because the other functions divide by
// the page and write-block sizes it fills in.
constexpr size_t kDefaultPageSize = 4096;
constexpr size_t kDefaultWriteBlock = 4;
constexpr uint8_t kErased = 0xFF;

flash_ram_data *data_of(const device *dev) { return static_cast<flash_ram_data *>(dev->data); }

bool in_range(const flash_ram_data *d, off_t offset, size_t len) {
  // The offset is tested before the subtraction, so the remainder cannot wrap and offset plus len
  // is never formed. An empty range at the very end passes.
  return offset >= 0 && static_cast<size_t>(offset) <= d->size && len <= d->size - static_cast<size_t>(offset);
}

/* Counts a modifying operation. Returns how many of its bytes reach the
 * memory: all, half (the cut one) or none (power off, the failed one). */
size_t admit_op(flash_ram_data *d, size_t len) {
  if (d->powered_off) {
    return 0;
  }
  d->ops++;
  // The failure disarms itself and leaves the power on, so a retry of the same operation can
  // succeed.
  if (d->fail_at != 0 && d->ops == d->fail_at) {
    d->fail_at = 0;
    return 0;
  }
  if (d->cut_at != 0 && d->ops == d->cut_at) {
    d->powered_off = true;
    return len / 2;
  }
  return len;
}

int ram_read(const device *dev, off_t offset, void *out, size_t len) {
  flash_ram_data *d = data_of(dev);
  if (!in_range(d, offset, len)) {
    return -EINVAL;
  }
  if (d->powered_off) {
    return -EIO;
  }
  std::memcpy(out, d->mem + offset, len);
  return 0;
}

int ram_write(const device *dev, off_t offset, const void *src, size_t len) {
  flash_ram_data *d = data_of(dev);
  const size_t wb = d->write_block_size;
  if (!in_range(d, offset, len) || offset % wb != 0 || len % wb != 0) {
    return -EINVAL;
  }
  // A cut write is rounded down to whole blocks: with 4-byte blocks, 12 bytes halve to 6 and 4 are
  // stored, while a single 4-byte block is lost entirely.
  size_t done = admit_op(d, len) / wb * wb;
  const auto *in = static_cast<const uint8_t *>(src);
  for (size_t i = 0; i < done; i++) {
    d->mem[offset + i] &= in[i];
  }
  return done == len ? 0 : -EIO;
}

int ram_erase(const device *dev, off_t offset, size_t size) {
  flash_ram_data *d = data_of(dev);
  const size_t ps = d->page_size;
  if (!in_range(d, offset, size) || offset % ps != 0 || size % ps != 0) {
    return -EINVAL;
  }
  // Each page counts as one operation, so a cut can fall between or inside pages. A cut 4096-byte
  // page has its first 2048 bytes erased, and pages before it stay erased.
  for (size_t page = 0; page < size; page += ps) {
    size_t done = admit_op(d, ps);
    std::memset(d->mem + offset + page, kErased, done);
    if (done != ps) {
      return -EIO;
    }
  }
  return 0;
}

const flash_parameters *ram_parameters(const device *dev) { return &data_of(dev)->params; }

int ram_page_info(const device *dev, off_t offset, flash_pages_info *info) {
  flash_ram_data *d = data_of(dev);
  // Unlike in_range, the end offset itself is refused, since no page starts there.
  if (offset < 0 || static_cast<size_t>(offset) >= d->size) {
    return -EINVAL;
  }
  info->index = static_cast<uint32_t>(offset / d->page_size);
  info->size = d->page_size;
  info->start_offset = static_cast<off_t>(info->index * d->page_size);
  return 0;
}

size_t ram_page_count(const device *dev) { return data_of(dev)->size / data_of(dev)->page_size; }

size_t ram_size(const device *dev) { return data_of(dev)->size; }

}  // namespace

const flash_driver_api flash_ram_api = {ram_read, ram_write, ram_erase, ram_parameters, ram_page_info, ram_page_count,
                                        ram_size};

int flash_ram_init(const device *dev) {
  flash_ram_data *d = data_of(dev);
  if (d == nullptr || d->mem == nullptr) {
    return -EINVAL;
  }
  if (d->page_size == 0) {
    d->page_size = kDefaultPageSize;
  }
  if (d->write_block_size == 0) {
    d->write_block_size = kDefaultWriteBlock;
  }
  if (d->size == 0 || d->size % d->page_size != 0) {
    return -EINVAL;
  }
  // Copied only after the defaults are in place, so callers see the sizes actually used.
  d->params = {d->write_block_size, kErased};
  return 0;
}

void flash_ram_power_cut_after(const device *dev, uint32_t n) {
  flash_ram_data *d = data_of(dev);
  // Counted from now: with 5 operations done, n = 2 cuts the seventh. Zero disarms.
  d->cut_at = n == 0 ? 0 : d->ops + n;
}

void flash_ram_fail_op(const device *dev, uint32_t n) {
  flash_ram_data *d = data_of(dev);
  d->fail_at = n == 0 ? 0 : d->ops + n;
}

void flash_ram_power_restore(const device *dev) {
  flash_ram_data *d = data_of(dev);
  d->cut_at = 0;
  d->fail_at = 0;
  d->powered_off = false;
}

bool flash_ram_powered_off(const device *dev) { return data_of(dev)->powered_off; }

uint32_t flash_ram_op_count(const device *dev) { return data_of(dev)->ops; }
