// The module from reset through the boot chain under the supervisor:
// keelboot chooses and validates an mcuboot build, mcuboot validates the
// primary image and jumps to it; the boot texts go out on the second UART.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bl_storage.h"
#include "module_harness.h"

namespace {

std::vector<std::string> images() {
  std::vector<std::string> out;
  std::stringstream ss(BOOT_IMAGES);
  for (std::string item; std::getline(ss, item, ':');) {
    out.push_back(item);
  }
  return out;
}

/* Counter 1's raw first slots from the module's OTP file. */
uint16_t counter_value(const std::string &otp_path) {
  std::ifstream in(otp_path, std::ios::binary);
  std::string page((std::istreambuf_iterator<char>(in)), {});
  // One key: the counters follow the record head, one key entry and the headers.
  size_t off = (BL_STORAGE_ADDRESS - 0xFF8000) + sizeof(bl_storage_data) + 20 + 4 + 4;
  uint16_t value = 0;
  for (size_t i = 0; i < 32; i++) {
    uint16_t raw;
    std::memcpy(&raw, page.data() + off + 2 * i, 2);
    if (raw == 0xFFFF) {
      break;
    }
    value = static_cast<uint16_t>(~raw);
  }
  return value;
}

struct Chain {
  const char *flash;
  const char *otp;
  const char *slot_text;
  uint16_t counter;
};

class BootChain : public ::testing::TestWithParam<Chain> {};

TEST_P(BootChain, FromResetIntoThePrimaryImage) {
  const Chain &c = GetParam();
  ModuleHarness h;
  ModuleHarness::Options o;
  o.boot_images = images();
  o.flash_file = c.flash;
  o.otp_file = c.otp;
  o.capture_uart1 = true;
  h.start(o);
  // Three boot stages and the image under the emulator: seconds alone,
  // far longer on a machine loaded many times over.
  ASSERT_TRUE(h.expect_line(PRIMARY_TEXT, 120000)) << h.received();
  h.stop();
  std::string log = h.uart1();
  const char *expected[] = {"*** Booting HDK", "LCS-awareness disabled.\n\r", c.slot_text, "Firmware version",
                            "Booting (0x", "I: Starting bootloader", "I: Jumping to the first image slot"};
  size_t pos = 0;
  for (const char *text : expected) {
    size_t at = log.find(text, pos);
    ASSERT_NE(at, std::string::npos) << text << " in:\n" << log;
    pos = at;
  }
  EXPECT_EQ(counter_value(h.otp_path()), c.counter);
  EXPECT_EQ(h.runs(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Slots, BootChain,
                         ::testing::Values(Chain{FLASH_V1, OTP_V1, "Attempting to boot slot 0.\r\n", 3},
                                           Chain{FLASH_S1_NEWER, OTP_S1_NEWER, "Attempting to boot slot 1.\r\n", 4}));

}  // namespace
