/*
 * CoAP message library (RFC 7252, block-wise transfer of RFC 7959): build
 * a message into a caller's buffer (header, token, options in ascending
 * number order, payload), parse a received one, read its header fields and
 * options, keep a block-wise transfer's state, and time a confirmable
 * message's retransmissions.
 *
 * Nothing here allocates, sleeps or keeps a lock: every function works on
 * the buffers and records it is given and may run in any thread. The one
 * shared state is the message id counter.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/socket.h"

inline constexpr uint8_t COAP_VERSION_1 = 1;
inline constexpr uint8_t COAP_TOKEN_MAX_LEN = 8;

enum coap_msgtype : uint8_t {
  COAP_TYPE_CON = 0,
  COAP_TYPE_NON_CON = 1,
  COAP_TYPE_ACK = 2,
  COAP_TYPE_RESET = 3,
};

/* Request codes. */
enum coap_method : uint8_t {
  COAP_METHOD_GET = 1,
  COAP_METHOD_POST = 2,
  COAP_METHOD_PUT = 3,
  COAP_METHOD_DELETE = 4,
  COAP_METHOD_FETCH = 5,
  COAP_METHOD_PATCH = 6,
  COAP_METHOD_IPATCH = 7,
};

/* A code as one number: class * 32 + detail (2.05 is 69). */
constexpr uint8_t COAP_MAKE_RESPONSE_CODE(uint8_t cls, uint8_t det) { return static_cast<uint8_t>((cls << 5) | det); }

enum coap_response_code : uint8_t {
  COAP_CODE_EMPTY = 0,
  COAP_RESPONSE_CODE_CREATED = COAP_MAKE_RESPONSE_CODE(2, 1),
  COAP_RESPONSE_CODE_DELETED = COAP_MAKE_RESPONSE_CODE(2, 2),
  COAP_RESPONSE_CODE_VALID = COAP_MAKE_RESPONSE_CODE(2, 3),
  COAP_RESPONSE_CODE_CHANGED = COAP_MAKE_RESPONSE_CODE(2, 4),
  COAP_RESPONSE_CODE_CONTENT = COAP_MAKE_RESPONSE_CODE(2, 5),
  COAP_RESPONSE_CODE_CONTINUE = COAP_MAKE_RESPONSE_CODE(2, 31),
  COAP_RESPONSE_CODE_BAD_REQUEST = COAP_MAKE_RESPONSE_CODE(4, 0),
  COAP_RESPONSE_CODE_UNAUTHORIZED = COAP_MAKE_RESPONSE_CODE(4, 1),
  COAP_RESPONSE_CODE_FORBIDDEN = COAP_MAKE_RESPONSE_CODE(4, 3),
  COAP_RESPONSE_CODE_NOT_FOUND = COAP_MAKE_RESPONSE_CODE(4, 4),
  COAP_RESPONSE_CODE_NOT_ACCEPTABLE = COAP_MAKE_RESPONSE_CODE(4, 6),
  COAP_RESPONSE_CODE_REQUEST_TOO_LARGE = COAP_MAKE_RESPONSE_CODE(4, 13),
  COAP_RESPONSE_CODE_INTERNAL_ERROR = COAP_MAKE_RESPONSE_CODE(5, 0),
  COAP_RESPONSE_CODE_SERVICE_UNAVAILABLE = COAP_MAKE_RESPONSE_CODE(5, 3),
};

enum coap_option_num : uint16_t {
  COAP_OPTION_IF_MATCH = 1,
  COAP_OPTION_URI_HOST = 3,
  COAP_OPTION_ETAG = 4,
  COAP_OPTION_OBSERVE = 6,
  COAP_OPTION_URI_PORT = 7,
  COAP_OPTION_URI_PATH = 11,
  COAP_OPTION_CONTENT_FORMAT = 12,
  COAP_OPTION_MAX_AGE = 14,
  COAP_OPTION_URI_QUERY = 15,
  COAP_OPTION_ACCEPT = 17,
  COAP_OPTION_BLOCK2 = 23,
  COAP_OPTION_BLOCK1 = 27,
  COAP_OPTION_SIZE2 = 28,
  COAP_OPTION_PROXY_URI = 35,
  COAP_OPTION_SIZE1 = 60,
};

