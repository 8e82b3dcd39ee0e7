// The RAM flash and the shared state of the bootloader core tests.
#include "boot_fixture.h"

#include <algorithm>

namespace boot_test {

// Backs the test flash with a plain array, so tests can place images or flip bits by writing g_mem
// directly, while the loader reaches the same bytes through the device.
uint8_t g_mem[kFlashSize];
flash_ram_data g_flash_data{g_mem, kFlashSize};

}  // namespace boot_test

FLASH_RAM_DEFINE(boot_test_flash, FLASH_CONTROLLER_NAME, &boot_test::g_flash_data);

namespace boot_test {

const device *flash_dev() { return DEVICE_GET(boot_test_flash); }

test_keys &keys() {
  static test_keys k;
  return k;
}

std::string g_log;

void capture_log(char level, const char *fmt, va_list ap) {
  char line[256];
  std::vsnprintf(line, sizeof(line), fmt, ap);
  g_log += level;
  g_log += ": ";
  g_log += line;
}

void reset_flash(const bytes &primary, const bytes &secondary) {
  // 0xFF is the erased state, so whatever no image covers, including a slot given an empty image,
  // reads as erased.
  std::memset(g_mem, 0xFF, sizeof(g_mem));
  std::copy(primary.begin(), primary.end(), g_mem + kPrimary);
  std::copy(secondary.begin(), secondary.end(), g_mem + kSecondary);
  flash_ram_power_restore(flash_dev());
  ASSERT_EQ(z_device_init(DEVICE_GET(boot_test_flash)), 0);
  g_log.clear();
}

}  // namespace boot_test
