/*
 * Encoder of the ground-fix request schema: a map of an optional "lte"
 * list (key 19) of 1 to 5 cell maps and an optional "wifi" map (key 20)
 * holding a list (key 18) of 2 to 20 access-point maps.
 */
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t GROUND_FIX_CELLS_MAX = 5;
inline constexpr size_t GROUND_FIX_NMR_MAX = 5;
inline constexpr size_t GROUND_FIX_APS_MIN = 2;
inline constexpr size_t GROUND_FIX_APS_MAX = 20;

struct ground_fix_ncell {
  uint32_t earfcn;
  uint32_t pci;
  bool rsrp_present;
  int32_t rsrp;
  bool rsrq_present;
  float rsrq;
  bool time_diff_present;
  int32_t time_diff;
};

struct ground_fix_cell {
  uint32_t mcc;
  uint32_t mnc;
  uint32_t eci;
  uint32_t tac;
  bool earfcn_present;
  uint32_t earfcn;
  bool adv_present;
  uint32_t adv;
  bool nmr_present;
  size_t nmr_count;
  ground_fix_ncell nmr[GROUND_FIX_NMR_MAX];
  bool rsrp_present;
  int32_t rsrp;
  bool rsrq_present;
  float rsrq;
};

struct ground_fix_ap {
  const uint8_t *mac;
  size_t mac_len;
  bool age_present;
  uint32_t age;
  bool signal_strength_present;
  int32_t signal_strength;
  bool channel_present;
  uint32_t channel;
  bool frequency_present;
  uint32_t frequency;
  bool ssid_present;
  const char *ssid;
  size_t ssid_len;
};

struct ground_fix_req {
  bool lte_present;
  size_t lte_count;
  ground_fix_cell lte[GROUND_FIX_CELLS_MAX];
  bool wifi_present;
  size_t ap_count;
  ground_fix_ap aps[GROUND_FIX_APS_MAX];
};

/* 0 and *payload_len_out, or a zcbor error. */
int cbor_encode_ground_fix_req(uint8_t *payload, size_t payload_len, const ground_fix_req *input,
                               size_t *payload_len_out);
