/*
 * Results of a Wi-Fi access-point scan, as the host hands them in and the
 * cloud's location codec reads them.
 */
#pragma once

#include <cstdint>

inline constexpr unsigned WIFI_SSID_MAX_LEN = 32;
inline constexpr unsigned WIFI_MAC_ADDR_LEN = 6;
/* RSSI value that means "not given". */
inline constexpr int8_t WIFI_RSSI_INVALID = 127;

struct wifi_scan_result {
  uint8_t ssid[WIFI_SSID_MAX_LEN + 1];
  uint8_t ssid_length;
  uint8_t band;
  uint8_t channel;
  uint8_t security;
  uint8_t wpa3_ent_type;
  uint8_t mfp;
  int8_t rssi;
  uint8_t mac[WIFI_MAC_ADDR_LEN];
  uint8_t mac_length;
};

struct wifi_scan_info {
  wifi_scan_result *ap_info;
  uint16_t cnt;
};
