// The libcoap side of bench/coap_bench: the message set built and read with
// libcoap's PDU and option calls, as an application on libcoap does it.
#include <coap3/coap.h>

#include <cstring>

#include "coap_bench.h"

// The header encoding that libcoap's send path runs on a PDU before it goes
// out (a global function of the library, not in its installed headers).
extern "C" size_t coap_pdu_encode_header(coap_pdu_t *pdu, coap_proto_t proto);

namespace coap_bench {

namespace {

// Owns the PDU that the views of the last libcoap_parse with keep set point into; null when there
// is none, so at most one PDU is held.
coap_pdu_t *kept = nullptr;

// On success the caller owns the returned PDU and must delete it. On any failure the partly built
// PDU is freed here, null comes back and hdr_len is left unwritten.
coap_pdu_t *build(const message &m, size_t *hdr_len) {
  coap_pdu_t *pdu = coap_pdu_init(static_cast<coap_pdu_type_t>(m.hdr.type),
                                  static_cast<coap_pdu_code_t>(m.hdr.code), m.hdr.id, kMaxMessage);
  if (pdu == nullptr) {
    return nullptr;
  }
  // The ok flag stops the chain at the first failed call. CoAP codes each option number as a delta
  // from the one before, so the options go in ascending order: Observe 6, Uri-Path 11,
  // Content-Format 12, Block2 23.
  bool ok = m.hdr.token_len == 0 || coap_add_token(pdu, m.hdr.token_len, m.hdr.token);
  // Scratch for one integer option at a time. The encoder returns the number of bytes used,
  // without leading zeros: Observe 261 takes two bytes, 01 05.
  uint8_t buf[4];
  if (ok && m.observe >= 0) {
    ok = coap_add_option(pdu, COAP_OPTION_OBSERVE,
                         coap_encode_var_safe(buf, sizeof(buf), static_cast<unsigned>(m.observe)), buf);
  }
  for (uint8_t i = 0; ok && i < m.path_count; i++) {
    ok = coap_add_option(pdu, COAP_OPTION_URI_PATH, std::strlen(m.path[i]),
                         reinterpret_cast<const uint8_t *>(m.path[i]));
  }
  if (ok && m.content_format >= 0) {
    ok = coap_add_option(pdu, COAP_OPTION_CONTENT_FORMAT,
                         coap_encode_var_safe(buf, sizeof(buf), static_cast<unsigned>(m.content_format)), buf);
  }
  if (ok && m.block2) {
    // Block number above bit 3, the more flag in bit 3, size exponent in the low three bits:
    // number 3, more, 1024-byte blocks (exponent 6) gives 48 + 8 + 6 = 62, one byte.
    const unsigned v = (m.block_num << 4) | (m.block_more ? 8u : 0u) | m.block_szx;
    ok = coap_add_option(pdu, COAP_OPTION_BLOCK2, coap_encode_var_safe(buf, sizeof(buf), v), buf);
  }
  if (ok && m.payload_len) {
    ok = coap_add_data(pdu, m.payload_len, m.payload);
  }
  // A length of 0 stands for failure of either the chain above or the header encoding.
  const size_t h = ok ? coap_pdu_encode_header(pdu, COAP_PROTO_UDP) : 0;
  if (h == 0) {
    coap_delete_pdu(pdu);
    return nullptr;
  }
  *hdr_len = h;
  return pdu;
}

}  // namespace

void libcoap_startup() {
  coap_startup();
  coap_set_log_level(LOG_EMERG);
}

bool libcoap_encode(const message &m) {
  size_t h;
  coap_pdu_t *pdu = build(m, &h);
  coap_delete_pdu(pdu);
  return pdu != nullptr;
}

size_t libcoap_encode_bytes(const message &m, uint8_t *out, size_t cap) {
  size_t h;
  coap_pdu_t *pdu = build(m, &h);
  if (pdu == nullptr) {
    return 0;
  }
  // libcoap keeps the header in front of the token and sends from there to
  // the end of the payload (or of the last option).
  const uint8_t *start = coap_pdu_get_token(pdu).s - h;
  // The end moves forward in wire order: token, then each option, then the payload if there is
  // one.
  const uint8_t *end = coap_pdu_get_token(pdu).s + coap_pdu_get_token(pdu).length;
  coap_opt_iterator_t oi;
  coap_option_iterator_init(pdu, &oi, COAP_OPT_ALL);
  while (coap_opt_t *opt = coap_option_next(&oi)) {
    end = coap_opt_value(opt) + coap_opt_length(opt);
  }
  size_t dlen;
  const uint8_t *data;
  if (coap_get_data(pdu, &dlen, &data)) {
    end = data + dlen;
  }
  size_t n = static_cast<size_t>(end - start);
  // A message larger than cap copies nothing and returns 0, just as a failed build does.
  if (n > cap) {
    n = 0;
  } else {
    std::memcpy(out, start, n);
  }
  coap_delete_pdu(pdu);
  return n;
}

int libcoap_parse(const uint8_t *data, size_t len, decoded *out, bool keep) {
  // Type, code and id are placeholders that parsing overwrites with the datagram's own.
  coap_pdu_t *pdu = coap_pdu_init(COAP_MESSAGE_CON, COAP_EMPTY_CODE, 0, len);
  if (pdu == nullptr) {
    return -1;
  }
  if (!coap_pdu_parse(COAP_PROTO_UDP, data, len, pdu)) {
    coap_delete_pdu(pdu);
    return -1;
  }
  *out = {};
  out->hdr.type = static_cast<uint8_t>(coap_pdu_get_type(pdu));
  out->hdr.code = static_cast<uint8_t>(coap_pdu_get_code(pdu));
  out->hdr.id = static_cast<uint16_t>(coap_pdu_get_mid(pdu));
  const coap_bin_const_t token = coap_pdu_get_token(pdu);
  out->hdr.token_len = static_cast<uint8_t>(token.length);
  std::memcpy(out->hdr.token, token.s, token.length);
  // Absent is -1, because 0 is a valid value for both options.
  out->observe = -1;
  out->content_format = -1;
  coap_opt_iterator_t oi;
  coap_option_iterator_init(pdu, &oi, COAP_OPT_ALL);
  while (coap_opt_t *opt = coap_option_next(&oi)) {
    switch (oi.number) {
      case COAP_OPTION_URI_PATH:
        // Segments past the fourth are dropped without an error.
        if (out->path_count < 4) {
          out->path[out->path_count++] = {coap_opt_value(opt), coap_opt_length(opt)};
        }
        break;
      case COAP_OPTION_OBSERVE:
        out->observe = coap_decode_var_bytes(coap_opt_value(opt), coap_opt_length(opt));
        break;
      case COAP_OPTION_CONTENT_FORMAT:
        out->content_format = coap_decode_var_bytes(coap_opt_value(opt), coap_opt_length(opt));
        break;
      case COAP_OPTION_BLOCK2:
        out->block2 = true;
        out->block_num = coap_opt_block_num(opt);
        out->block_more = COAP_OPT_BLOCK_MORE(opt) != 0;
        out->block_szx = static_cast<uint8_t>(COAP_OPT_BLOCK_SZX(opt));
        break;
      default:
        break;
    }
  }
  size_t dlen;
  const uint8_t *payload;
  if (coap_get_data(pdu, &dlen, &payload)) {
    out->payload = {payload, dlen};
  }
  // The views in out point into this PDU, not into data. Without keep, only the plain values in
  // out may be used after return.
  if (keep) {
    libcoap_release();
    kept = pdu;
  } else {
    coap_delete_pdu(pdu);
  }
  return 0;
}

// Clearing the pointer keeps a repeated call, or the next parse with keep, from freeing the same
// PDU twice.
void libcoap_release() {
  coap_delete_pdu(kept);
  kept = nullptr;
}

}  // namespace coap_bench
