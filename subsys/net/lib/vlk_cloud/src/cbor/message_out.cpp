/*
 * Device message encoder.
 */
#include "message_out.h"

#include "cbor/zcbor.h"

namespace {

// Writes one message into the caller's buffer as a chain of short-circuiting writes, where the
// first failure stops the rest. An absent optional member writes nothing and counts as success, so
// optional and required members can stand in the same chain. The entry point also demands a
// complete encoding before it reports a length.
bool f64_member(zcbor_state *s, bool present, uint64_t key, double v) {
  return !present || (zcbor_uint_encode(s, key) && zcbor_float64_encode(s, v));
}

bool encode_data(zcbor_state *s, const message_out &m) {
  switch (m.data_choice) {
    case message_out::DATA_TSTR:
      return zcbor_tstr_encode(s, m.data_tstr, m.data_tstr_len);
    case message_out::DATA_FLOAT:
      return zcbor_float64_encode(s, m.data_float);
    case message_out::DATA_INT:
      return zcbor_int_encode(s, m.data_int);
    case message_out::DATA_PVT: {
      const message_out_pvt &p = m.data_pvt;
      return zcbor_map_start_encode(s) && f64_member(s, true, 4, p.lat) && f64_member(s, true, 5, p.lng) &&
             f64_member(s, true, 6, p.acc) && f64_member(s, p.spd_present, 7, p.spd) &&
             f64_member(s, p.hdg_present, 8, p.hdg) && f64_member(s, p.alt_present, 9, p.alt) &&
             zcbor_container_end_encode(s);
    }
  }
  // Reached when data_choice is none of the four values. Key 2 is already written by then, so the
  // buffer holds no usable message.
  return zcbor_error_set(s, ZCBOR_ERR_WRONG_VALUE);
}

bool encode_msg(zcbor_state *s, const message_out &m) {
  return zcbor_map_start_encode(s) && zcbor_uint_encode(s, 1) && zcbor_tstr_encode(s, m.app_id, m.app_id_len) &&
         zcbor_uint_encode(s, 2) && encode_data(s, m) &&
         (!m.ts_present || (zcbor_uint_encode(s, 3) && zcbor_uint_encode(s, m.ts))) &&
         zcbor_container_end_encode(s);
}

}  // namespace

int cbor_encode_message_out(uint8_t *payload, size_t payload_len, const message_out *input,
                            size_t *payload_len_out) {
  zcbor_state s;
  zcbor_encode_init(&s, payload, payload_len);
  if (input == nullptr) {
    return ZCBOR_ERR_WRONG_VALUE;
  }
  // A chain that succeeds but leaves the encoding incomplete may have set no error, hence the
  // fallback code.
  if (!encode_msg(&s, *input) || !zcbor_complete(&s)) {
    return s.err != ZCBOR_SUCCESS ? s.err : ZCBOR_ERR_UNBALANCED;
  }
  if (payload_len_out != nullptr) {
    *payload_len_out = zcbor_used(&s);
  }
  return ZCBOR_SUCCESS;
}