enum coap_content_format : uint8_t {
  COAP_CONTENT_FORMAT_TEXT_PLAIN = 0,
  COAP_CONTENT_FORMAT_APP_LINK_FORMAT = 40,
  COAP_CONTENT_FORMAT_APP_XML = 41,
  COAP_CONTENT_FORMAT_APP_OCTET_STREAM = 42,
  COAP_CONTENT_FORMAT_APP_EXI = 47,
  COAP_CONTENT_FORMAT_APP_JSON = 50,
  COAP_CONTENT_FORMAT_APP_CBOR = 60,
};

/* A message being built or parsed in data[0, max_len). offset is the end
 * of what has been written (or the length of a parsed message). */
struct coap_packet {
  uint8_t *data;
  uint16_t offset;
  uint16_t max_len;
  uint8_t hdr_len;
  uint16_t opt_len;
  /* Number of the last option appended (options go in ascending order). */
  uint16_t delta;
  /* Offset of the payload, 0 for none. */
  uint16_t payload_start;
};

/* One option of a parsed message; value points into the message. */
struct coap_option {
  uint16_t code;
  uint16_t len;
  const uint8_t *value;
};

/* Builds a header and token into data. 0 or -EINVAL (token longer than 8,
 * buffer too small). */
int coap_packet_init(coap_packet *cpkt, uint8_t *data, uint16_t max_len, uint8_t ver, uint8_t type,
                     uint8_t token_len, const uint8_t *token, uint8_t code, uint16_t id);
/* Appends one option; code must not be below the last one appended. 0,
 * -EINVAL (order, payload already started) or -ENOMEM (no room). */
int coap_packet_append_option(coap_packet *cpkt, uint16_t code, const uint8_t *value, uint16_t len);
/* Appends an option holding val in the fewest bytes (0 is empty). */
int coap_append_option_int(coap_packet *cpkt, uint16_t code, unsigned int val);
int coap_packet_append_payload_marker(coap_packet *cpkt);
int coap_packet_append_payload(coap_packet *cpkt, const uint8_t *payload, uint16_t len);

/* Checks and indexes a received message of len bytes. 0, -EINVAL for a
 * malformed one (bad version, token length, option encoding, or a payload
 * marker with nothing after it). */
int coap_packet_parse(coap_packet *cpkt, uint8_t *data, uint16_t len);

uint8_t coap_header_get_version(const coap_packet *cpkt);
uint8_t coap_header_get_type(const coap_packet *cpkt);
uint8_t coap_header_get_code(const coap_packet *cpkt);
uint16_t coap_header_get_id(const coap_packet *cpkt);
/* Copies the token (up to 8 bytes) and returns its length. */
uint8_t coap_header_get_token(const coap_packet *cpkt, uint8_t *token);

/* The options numbered code, up to veclen of them, in message order.
 * Returns how many were found (0 when none); negative for a bad message. */
int coap_find_options(const coap_packet *cpkt, uint16_t code, coap_option *options, uint16_t veclen);
/* Value of the first option numbered code as an unsigned integer, or
 * -ENOENT when absent, -EINVAL when longer than 4 bytes. */
int64_t coap_get_option_int(const coap_packet *cpkt, uint16_t code);
/* The payload and its length (null and 0 for none). */
const uint8_t *coap_packet_get_payload(const coap_packet *cpkt, uint16_t *len);

/* The next message id (one counter for the whole program, random start). */
uint16_t coap_next_id(void);
/* 8 fresh random token bytes into token. */
void coap_token_generate(uint8_t token[COAP_TOKEN_MAX_LEN]);

/* ------------------------------------------------------- block-wise */

/* Block sizes as their exponent: bytes = 16 << value. */
enum coap_block_size : uint8_t {
  COAP_BLOCK_16 = 0,
  COAP_BLOCK_32 = 1,
  COAP_BLOCK_64 = 2,
  COAP_BLOCK_128 = 3,
  COAP_BLOCK_256 = 4,
  COAP_BLOCK_512 = 5,
  COAP_BLOCK_1024 = 6,
};

