/*
 * CoAP message library: message build and parse, option coding, block-wise
 * transfer state and the retransmission timing of confirmable messages.
 */
#include "net/coap.h"

#include <atomic>
#include <cstring>

#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/random.h"

namespace {

constexpr uint8_t kPayloadMarker = 0xFF;
constexpr uint8_t kExt8 = 13;
constexpr uint8_t kExt16 = 14;
constexpr uint8_t kReserved = 15;
constexpr uint16_t kExt8Base = 13;
constexpr uint16_t kExt16Base = 269;

/* Nibble and extension bytes for an option delta or length. */
uint8_t ext_encode(uint16_t v, uint8_t *ext, uint8_t *ext_len) {
  // Values up to 12 fit the nibble, 13 to 268 take one extra byte, and larger ones two. For
  // example, 300 gives nibble 14 and the bytes 0x00 0x1F, since 300 - 269 = 31.
  if (v < kExt8Base) {
    *ext_len = 0;
    return static_cast<uint8_t>(v);
  }
  if (v < kExt16Base) {
    ext[0] = static_cast<uint8_t>(v - kExt8Base);
    *ext_len = 1;
    return kExt8;
  }
  const uint16_t e = static_cast<uint16_t>(v - kExt16Base);
  ext[0] = static_cast<uint8_t>(e >> 8);
  ext[1] = static_cast<uint8_t>(e);
  *ext_len = 2;
  return kExt16;
}

/* Reads an extended delta or length at data[*pos]; false when it runs
 * past end or uses the reserved nibble. */
bool ext_decode(uint8_t nibble, const uint8_t *data, uint16_t end, uint16_t *pos, uint16_t *out) {
  if (nibble < kExt8) {
    *out = nibble;
    return true;
  }
  if (nibble == kExt8) {
    if (*pos + 1 > end) {
      return false;
    }
    *out = static_cast<uint16_t>(data[*pos] + kExt8Base);
    *pos += 1;
    return true;
  }
  if (nibble == kExt16) {
    if (*pos + 2 > end) {
      return false;
    }
    const uint32_t v = ((uint32_t{data[*pos]} << 8) | data[*pos + 1]) + kExt16Base;
    // Two extension bytes can reach 65535 + 269, more than the 16-bit result holds, so such values
    // are refused rather than wrapped.
    if (v > 0xFFFF) {
      return false;
    }
    *out = static_cast<uint16_t>(v);
    *pos += 2;
    return true;
  }
  return false;
}

/* Walks the options of a message: calls fn(code, value, len) for each until
 * it returns false. Returns the offset after the options (the payload
 * marker or the end), or -EINVAL for a malformed option. */
template <typename Fn>
int options_walk(const uint8_t *data, uint16_t start, uint16_t end, Fn fn) {
  uint16_t pos = start;
  uint16_t code = 0;
  while (pos < end) {
    const uint8_t b = data[pos];
    // Tested before the nibbles are split, because 0xFF would otherwise be refused below as two
    // reserved nibbles.
    if (b == kPayloadMarker) {
      return pos;
    }
    pos++;
    const uint8_t dn = b >> 4;
    const uint8_t ln = b & 0x0F;
    if (dn == kReserved || ln == kReserved) {
      return -EINVAL;
    }
    uint16_t delta;
    uint16_t len;
    // The order matters: both calls advance pos, and the delta's extension bytes come before those
    // of the length.
    if (!ext_decode(dn, data, end, &pos, &delta) || !ext_decode(ln, data, end, &pos, &len)) {
      return -EINVAL;
    }
    // Summed in 32 bits so that neither the option number nor the end of the value can wrap. This
    // check also keeps the value handed to fn inside the message.
    if (uint32_t{code} + delta > 0xFFFF || uint32_t{pos} + len > end) {
      return -EINVAL;
    }
    code = static_cast<uint16_t>(code + delta);
    if (!fn(code, data + pos, len)) {
      // An early stop leaves the later options unchecked, so the offset returned here isn't the
      // end of the options.
      return pos + len;
    }
    pos = static_cast<uint16_t>(pos + len);
  }
  return pos;
}

std::atomic<uint32_t> message_id{0};
std::atomic<bool> message_id_seeded{false};

}  // namespace

