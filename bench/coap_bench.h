// The message set of bench/coap_bench and the two sides that build and read
// it: the project's CoAP message library (coap_bench.cpp) and libcoap
// (coap_bench_libcoap.cpp). The two sides live in separate translation units
// because both libraries' headers name the same option constants.
#pragma once

#include <cstddef>
#include <cstdint>

namespace coap_bench {

constexpr size_t kMaxMessage = 1152;

/* Header fields and token, as put in and as read back. */
struct header {
  uint8_t type;
  uint8_t code;
  uint16_t id;
  uint8_t token_len;
  uint8_t token[8];
};

/* One message of the set, as both libraries are asked to build it. */
struct message {
  const char *name;
  header hdr;
  uint8_t path_count;
  const char *path[4];
  int32_t observe;         // -1: no Observe option
  int32_t content_format;  // -1: no Content-Format option
  bool block2;
  uint32_t block_num;
  bool block_more;
  uint8_t block_szx;
  const uint8_t *payload;
  uint16_t payload_len;
};

struct bytes_view {
  const uint8_t *data;
  size_t len;
};

/* What a reader takes out of a received message: the header, the token and
 * every option of the set, the payload (views into the reader's buffer). */
struct decoded {
  header hdr;
  uint8_t path_count;
  bytes_view path[4];
  int64_t observe;
  int64_t content_format;
  bool block2;
  uint32_t block_num;
  bool block_more;
  uint8_t block_szx;
  bytes_view payload;
};

/* The project's library: builds msg into buf (its length, 0 on failure);
 * reads a message into out (0, or a negative errno). */
size_t ours_encode(const message &msg, uint8_t *buf, size_t cap);
int ours_parse(uint8_t *data, size_t len, decoded *out);

/* libcoap: a PDU built and its header encoded as libcoap sends it, then
 * freed (the library allocates every PDU). libcoap_encode_bytes copies the
 * wire bytes out for the set-up check (its length, 0 on failure). */
bool libcoap_encode(const message &msg);
size_t libcoap_encode_bytes(const message &msg, uint8_t *out, size_t cap);
/* A received datagram into a fresh PDU, read into out, the PDU freed; the
 * views in out stay valid while keep is true (the PDU is then freed by the
 * next call or by libcoap_release). */
int libcoap_parse(const uint8_t *data, size_t len, decoded *out, bool keep = false);
void libcoap_release();
void libcoap_startup();

}  // namespace coap_bench
