/*
 * CBOR primitives: item heads, the open-container stack, and the typed
 * encode and decode calls over it.
 */
#include "cbor/zcbor.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Writes and reads CBOR items through one caller-owned zcbor_state, which holds the position, the
// first error and the stack of open containers. Encoding builds a head in put_head and appends it
// with put_bytes, which checks the room left. Typed decoding first looks at the head with
// read_head to refuse a wrong type, then take_head consumes it and counts it in the innermost
// container. Each container start pushes a frame that the matching end call must pop. After a
// failure the state has to be initialised again before it can be used.
constexpr uint8_t kMajorUint = 0;
constexpr uint8_t kMajorNint = 1;
constexpr uint8_t kMajorBstr = 2;
constexpr uint8_t kMajorTstr = 3;
constexpr uint8_t kMajorList = 4;
constexpr uint8_t kMajorMap = 5;
constexpr uint8_t kMajorTag = 6;
constexpr uint8_t kMajorSimple = 7;

constexpr uint8_t kAiIndefinite = 31;
constexpr uint8_t kBreak = 0xFF;
constexpr uint8_t kFalse = 0xF4;
constexpr uint8_t kTrue = 0xF5;
constexpr uint8_t kFloat16 = 0xF9;
constexpr uint8_t kFloat32 = 0xFA;
constexpr uint8_t kFloat64 = 0xFB;

/* A decoded item head. */
struct head {
  uint8_t major;
  // Low five bits of the first byte: below 24 they are the argument itself, 24 to 27 announce 1,
  // 2, 4 or 8 argument bytes, and 31 means indefinite length or a break.
  uint8_t ai;
  uint64_t value; /* argument; for ai 31 zero */
  size_t len;     /* bytes of the head */
};

// Returns false so that callers can record the error and leave in one statement.
bool fail(zcbor_state *s, int err) { return zcbor_error_set(s, err); }

/* ------------------------------------------------------------ encoding */

bool put_bytes(zcbor_state *s, const void *data, size_t len) {
  if (s->err != ZCBOR_SUCCESS) {
    return false;
  }
  // A decode state has no output buffer and is refused here. Since pos does not exceed size, the
  // subtraction cannot wrap, while pos + len could. Nothing is written when the bytes do not fit.
  if (s->out == nullptr || len > s->size - s->pos) {
    return fail(s, ZCBOR_ERR_NO_PAYLOAD);
  }
  // An empty string may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (len > 0) {
    std::memcpy(s->out + s->pos, data, len);
  }
  s->pos += len;
  return true;
}