// Writes the header and token into the caller's buffer, which the packet goes on using, so it must
// outlive the packet. Version 1, type 0 and a 4-byte token give a first byte of 0x44. The cleared
// fields mean no options and no payload yet.
int coap_packet_init(coap_packet *cpkt, uint8_t *data, uint16_t max_len, uint8_t ver, uint8_t type,
                     uint8_t token_len, const uint8_t *token, uint8_t code, uint16_t id) {
  if (cpkt == nullptr || data == nullptr || token_len > COAP_TOKEN_MAX_LEN || max_len < 4u + token_len ||
      (token_len && token == nullptr)) {
    return -EINVAL;
  }
  data[0] = static_cast<uint8_t>(((ver & 3) << 6) | ((type & 3) << 4) | token_len);
  data[1] = code;
  data[2] = static_cast<uint8_t>(id >> 8);
  data[3] = static_cast<uint8_t>(id);
  if (token_len) {
    std::memcpy(data + 4, token, token_len);
  }
  *cpkt = {};
  cpkt->data = data;
  cpkt->max_len = max_len;
  cpkt->hdr_len = static_cast<uint8_t>(4 + token_len);
  cpkt->offset = cpkt->hdr_len;
  return 0;
}

int coap_packet_append_option(coap_packet *cpkt, uint16_t code, const uint8_t *value, uint16_t len) {
  // Options are stored as differences from the previous number, so they must be added in ascending
  // order. An equal number is fine and repeats the option with delta 0. Once the marker is
  // written, options are refused.
  if (cpkt == nullptr || code < cpkt->delta || cpkt->payload_start || (len && value == nullptr)) {
    return -EINVAL;
  }
  uint8_t dext[2], lext[2], dl, ll;
  const uint8_t dn = ext_encode(static_cast<uint16_t>(code - cpkt->delta), dext, &dl);
  const uint8_t ln = ext_encode(len, lext, &ll);
  const size_t need = 1u + dl + ll + len;
  // Checked before anything is written, so -ENOMEM leaves the packet as it was.
  if (cpkt->offset + need > cpkt->max_len) {
    return -ENOMEM;
  }
  uint8_t *p = cpkt->data + cpkt->offset;
  *p++ = static_cast<uint8_t>((dn << 4) | ln);
  std::memcpy(p, dext, dl);
  p += dl;
  std::memcpy(p, lext, ll);
  p += ll;
  if (len) {
    std::memcpy(p, value, len);
  }
  cpkt->offset = static_cast<uint16_t>(cpkt->offset + need);
  cpkt->opt_len = static_cast<uint16_t>(cpkt->opt_len + need);
  cpkt->delta = code;
  return 0;
}

int coap_append_option_int(coap_packet *cpkt, uint16_t code, unsigned int val) {
  uint8_t buf[4];
  uint16_t len = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint8_t b = static_cast<uint8_t>(val >> shift);
    // Drops leading zero bytes but keeps later ones: 300 becomes 0x01 0x2C, 256 becomes 0x01 0x00,
    // and 0 becomes an option of length 0.
    if (len || b) {
      buf[len++] = b;
    }
  }
  return coap_packet_append_option(cpkt, code, buf, len);
}

int coap_packet_append_payload_marker(coap_packet *cpkt) {
  if (cpkt == nullptr || cpkt->payload_start) {
    return -EINVAL;
  }
  if (cpkt->offset + 1u > cpkt->max_len) {
    return -ENOMEM;
  }
  cpkt->data[cpkt->offset++] = kPayloadMarker;
  // Lies past the header and the marker, so it can't be 0 here, which lets 0 mean that there is no
  // payload. Add the marker only when payload follows, as coap_packet_parse refuses a message that
  // ends with it.
  cpkt->payload_start = cpkt->offset;
  return 0;
}

// Can be called repeatedly to add the payload in pieces; each call continues at offset and fails
// whole if its piece doesn't fit.
int coap_packet_append_payload(coap_packet *cpkt, const uint8_t *payload, uint16_t len) {
  if (cpkt == nullptr || !cpkt->payload_start || (len && payload == nullptr)) {
    return -EINVAL;
  }
  if (cpkt->offset + size_t{len} > cpkt->max_len) {
    return -ENOMEM;
  }
  if (len) {
    std::memcpy(cpkt->data + cpkt->offset, payload, len);
  }
  cpkt->offset = static_cast<uint16_t>(cpkt->offset + len);
  return 0;
}

