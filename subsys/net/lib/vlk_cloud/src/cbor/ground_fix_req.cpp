/*
 * Ground-fix request encoder: members in schema order, absent optional
 * members left out, element counts checked against the schema.
 */
#include "ground_fix_req.h"

#include "cbor/zcbor.h"

namespace {

// One key numbering serves every nesting level: kKeyEarfcn and kKeyRsrp, for instance, appear both
// in a cell and in its neighbours. The numbers go out on the wire, so changing one changes the
// message format.
constexpr uint64_t kKeyEarfcn = 1;
constexpr uint64_t kKeyPci = 2;
constexpr uint64_t kKeyRsrp = 3;
constexpr uint64_t kKeyRsrq = 4;
constexpr uint64_t kKeyTimeDiff = 5;
constexpr uint64_t kKeyMcc = 6;
constexpr uint64_t kKeyMnc = 7;
constexpr uint64_t kKeyEci = 8;
constexpr uint64_t kKeyTac = 9;
constexpr uint64_t kKeyAdv = 10;
constexpr uint64_t kKeyNmr = 11;
constexpr uint64_t kKeyMac = 12;
constexpr uint64_t kKeyAge = 13;
constexpr uint64_t kKeySignal = 14;
constexpr uint64_t kKeyChannel = 15;
constexpr uint64_t kKeyFrequency = 16;
constexpr uint64_t kKeySsid = 17;
constexpr uint64_t kKeyAccessPoints = 18;
constexpr uint64_t kKeyLte = 19;
constexpr uint64_t kKeyWifi = 20;

bool uint_member(zcbor_state *s, uint64_t key, uint64_t v) { return zcbor_uint_encode(s, key) && zcbor_uint_encode(s, v); }
// The key is unsigned at all times, only the value is signed: rsrp -95 under key 3 becomes the
// unsigned integer 3 followed by a CBOR negative integer.
bool int_member(zcbor_state *s, uint64_t key, int64_t v) { return zcbor_uint_encode(s, key) && zcbor_int_encode(s, v); }
bool float_member(zcbor_state *s, uint64_t key, float v) {
  return zcbor_uint_encode(s, key) && zcbor_float32_encode(s, v);
}

// earfcn and pci are written for every neighbour; the other three depend on their flags. With no
// flag set the map holds just keys 1 and 2.
bool encode_ncell(zcbor_state *s, const ground_fix_ncell &n) {
  return zcbor_map_start_encode(s) && uint_member(s, kKeyEarfcn, n.earfcn) && uint_member(s, kKeyPci, n.pci) &&
         (!n.rsrp_present || int_member(s, kKeyRsrp, n.rsrp)) &&
         (!n.rsrq_present || float_member(s, kKeyRsrq, n.rsrq)) &&
         (!n.time_diff_present || int_member(s, kKeyTimeDiff, n.time_diff)) && zcbor_container_end_encode(s);
}

// Keys leave in the order 6, 7, 8, 9, 1, 10, 11, 3, 4, so they are not ascending. The neighbour
// list sits between adv and rsrp, which is why the member chain is split around it.
bool encode_cell(zcbor_state *s, const ground_fix_cell &c) {
  if (!(zcbor_map_start_encode(s) && uint_member(s, kKeyMcc, c.mcc) && uint_member(s, kKeyMnc, c.mnc) &&
        uint_member(s, kKeyEci, c.eci) && uint_member(s, kKeyTac, c.tac) &&
        (!c.earfcn_present || uint_member(s, kKeyEarfcn, c.earfcn)) &&
        (!c.adv_present || uint_member(s, kKeyAdv, c.adv)))) {
    return false;
  }
  if (c.nmr_present) {
    // Only the upper bound is checked: unlike the cell and access point lists, a present neighbour
    // list may be empty and is then written as an empty list.
    if (c.nmr_count > GROUND_FIX_NMR_MAX) {
      return zcbor_error_set(s, ZCBOR_ERR_HIGH_ELEM_COUNT);
    }
    if (!(zcbor_uint_encode(s, kKeyNmr) && zcbor_list_start_encode(s))) {
      return false;
    }
    for (size_t i = 0; i < c.nmr_count; i++) {
      if (!encode_ncell(s, c.nmr[i])) {
        return false;
      }
    }
    // Ends the neighbour list only; the cell's map stays open for rsrp and rsrq.
    if (!zcbor_container_end_encode(s)) {
      return false;
    }
  }
  return (!c.rsrp_present || int_member(s, kKeyRsrp, c.rsrp)) &&
         (!c.rsrq_present || float_member(s, kKeyRsrq, c.rsrq)) && zcbor_container_end_encode(s);
}

// The MAC is the one mandatory member. It is a byte string and the SSID a text string, both
// written with the lengths stored in the record, so the SSID needs no terminating NUL.
bool encode_ap(zcbor_state *s, const ground_fix_ap &a) {
  return zcbor_map_start_encode(s) && zcbor_uint_encode(s, kKeyMac) && zcbor_bstr_encode(s, a.mac, a.mac_len) &&
         (!a.age_present || uint_member(s, kKeyAge, a.age)) &&
         (!a.signal_strength_present || int_member(s, kKeySignal, a.signal_strength)) &&
         (!a.channel_present || uint_member(s, kKeyChannel, a.channel)) &&
         (!a.frequency_present || uint_member(s, kKeyFrequency, a.frequency)) &&
         (!a.ssid_present || (zcbor_uint_encode(s, kKeySsid) && zcbor_tstr_encode(s, a.ssid, a.ssid_len))) &&
         zcbor_container_end_encode(s);
}

// The cell and Wi-Fi parts are independent. With neither flag set the result is an empty map,
// which this encoder accepts.
bool encode_req(zcbor_state *s, const ground_fix_req &r) {
  if (!zcbor_map_start_encode(s)) {
    return false;
  }
  if (r.lte_present) {
    // A caller without cells must clear lte_present; a present list with a count of 0 fails the
    // whole request.
    if (r.lte_count < 1) {
      return zcbor_error_set(s, ZCBOR_ERR_LOW_ELEM_COUNT);
    }
    if (r.lte_count > GROUND_FIX_CELLS_MAX) {
      return zcbor_error_set(s, ZCBOR_ERR_HIGH_ELEM_COUNT);
    }
    if (!(zcbor_uint_encode(s, kKeyLte) && zcbor_list_start_encode(s))) {
      return false;
    }
    for (size_t i = 0; i < r.lte_count; i++) {
      if (!encode_cell(s, r.lte[i])) {
        return false;
      }
    }
    if (!zcbor_container_end_encode(s)) {
      return false;
    }
  }
  if (r.wifi_present) {
    if (r.ap_count < GROUND_FIX_APS_MIN) {
      return zcbor_error_set(s, ZCBOR_ERR_LOW_ELEM_COUNT);
    }
    if (r.ap_count > GROUND_FIX_APS_MAX) {
      return zcbor_error_set(s, ZCBOR_ERR_HIGH_ELEM_COUNT);
    }
    // The Wi-Fi value is itself a map whose single member, key 18, holds the access point list, so
    // two containers are opened here.
    if (!(zcbor_uint_encode(s, kKeyWifi) && zcbor_map_start_encode(s) && zcbor_uint_encode(s, kKeyAccessPoints) &&
          zcbor_list_start_encode(s))) {
      return false;
    }
    for (size_t i = 0; i < r.ap_count; i++) {
      if (!encode_ap(s, r.aps[i])) {
        return false;
      }
    }
    // Closes the list first, then the Wi-Fi map around it. The request map stays open until the
    // final return.
    if (!(zcbor_container_end_encode(s) && zcbor_container_end_encode(s))) {
      return false;
    }
  }
  return zcbor_container_end_encode(s);
}

}  // namespace

int cbor_encode_ground_fix_req(uint8_t *payload, size_t payload_len, const ground_fix_req *input,
                               size_t *payload_len_out) {
  zcbor_state s;
  zcbor_encode_init(&s, payload, payload_len);
  if (input == nullptr) {
    return ZCBOR_ERR_WRONG_VALUE;
  }
  // After a failure the payload may already hold part of a message, and *payload_len_out is left
  // untouched, so the caller must check the result before using either.
  if (!encode_req(&s, *input) || !zcbor_complete(&s)) {
    return s.err != ZCBOR_SUCCESS ? s.err : ZCBOR_ERR_UNBALANCED;
  }
  if (payload_len_out != nullptr) {
    *payload_len_out = zcbor_used(&s);
  }
  return ZCBOR_SUCCESS;
}
