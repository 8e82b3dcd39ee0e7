/*
 * A-GNSS request encoder: members in key order, absent ones left out.
 */
#include "agnss_req.h"

#include "cbor/zcbor.h"

namespace {

// An absent member writes nothing and still returns true, so calls chain with && and a skipped
// member does not stop the ones after it. With present set, key 5 and value 262 go out as two
// unsigned integers, key first.
bool uint_member(zcbor_state *s, bool present, uint64_t key, uint64_t v) {
  return !present || (zcbor_uint_encode(s, key) && zcbor_uint_encode(s, v));
}

bool encode_req(zcbor_state *s, const agnss_req &r) {
  if (!zcbor_map_start_encode(s)) {
    return false;
  }
  if (r.types_present) {
    // A present list must hold 1 to 17 entries: a count of 0 is an error, not an empty list, and
    // the upper bound keeps the loop below inside types[]. Both checks run before key 1 is
    // written.
    if (r.types_count < 1) {
      return zcbor_error_set(s, ZCBOR_ERR_LOW_ELEM_COUNT);
    }
    if (r.types_count > AGNSS_REQ_TYPES_MAX) {
      return zcbor_error_set(s, ZCBOR_ERR_HIGH_ELEM_COUNT);
    }
    if (!(zcbor_uint_encode(s, 1) && zcbor_list_start_encode(s))) {
      return false;
    }
    for (size_t i = 0; i < r.types_count; i++) {
      if (!zcbor_int_encode(s, r.types[i])) {
        return false;
      }
    }
    if (!zcbor_container_end_encode(s)) {
      return false;
    }
  }
  // Evaluation runs left to right and stops at the first failed write. rsrp goes through the
  // signed encoder because it may be negative; the last call closes the map opened at the top.
  return uint_member(s, r.eci_present, 2, r.eci) &&
         (!r.filtered_present || (zcbor_uint_encode(s, 3) && zcbor_bool_encode(s, r.filtered))) &&
         uint_member(s, r.mask_present, 4, r.mask) && uint_member(s, r.mcc_present, 5, r.mcc) &&
         uint_member(s, r.mnc_present, 6, r.mnc) &&
         (!r.rsrp_present || (zcbor_uint_encode(s, 7) && zcbor_int_encode(s, r.rsrp))) &&
         uint_member(s, r.tac_present, 8, r.tac) && zcbor_container_end_encode(s);
}

}  // namespace

int cbor_encode_agnss_req(uint8_t *payload, size_t payload_len, const agnss_req *input, size_t *payload_len_out) {
  zcbor_state s;
  zcbor_encode_init(&s, payload, payload_len);
  if (input == nullptr) {
    return ZCBOR_ERR_WRONG_VALUE;
  }
  if (!encode_req(&s, *input) || !zcbor_complete(&s)) {
    // Falls back to a fixed error when s holds none, so a failed encode is not returned as
    // success.
    return s.err != ZCBOR_SUCCESS ? s.err : ZCBOR_ERR_UNBALANCED;
  }
  if (payload_len_out != nullptr) {
    *payload_len_out = zcbor_used(&s);
  }
  return ZCBOR_SUCCESS;
}