// Checks the header and walks the options once, so a malformed one is found here. The packet
// points into data rather than copying it, and a failure in the options leaves cpkt partly filled.
int coap_packet_parse(coap_packet *cpkt, uint8_t *data, uint16_t len) {
  if (cpkt == nullptr || data == nullptr || len < 4) {
    return -EINVAL;
  }
  const uint8_t tkl = data[0] & 0x0F;
  if ((data[0] >> 6) != COAP_VERSION_1 || tkl > COAP_TOKEN_MAX_LEN || len < 4u + tkl) {
    return -EINVAL;
  }
  *cpkt = {};
  cpkt->data = data;
  // Capacity equals the received length, so nothing can be appended to a parsed packet.
  cpkt->max_len = len;
  cpkt->offset = len;
  cpkt->hdr_len = static_cast<uint8_t>(4 + tkl);
  uint16_t last = 0;
  const int end = options_walk(data, cpkt->hdr_len, len, [&](uint16_t code, const uint8_t *, uint16_t) {
    last = code;
    return true;
  });
  if (end < 0) {
    return -EINVAL;
  }
  cpkt->delta = last;
  // Counts the options alone, without the payload marker.
  cpkt->opt_len = static_cast<uint16_t>(end - cpkt->hdr_len);
  if (end < len) {
    /* A payload marker must be followed by a payload. */
    if (end + 1 >= len) {
      return -EINVAL;
    }
    cpkt->payload_start = static_cast<uint16_t>(end + 1);
  }
  return 0;
}

uint8_t coap_header_get_version(const coap_packet *cpkt) { return cpkt->data[0] >> 6; }
uint8_t coap_header_get_type(const coap_packet *cpkt) { return (cpkt->data[0] >> 4) & 3; }
uint8_t coap_header_get_code(const coap_packet *cpkt) { return cpkt->data[1]; }
uint16_t coap_header_get_id(const coap_packet *cpkt) {
  return static_cast<uint16_t>((cpkt->data[2] << 8) | cpkt->data[3]);
}

// The token buffer needs room for COAP_TOKEN_MAX_LEN bytes, as the length comes from the message.
// A length above that copies nothing and returns 0.
uint8_t coap_header_get_token(const coap_packet *cpkt, uint8_t *token) {
  const uint8_t tkl = cpkt->data[0] & 0x0F;
  if (tkl > COAP_TOKEN_MAX_LEN) {
    return 0;
  }
  std::memcpy(token, cpkt->data + 4, tkl);
  return tkl;
}

// Collects up to veclen options with this number and returns how many were found, 0 if there are
// none. The values point into the packet's buffer and last only as long as it does.
int coap_find_options(const coap_packet *cpkt, uint16_t code, coap_option *options, uint16_t veclen) {
  if (cpkt == nullptr) {
    return -EINVAL;
  }
  // payload_start is one past the marker, so stepping back by one ends the walk at the marker.
  // Without a payload the options run up to offset.
  const uint16_t end = cpkt->payload_start ? static_cast<uint16_t>(cpkt->payload_start - 1) : cpkt->offset;
  int found = 0;
  const int rc = options_walk(cpkt->data, cpkt->hdr_len, end, [&](uint16_t c, const uint8_t *v, uint16_t l) {
    if (c == code && found < veclen) {
      options[found++] = {c, l, v};
    }
    // Option numbers don't decrease along the message, so the walk can stop at the first one
    // beyond code, or once the array is full.
    return c <= code && found < veclen;
  });
  return rc < 0 ? rc : found;
}

// Returns 64 bits so that every 32-bit value stays distinct from the negative error codes. An
// option of length 0 reads as 0, matching coap_append_option_int.
int64_t coap_get_option_int(const coap_packet *cpkt, uint16_t code) {
  coap_option opt;
  const int n = coap_find_options(cpkt, code, &opt, 1);
  if (n < 0) {
    return n;
  }
  if (n == 0) {
    return -ENOENT;
  }
  if (opt.len > 4) {
    return -EINVAL;
  }
  uint32_t v = 0;
  for (uint16_t i = 0; i < opt.len; i++) {
    v = (v << 8) | opt.value[i];
  }
  return v;
}

