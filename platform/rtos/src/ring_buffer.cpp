/*
 * Byte ring buffer: copies and in-place claims over a caller's buffer.
 */
#include "rtos/ring_buffer.h"

#include <algorithm>
#include <cstring>

#include "rtos/errno.h"

namespace {

/* Offset in the buffer of the byte pos bytes after head. */
uint32_t wrap(const ring_buf *buf, uint32_t pos) {
  // One subtraction is enough because head is below size and pos is at most size. With size 8,
  // head 6 and pos 5, 11 becomes 3.
  const uint32_t off = buf->head + pos;
  return off >= buf->size ? off - buf->size : off;
}

}  // namespace

void ring_buf_init(ring_buf *buf, uint32_t size, uint8_t *data) {
  buf->buffer = data;
  // Clamped before the cast, so that a larger size is cut to the maximum instead of wrapping in 16
  // bits.
  buf->size = static_cast<uint16_t>(std::min<uint32_t>(size, RING_BUF_MAX_SIZE));
  ring_buf_reset(buf);
}

void ring_buf_reset(ring_buf *buf) {
  buf->head = 0;
  buf->used = 0;
  buf->get_claimed = 0;
  buf->put_claimed = 0;
}

// Grants one contiguous run, so n can be less than the free space. With size 8, head 6 and an
// empty buffer, a claim of 5 yields 2 bytes at offset 6, and a claim for the other 3 starts at
// offset 0. Readers see nothing until the finish.
uint32_t ring_buf_put_claim(ring_buf *buf, uint8_t **data, uint32_t size) {
  const uint32_t start = wrap(buf, buf->used + buf->put_claimed);
  const uint32_t n = std::min({size, ring_buf_space_get(buf), buf->size - start});
  *data = buf->buffer + start;
  buf->put_claimed = static_cast<uint16_t>(buf->put_claimed + n);
  return n;
}

int ring_buf_put_finish(ring_buf *buf, uint32_t size) {
  if (size > buf->put_claimed) {
    return -EINVAL;
  }
  buf->used = static_cast<uint16_t>(buf->used + size);
  // Finishing with less than was claimed gives the rest back as free space.
  buf->put_claimed = 0;
  return 0;
}

uint32_t ring_buf_get_claim(ring_buf *buf, uint8_t **data, uint32_t size) {
  // Starts after bytes already claimed, so successive claims move forward while head stays put
  // until the finish.
  const uint32_t start = wrap(buf, buf->get_claimed);
  const uint32_t n = std::min({size, uint32_t{buf->used} - buf->get_claimed, buf->size - start});
  *data = buf->buffer + start;
  buf->get_claimed = static_cast<uint16_t>(buf->get_claimed + n);
  return n;
}

int ring_buf_get_finish(ring_buf *buf, uint32_t size) {
  if (size > buf->get_claimed) {
    return -EINVAL;
  }
  // head must move before used shrinks only in meaning: bytes claimed beyond size stay stored and
  // are handed out again by the next claim.
  buf->head = static_cast<uint16_t>(wrap(buf, size));
  buf->used = static_cast<uint16_t>(buf->used - size);
  buf->get_claimed = 0;
  return 0;
}

uint32_t ring_buf_put(ring_buf *buf, const uint8_t *data, uint32_t size) {
  uint32_t done = 0;
  /* At most two runs: up to the end of the buffer, then from its start. */
  for (int run = 0; run < 2 && done < size; ++run) {
    uint8_t *dst;
    const uint32_t n = ring_buf_put_claim(buf, &dst, size - done);
    if (n == 0) {
      break;
    }
    std::memcpy(dst, data + done, n);
    done += n;
  }
  // Commits everything claimed, including a claim the caller left open before this call.
  ring_buf_put_finish(buf, buf->put_claimed);
  return done;
}

uint32_t ring_buf_peek(ring_buf *buf, uint8_t *data, uint32_t size) {
  const uint32_t avail = uint32_t{buf->used} - buf->get_claimed;
  const uint32_t n = std::min(size, avail);
  const uint32_t start = wrap(buf, buf->get_claimed);
  const uint32_t first = std::min(n, buf->size - start);
  if (n == 0) {
    return 0;
  }
  std::memcpy(data, buf->buffer + start, first);
  // Copies the part that wrapped to the buffer's start, or zero bytes when the run did not wrap.
  // No claim or index changes.
  std::memcpy(data + first, buf->buffer, n - first);
  return n;
}

uint32_t ring_buf_get(ring_buf *buf, uint8_t *data, uint32_t size) {
  uint32_t done = 0;
  for (int run = 0; run < 2 && done < size; ++run) {
    uint8_t *src;
    const uint32_t n = ring_buf_get_claim(buf, &src, size - done);
    if (n == 0) {
      break;
    }
    // A null data discards the bytes: they are consumed and counted but not copied.
    if (data != nullptr) {
      std::memcpy(data + done, src, n);
    }
    done += n;
  }
  ring_buf_get_finish(buf, buf->get_claimed);
  return done;
}

bool ring_buf_is_empty(const ring_buf *buf) { return buf->used == 0; }

// Claimed bytes count as taken, so two claims cannot overlap. Bytes claimed for reading are freed
// only by ring_buf_get_finish.
uint32_t ring_buf_space_get(const ring_buf *buf) { return uint32_t{buf->size} - buf->used - buf->put_claimed; }

uint32_t ring_buf_size_get(const ring_buf *buf) { return buf->used; }

uint32_t ring_buf_capacity_get(const ring_buf *buf) { return buf->size; }
