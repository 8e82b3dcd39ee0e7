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

/* Records are laid out compactly (flags together, fields as wide as
 * their sources): the whole request lives on the caller's stack. */
struct ground_fix_ncell {
  uint32_t earfcn;
  int32_t time_diff;
  float rsrq;
  uint16_t pci;
  int16_t rsrp;
  bool rsrp_present;
  bool rsrq_present;
  bool time_diff_present;
};

struct ground_fix_cell {
  uint32_t mcc;
  uint32_t mnc;
  uint32_t eci;
  uint32_t tac;
  uint32_t earfcn;
  float rsrq;
  uint16_t adv;
  int16_t rsrp;
  uint8_t nmr_count;
  bool earfcn_present;
  bool adv_present;
  bool nmr_present;
  bool rsrp_present;
  bool rsrq_present;
  ground_fix_ncell nmr[GROUND_FIX_NMR_MAX];
};

struct ground_fix_ap {
  const uint8_t *mac;
  const char *ssid;
  uint32_t age;
  uint32_t frequency;
  int16_t signal_strength;
  uint16_t channel;
  uint8_t mac_len;
  uint8_t ssid_len;
  bool age_present;
  bool signal_strength_present;
  bool channel_present;
  bool frequency_present;
  bool ssid_present;
};

struct ground_fix_req {
  uint8_t lte_count;
  uint8_t ap_count;
  bool lte_present;
  bool wifi_present;
  ground_fix_cell lte[GROUND_FIX_CELLS_MAX];
  ground_fix_ap aps[GROUND_FIX_APS_MAX];
};

/* 0 and *payload_len_out, or a zcbor error. */
int cbor_encode_ground_fix_req(uint8_t *payload, size_t payload_len, const ground_fix_req *input,
                               size_t *payload_len_out);
