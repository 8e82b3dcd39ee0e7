/*
 * Encoder of the A-GNSS request schema: a map of optional members 1 types
 * (list of 1 to 17 ints), 2 eci, 3 filtered, 4 mask, 5 mcc, 6 mnc, 7 rsrp
 * and 8 tac.
 */
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t AGNSS_REQ_TYPES_MAX = 17;

struct agnss_req {
  bool types_present;
  size_t types_count;
  int32_t types[AGNSS_REQ_TYPES_MAX];
  bool eci_present;
  uint32_t eci;
  bool filtered_present;
  bool filtered;
  bool mask_present;
  uint32_t mask;
  bool mcc_present;
  uint32_t mcc;
  bool mnc_present;
  uint32_t mnc;
  bool rsrp_present;
  int32_t rsrp;
  bool tac_present;
  uint32_t tac;
};

/* 0 and *payload_len_out, or a zcbor error. */
int cbor_encode_agnss_req(uint8_t *payload, size_t payload_len, const agnss_req *input, size_t *payload_len_out);
