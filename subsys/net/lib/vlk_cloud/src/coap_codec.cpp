/*
 * The CoAP codec: fills the schema records of the location, A-GNSS and
 * message bodies from the system's records and reads the ground-fix
 * answer back, over the schema encoders and decoder in cbor/.
 */
#include "coap_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "cbor/agnss_req.h"
#include "cbor/ground_fix_req.h"
#include "cbor/ground_fix_resp.h"
#include "cbor/message_out.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"

// Translates between the system's records and CBOR payloads for three exchanges. Each encoder
// checks its arguments, fills a zeroed schema record on the stack and hands it to the matching
// CBOR encoder; the ground-fix decoder goes the other way and also accepts JSON, which it takes as
// an error report. The length argument of an encoder is the buffer size on entry and the bytes
// written on return. The schema records borrow strings and MAC addresses from the input, so that
// must stay valid during the call.
LOG_MODULE_REGISTER(coap_codec);

namespace {

constexpr uint8_t kSystemGps = 1;
constexpr uint8_t kSystemQzss = 3;
constexpr uint8_t kSystemGalileo = 4;
// A filtered request with this angle is encoded without a mask.
constexpr uint8_t kMaskAngleDefault = 5;

/* RSRP index to dBm. */
int32_t rsrp_idx_to_dbm(int16_t idx) { return idx < 0 ? idx - 140 : idx - 141; }

/* RSRQ index to dB. */
float rsrq_idx_to_db(int16_t idx) {
  // The offset changes at both ends of the middle range, so neighbouring indexes meet there: -1
  // and 0 both give -20 dB, and 34 and 35 both give -3 dB.
  if (idx < 0) {
    return static_cast<float>(idx - 39) * 0.5f;
  }
  if (idx <= 34) {
    return static_cast<float>(idx - 40) * 0.5f;
  }
  return static_cast<float>(idx - 41) * 0.5f;
}

/* One measured cell into a schema cell, without neighbours. */
void cell_convert(const lte_lc_cell &in, ground_fix_cell *out) {
  *out = {};
  out->mcc = static_cast<uint32_t>(in.mcc);
  out->mnc = static_cast<uint32_t>(in.mnc);
  out->eci = in.id;
  out->tac = in.tac;
  // The optional values below are copied even when they hold the invalid marker; the flag alone
  // tells whether a value counts.
  out->earfcn_present = in.earfcn != LTE_LC_CELL_EARFCN_INVALID;
  out->earfcn = in.earfcn;
  out->adv_present = in.timing_advance != LTE_LC_CELL_TIMING_ADVANCE_INVALID;
  // Limited before it is narrowed to the 16-bit field. An invalid marker may be limited too, but
  // its flag has already been taken from the raw value.
  out->adv = std::min<uint32_t>(in.timing_advance, LTE_LC_CELL_TIMING_ADVANCE_MAX);
  out->rsrp_present = in.rsrp != LTE_LC_CELL_RSRP_INVALID;
  // Converted from the index, while the flag above tests the index itself. Index 50 gives -91 dBm,
  // and -1 and 0 both give -141 dBm.
  out->rsrp = rsrp_idx_to_dbm(in.rsrp);
  out->rsrq_present = in.rsrq != LTE_LC_CELL_RSRQ_INVALID;
  out->rsrq = rsrq_idx_to_db(in.rsrq);
}

// One neighbour into a schema neighbour, with the same index conversions as for a full cell.
void ncell_convert(const lte_lc_ncell &in, ground_fix_ncell *out) {
  *out = {};
  out->earfcn = in.earfcn;
  out->pci = in.phys_cell_id;
  out->rsrp_present = in.rsrp != LTE_LC_CELL_RSRP_INVALID;
  out->rsrp = rsrp_idx_to_dbm(in.rsrp);
  out->rsrq_present = in.rsrq != LTE_LC_CELL_RSRQ_INVALID;
  out->rsrq = rsrq_idx_to_db(in.rsrq);
  // Zero stands for "no time difference", so a neighbour measured at exactly 0 goes without one.
  out->time_diff_present = in.time_diff != 0;
  out->time_diff = in.time_diff;
}

// Puts the current cell first, with its neighbours, then fills the free places with GCI cells,
// which get no neighbours. With a valid current cell and 7 GCI cells, the first 4 of them are
// taken and 3 are dropped.
void cells_convert(const lte_lc_cells_info &in, ground_fix_req *req) {
  // Marked present before any cell is added; the count stays 0 if the current cell has the invalid
  // id and there are no GCI cells.
  req->lte_present = true;
  req->lte_count = 0;
  if (in.current_cell.id != LTE_LC_CELL_EUTRAN_ID_INVALID) {
    ground_fix_cell &c = req->lte[req->lte_count++];
    cell_convert(in.current_cell, &c);
    // A null neighbour array counts as empty whatever ncells_count says, and neighbours beyond the
    // schema's maximum are dropped.
    const size_t n = in.neighbor_cells != nullptr ? std::min<size_t>(in.ncells_count, GROUND_FIX_NMR_MAX) : 0;
    c.nmr_present = in.ncells_count != 0 && in.neighbor_cells != nullptr;
    c.nmr_count = n;
    for (size_t i = 0; i < n; i++) {
      ncell_convert(in.neighbor_cells[i], &c.nmr[i]);
    }
  }
  const size_t gci = in.gci_cells != nullptr ? in.gci_cells_count : 0;
  // Goes on from the current count, so the current cell keeps its place and the list cannot
  // outgrow its array.
  for (size_t i = 0; i < gci && req->lte_count < GROUND_FIX_CELLS_MAX; i++) {
    cell_convert(in.gci_cells[i], &req->lte[req->lte_count++]);
  }
}

// Takes the first access points up to the schema's maximum, in scan order. The MAC address is
// pointed to, not copied, so the scan results must outlive the encoding. SSID, age and frequency
// stay absent.
void aps_convert(const wifi_scan_info &in, ground_fix_req *req) {
  req->wifi_present = true;
  req->ap_count = in.ap_info != nullptr ? std::min<size_t>(in.cnt, GROUND_FIX_APS_MAX) : 0;
  for (size_t i = 0; i < req->ap_count; i++) {
    const wifi_scan_result &ap = in.ap_info[i];
    ground_fix_ap &out = req->aps[i];
    out = {};
    out.mac = ap.mac;
    /* Never more than the record holds. */
    out.mac_len = std::min<size_t>(ap.mac_length, sizeof(ap.mac));
    out.signal_strength_present = ap.rssi != WIFI_RSSI_INVALID;
    out.signal_strength = ap.rssi;
    out.channel_present = ap.channel != 0;
    out.channel = ap.channel;
  }
}

/* Exact match of a received text with a name. */
bool text_is(const zcbor_string &text, const char *name) {
  // Lengths are compared first because the received text has no terminator; memcmp then stays
  // within both texts, and a mere prefix such as "WIF" does not match.
  return text.len == std::strlen(name) && std::memcmp(text.value, name, text.len) == 0;
}

/* The uncertainty as whole metres; false when it is no distance. */
bool uncertainty_get(const ground_fix_resp &r, uint32_t *unc) {
  if (r.uncertainty_choice == ground_fix_resp::UNCERTAINTY_INT) {
    // Compared in 64 bits before narrowing, so 4294967296 is refused instead of becoming 0.
    if (r.uncertainty_int < 0 || r.uncertainty_int > std::numeric_limits<uint32_t>::max()) {
      return false;
    }
    *unc = static_cast<uint32_t>(r.uncertainty_int);
    return true;
  }
  const double rounded = std::round(r.uncertainty_float); /* halves away from zero */
  // The negated form also refuses NaN, for which both comparisons are false. The range is tested
  // after rounding, since converting a double that does not fit is undefined: -0.4 passes as 0,
  // while 4294967295.5 rounds up to 4294967296 and is refused.
  if (!(rounded >= 0.0 && rounded <= static_cast<double>(std::numeric_limits<uint32_t>::max()))) {
    return false;
  }
  *unc = static_cast<uint32_t>(rounded);
  return true;
}

// A JSON answer is taken as an error report, so this never returns 0: a readable report gives
// -EFAULT, anything else -EPROTO.
int ground_fix_json_decode(const uint8_t *buf, size_t len) {
  vlk_cloud_error err = VLK_CLOUD_ERROR_NONE;
  const int rc = vlk_cloud_error_msg_decode_n(reinterpret_cast<const char *>(buf), len, "GROUND_FIX", "DATA", &err);
  if (rc != 0) {
    LOG_ERR("Invalid ground fix response format: %d", rc);
    return -EPROTO;
  }
  LOG_ERR("VLK Cloud returned ground fix error: %d", err);
  return -EFAULT;
}

}  // namespace

