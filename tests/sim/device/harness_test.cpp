// The harness runs a supervised module in a child process: runs are counted,
// the flash file is readable, and a reset pin press starts a further run.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "module_harness.h"

namespace {

uint32_t word(const std::vector<uint8_t> &b, int i) {
  return b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | static_cast<uint32_t>(b[4 * i + 3]) << 24;
}

TEST(ModuleHarness, RunsResetsAndReadsFlash) {
  ModuleHarness h;
  ModuleHarness::Options o;
  o.image = RESTART_IMAGE;
  h.start(o);
  // The image resets once and then returns from main: two runs.
  ASSERT_TRUE(h.wait_runs(2, 20000));
  for (int i = 0; i < 2000 && h.last_exit() != SIM_EXIT_RETURNED; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(h.last_exit(), SIM_EXIT_RETURNED);
  auto f = h.read_flash(0xFE000, 16);
  EXPECT_EQ(word(f, 0), 5u);
  EXPECT_EQ(word(f, 2), 5u);
  h.stop();
}

}  // namespace
