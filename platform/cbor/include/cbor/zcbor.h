/*
 * CBOR primitives under the schema codecs: an encode state that writes
 * items into a caller's buffer and a decode state that reads them from a
 * caller's payload. Nothing is allocated.
 *
 * Encoding writes maps and lists with indefinite length (start byte 0xBF
 * or 0x9F, the items, break byte 0xFF), integers in their shortest form,
 * float32 as 0xFA and float64 as 0xFB with their payload, and strings with
 * definite length. Decoding accepts maps and lists of definite or
 * indefinite length, integers of any width and definite strings, and
 * checks every length against the payload.
 *
 * Every call returns true on success. The first failure is kept in the
 * state's `err` (a zcbor_error) and makes every later call fail, so a
 * codec may check once at the end. Decoded strings point into the payload.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Error numbers of the primitives and the codecs built on them. */
enum zcbor_error : int {
  ZCBOR_SUCCESS = 0,
  ZCBOR_ERR_NO_PAYLOAD = 1,      /* output buffer full, or no item left to read */
  ZCBOR_ERR_WRONG_TYPE = 2,      /* an item of another type than asked */
  ZCBOR_ERR_WRONG_VALUE = 3,     /* a value other than expected, or out of the target's range */
  ZCBOR_ERR_HIGH_ELEM_COUNT = 4, /* more elements than the schema allows */
  ZCBOR_ERR_LOW_ELEM_COUNT = 5,  /* fewer elements than the schema needs */
  ZCBOR_ERR_WRONG_RANGE = 6,     /* a string longer than its limit */
  ZCBOR_ERR_DEPTH = 7,           /* containers nested deeper than the state holds */
  ZCBOR_ERR_NOT_AT_END = 8,      /* a container closed while items remain */
  ZCBOR_ERR_INVALID = 9,         /* malformed encoding */
  ZCBOR_ERR_UNBALANCED = 10,     /* a container end without a start */
};

inline constexpr size_t ZCBOR_MAX_DEPTH = 8;

/* An open container: items left (definite length) or open until a break. */
struct zcbor_frame {
  uint32_t remaining;
  bool indefinite;
};

struct zcbor_state {
  uint8_t *out;           /* encoder: the output buffer; decoder: null */
  const uint8_t *payload; /* decoder: the input; encoder: the output */
  size_t size;            /* buffer or payload size */
  size_t pos;             /* bytes written or read */
  int err;                /* first failure, ZCBOR_SUCCESS until one */
  uint8_t depth;          /* open containers */
  zcbor_frame frames[ZCBOR_MAX_DEPTH];
};

/* A string inside a payload (not NUL-terminated). */
struct zcbor_string {
  const uint8_t *value;
  size_t len;
};

/* ------------------------------------------------------------ encoding */

void zcbor_encode_init(zcbor_state *state, uint8_t *buf, size_t size);
bool zcbor_map_start_encode(zcbor_state *state);
bool zcbor_list_start_encode(zcbor_state *state);
/* Closes the innermost open map or list with the break byte. */
bool zcbor_container_end_encode(zcbor_state *state);
bool zcbor_uint_encode(zcbor_state *state, uint64_t value);
bool zcbor_int_encode(zcbor_state *state, int64_t value);
bool zcbor_float32_encode(zcbor_state *state, float value);
bool zcbor_float64_encode(zcbor_state *state, double value);
bool zcbor_bool_encode(zcbor_state *state, bool value);
bool zcbor_tstr_encode(zcbor_state *state, const char *value, size_t len);
bool zcbor_bstr_encode(zcbor_state *state, const uint8_t *value, size_t len);
/* A text string of at most max_len bytes, else ZCBOR_ERR_WRONG_RANGE. */
bool zcbor_tstr_encode_max(zcbor_state *state, const char *value, size_t len, size_t max_len);

/* ------------------------------------------------------------ decoding */

void zcbor_decode_init(zcbor_state *state, const uint8_t *payload, size_t len);
bool zcbor_map_start_decode(zcbor_state *state);
bool zcbor_list_start_decode(zcbor_state *state);
/* Closes the innermost container: its break byte (indefinite length) or
 * no items left (definite length), else ZCBOR_ERR_NOT_AT_END. */
bool zcbor_container_end_decode(zcbor_state *state);
/* True when the innermost container has no item left (false after an
 * error). Consumes nothing. */
bool zcbor_at_container_end(const zcbor_state *state);
bool zcbor_uint64_decode(zcbor_state *state, uint64_t *value);
bool zcbor_uint32_decode(zcbor_state *state, uint32_t *value);
bool zcbor_int64_decode(zcbor_state *state, int64_t *value);
bool zcbor_int32_decode(zcbor_state *state, int32_t *value);
/* Decodes a uint and fails with ZCBOR_ERR_WRONG_VALUE unless it is value. */
bool zcbor_uint_expect(zcbor_state *state, uint64_t value);
/* Strict widths: 0xFA only, 0xFB only. */
bool zcbor_float32_decode(zcbor_state *state, float *value);
bool zcbor_float64_decode(zcbor_state *state, double *value);
/* Any float width (half, single, double). */
bool zcbor_float_decode(zcbor_state *state, double *value);
bool zcbor_bool_decode(zcbor_state *state, bool *value);
bool zcbor_tstr_decode(zcbor_state *state, zcbor_string *value);
bool zcbor_bstr_decode(zcbor_state *state, zcbor_string *value);
/* A text string of at most max_len bytes, else ZCBOR_ERR_WRONG_RANGE. */
bool zcbor_tstr_decode_max(zcbor_state *state, zcbor_string *value, size_t max_len);
/* Skips one item of any type (containers and tags included, nested no
 * deeper than ZCBOR_MAX_DEPTH). */
bool zcbor_any_skip(zcbor_state *state);

/* Major type of the next item (0 to 7), or -1 at the end of the innermost
 * container, of the payload, or after an error. Consumes nothing. */
int zcbor_peek_major(const zcbor_state *state);
/* The next item's value when it is an unsigned integer; false otherwise,
 * without an error. Consumes nothing. */
bool zcbor_uint_peek(const zcbor_state *state, uint64_t *value);
/* True when the next item is a float of any width. */
bool zcbor_float_peek(const zcbor_state *state);

/* ------------------------------------------------------------- common */

/* Records err as the state's failure unless one is recorded. Returns false. */
bool zcbor_error_set(zcbor_state *state, int err);
/* Bytes written or read so far. */
inline size_t zcbor_used(const zcbor_state *state) { return state->pos; }
/* True when no call failed and every container is closed. */
inline bool zcbor_complete(const zcbor_state *state) { return state->err == ZCBOR_SUCCESS && state->depth == 0; }
