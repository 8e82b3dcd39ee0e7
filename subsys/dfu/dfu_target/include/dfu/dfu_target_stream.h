/*
 * The DFU stream writer: buffers image bytes into one flash area at a time
 * through the platform's stream flash.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos/stream_flash.h"

/* An area to open. */
struct dfu_target_stream_init {
  const char *id;     /* name the area is held open under */
  const device *fdev; /* flash device */
  uint8_t *buf;       /* write buffer lent by the caller */
  size_t len;         /* its length */
  size_t offset;      /* area start in the device */
  size_t size;        /* area size */
  stream_flash_callback_t cb;
};

/* Opens the area: -EFAULT when one is open, -EINVAL for a null description,
 * id, device or buffer, else the stream writer's result. */
int dfu_target_stream_init(const struct dfu_target_stream_init *init);
/* Bytes in flash (bytes still buffered are not counted). -EINVAL for null. */
int dfu_target_stream_offset_get(size_t *offset);
/* Buffered write without flush. May sleep. */
int dfu_target_stream_write(const uint8_t *buf, size_t len);
/* Flushes when successful; the area is closed in every case. With no area
 * open it does nothing and returns 0. May sleep. */
int dfu_target_stream_done(bool successful);
/* Opens area id again where its transfer stopped: 0 when it was the last
 * one closed without a flush and nothing opened an area since, -EFAULT
 * when an area is open, else -ENOENT. */
int dfu_target_stream_resume(const char *id);
/* Areas opened so far (a resume opens none), so that a writer can tell
 * whether another one opened an area since. */
uint32_t dfu_target_stream_opens(void);
/* Empties the buffer, counts nothing written, erases the page that holds
 * the area's first byte and closes the area; the erase result. May sleep. */
int dfu_target_stream_reset(void);
