// A signed image in the second-stage bootloader's format, as the download
// tests serve it: a body of about n pattern bytes (distinct per seed) for
// the primary slot's load address, signed with one key per test program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sign/sign.h"

namespace test_images {

inline std::vector<uint8_t> mcuboot_image(size_t n, unsigned seed, const char *version) {
  static const sign::key k = sign::key::generate();
  std::vector<uint8_t> body(n);
  for (size_t i = 0; i < n; i++) {
    body[i] = static_cast<uint8_t>(i * seed + (i >> 9) + 3);
  }
  sign::image_options opt;
  opt.load_addr = 0x20200;
  opt.version = sign::parse_version(version);
  return sign::sign_image(body, k, opt);
}

}  // namespace test_images
