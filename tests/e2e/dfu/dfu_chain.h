// Helpers of the host-fed update tests through the boot chain: a module
// started from reset with the chain's images, signed images taken from the
// secondary slot of flash files assembled with one staged there, and a
// whole transfer (init, chunks, apply).
#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dfu_at.h"

namespace dfu_chain {

using namespace dfu_at;

inline constexpr uint32_t kPrimary = 0x20000;
inline constexpr uint32_t kSecondary = 0x8E000;

inline std::vector<std::string> images() {
  std::vector<std::string> out;
  std::stringstream ss(BOOT_IMAGES);
  for (std::string item; std::getline(ss, item, ':');) {
    out.push_back(item);
  }
  return out;
}

inline uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t u32(const uint8_t *p) { return u16(p) | static_cast<uint32_t>(u16(p + 2)) << 16; }

/* The signed image (header, code, TLVs) in the secondary slot of a flash
 * file assembled with one there. */
inline std::vector<uint8_t> staged_image(const char *flash_file) {
  std::ifstream in(flash_file, std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), {});
  if (f.size() < kSecondary + 32) {
    ADD_FAILURE() << flash_file;
    return {};
  }
  const uint8_t *h = f.data() + kSecondary;
  const size_t tlv = u16(h + 8) + u32(h + 12) + u16(h + 10);
  const size_t len = tlv + u16(h + tlv + 2);
  return {h, h + len};
}

/* The major version in the primary slot's image header. */
inline int primary_major(const ModuleHarness &m) { return m.read_flash(kPrimary + 20, 1).at(0); }

inline void start(ModuleHarness &m, bool uart1 = false) {
  ModuleHarness::Options o;
  o.boot_images = images();
  o.flash_file = FLASH_V1;
  o.otp_file = OTP_V1;
  o.capture_uart1 = uart1;
  m.start(o);
  ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
}

inline bool reset_ready(ModuleHarness &m) {
  m.clear_received();
  const uint32_t runs = m.runs();
  m.send_line("AT#XRESET");
  return m.wait_runs(runs + 1, 20000) && wait_for(m, "Ready", 60000);
}

/* Init, chunks, apply: true when every step reported success. */
inline bool transfer(ModuleHarness &m, int type, const std::vector<uint8_t> &img, size_t chunk) {
  if (!ok(at(m, "AT#XDFUINIT=" + std::to_string(type) + "," + std::to_string(img.size())))) {
    ADD_FAILURE() << m.received();
    return false;
  }
  if (!feed(m, type, 0, img, chunk)) {
    return false;
  }
  std::string rsp = at(m, "AT#XDFUAPPLY=" + std::to_string(type));
  if (!ok(rsp) || !wait_for(m, step(type, 2, 0))) {
    ADD_FAILURE() << m.received();
    return false;
  }
  return true;
}

}  // namespace dfu_chain
