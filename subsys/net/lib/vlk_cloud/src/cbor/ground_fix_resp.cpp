/*
 * Ground-fix answer decoder: the four members in order, nothing more.
 */
#include "ground_fix_resp.h"

namespace {

// Reads one CBOR answer front to back as a chain of short-circuiting reads, so the first member
// that does not match ends the decoding and its code is returned from the state. The uncertainty
// is peeked at before it is read, and the recorded choice says which of its two fields was filled.
bool decode_uncertainty(zcbor_state *s, ground_fix_resp *r) {
  if (zcbor_float_peek(s)) {
    r->uncertainty_choice = ground_fix_resp::UNCERTAINTY_FLOAT;
    return zcbor_float_decode(s, &r->uncertainty_float);
  }
  r->uncertainty_choice = ground_fix_resp::UNCERTAINTY_INT;
  return zcbor_int64_decode(s, &r->uncertainty_int);
}

bool decode_resp(zcbor_state *s, ground_fix_resp *r) {
  return zcbor_map_start_decode(s) && zcbor_uint_expect(s, 1) && zcbor_float64_decode(s, &r->lat) &&
         zcbor_uint_expect(s, 2) && zcbor_float64_decode(s, &r->lon) && zcbor_uint_expect(s, 3) &&
         decode_uncertainty(s, r) && zcbor_uint_expect(s, 4) && zcbor_tstr_decode(s, &r->fulfilled_with) &&
         zcbor_container_end_decode(s);
}

}  // namespace

int cbor_decode_ground_fix_resp(const uint8_t *payload, size_t payload_len, ground_fix_resp *result,
                                size_t *payload_len_out) {
  zcbor_state s;
  zcbor_decode_init(&s, payload, payload_len);
  if (result == nullptr) {
    return ZCBOR_ERR_WRONG_VALUE;
  }
  if (!decode_resp(&s, result)) {
    return s.err;
  }
  // Bytes after the map are not checked for here; this count lets the caller notice them.
  if (payload_len_out != nullptr) {
    *payload_len_out = zcbor_used(&s);
  }
  return ZCBOR_SUCCESS;
}
