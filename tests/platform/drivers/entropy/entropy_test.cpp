// The entropy device.
#include <gtest/gtest.h>

#include <vector>

#include "kernel_run_end.h"
#include "rtos/entropy.h"
#include "rtos/kernel.h"
#include "rtos/random.h"

namespace {

// The buffer starts as zeros and is returned even when the call fails, so a driver that writes
// nothing shows up in the comparison with 64 zero bytes.
std::vector<uint8_t> draw(const device *dev, uint16_t len) {
  std::vector<uint8_t> out(len);
  EXPECT_EQ(entropy_get_entropy(dev, out.data(), len), 0);
  return out;
}

TEST(Entropy, DeviceGivesRandomBytes) {
  // Static, because the kernel entry below is a lambda without captures. It stays false when the
  // body leaves early, as it does for a missing device, which makes the final check fail.
  static bool ok;
  ok = false;
  test_kernel::expect_run_to_end(rtos_kernel_run(
      [] {
        const device *dev = device_get_binding("entropy");
        EXPECT_EQ(dev, DEVICE_GET(entropy));
        if (dev == nullptr) {
          return 0;
        }
        std::vector<uint8_t> a = draw(dev, 64), b = draw(dev, 64);
        EXPECT_NE(a, b);
        EXPECT_NE(a, std::vector<uint8_t>(64, 0));
        EXPECT_EQ(entropy_get_entropy(dev, nullptr, 0), 0);

        rtos_random_seed(7);  // repeatable for tests
        a = draw(dev, 16);
        rtos_random_seed(7);
        b = draw(dev, 16);
        rtos_random_unseed();
        EXPECT_EQ(a, b);
        ok = true;
        return 0;
      },
      RTOS_TIME_VIRTUAL));
  EXPECT_TRUE(ok);
}

}  // namespace