/* Writes a head with the argument in its shortest form. */
bool put_head(zcbor_state *s, uint8_t major, uint64_t value) {
  // Room for the first byte and an argument of up to eight bytes.
  uint8_t b[9];
  size_t n;
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (value < 24) {
    b[0] = static_cast<uint8_t>(m | value);
    n = 1;
  } else if (value <= 0xFF) {
    b[0] = m | 24;
    n = 2;
  } else if (value <= 0xFFFF) {
    b[0] = m | 25;
    n = 3;
  } else if (value <= 0xFFFFFFFFu) {
    b[0] = m | 26;
    n = 5;
  } else {
    b[0] = m | 27;
    n = 9;
  }
  // The argument goes out most significant byte first. For the unsigned integer 500 (0x1F4), n is
  // 3 and the bytes are 0x19 0x01 0xF4.
  for (size_t i = 1; i < n; i++) {
    b[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
  }
  return put_bytes(s, b, n);
}

bool push_frame(zcbor_state *s, uint32_t remaining, bool indefinite) {
  if (s->depth >= ZCBOR_MAX_DEPTH) {
    return fail(s, ZCBOR_ERR_DEPTH);
  }
  // For an indefinite container remaining is not used; its end is found by the break byte.
  s->frames[s->depth++] = {remaining, indefinite};
  return true;
}

bool container_start_encode(zcbor_state *s, uint8_t major) {
  if (s->err != ZCBOR_SUCCESS) {
    return false;
  }
  // Checked before the start byte is written, so that a refused container leaves no stray byte in
  // the output.
  if (s->depth >= ZCBOR_MAX_DEPTH) {
    return fail(s, ZCBOR_ERR_DEPTH);
  }
  const uint8_t b = static_cast<uint8_t>(major << 5 | kAiIndefinite);
  // Items are not counted while encoding, so writing a value for each map key is up to the caller.
  return put_bytes(s, &b, 1) && push_frame(s, 0, true);
}

/* ------------------------------------------------------------ decoding */

/* Reads the head at pos without consuming it. */
int read_head(const zcbor_state *s, size_t pos, head *h) {
  if (pos >= s->size) {
    return ZCBOR_ERR_NO_PAYLOAD;
  }
  const uint8_t b = s->payload[pos];
  h->major = b >> 5;
  h->ai = b & 0x1F;
  h->value = 0;
  h->len = 1;
  if (h->ai < 24) {
    h->value = h->ai;
    return ZCBOR_SUCCESS;
  }
  // Accepted here for any major type. Callers for which an indefinite length has no meaning must
  // reject it themselves.
  if (h->ai == kAiIndefinite) {
    return ZCBOR_SUCCESS;
  }
  // Values 28 to 30 are reserved in CBOR and have no defined length.
  if (h->ai > 27) {
    return ZCBOR_ERR_INVALID;
  }
  // 24, 25, 26 and 27 give 1, 2, 4 and 8 bytes. As pos is below size, the subtraction in the next
  // test cannot wrap.
  const size_t n = size_t{1} << (h->ai - 24);
  if (n > s->size - pos - 1) {
    return ZCBOR_ERR_NO_PAYLOAD;
  }
  for (size_t i = 0; i < n; i++) {
    h->value = h->value << 8 | s->payload[pos + 1 + i];
  }
  h->len = 1 + n;
  return ZCBOR_SUCCESS;
}

/* True when the innermost container (or the payload) holds no more item. */
bool container_done(const zcbor_state *s) {
  // Outside any container the payload is read as a plain sequence of items up to its last byte.
  if (s->depth == 0) {
    return s->pos >= s->size;
  }
  const zcbor_frame &f = s->frames[s->depth - 1];
  // When the payload runs out before the break this is false. A loop over the items then tries
  // another read and gets an error, instead of taking the cut-off container for a finished one.
  if (f.indefinite) {
    return s->pos < s->size && s->payload[s->pos] == kBreak;
  }
  return f.remaining == 0;
}

/* Takes the head of the next item of the innermost container, counting it
 * there. */
bool take_head(zcbor_state *s, head *h) {
  if (s->err != ZCBOR_SUCCESS) {
    return false;
  }
  if (s->out != nullptr) {
    return fail(s, ZCBOR_ERR_INVALID);
  }
  // Without this test a break would be taken for an item, and a definite container would run on
  // into the items of its parent.
  if (container_done(s)) {
    return fail(s, ZCBOR_ERR_NO_PAYLOAD);
  }
  const int err = read_head(s, s->pos, h);
  if (err != ZCBOR_SUCCESS) {
    return fail(s, err);
  }
  s->pos += h->len;
  // Only definite containers count down. A nested container is charged to its parent as one item,
  // because its own frame is pushed after this.
  if (s->depth > 0 && !s->frames[s->depth - 1].indefinite) {
    s->frames[s->depth - 1].remaining--;
  }
  return true;
}

bool container_start_decode(zcbor_state *s, uint8_t major) {
  head h;
  if (s->err != ZCBOR_SUCCESS) {
    return false;
  }
  const size_t at = s->pos;
  // A head that cannot be read is left to take_head, which records the exact error.
  if (read_head(s, at, &h) == ZCBOR_SUCCESS && h.major != major) {
    return fail(s, ZCBOR_ERR_WRONG_TYPE);
  }
  if (!take_head(s, &h)) {
    return false;
  }
  if (h.ai == kAiIndefinite) {
    return push_frame(s, 0, true);
  }
  // A map of 3 pairs holds 6 items. The doubling can wrap (2^63 pairs give 0), so the test below
  // checks h.value as well as items.
  const uint64_t items = major == kMajorMap ? h.value * 2 : h.value;
  /* Every item takes at least one byte: a count beyond the payload cannot
   * be met. */
  if (h.value > s->size - s->pos || items > s->size - s->pos) {
    return fail(s, ZCBOR_ERR_NO_PAYLOAD);
  }
  return push_frame(s, static_cast<uint32_t>(items), false);
}

bool string_decode(zcbor_state *s, uint8_t major, zcbor_string *value) {
  head h;
  if (s->err != ZCBOR_SUCCESS) {
    return false;
  }
  // At the end of a container the next byte is a break or belongs to the parent, so its type says
  // nothing. take_head then reports that no item is left.
  if (read_head(s, s->pos, &h) == ZCBOR_SUCCESS && !container_done(s)) {
    if (h.major != major) {
      return fail(s, ZCBOR_ERR_WRONG_TYPE);
    }
    if (h.ai == kAiIndefinite) {
      return fail(s, ZCBOR_ERR_INVALID); /* chunked strings are not taken */
    }
  }
  if (!take_head(s, &h)) {
    return false;
  }
  // Compared as 64-bit before the narrowing to size_t, so a huge length cannot be cut down to one
  // that fits.
  if (h.value > s->size - s->pos) {
    return fail(s, ZCBOR_ERR_NO_PAYLOAD);
  }
  // No copy is made: the result is valid only as long as the payload buffer is.
  value->value = s->payload + s->pos;
  value->len = static_cast<size_t>(h.value);
  s->pos += value->len;
  return true;
}

/* Decodes an integer of major type 0 or 1 into a 65-bit range: sign and
 * magnitude (a negative item n stands for -1 - n). */
bool integer_decode(zcbor_state *s, bool *negative, uint64_t *magnitude) {
  head h;
  if (s->err != ZCBOR_SUCCESS) {
    return false;
  }
  // Indefinite length does not exist for integers and is reported as a wrong type. End of
  // container and unreadable heads are left to take_head.
  if (read_head(s, s->pos, &h) == ZCBOR_SUCCESS && !container_done(s) &&
      ((h.major != kMajorUint && h.major != kMajorNint) || h.ai == kAiIndefinite)) {
    return fail(s, ZCBOR_ERR_WRONG_TYPE);
  }
  if (!take_head(s, &h)) {
    return false;
  }
  *negative = h.major == kMajorNint;
  *magnitude = h.value;
  return true;
}

// Splits the 16 bits into sign, 5 exponent bits and 10 mantissa bits. 0xC100 has exponent 16 and
// mantissa 256, so v is 1280 * 2^-9 = 2.5 and the result is -2.5.
double half_to_double(uint16_t half) {
  const int exp = (half >> 10) & 0x1F;
  const int mant = half & 0x3FF;
  double v;
  if (exp == 0) {
    // Exponent 0 marks zero and subnormal numbers, which lack the implicit leading 1 that the
    // normal case adds as 1024.
    v = std::ldexp(mant, -24);
  } else if (exp == 31) {
    v = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else {
    v = std::ldexp(mant + 1024, exp - 25);
  }
  // Negating at the end also gives negative zero and negative infinity.
  return (half & 0x8000) ? -v : v;
}

/* Decodes a float of one of the allowed initial bytes (0 for any). */
bool float_decode_as(zcbor_state *s, uint8_t only, double *value) {
  head h;
  if (s->err != ZCBOR_SUCCESS) {
    return false;
  }
  if (read_head(s, s->pos, &h) == ZCBOR_SUCCESS && !container_done(s)) {
    // The whole first byte is compared because floats share their major type with booleans and
    // null.
    const uint8_t b = s->payload[s->pos];
    const bool is_float = b == kFloat16 || b == kFloat32 || b == kFloat64;
    if (!is_float || (only != 0 && b != only)) {
      return fail(s, ZCBOR_ERR_WRONG_TYPE);
    }
  }
  // Saved before take_head moves pos. The 0 only stands in at the end of the payload, where
  // take_head fails anyway.
  const uint8_t initial = s->pos < s->size ? s->payload[s->pos] : 0;
  if (!take_head(s, &h)) {
    return false;
  }
  if (initial == kFloat16) {
    *value = half_to_double(static_cast<uint16_t>(h.value));
  } else if (initial == kFloat32) {
    // The argument holds the raw IEEE 754 bits; memcpy reinterprets them, where a cast would
    // convert the number.
    const auto bits = static_cast<uint32_t>(h.value);
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    *value = f;
  } else {
    // Only a float64 can get here, as other first bytes were refused above.
    double d;
    std::memcpy(&d, &h.value, sizeof(d));
    *value = d;
  }
  return true;
}

/* Skips one item; depth counts the containers entered on the way. */
bool skip_item(zcbor_state *s, unsigned depth) {
  head h;
  if (s->err != ZCBOR_SUCCESS) {
    return false;
  }
  // Tags raise depth as well as containers, so a long chain of tags cannot recurse without limit.
  if (depth > ZCBOR_MAX_DEPTH) {
    return fail(s, ZCBOR_ERR_DEPTH);
  }
  // Tested before the head is read, since a break would otherwise look like an item of major type
  // 7.
  if (container_done(s)) {
    return fail(s, ZCBOR_ERR_NO_PAYLOAD);
  }
  const int err = read_head(s, s->pos, &h);
  if (err != ZCBOR_SUCCESS) {
    return fail(s, err);
  }
  switch (h.major) {
    case kMajorUint:
    case kMajorNint: {
      bool neg;
      uint64_t mag;
      return integer_decode(s, &neg, &mag);
    }
    case kMajorBstr:
    case kMajorTstr: {
      zcbor_string str;
      return string_decode(s, h.major, &str);
    }
    case kMajorList:
    case kMajorMap:
      if (!container_start_decode(s, h.major)) {
        return false;
      }
      // Nested calls consume the items and count them down in the frame just pushed; in a definite
      // map, keys and values count one by one.
      while (!container_done(s)) {
        if (!skip_item(s, depth + 1)) {
          return false;
        }
      }
      return zcbor_container_end_decode(s);
    case kMajorTag:
      // If take_head failed, its own error stays recorded, because fail does not overwrite one.
      if (h.ai == kAiIndefinite || !take_head(s, &h)) {
        return fail(s, ZCBOR_ERR_INVALID);
      }
      /* The tag is not an item of the container: give back its count. */
      if (s->depth > 0 && !s->frames[s->depth - 1].indefinite) {
        s->frames[s->depth - 1].remaining++;
      }
      // The tagged item is charged to the container by this call, so tag and content count as one
      // item together.
      return skip_item(s, depth + 1);
    default:
      if (h.ai == kAiIndefinite) {
        return fail(s, ZCBOR_ERR_INVALID); /* a break where an item belongs */
      }
      // Simple values and floats carry their content in the head argument, so taking the head
      // skips them whole.
      return take_head(s, &h);
  }
}

}  // namespace

bool zcbor_error_set(zcbor_state *state, int err) {
  // Keeping the first error preserves the cause when later calls fail as a consequence.
  if (state->err == ZCBOR_SUCCESS) {
    state->err = err;
  }
  return false;
}

/* ------------------------------------------------------------ encoding */

void zcbor_encode_init(zcbor_state *state, uint8_t *buf, size_t size) {
  *state = {};
  // A non-null out marks the state as an encoder, and the decode calls refuse it.
  state->out = buf;
  state->payload = buf;
  // With a null buffer writes fail for lack of room instead of reaching memcpy.
  state->size = buf != nullptr ? size : 0;
}

bool zcbor_map_start_encode(zcbor_state *state) { return container_start_encode(state, kMajorMap); }

bool zcbor_list_start_encode(zcbor_state *state) { return container_start_encode(state, kMajorList); }

bool zcbor_container_end_encode(zcbor_state *state) {
  if (state->err != ZCBOR_SUCCESS) {
    return false;
  }
  if (state->depth == 0) {
    return fail(state, ZCBOR_ERR_UNBALANCED);
  }
  // The break is written before the container is popped, so when the buffer is full the container
  // still counts as open.
  if (!put_bytes(state, &kBreak, 1)) {
    return false;
  }
  state->depth--;
  return true;
}

bool zcbor_uint_encode(zcbor_state *state, uint64_t value) { return put_head(state, kMajorUint, value); }

// CBOR stores a negative number v as -1 - v under major type 1: -10 becomes argument 9, the byte
// 0x29.
bool zcbor_int_encode(zcbor_state *state, int64_t value) {
  if (value >= 0) {
    return put_head(state, kMajorUint, static_cast<uint64_t>(value));
  }
  /* -1 - value without overflow for INT64_MIN. */
  return put_head(state, kMajorNint, ~static_cast<uint64_t>(value));
}

bool zcbor_float32_encode(zcbor_state *state, float value) {
  uint32_t bits;
  // Takes the bits unchanged. The shifts then put the high byte first whatever the byte order of
  // the machine: 1.0 becomes 0xFA 0x3F 0x80 0x00 0x00.
  std::memcpy(&bits, &value, sizeof(bits));
  const uint8_t b[5] = {kFloat32, static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                        static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  return put_bytes(state, b, sizeof(b));
}

bool zcbor_float64_encode(zcbor_state *state, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  uint8_t b[9] = {kFloat64};
  for (size_t i = 0; i < 8; i++) {
    b[1 + i] = static_cast<uint8_t>(bits >> (8 * (7 - i)));
  }
  return put_bytes(state, b, sizeof(b));
}

bool zcbor_bool_encode(zcbor_state *state, bool value) {
  const uint8_t b = value ? kTrue : kFalse;
  return put_bytes(state, &b, 1);
}

bool zcbor_tstr_encode(zcbor_state *state, const char *value, size_t len) {
  if (value == nullptr && len > 0) {
    return fail(state, ZCBOR_ERR_WRONG_VALUE);
  }
  // Head and content are written separately. If only the head fits, it stays in the buffer and
  // counts in pos, so output may be used only when no error is recorded.
  return put_head(state, kMajorTstr, len) && put_bytes(state, value, len);
}

bool zcbor_bstr_encode(zcbor_state *state, const uint8_t *value, size_t len) {
  if (value == nullptr && len > 0) {
    return fail(state, ZCBOR_ERR_WRONG_VALUE);
  }
  return put_head(state, kMajorBstr, len) && put_bytes(state, value, len);
}

bool zcbor_tstr_encode_max(zcbor_state *state, const char *value, size_t len, size_t max_len) {
  // The limit is in bytes, not characters, and is tested before anything is written.
  if (len > max_len) {
    return fail(state, ZCBOR_ERR_WRONG_RANGE);
  }
  return zcbor_tstr_encode(state, value, len);
}

/* ------------------------------------------------------------ decoding */

void zcbor_decode_init(zcbor_state *state, const uint8_t *payload, size_t len) {
  *state = {};
  // out stays null from the reset, which is how the decode calls recognise their own kind of
  // state.
  state->payload = payload;
  state->size = payload != nullptr ? len : 0;
}

bool zcbor_map_start_decode(zcbor_state *state) { return container_start_decode(state, kMajorMap); }

bool zcbor_list_start_decode(zcbor_state *state) { return container_start_decode(state, kMajorList); }

bool zcbor_container_end_decode(zcbor_state *state) {
  if (state->err != ZCBOR_SUCCESS) {
    return false;
  }
  if (state->depth == 0) {
    return fail(state, ZCBOR_ERR_UNBALANCED);
  }
  const zcbor_frame &f = state->frames[state->depth - 1];
  // The break is consumed here alone; take_head stops in front of it. The parent needs no update,
  // as it counted this container when it was opened.
  if (f.indefinite) {
    if (state->pos >= state->size) {
      return fail(state, ZCBOR_ERR_NO_PAYLOAD);
    }
    if (state->payload[state->pos] != kBreak) {
      return fail(state, ZCBOR_ERR_NOT_AT_END);
    }
    state->pos++;
  } else if (f.remaining != 0) {
    return fail(state, ZCBOR_ERR_NOT_AT_END);
  }
  state->depth--;
  return true;
}

bool zcbor_at_container_end(const zcbor_state *state) {
  // After an error this stays false, so a loop that runs until the end must also stop when an item
  // call fails.
  return state->err == ZCBOR_SUCCESS && state->out == nullptr && container_done(state);
}

bool zcbor_uint64_decode(zcbor_state *state, uint64_t *value) {
  bool neg = false;
  uint64_t mag = 0;
  if (!integer_decode(state, &neg, &mag)) {
    return false;
  }
  // The item has already been consumed at this point, but the recorded error stops further
  // decoding.
  if (neg) {
    return fail(state, ZCBOR_ERR_WRONG_VALUE);
  }
  *value = mag;
  return true;
}

bool zcbor_uint32_decode(zcbor_state *state, uint32_t *value) {
  uint64_t v;
  if (!zcbor_uint64_decode(state, &v)) {
    return false;
  }
  if (v > std::numeric_limits<uint32_t>::max()) {
    return fail(state, ZCBOR_ERR_WRONG_VALUE);
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

bool zcbor_int64_decode(zcbor_state *state, int64_t *value) {
  bool neg = false;
  uint64_t mag = 0;
  if (!integer_decode(state, &neg, &mag)) {
    return false;
  }
  // One limit serves both signs: the largest magnitude let through, 2^63 - 1, gives -1 - (2^63 -
  // 1) = -2^63, which is INT64_MIN.
  if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fail(state, ZCBOR_ERR_WRONG_VALUE);
  }
  *value = neg ? -1 - static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
  return true;
}

bool zcbor_int32_decode(zcbor_state *state, int32_t *value) {
  int64_t v;
  if (!zcbor_int64_decode(state, &v)) {
    return false;
  }
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return fail(state, ZCBOR_ERR_WRONG_VALUE);
  }
  *value = static_cast<int32_t>(v);
  return true;
}

bool zcbor_uint_expect(zcbor_state *state, uint64_t value) {
  uint64_t v;
  if (!zcbor_uint64_decode(state, &v)) {
    return false;
  }
  return v == value || fail(state, ZCBOR_ERR_WRONG_VALUE);
}

bool zcbor_float32_decode(zcbor_state *state, float *value) {
  // Going through double loses nothing, since a double holds any finite float32 exactly.
  double d = 0;
  if (!float_decode_as(state, kFloat32, &d)) {
    return false;
  }
  *value = static_cast<float>(d);
  return true;
}

bool zcbor_float64_decode(zcbor_state *state, double *value) { return float_decode_as(state, kFloat64, value); }

bool zcbor_float_decode(zcbor_state *state, double *value) { return float_decode_as(state, 0, value); }

bool zcbor_bool_decode(zcbor_state *state, bool *value) {
  head h;
  if (state->err != ZCBOR_SUCCESS) {
    return false;
  }
  if (!container_done(state) && state->pos < state->size) {
    const uint8_t b = state->payload[state->pos];
    if (b != kTrue && b != kFalse) {
      return fail(state, ZCBOR_ERR_WRONG_TYPE);
    }
  }
  // The head argument is 21 for 0xF5 and 20 for 0xF4, which tells true from false below.
  if (!take_head(state, &h)) {
    return false;
  }
  *value = h.value == (kTrue & 0x1F);
  return true;
}

bool zcbor_tstr_decode(zcbor_state *state, zcbor_string *value) { return string_decode(state, kMajorTstr, value); }

bool zcbor_bstr_decode(zcbor_state *state, zcbor_string *value) { return string_decode(state, kMajorBstr, value); }

bool zcbor_tstr_decode_max(zcbor_state *state, zcbor_string *value, size_t max_len) {
  // Decoded into a local first, so a string over the limit leaves *value untouched.
  zcbor_string s;
  if (!zcbor_tstr_decode(state, &s)) {
    return false;
  }
  if (s.len > max_len) {
    return fail(state, ZCBOR_ERR_WRONG_RANGE);
  }
  *value = s;
  return true;
}

// Containers already open use up the same frames: with 6 open, the skipped item may nest 2
// containers deep.
bool zcbor_any_skip(zcbor_state *state) { return skip_item(state, 0); }

int zcbor_peek_major(const zcbor_state *state) {
  head h;
  // A malformed or cut-off head also gives -1 and records no error; the next decode call on it
  // does.
  if (state->err != ZCBOR_SUCCESS || state->out != nullptr || container_done(state) ||
      read_head(state, state->pos, &h) != ZCBOR_SUCCESS) {
    return -1;
  }
  return h.major;
}

bool zcbor_uint_peek(const zcbor_state *state, uint64_t *value) {
  head h;
  if (zcbor_peek_major(state) != kMajorUint || read_head(state, state->pos, &h) != ZCBOR_SUCCESS ||
      h.ai == kAiIndefinite) {
    return false;
  }
  *value = h.value;
  return true;
}

bool zcbor_float_peek(const zcbor_state *state) {
  if (zcbor_peek_major(state) != kMajorSimple) {
    return false;
  }
  // In bounds, because a successful peek has shown that a byte exists at pos.
  const uint8_t b = state->payload[state->pos];
  return b == kFloat16 || b == kFloat32 || b == kFloat64;
}
