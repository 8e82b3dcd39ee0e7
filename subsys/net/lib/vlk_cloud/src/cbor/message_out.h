/*
 * Encoder of the device message schema: a map of 1 appId (tstr), 2 data
 * (tstr, float64, int or a position map of 4 lat, 5 lng, 6 acc and the
 * optional 7 spd, 8 hdg, 9 alt, all float64) and the optional 3 ts (uint).
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct message_out_pvt {
  double lat;
  double lng;
  double acc;
  bool spd_present;
  double spd;
  bool hdg_present;
  double hdg;
  bool alt_present;
  double alt;
};

struct message_out {
  const char *app_id;
  size_t app_id_len;
  enum { DATA_TSTR, DATA_FLOAT, DATA_INT, DATA_PVT } data_choice;
  const char *data_tstr;
  size_t data_tstr_len;
  double data_float;
  int32_t data_int;
  message_out_pvt data_pvt;
  bool ts_present;
  uint64_t ts;
};

/* 0 and *payload_len_out, or a zcbor error. */
int cbor_encode_message_out(uint8_t *payload, size_t payload_len, const message_out *input,
                            size_t *payload_len_out);
