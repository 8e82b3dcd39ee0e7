/*
 * Stream flash: the buffered writer over a flash device, erasing ahead page
 * by page and padding the last block on flush.
 */
#include "rtos/stream_flash.h"

#include <algorithm>
#include <cstring>

namespace {

/* Erases every page that [start, end) (area-relative) reaches beyond the
 * erased-up-to mark. Returns 0 or the flash error. */
int erase_ahead(stream_flash_ctx *ctx, size_t end) {
  // The mark is area-relative and starts at 0, so a page is erased just once, when a write first
  // reaches it. A range already below the mark costs no flash access.
  while (ctx->erased_up_to < end) {
    flash_pages_info page;
    int err = flash_get_page_info_by_offs(ctx->fdev, static_cast<off_t>(ctx->offset + ctx->erased_up_to), &page);
    if (err != 0) {
      return err;
    }
    err = flash_erase(ctx->fdev, page.start_offset, page.size);
    if (err != 0) {
      return err;
    }
    // Converts the page end from a device address to an area-relative one: offset 8192 and a
    // 4096-byte page at 8192 give 8192 + 4096 - 8192 = 4096.
    ctx->erased_up_to = static_cast<size_t>(page.start_offset) + page.size - ctx->offset;
  }
  return 0;
}

/* Writes the buffer out, padded to the write block. Returns 0 or an error;
 * on success the buffer is empty. */
int flush_buffer(stream_flash_ctx *ctx) {
  if (ctx->buf_bytes == 0) {
    return 0;
  }
  size_t wb = ctx->write_block_size;
  // Rounds up to whole write blocks: 10 bytes with 8-byte blocks become 16, so 6 bytes of erase
  // value follow the data. The result fits the buffer because init demands a buf_len that is a
  // multiple of the block.
  size_t len = (ctx->buf_bytes + wb - 1) / wb * wb;
  std::memset(ctx->buf + ctx->buf_bytes, ctx->erase_value, len - ctx->buf_bytes);
  int err = erase_ahead(ctx, ctx->bytes_written + len);
  if (err != 0) {
    return err;
  }
  size_t dev_off = ctx->offset + ctx->bytes_written;
  err = flash_write(ctx->fdev, static_cast<off_t>(dev_off), ctx->buf, len);
  if (err != 0) {
    return err;
  }
  // The callback sees the padded length and the device offset, not the area-relative one, and a
  // nonzero result is passed on to the caller.
  if (ctx->callback != nullptr) {
    err = ctx->callback(ctx->buf, len, dev_off);
    if (err != 0) {
      return err;
    }
  }
  ctx->bytes_written += ctx->buf_bytes;
  ctx->buf_bytes = 0;
  return 0;
}

}  // namespace

int stream_flash_init(stream_flash_ctx *ctx, const device *fdev, uint8_t *buf, size_t buf_len, size_t offset,
                      size_t size, stream_flash_callback_t cb) {
  if (ctx == nullptr || fdev == nullptr || buf == nullptr) {
    return -EINVAL;
  }
  const flash_parameters *params = flash_get_parameters(fdev);
  size_t wb = params->write_block_size;
  if (buf_len == 0 || buf_len % wb != 0) {
    return -EINVAL;
  }
  size_t dev_size = flash_get_size(fdev);
  // Testing offset first keeps the subtraction from wrapping, and subtracting avoids an overflow
  // in offset + size.
  if (offset >= dev_size || size > dev_size - offset) {
    return -EFAULT;
  }
  flash_pages_info page;
  // The area must begin on a page start, because erasing works on whole pages and would otherwise
  // wipe data in front of it.
  if (flash_get_page_info_by_offs(fdev, static_cast<off_t>(offset), &page) != 0 ||
      static_cast<size_t>(page.start_offset) != offset) {
    return -EINVAL;
  }
  *ctx = {};
  ctx->buf = buf;
  ctx->buf_len = buf_len;
  ctx->fdev = fdev;
  ctx->offset = offset;
  // A size of 0 claims everything from offset to the end of the device.
  ctx->available = size == 0 ? dev_size - offset : size;
  ctx->callback = cb;
  ctx->write_block_size = wb;
  ctx->erase_value = params->erase_value;
  return 0;
}

int stream_flash_buffered_write(stream_flash_ctx *ctx, const uint8_t *data, size_t len, bool flush) {
  if (ctx == nullptr || (data == nullptr && len != 0)) {
    return -EINVAL;
  }
  // Pending bytes count against the space too, and the check precedes any copying, so a refused
  // write leaves the buffer as it was.
  if (len > ctx->available - ctx->bytes_written - ctx->buf_bytes) {
    return -ENOMEM;
  }
  while (len > 0) {
    // With a 16-byte buffer holding 12, a 10-byte write copies 4, flushes, then keeps 6 pending.
    size_t n = std::min(len, ctx->buf_len - ctx->buf_bytes);
    std::memcpy(ctx->buf + ctx->buf_bytes, data, n);
    ctx->buf_bytes += n;
    data += n;
    len -= n;
    if (ctx->buf_bytes == ctx->buf_len) {
      int err = flush_buffer(ctx);
      if (err != 0) {
        return err;
      }
    }
  }
  return flush ? flush_buffer(ctx) : 0;
}

size_t stream_flash_bytes_written(const stream_flash_ctx *ctx) { return ctx->bytes_written; }
