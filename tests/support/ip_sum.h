// Big-endian fields and the Internet checksum, for tests that build or
// check IP packets by hand.
#ifndef TESTS_SUPPORT_IP_SUM_H_
#define TESTS_SUPPORT_IP_SUM_H_

#include <cstddef>
#include <cstdint>

namespace ip_sum {

inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get32(const uint8_t *p) { return (uint32_t{get16(p)} << 16) | get16(p + 2); }
inline void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
// The one's complement of the one's complement sum of n bytes, sum a
// partial sum to start from (a pseudo-header's).
inline uint16_t csum(const uint8_t *p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    sum += get16(p + i);
  }
  if (n & 1) {
    sum += uint32_t{p[n - 1]} << 8;
  }
  while (sum >> 16) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

}  // namespace ip_sum

#endif  // TESTS_SUPPORT_IP_SUM_H_