// Encodes cells, access points or both; at least one of the two must be given.
int coap_codec_ground_fix_req_encode(const lte_lc_cells_info *cell_info, const wifi_scan_info *wifi_info,
                                     uint8_t *buf, size_t *len, int fmt) {
  // The same conditions are tested again below, so a build whose assertions do nothing still gets
  // -EINVAL.
  __ASSERT_NO_MSG(buf != nullptr && len != nullptr);
  __ASSERT_NO_MSG(cell_info != nullptr || wifi_info != nullptr);
  if (buf == nullptr || len == nullptr || (cell_info == nullptr && wifi_info == nullptr)) {
    return -EINVAL;
  }
  // The buffer size is saved before *len is cleared, so each failure after this point reports zero
  // bytes.
  const size_t size = *len;
  *len = 0;
  if (fmt != COAP_CODEC_FORMAT_CBOR) {
    LOG_ERR("Invalid format for ground fix: %d", fmt);
    return -ENOTSUP;
  }
  // Starts zeroed, so the half that is not given stays marked as absent.
  ground_fix_req req{};
  if (cell_info != nullptr) {
    cells_convert(*cell_info, &req);
  }
  if (wifi_info != nullptr) {
    aps_convert(*wifi_info, &req);
  }
  size_t used = 0;
  const int err = cbor_encode_ground_fix_req(buf, size, &req, &used);
  // Every encoder error becomes -EINVAL; the exact code is only in the log.
  if (err != ZCBOR_SUCCESS) {
    LOG_ERR("Error %d encoding ground fix", err);
    return -EINVAL;
  }
  *len = used;
  return 0;
}

