/*
 * Smaller blocks: watchdog, RTC0/RTC1, the CryptoCell-310 engine with its
 * random-number generator, and the analog block's errata word.
 */
#pragma once

#include "soc/memmap.h"
#include "soc/reg.h"

/* Watchdog. Writing SOC_WDT_RR_KEY to an enabled reload-request register
 * requests a reload; the counter restarts once every enabled register has
 * been written. */
inline constexpr uint32_t SOC_WDT_RR_NUM = 8;
inline constexpr uint32_t SOC_WDT_RR_KEY = 0x4B454550;

struct soc_wdt_regs : soc_block_t {
  constexpr soc_reg_t TASKS_START() const { return at(0x000); }
  constexpr soc_reg_t EVENTS_TIMEOUT() const { return at(0x100); }
  constexpr soc_reg_t RUNSTATUS() const { return at(0x400); }
  constexpr soc_reg_t REQSTATUS() const { return at(0x404); }
  constexpr soc_reg_t CRV() const { return at(0x504); }
  constexpr soc_reg_t RREN() const { return at(0x508); }
  constexpr soc_reg_t CONFIG() const { return at(0x50C); }
  constexpr soc_reg_t RR(uint32_t n) const { return at(0x600 + 4 * n); }
};

inline constexpr soc_wdt_regs SOC_WDT_NS{{soc_periph_ns(SOC_ID_WDT)}};
inline constexpr soc_wdt_regs SOC_WDT_S{{soc_periph_s(SOC_ID_WDT)}};

struct soc_rtc_regs : soc_block_t {
  constexpr soc_reg_t TASKS_START() const { return at(0x000); }
  constexpr soc_reg_t TASKS_STOP() const { return at(0x004); }
  constexpr soc_reg_t TASKS_CLEAR() const { return at(0x008); }
  constexpr soc_reg_t INTENSET() const { return at(SOC_INTENSET); }
  constexpr soc_reg_t INTENCLR() const { return at(SOC_INTENCLR); }
  constexpr soc_reg_t EVTEN() const { return at(0x340); }
  constexpr soc_reg_t EVTENSET() const { return at(0x344); }
  constexpr soc_reg_t EVTENCLR() const { return at(0x348); }
  constexpr soc_reg_t COUNTER() const { return at(0x504); }
  constexpr soc_reg_t CC(uint32_t n) const { return at(0x540 + 4 * n); }
};

inline constexpr soc_rtc_regs SOC_RTC0_S{{soc_periph_s(SOC_ID_RTC0)}};
inline constexpr soc_rtc_regs SOC_RTC1_S{{soc_periph_s(SOC_ID_RTC1)}};

/* CryptoCell-310. Engine registers read 0 and ignore writes while ENABLE
 * is 0. The random-number generator fills its six data words (24 bytes)
 * after a start; STATUS bit 0 says they are valid, bit 1 reports a failure
 * (injectable), reading the last data word starts nothing new. */
inline constexpr uint32_t SOC_CC_SIGNATURE_VALUE = 0x20E00000;
inline constexpr uint32_t SOC_CC_RNG_STATUS_VALID = 1u << 0;
inline constexpr uint32_t SOC_CC_RNG_STATUS_ERROR = 1u << 1;
inline constexpr uint32_t SOC_CC_RNG_DATA_WORDS = 6;

struct soc_cryptocell_regs : soc_block_t {
  constexpr soc_reg_t ENABLE() const { return at(0x500); }
  constexpr soc_reg_t SIGNATURE() const { return at(0x1000); }
  constexpr soc_reg_t RNG_CTRL() const { return at(0x1100); } /* write 1: generate */
  constexpr soc_reg_t RNG_STATUS() const { return at(0x1104); }
  constexpr soc_reg_t RNG_DATA(uint32_t n) const { return at(0x1110 + 4 * n); }
};

inline constexpr soc_cryptocell_regs SOC_CRYPTOCELL_S{{SOC_CRYPTOCELL_BASE}};

struct soc_analog_regs : soc_block_t {
  constexpr soc_reg_t ERRATA_EE4() const { return at(0xEE4); }
};

inline constexpr soc_analog_regs SOC_ANALOG_S{{soc_periph_s(SOC_ID_ANALOG)}};
