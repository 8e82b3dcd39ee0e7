/*
 * Decoder of the ground-fix answer schema: a map of exactly 1 lat
 * (float64), 2 lon (float64), 3 uncertainty (int or float of any width)
 * and 4 fulfilledWith (tstr), in this order.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "cbor/zcbor.h"

struct ground_fix_resp {
  double lat;
  double lon;
  enum { UNCERTAINTY_INT, UNCERTAINTY_FLOAT } uncertainty_choice;
  int64_t uncertainty_int;
  double uncertainty_float;
  zcbor_string fulfilled_with; /* points into the payload */
};

/* 0 and *payload_len_out (bytes decoded), or a zcbor error. */
int cbor_decode_ground_fix_resp(const uint8_t *payload, size_t payload_len, ground_fix_resp *result,
                                size_t *payload_len_out);