// Writes to result only after the whole answer has passed its checks, so a failure leaves it as it
// was.
int coap_codec_ground_fix_resp_decode(vlk_cloud_location_result *result, const uint8_t *buf, size_t len, int fmt) {
  __ASSERT_NO_MSG(result != nullptr && buf != nullptr);
  if (result == nullptr || buf == nullptr) {
    return -EINVAL;
  }
  if (fmt == COAP_CODEC_FORMAT_JSON) {
    return ground_fix_json_decode(buf, len);
  }
  if (fmt != COAP_CODEC_FORMAT_CBOR) {
    LOG_ERR("Invalid format for ground fix: %d", fmt);
    return -ENOTSUP;
  }
  ground_fix_resp resp{};
  size_t used = 0;
  int err = cbor_decode_ground_fix_resp(buf, len, &resp, &used);
  uint32_t unc = 0;
  // An uncertainty that is no distance is turned into a decoding error, so that it shares the log
  // and return below.
  if (err == ZCBOR_SUCCESS && !uncertainty_get(resp, &unc)) {
    err = ZCBOR_ERR_WRONG_VALUE;
  }
  if (err != ZCBOR_SUCCESS) {
    LOG_ERR("Error decoding ground fix CBOR response: %d", err);
    return -EINVAL;
  }
  // Extra bytes only cause a warning, as the map before them was decoded in full.
  if (used != len) {
    LOG_WRN("Different response length: expected:%zd, decoded:%zd", len, used);
  }
  if (text_is(resp.fulfilled_with, "MCELL")) {
    result->type = LOCATION_TYPE_MULTI_CELL;
  } else if (text_is(resp.fulfilled_with, "SCELL")) {
    result->type = LOCATION_TYPE_SINGLE_CELL;
  } else if (text_is(resp.fulfilled_with, "WIFI")) {
    result->type = LOCATION_TYPE_WIFI;
  } else {
    // An unknown method name does not fail the answer: the position is still delivered, with the
    // invalid type. The log gives the text's length because it has no terminator.
    result->type = LOCATION_TYPE__INVALID;
    LOG_WRN("Unhandled location type: %.*s", static_cast<int>(resp.fulfilled_with.len),
            reinterpret_cast<const char *>(resp.fulfilled_with.value));
  }
  result->lat = resp.lat;
  result->lon = resp.lon;
  result->unc = unc;
  return 0;
}

