/*
 * Stream flash: buffered, in-order writing of a byte stream into a flash
 * area. Bytes collect in the caller's buffer and go to flash a buffer at a
 * time; each page is erased as the write position enters it; a flush pads
 * the last write block with the erase value.
 *
 * The context's fields are the writer's state and may be read and reset by
 * the caller (the DFU stream writer erases the area's first page itself and
 * moves erased_up_to).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos/flash.h"

/* Called after every write to flash with the bytes written (padding
 * included) and their offset in the device; a non-zero result fails the
 * write with that result. */
using stream_flash_callback_t = int (*)(uint8_t *buf, size_t len, size_t offset);

struct stream_flash_ctx {
  uint8_t *buf;          /* write buffer */
  size_t buf_len;        /* its length, a multiple of the write block size */
  size_t buf_bytes;      /* bytes in the buffer, not yet in flash */
  const device *fdev;    /* flash device */
  size_t bytes_written;  /* bytes in flash, counted from the area start */
  size_t offset;         /* area start in the device (page-aligned) */
  size_t available;      /* area size */
  stream_flash_callback_t callback;
  size_t erased_up_to;   /* bytes from the area start known erased by this writer */
  size_t write_block_size;
  uint8_t erase_value;
};

/* Opens a writer on [offset, offset + size) of fdev (size 0: to the end of
 * the device). -EINVAL for a null context, device or buffer, a buffer length
 * that is 0 or not a multiple of the write block size, or an offset that is
 * not page-aligned; -EFAULT when the area leaves the device. */
int stream_flash_init(stream_flash_ctx *ctx, const device *fdev, uint8_t *buf, size_t buf_len, size_t offset,
                      size_t size, stream_flash_callback_t cb);

/* Appends len bytes; with flush, also writes out what remains in the buffer
 * (padded to the write block). -ENOMEM when the bytes do not fit in the
 * area (nothing is taken), else 0 or the flash or callback error. After a
 * padded flush the stream is complete: a later write that is not aligned to
 * the write block fails. */
int stream_flash_buffered_write(stream_flash_ctx *ctx, const uint8_t *data, size_t len, bool flush);

/* Bytes in flash (bytes still in the buffer are not counted). */
size_t stream_flash_bytes_written(const stream_flash_ctx *ctx);
