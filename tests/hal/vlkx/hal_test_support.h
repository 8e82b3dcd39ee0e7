/*
 * Shared by the chip HAL's tests: running a body as the main thread of a
 * kernel run (virtual time), and a fixture that resets the chip.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "rtos/kernel.h"
#include "soc/chip.h"

/* Runs body as the main thread of a fresh kernel run; interrupts raised by
 * the chip are taken at the body's kernel calls. */
inline void run_in_kernel(const std::function<void()> &body) {
  static const std::function<void()> *current;
  current = &body;
  int rc = rtos_kernel_run(
      [] {
        (*current)();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  EXPECT_EQ(rc, 0);
}

class HalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    soc_nvic_set_ops(nullptr);
    soc_reset(true);
    soc_flash_erase_range(SOC_FLASH_BASE, SOC_FLASH_SIZE);
  }
  void TearDown() override { soc_reset(true); }
};