constexpr size_t coap_block_size_to_bytes(coap_block_size s) { return size_t{16} << s; }
/* The largest block size not above bytes (16 at least, 1024 at most). */
coap_block_size coap_bytes_to_block_size(size_t bytes);

/* State of one block-wise transfer: the byte offset of the next block and
 * the total size when the peer gave it (0 otherwise). */
struct coap_block_context {
  size_t total_size;
  size_t current;
  coap_block_size block_size;
};

/* A Block1 or Block2 option's fields. */
struct coap_block_option {
  uint32_t num;
  bool more;
  coap_block_size size;
};

int coap_block_transfer_init(coap_block_context *ctx, coap_block_size block_size, size_t total_size);
/* Block option value (num << 4 | more << 3 | size exponent). */
constexpr uint32_t coap_block_option_value(uint32_t num, bool more, coap_block_size size) {
  return (num << 4) | (more ? 0x8u : 0u) | size;
}
/* Request for the block at ctx->current (Block2, more flag clear). */
int coap_append_block2_option(coap_packet *cpkt, const coap_block_context *ctx);
/* Upload block at ctx->current; the more flag is set when the total size
 * runs beyond this block. */
int coap_append_block1_option(coap_packet *cpkt, const coap_block_context *ctx);
/* Size2 option with ctx->total_size (0 in a request asks for the size). */
int coap_append_size2_option(coap_packet *cpkt, const coap_block_context *ctx);
int coap_append_size1_option(coap_packet *cpkt, const coap_block_context *ctx);

/* Reads the message's option code (COAP_OPTION_BLOCK1 or BLOCK2). 0,
 * -ENOENT when absent, -EINVAL when malformed (size exponent 7, more
 * than 3 bytes). */
int coap_get_block_option(const coap_packet *cpkt, uint16_t code, coap_block_option *out);
/* Byte offset of a Block2 option's block, or a negative errno (no or bad
 * option). */
int64_t coap_get_block2_offset(const coap_packet *cpkt);

/* Takes a received response's Block2 (and Size2) into ctx: the peer's
 * block size when smaller, the block's offset as current, the total size
 * when given. 0, -ENOENT without Block2, -EINVAL for a bad option or a
 * larger block size than asked for. */
int coap_update_from_block(const coap_packet *cpkt, coap_block_context *ctx);
/* Moves ctx past the response's block: returns the offset of the next
 * block, or 0 when the response carried the last one. */
size_t coap_next_block(const coap_packet *cpkt, coap_block_context *ctx);

/* ------------------------------------------------- retransmissions */

struct coap_transmission_parameters {
  /* First acknowledgement time-out, ms. */
  uint32_t ack_timeout;
  /* Upper end of the random factor applied to the first time-out, %. */
  uint16_t ack_random_percent;
  /* Growth of the time-out per retransmission, %. */
  uint16_t coap_backoff_percent;
  uint8_t max_retransmission;
};

/* 2000 ms, 150 %, 200 %, 4 retransmissions. */
coap_transmission_parameters coap_get_transmission_parameters(void);

/* A confirmable message waiting for its acknowledgement. timeout is 0
 * until the first cycle; t0 is when the current wait began (uptime, ms). */
struct coap_pending {
  net_sockaddr addr;
  int64_t t0;
  uint32_t timeout;
  uint16_t id;
  uint8_t *data;
  uint16_t len;
  uint8_t retries;
  coap_transmission_parameters params;
};

/* Prepares pending for the message in request (default parameters when
 * params is null). 0 or -EINVAL. */
int coap_pending_init(coap_pending *pending, const coap_packet *request, const net_sockaddr *addr,
                      const coap_transmission_parameters *params);
/* Starts the next wait: the first call sets the randomised first time-out,
 * each later one uses up a retransmission and grows the time-out. False
 * when no retransmission is left. */
bool coap_pending_cycle(coap_pending *pending);
void coap_pending_clear(coap_pending *pending);
