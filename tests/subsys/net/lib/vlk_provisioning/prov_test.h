// Test support of the provisioning library: CBOR items built by hand
// (definite lengths, as a server sends them) and the modem set-up.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "rtos/flash.h"

namespace prov_test {

/* The chip's flash in RAM, erased, with the settings partition on it. */
inline uint8_t g_flash_mem[0x100000];
inline flash_ram_data g_flash_data{g_flash_mem, sizeof(g_flash_mem)};

using bytes = std::vector<uint8_t>;

inline bytes head(uint8_t major, uint64_t v) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (v < 24) return {static_cast<uint8_t>(m | v)};
  if (v < 0x100) return {static_cast<uint8_t>(m | 24), static_cast<uint8_t>(v)};
  if (v < 0x10000) return {static_cast<uint8_t>(m | 25), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return {static_cast<uint8_t>(m | 26), static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
inline bytes u(uint64_t v) { return head(0, v); }
inline bytes t(const std::string &s) {
  bytes b = head(3, s.size());
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
inline bytes arr(std::initializer_list<bytes> items) {
  bytes b = head(4, items.size());
  for (const bytes &i : items) b.insert(b.end(), i.begin(), i.end());
  return b;
}
inline bytes arr_v(const std::vector<bytes> &items) {
  bytes b = head(4, items.size());
  for (const bytes &i : items) b.insert(b.end(), i.begin(), i.end());
  return b;
}
inline bytes map_v(const std::vector<std::pair<std::string, std::string>> &pairs) {
  bytes b = head(5, pairs.size());
  for (const auto &p : pairs) {
    bytes k = t(p.first), v = t(p.second);
    b.insert(b.end(), k.begin(), k.end());
    b.insert(b.end(), v.begin(), v.end());
  }
  return b;
}

/* Commands as the server sends them. */
inline bytes at_cmd(const std::string &id, const std::string &name, const std::string &params,
                    std::vector<uint64_t> ignore = {}) {
  std::vector<bytes> ig;
  for (uint64_t v : ignore) ig.push_back(u(v));
  return arr({t(id), u(0), t(name), t(params), arr_v(ig)});
}
inline bytes cfg_cmd(const std::string &id, const std::vector<std::pair<std::string, std::string>> &pairs) {
  return arr({t(id), u(1), map_v(pairs)});
}
inline bytes fin_cmd(const std::string &id) { return arr({t(id), u(2)}); }

/* A response list as the device encodes it: indefinite lengths. */
inline bytes ind(std::initializer_list<bytes> items) {
  bytes b = {0x9F};
  for (const bytes &i : items) b.insert(b.end(), i.begin(), i.end());
  b.push_back(0xFF);
  return b;
}

inline std::string hex(const bytes &b) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t v : b) {
    out += d[v >> 4];
    out += d[v & 15];
    out += ' ';
  }
  return out;
}

}  // namespace prov_test
