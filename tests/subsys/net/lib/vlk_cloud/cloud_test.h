// Test support of the cloud library: byte strings built from parts, the
// CBOR forms of floats, and test bodies run in a kernel (virtual time).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "rtos/kernel.h"

namespace cloud_test {

using bytes = std::vector<uint8_t>;

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

inline bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

/* 0xFB and the big-endian IEEE bits. */
inline bytes f64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  bytes b = {0xFB};
  for (int i = 7; i >= 0; i--) {
    b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  return b;
}

inline bytes f32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  return {0xFA, static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
          static_cast<uint8_t>(bits)};
}

/* Bytes as hex text, for readable comparisons. */
inline std::string hex(const bytes &b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
    out += ' ';
  }
  return out;
}

inline std::function<void()> g_body;

/* Runs body as the main thread of a fresh kernel. */
inline void in_kernel(std::function<void()> body) {
  g_body = std::move(body);
  const int rc = rtos_kernel_run(
      [] {
        g_body();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  EXPECT_EQ(rc, 0);
}

}  // namespace cloud_test