// Turns the modem's flags and satellite masks into a list of element types in a fixed order and
// returns their number, or -ENODATA if nothing is wanted. For example, the UTC and integrity flags
// with a GPS entry that has only an ephemeris mask give 3: UTC, GPS ephemerides, GPS integrity.
int vlk_cloud_agnss_type_array_get(const vlk_modem_gnss_agnss_data_frame *request, vlk_cloud_agnss_type *array,
                                   size_t array_size) {
  if (request == nullptr || array == nullptr || array_size == 0) {
    return -EINVAL;
  }
  // Checked up front because the add helper below does not look at the array's size.
  if (array_size < VLK_CLOUD_AGNSS_TYPES_MIN_ARRAY) {
    LOG_ERR("Array size (%d) too small, must be >= %d", static_cast<int>(array_size),
            static_cast<int>(VLK_CLOUD_AGNSS_TYPES_MIN_ARRAY));
    return -ERANGE;
  }
  // Entries after the last type found stay zero.
  std::memset(array, 0, array_size * sizeof(*array));
  size_t n = 0;
  const auto add = [&](bool wanted, vlk_cloud_agnss_type type) {
    if (wanted) {
      array[n++] = type;
    }
  };
  const uint32_t flags = request->data_flags;
  const size_t systems = std::min<size_t>(request->system_count, VLK_MODEM_GNSS_AGNSS_MAX_SYSTEMS);
  // Finds the first entry with this id, or null when the request does not list the system; a later
  // duplicate is ignored.
  const auto system = [&](uint8_t id) -> const vlk_modem_gnss_agnss_system * {
    for (size_t i = 0; i < systems; i++) {
      if (request->system[i].system_id == id) {
        return &request->system[i];
      }
    }
    return nullptr;
  };
  struct per_system {
    uint8_t id;
    vlk_cloud_agnss_type ephe, alm, integrity;
  };
  constexpr per_system kSystems[] = {
      {kSystemGps, VLK_CLOUD_AGNSS_GPS_EPHEMERIDES, VLK_CLOUD_AGNSS_GPS_ALMANAC, VLK_CLOUD_AGNSS_GPS_INTEGRITY},
      {kSystemQzss, VLK_CLOUD_AGNSS_QZSS_EPHEMERIDES, VLK_CLOUD_AGNSS_QZSS_ALMANAC, VLK_CLOUD_AGNSS_QZSS_INTEGRITY},
      {kSystemGalileo, VLK_CLOUD_AGNSS_GALILEO_EPHEMERIDES, VLK_CLOUD_AGNSS_GALILEO_ALMANAC,
       VLK_CLOUD_AGNSS_GALILEO_INTEGRITY},
  };
  add(flags & VLK_MODEM_GNSS_AGNSS_GPS_UTC_REQUEST, VLK_CLOUD_AGNSS_GPS_UTC_PARAMETERS);
  for (const per_system &p : kSystems) {
    const vlk_modem_gnss_agnss_system *sys = system(p.id);
    if (sys != nullptr) {
      add(sys->sv_mask_ephe != 0, p.ephe);
      add(sys->sv_mask_alm != 0, p.alm);
      // One flag covers integrity for every listed system, even one whose two masks are both zero.
      add(flags & VLK_MODEM_GNSS_AGNSS_INTEGRITY_REQUEST, p.integrity);
    }
  }
  add(flags & VLK_MODEM_GNSS_AGNSS_KLOBUCHAR_REQUEST, VLK_CLOUD_AGNSS_KLOBUCHAR_CORRECTION);
  add(flags & VLK_MODEM_GNSS_AGNSS_NEQUICK_REQUEST, VLK_CLOUD_AGNSS_NEQUICK_CORRECTION);
  // One request flag asks for two elements, as time of week and system clock have separate types.
  add(flags & VLK_MODEM_GNSS_AGNSS_GPS_SYS_TIME_AND_SV_TOW_REQUEST, VLK_CLOUD_AGNSS_GPS_TOWS);
  add(flags & VLK_MODEM_GNSS_AGNSS_GPS_SYS_TIME_AND_SV_TOW_REQUEST, VLK_CLOUD_AGNSS_GPS_SYSTEM_CLOCK);
  add(flags & VLK_MODEM_GNSS_AGNSS_POSITION_REQUEST, VLK_CLOUD_AGNSS_LOCATION);
  add(flags & VLK_MODEM_GNSS_AGNSS_GGTO_REQUEST, VLK_CLOUD_AGNSS_GPS_GALILEO_TIME_OFFSET);
  return n > 0 ? static_cast<int>(n) : -ENODATA;
}

