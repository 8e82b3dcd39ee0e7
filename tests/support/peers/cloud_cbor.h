// CBOR for the cloud test endpoint: a decoder of the device's request
// bodies into a generic tree (definite and indefinite lengths, integers,
// strings, floats, simple values) and the encoder of a ground-fix answer.
// Written apart from the firmware's codec, so that tests check it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace peers {

struct cbor_item {
  enum kind_t { UINT, NINT, BYTES, TEXT, ARRAY, MAP, FLOAT, SIMPLE } kind = SIMPLE;
  int64_t i = 0;      // UINT, NINT (the value), SIMPLE (its number)
  double f = 0;       // FLOAT
  int float_size = 0; // 2, 4 or 8 bytes on the wire
  std::string s;      // BYTES, TEXT
  bool indefinite = false;
  std::vector<cbor_item> items;  // ARRAY; MAP as key, value, key, value...
  // The value of an integer key in a map, or null.
  const cbor_item *at(int64_t key) const;
};

// Decodes one item filling the whole input; false on malformed input.
bool cbor_decode(const std::string &in, cbor_item *out);

// {1: lat, 2: lon, 3: uncertainty, 4: fulfilledWith} as the cloud answers.
std::string cbor_ground_fix_answer(double lat, double lon, int64_t unc, const std::string &fulfilled_with);

}  // namespace peers
