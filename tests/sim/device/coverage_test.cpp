// Coverage builds: a module run writes its image's counters however it
// ends, by its own reset or ended from outside (stop, reset pin, power
// off), although no run reaches its exit handlers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "module_harness.h"

namespace {

bool exists(const char *path) { return access(path, F_OK) == 0; }

uint32_t word(const std::vector<uint8_t> &b, int i) {
  return b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | static_cast<uint32_t>(b[4 * i + 3]) << 24;
}

/* Waits (bounded) until the second run has recorded that it started. */
bool second_run_started(const ModuleHarness &h) {
  for (int i = 0; i < 2000; i++) {
    if (word(h.read_flash(0xFE000, 8), 1) == 1) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

enum class End { kStop, kResetPin, kPowerOff };

class RunEnd : public testing::TestWithParam<End> {};

TEST_P(RunEnd, WritesTheImageCounters) {
  unlink(COVERAGE_IMAGE_GCDA);
  ModuleHarness h;
  ModuleHarness::Options o;
  o.image = COVERAGE_IMAGE;
  o.mode = RTOS_TIME_REAL;
  h.start(o);
  ASSERT_TRUE(h.wait_runs(2, 20000));
  // The first run ended by its own reset.
  EXPECT_TRUE(exists(COVERAGE_IMAGE_GCDA));
  ASSERT_TRUE(second_run_started(h));
  unlink(COVERAGE_IMAGE_GCDA);
  switch (GetParam()) {
    case End::kStop:
      h.stop();
      break;
    case End::kResetPin:
      h.reset();
      ASSERT_TRUE(h.wait_runs(3, 60000));
      break;
    case End::kPowerOff:
      h.power(false);
      for (int i = 0; i < 6000 && h.last_exit() != SIM_EXIT_POWER_CUT; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(h.last_exit(), SIM_EXIT_POWER_CUT);
      break;
  }
  EXPECT_TRUE(exists(COVERAGE_IMAGE_GCDA));
}

INSTANTIATE_TEST_SUITE_P(Ends, RunEnd, testing::Values(End::kStop, End::kResetPin, End::kPowerOff));

}  // namespace