const uint8_t *coap_packet_get_payload(const coap_packet *cpkt, uint16_t *len) {
  // A marker with nothing after it yet, as in a packet being built, also counts as no payload.
  if (cpkt == nullptr || !cpkt->payload_start || cpkt->offset <= cpkt->payload_start) {
    if (len) {
      *len = 0;
    }
    return nullptr;
  }
  if (len) {
    *len = static_cast<uint16_t>(cpkt->offset - cpkt->payload_start);
  }
  return cpkt->data + cpkt->payload_start;
}

uint16_t coap_next_id(void) {
  bool expected = false;
  if (message_id_seeded.compare_exchange_strong(expected, true)) {
    message_id = sys_rand32_get();
  }
  // The counter has 32 bits but only the low 16 are used, so the id after 0xFFFF is 0.
  return static_cast<uint16_t>(message_id.fetch_add(1) + 1);
}

void coap_token_generate(uint8_t token[COAP_TOKEN_MAX_LEN]) { sys_rand_get(token, COAP_TOKEN_MAX_LEN); }

/* ------------------------------------------------------- block-wise */

coap_block_size coap_bytes_to_block_size(size_t bytes) {
  uint8_t s = COAP_BLOCK_16;
  // Picks the largest block that fits in bytes: 100 gives 64, as 128 would be too large. Below 16
  // the result is still the 16-byte block, and the loop stops at 1024.
  while (s < COAP_BLOCK_1024 && (size_t{16} << (s + 1)) <= bytes) {
    s++;
  }
  return static_cast<coap_block_size>(s);
}

int coap_block_transfer_init(coap_block_context *ctx, coap_block_size block_size, size_t total_size) {
  if (ctx == nullptr || block_size > COAP_BLOCK_1024) {
    return -EINVAL;
  }
  *ctx = {total_size, 0, block_size};
  return 0;
}

int coap_append_block2_option(coap_packet *cpkt, const coap_block_context *ctx) {
  const uint32_t num = static_cast<uint32_t>(ctx->current / coap_block_size_to_bytes(ctx->block_size));
  // The more flag is false because this option asks for a block by number; with current at 128 and
  // 64-byte blocks it asks for number 2.
  return coap_append_option_int(cpkt, COAP_OPTION_BLOCK2, coap_block_option_value(num, false, ctx->block_size));
}

int coap_append_block1_option(coap_packet *cpkt, const coap_block_context *ctx) {
  const size_t bytes = coap_block_size_to_bytes(ctx->block_size);
  const uint32_t num = static_cast<uint32_t>(ctx->current / bytes);
  // True while data remains after this block. For 100 bytes in 64-byte blocks it is true at 0 and
  // false at 64; a total of exactly 128 also ends at 64.
  const bool more = ctx->current + bytes < ctx->total_size;
  return coap_append_option_int(cpkt, COAP_OPTION_BLOCK1, coap_block_option_value(num, more, ctx->block_size));
}

int coap_append_size2_option(coap_packet *cpkt, const coap_block_context *ctx) {
  return coap_append_option_int(cpkt, COAP_OPTION_SIZE2, static_cast<unsigned>(ctx->total_size));
}

int coap_append_size1_option(coap_packet *cpkt, const coap_block_context *ctx) {
  return coap_append_option_int(cpkt, COAP_OPTION_SIZE1, static_cast<unsigned>(ctx->total_size));
}

int coap_get_block_option(const coap_packet *cpkt, uint16_t code, coap_block_option *out) {
  coap_option opt;
  const int n = coap_find_options(cpkt, code, &opt, 1);
  if (n < 0) {
    return n;
  }
  if (n == 0) {
    return -ENOENT;
  }
  // A block option takes at most three bytes: the number above, then one more bit, then three size
  // bits.
  if (opt.len > 3) {
    return -EINVAL;
  }
  uint32_t v = 0;
  for (uint16_t i = 0; i < opt.len; i++) {
    v = (v << 8) | opt.value[i];
  }
  if ((v & 7) == 7) {
    return -EINVAL;
  }
  // A value of 0x2A gives number 2, more set and size 2, that is 64-byte blocks, so the block
  // starts at byte 128.
  out->num = v >> 4;
  out->more = (v & 8) != 0;
  out->size = static_cast<coap_block_size>(v & 7);
  return 0;
}