// Encodes the modem's assistance request, with the serving cell if network info is given. Only the
// custom request type is accepted.
int coap_codec_agnss_encode(const vlk_cloud_coap_agnss_request *request, uint8_t *buf, size_t *len, int fmt) {
  __ASSERT_NO_MSG(request != nullptr && buf != nullptr && len != nullptr);
  if (request == nullptr || buf == nullptr || len == nullptr) {
    return -EINVAL;
  }
  const size_t size = *len;
  *len = 0;
  if (fmt != COAP_CODEC_FORMAT_CBOR) {
    LOG_ERR("Invalid format for A-GNSS: %d", fmt);
    return -ENOTSUP;
  }
  agnss_req req{};
  if (request->net_info != nullptr) {
    const lte_lc_cell &cell = request->net_info->current_cell;
    /* Ids above the 28-bit range (the all-ones "unknown" included) are no
     * cell. */
    req.eci_present = cell.id < LTE_LC_CELL_EUTRAN_ID_MAX;
    req.eci = cell.id;
    req.mcc_present = req.mnc_present = req.tac_present = true;
    req.mcc = static_cast<uint32_t>(cell.mcc);
    req.mnc = static_cast<uint32_t>(cell.mnc);
    req.tac = cell.tac;
    req.rsrp_present = cell.rsrp != LTE_LC_CELL_RSRP_INVALID;
    // Goes out as the index, not in dBm as in the ground-fix request.
    req.rsrp = cell.rsrp;
  }
  if (request->type != VLK_CLOUD_COAP_AGNSS_REQ_CUSTOM) {
    LOG_ERR("Invalid request type: %d", request->type);
    return -ENOTSUP;
  }
  vlk_cloud_agnss_type types[AGNSS_REQ_TYPES_MAX];
  const int count = vlk_cloud_agnss_type_array_get(request->agnss_req, types, AGNSS_REQ_TYPES_MAX);
  req.types_present = true;
  // A negative count, be it from a null request or from nothing being wanted, gives an empty list
  // and not a failure.
  req.types_count = count > 0 ? static_cast<size_t>(count) : 0;
  for (size_t i = 0; i < req.types_count; i++) {
    req.types[i] = types[i];
  }
  if (request->filtered) {
    req.filtered_present = true;
    req.filtered = true;
    // The mask is looked at only for filtered requests: an angle of 5 sends the filter flag alone,
    // 10 sends the flag and the mask.
    req.mask_present = request->mask_angle != kMaskAngleDefault;
    req.mask = request->mask_angle;
  }
  size_t used = 0;
  const int err = cbor_encode_agnss_req(buf, size, &req, &used);
  if (err != ZCBOR_SUCCESS) {
    LOG_ERR("Error %d encoding A-GNSS req", err);
    return -EINVAL;
  }
  *len = used;
  return 0;
}

