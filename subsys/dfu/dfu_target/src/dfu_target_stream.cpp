/*
 * DFU stream writer: one flash area open at a time, written through the
 * platform's stream flash.
 */
#include "dfu/dfu_target_stream.h"

#include <cstring>

#include "dfu/dfu_stream_flatten.h"
#include "rtos/errno.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(dfu_target_stream, CONFIG_LOG_DEFAULT_LEVEL);

namespace {

const char *current_id;
stream_flash_ctx stream;
/* The area closed last without a flush while nothing opened the writer
 * since: its position and buffered bytes are still in the writer, so its
 * transfer can go on. Null when none. */
const char *resumable_id;
/* Areas opened so far. */
uint32_t opens;

}  // namespace

int dfu_target_stream_init(const struct dfu_target_stream_init *init) {
  if (current_id != nullptr) {
    return -EFAULT;
  }
  if (init == nullptr || init->id == nullptr || init->fdev == nullptr || init->buf == nullptr) {
    return -EINVAL;
  }
  current_id = init->id;
  resumable_id = nullptr;
  int err = stream_flash_init(&stream, init->fdev, init->buf, init->len, init->offset, init->size, nullptr);
  if (err != 0) {
    LOG_ERR("stream_flash_init failed (err %d)", err);
    /* Nothing is open when the writer could not be opened. */
    current_id = nullptr;
    return err;
  }
  opens++;
  return 0;
}

uint32_t dfu_target_stream_opens(void) { return opens; }

int dfu_target_stream_offset_get(size_t *offset) {
  if (offset == nullptr) {
    return -EINVAL;
  }
  *offset = stream_flash_bytes_written(&stream);
  return 0;
}

int dfu_target_stream_write(const uint8_t *buf, size_t len) {
  int err = stream_flash_buffered_write(&stream, buf, len, false);
  if (err != 0) {
    LOG_ERR("stream_flash_buffered_write error %d", err);
  }
  return err;
}

int dfu_target_stream_done(bool successful) {
  /* Nothing open: an area closed before stays as it was (a second abort
   * keeps its transfer resumable). */
  if (current_id == nullptr) {
    return 0;
  }
  int err = 0;
  if (successful) {
    err = stream_flash_buffered_write(&stream, nullptr, 0, true);
    if (err != 0) {
      LOG_ERR("stream_flash_buffered_write error %d", err);
    }
  }
  resumable_id = successful ? nullptr : current_id;
  current_id = nullptr;
  return err;
}

int dfu_target_stream_resume(const char *id) {
  if (current_id != nullptr) {
    return -EFAULT;
  }
  if (id == nullptr || resumable_id == nullptr || std::strcmp(id, resumable_id) != 0) {
    return -ENOENT;
  }
  current_id = resumable_id;
  resumable_id = nullptr;
  return 0;
}

int dfu_target_stream_reset(void) {
  int err = 0;
  stream.buf_bytes = 0;
  stream.bytes_written = 0;
  /* Pages the writer erased hold image bytes now: only the page erased
   * here counts as erased, so the header page really goes. */
  stream.erased_up_to = 0;
  if (stream.fdev != nullptr) {
    err = stream_flash_flatten_page(&stream, static_cast<off_t>(stream.offset));
  }
  current_id = nullptr;
  resumable_id = nullptr;
  return err;
}