int64_t coap_get_block2_offset(const coap_packet *cpkt) {
  coap_block_option b;
  const int err = coap_get_block_option(cpkt, COAP_OPTION_BLOCK2, &b);
  if (err) {
    return err;
  }
  // The block size is 16 << size, so shifting by size + 4 multiplies the number by it.
  return int64_t{b.num} << (b.size + 4);
}

// Takes over the position and block size of a received block. Call it before coap_next_block for
// the same response, which steps on from the values stored here.
int coap_update_from_block(const coap_packet *cpkt, coap_block_context *ctx) {
  coap_block_option b;
  const int err = coap_get_block_option(cpkt, COAP_OPTION_BLOCK2, &b);
  if (err) {
    return err;
  }
  // The peer may shrink the blocks but not enlarge them beyond what the context holds.
  if (b.size > ctx->block_size) {
    return -EINVAL;
  }
  ctx->block_size = b.size;
  ctx->current = size_t{b.num} << (b.size + 4);
  const int64_t size2 = coap_get_option_int(cpkt, COAP_OPTION_SIZE2);
  // A missing or invalid size option comes back negative and leaves the known total alone.
  if (size2 > 0) {
    ctx->total_size = static_cast<size_t>(size2);
  }
  return 0;
}

// Moves on to the block after the current one: from 128 with 64-byte blocks to 192. A return of 0
// covers both the last block and a missing or malformed option, and leaves the context unchanged.
size_t coap_next_block(const coap_packet *cpkt, coap_block_context *ctx) {
  coap_block_option b;
  if (coap_get_block_option(cpkt, COAP_OPTION_BLOCK2, &b) || !b.more) {
    return 0;
  }
  ctx->current += coap_block_size_to_bytes(ctx->block_size);
  return ctx->current;
}

/* ------------------------------------------------- retransmissions */

coap_transmission_parameters coap_get_transmission_parameters(void) { return {2000, 150, 200, 4}; }

int coap_pending_init(coap_pending *pending, const coap_packet *request, const net_sockaddr *addr,
                      const coap_transmission_parameters *params) {
  if (pending == nullptr || request == nullptr || request->offset < 4) {
    return -EINVAL;
  }
  *pending = {};
  if (addr) {
    pending->addr = *addr;
  }
  pending->id = coap_header_get_id(request);
  // Only the pointer is kept, so the request's buffer must stay intact while retransmissions are
  // possible. The length is fixed here, so the message has to be complete.
  pending->data = request->data;
  pending->len = request->offset;
  pending->params = params ? *params : coap_get_transmission_parameters();
  pending->retries = pending->params.max_retransmission;
  return 0;
}

// Returns true when a wait has been started and false when the retries are used up. With 4 retries
// it is true five times, once for the first wait and once per retry. With a back-off of 200
// percent, a first wait of 2400 ms is followed by 4800, 9600, 19200 and 38400.
bool coap_pending_cycle(coap_pending *pending) {
  const int64_t now = k_uptime_get();
  if (pending->timeout == 0) {
    /* First wait: the acknowledgement time-out times a random factor
     * between 1 and the configured upper end. */
    uint32_t t = pending->params.ack_timeout;
    const uint32_t spread = pending->params.ack_random_percent > 100 ? pending->params.ack_random_percent - 100u : 0u;
    if (spread) {
      // With 2000 ms and 150 percent, spread is 50 and the wait falls between 2000 and 3000 ms.
      // The + 1 makes the upper end reachable, and 64 bits keep the product from overflowing.
      t += static_cast<uint32_t>(uint64_t{t} * (sys_rand32_get() % (spread + 1)) / 100);
    }
    pending->t0 = now;
    // Kept above 0, because a time-out of 0 marks an entry whose first wait hasn't begun.
    pending->timeout = t ? t : 1;
    return true;
  }
  if (pending->retries == 0) {
    return false;
  }
  pending->retries--;
  pending->t0 = now;
  pending->timeout = static_cast<uint32_t>(uint64_t{pending->timeout} * pending->params.coap_backoff_percent / 100);
  return true;
}

void coap_pending_clear(coap_pending *pending) {
  if (pending) {
    // Don't cycle a cleared entry: its time-out of 0 would read as a first wait and return true.
    // Run coap_pending_init before using it again.
    pending->timeout = 0;
    pending->data = nullptr;
  }
}