// Encodes one device message; the type selects which value member of msg is read, and the others
// are ignored.
int coap_codec_message_encode(const vlk_cloud_obj_coap_cbor *msg, uint8_t *buf, size_t *len, int fmt) {
  __ASSERT_NO_MSG(msg != nullptr && buf != nullptr && len != nullptr);
  if (msg == nullptr || buf == nullptr || len == nullptr) {
    return -EINVAL;
  }
  const size_t size = *len;
  *len = 0;
  if (fmt != COAP_CODEC_FORMAT_CBOR) {
    LOG_ERR("Invalid format for message: %d", fmt);
    return -ENOTSUP;
  }
  if (msg->app_id == nullptr) {
    return -EINVAL;
  }
  message_out out{};
  // Borrowed, not copied. Both this and a string value must be null-terminated, as their lengths
  // are measured here.
  out.app_id = msg->app_id;
  out.app_id_len = std::strlen(msg->app_id);
  switch (msg->type) {
    case VLK_CLOUD_DATA_TYPE_STR:
      if (msg->str_val == nullptr) {
        return -EINVAL;
      }
      out.data_choice = message_out::DATA_TSTR;
      out.data_tstr = msg->str_val;
      out.data_tstr_len = std::strlen(msg->str_val);
      break;
    case VLK_CLOUD_DATA_TYPE_DOUBLE:
      out.data_choice = message_out::DATA_FLOAT;
      out.data_float = msg->double_val;
      break;
    case VLK_CLOUD_DATA_TYPE_INT:
      out.data_choice = message_out::DATA_INT;
      out.data_int = msg->int_val;
      break;
    case VLK_CLOUD_DATA_TYPE_PVT: {
      if (msg->pvt == nullptr) {
        return -EINVAL;
      }
      const vlk_cloud_gnss_pvt &p = *msg->pvt;
      out.data_choice = message_out::DATA_PVT;
      // The values follow the declaration order of message_out_pvt, each flag before its value.
      // Swapping two doubles there would silently swap them here.
      out.data_pvt = {p.lat, p.lon, p.accuracy, static_cast<bool>(p.has_speed), p.speed,
                      static_cast<bool>(p.has_heading), p.heading, static_cast<bool>(p.has_alt), p.alt};
      break;
    }
    default:
      LOG_ERR("Cannot encode unknown type.");
      return -EINVAL;
  }
  // Refused before the cast below, which would turn -1 into 18446744073709551615.
  if (msg->ts < 0) {
    LOG_ERR("Error %d encoding message", ZCBOR_ERR_WRONG_VALUE);
    return -EINVAL;
  }
  out.ts_present = true;
  out.ts = static_cast<uint64_t>(msg->ts);
  size_t used = 0;
  const int err = cbor_encode_message_out(buf, size, &out, &used);
  if (err != ZCBOR_SUCCESS) {
    LOG_ERR("Error %d encoding message", err);
    return -EINVAL;
  }
  *len = used;
  return 0;
}
