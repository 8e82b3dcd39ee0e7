/*
 * What every unit of the chip HAL shares: its assertion, memory barriers,
 * and the peripheral instances of the world the image runs in (the
 * non-secure aliases in the application image, the secure ones in the boot
 * images, which build with VLKX_SECURE).
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "soc/memmap.h"
#include "soc/reg.h"
#include "soc/regs/clock_power.h"
#include "soc/regs/dppi.h"
#include "soc/regs/gpio.h"
#include "soc/regs/nvmc.h"
#include "vlkx_glue.h"

/* Fatal in the application image; compiled out in the boot images. */
#define VLKX_ASSERT(expr) VLKX_GLUE_ASSERT(expr)

#ifdef VLKX_SECURE
inline constexpr bool kVlkxSecure = true;
#else
inline constexpr bool kVlkxSecure = false;
#endif

inline constexpr const soc_nvmc_regs &VLKX_NVMC = kVlkxSecure ? SOC_NVMC_S : SOC_NVMC_NS;
inline constexpr const soc_gpio_regs &VLKX_P0 = kVlkxSecure ? SOC_P0_S : SOC_P0_NS;
inline constexpr const soc_clock_power_regs &VLKX_CLOCK = kVlkxSecure ? SOC_CLOCK_POWER_S : SOC_CLOCK_POWER_NS;
inline constexpr const soc_dppic_regs &VLKX_DPPIC = kVlkxSecure ? SOC_DPPIC_S : SOC_DPPIC_NS;

/* Memory barriers: data memory, data synchronisation, instruction. */
inline void vlkx_dmb(void) { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void vlkx_dsb(void) { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void vlkx_isb(void) { std::atomic_signal_fence(std::memory_order_seq_cst); }
