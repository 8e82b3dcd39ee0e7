/*
 * Shared by the chip's tests: a recorder standing in for the kernel's
 * interrupt lines, and a fixture that resets the chip around each test.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "soc/chip.h"

/* Keeps the pending and enabled interrupt lines as 64-bit masks, one bit per line, behind the
   function table the chip model calls. The state is static and shared by all tests of a program,
   so SocTest clears it in SetUp after installing the table. Line numbers must stay below 64. */
struct irq_recorder {
  static inline std::atomic<uint64_t> pending{0};
  static inline std::atomic<uint64_t> enabled{0};
  static inline std::atomic<uint32_t> raises{0};

  static const soc_nvic_ops *ops() {
    static const soc_nvic_ops o = {
        [](unsigned int irq) {
          pending |= 1ull << irq;
          raises++;
        },
        [](unsigned int irq) { pending &= ~(1ull << irq); },
        [](unsigned int irq) { return ((pending.load() >> irq) & 1) != 0; },
        [](unsigned int irq) { enabled |= 1ull << irq; },
        [](unsigned int irq) { enabled &= ~(1ull << irq); },
        [](unsigned int irq) { return ((enabled.load() >> irq) & 1) != 0; },
        [](unsigned int, unsigned int) {},
        [](unsigned int) { return 0u; },
    };
    return &o;
  }
  static bool is_pending(unsigned int irq) { return ((pending.load() >> irq) & 1) != 0; }
  static void clear() {
    pending = 0;
    enabled = 0;
    raises = 0;
  }
};

class SocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    soc_nvic_set_ops(irq_recorder::ops());
    irq_recorder::clear();
    soc_reset(true);
    /* Erased explicitly in addition to the reset, so that each test starts from blank flash. */
    soc_flash_erase_range(SOC_FLASH_BASE, SOC_FLASH_SIZE);
  }
  void TearDown() override {
    soc_reset(true);
    /* The recorder is removed last, so it is still installed while the chip resets. */
    soc_nvic_set_ops(nullptr);
  }
};
