/*
 * Byte ring buffer over a caller-supplied buffer.
 *
 * Data can be copied in and out (put, get, peek) or handled in place through
 * claims: a claim hands out the largest contiguous run of free (put) or
 * readable (get) bytes; the matching finish commits how many of them were
 * used. Claims accumulate until finished; finishing commits n bytes and
 * releases the rest of the claim.
 *
 * put and get use claims internally, so they must not be called while a
 * claim of the same side is open.
 *
 * Positions are 16-bit, so a ring holds at most 65535 bytes. The ring is not
 * thread-safe: callers serialise access.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct ring_buf {
  uint8_t *buffer;
  uint16_t size;
  /* Offset of the oldest stored byte. */
  uint16_t head;
  /* Committed bytes, including those claimed for reading. */
  uint16_t used;
  /* Bytes claimed for reading, from head on. */
  uint16_t get_claimed;
  /* Bytes claimed for writing, after the committed ones. */
  uint16_t put_claimed;
};

#define RING_BUF_MAX_SIZE 65535u

/* Defines a ring `name` over a static buffer of `size` bytes. */
#define RING_BUF_DECLARE(name, size8)                                          \
  static_assert((size8) > 0 && (size8) <= RING_BUF_MAX_SIZE, "ring size");     \
  static uint8_t _ring_buffer_data_##name[(size8)];                            \
  ring_buf name = {_ring_buffer_data_##name, static_cast<uint16_t>(size8), 0, 0, 0, 0}

/* Binds the ring to buf (size bytes, at most RING_BUF_MAX_SIZE) and empties it. */
void ring_buf_init(ring_buf *buf, uint32_t size, uint8_t *data);
/* Empties the ring and drops every claim; the free space becomes contiguous
 * from the start of the buffer. */
void ring_buf_reset(ring_buf *buf);

/* Copies up to size bytes in; returns the bytes copied. */
uint32_t ring_buf_put(ring_buf *buf, const uint8_t *data, uint32_t size);
/* Copies up to size bytes out and consumes them (data may be null to only
 * consume); returns the bytes taken. */
uint32_t ring_buf_get(ring_buf *buf, uint8_t *data, uint32_t size);
/* Copies up to size readable bytes out without consuming them. */
uint32_t ring_buf_peek(ring_buf *buf, uint8_t *data, uint32_t size);

/* Claims up to size contiguous free bytes at *data; returns the count (0
 * when the ring is full). */
uint32_t ring_buf_put_claim(ring_buf *buf, uint8_t **data, uint32_t size);
/* Commits size of the claimed bytes as data. 0, or -EINVAL when size exceeds
 * the claim (nothing is committed then). */
int ring_buf_put_finish(ring_buf *buf, uint32_t size);
/* Claims up to size contiguous readable bytes at *data; returns the count. */
uint32_t ring_buf_get_claim(ring_buf *buf, uint8_t **data, uint32_t size);
/* Consumes size of the claimed bytes. 0, or -EINVAL when size exceeds the
 * claim (nothing is consumed then). */
int ring_buf_get_finish(ring_buf *buf, uint32_t size);

/* True when no byte is stored (bytes under a read claim still count). */
bool ring_buf_is_empty(const ring_buf *buf);
/* Free bytes that a put could still take. */
uint32_t ring_buf_space_get(const ring_buf *buf);
/* Stored bytes (committed, including those under a read claim). */
uint32_t ring_buf_size_get(const ring_buf *buf);
/* Total size of the ring. */
uint32_t ring_buf_capacity_get(const ring_buf *buf);
