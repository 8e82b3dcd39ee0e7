/*
 * The shared CLOCK / POWER / LTEMODEM block (interrupt 5) and the
 * REGULATORS block.
 */
#pragma once

#include "soc/memmap.h"
#include "soc/reg.h"

/* CLOCK INTENSET/INTENCLR bits. */
inline constexpr uint32_t SOC_CLOCK_INT_HFCLKSTARTED = 1u << 0;
inline constexpr uint32_t SOC_CLOCK_INT_LFCLKSTARTED = 1u << 1;
/* HFCLKSTAT: bit 16 running, bit 0 source is the crystal. */
inline constexpr uint32_t SOC_CLOCK_HFCLKSTAT_SRC_XTAL = 1u << 0;
inline constexpr uint32_t SOC_CLOCK_STAT_RUNNING = 1u << 16;
/* LFCLKRUN bit 0: the start task was triggered. */
inline constexpr uint32_t SOC_CLOCK_LFCLKRUN_STATUS = 1u << 0;
/* LF sources (LFCLKSRC, LFCLKSRCCOPY, LFCLKSTAT bits 0-1). */
inline constexpr uint32_t SOC_CLOCK_LFCLK_SRC_Msk = 0x3;
inline constexpr uint32_t SOC_CLOCK_LFCLK_SRC_RC = 1;
inline constexpr uint32_t SOC_CLOCK_LFCLK_SRC_XTAL = 2;

/* Reset reasons (RESETREAS; write 1 to clear a bit). A power-on reset sets
 * none. */
inline constexpr uint32_t SOC_POWER_RESETREAS_POWER_ON = 0;
inline constexpr uint32_t SOC_POWER_RESETREAS_RESETPIN = 1u << 0;
inline constexpr uint32_t SOC_POWER_RESETREAS_DOG = 1u << 1;   /* watchdog */
inline constexpr uint32_t SOC_POWER_RESETREAS_CTRLAP = 1u << 2; /* debugger */
inline constexpr uint32_t SOC_POWER_RESETREAS_SREQ = 1u << 4;  /* system reset request */
inline constexpr uint32_t SOC_POWER_RESETREAS_OFF = 1u << 16;  /* wake from System OFF by GPIO sense */
inline constexpr uint32_t SOC_POWER_RESETREAS_DIF = 1u << 17;  /* wake into debug interface mode */
inline constexpr uint32_t SOC_POWER_RESETREAS_LOCKUP = 1u << 18;
inline constexpr uint32_t SOC_POWER_RESETREAS_ALL = 0x00070017;

struct soc_clock_power_regs : soc_block_t {
  /* CLOCK */
  constexpr soc_reg_t TASKS_HFCLKSTART() const { return at(0x000); }
  constexpr soc_reg_t TASKS_HFCLKSTOP() const { return at(0x004); }
  constexpr soc_reg_t TASKS_LFCLKSTART() const { return at(0x008); }
  constexpr soc_reg_t TASKS_LFCLKSTOP() const { return at(0x00C); }
  constexpr soc_reg_t EVENTS_HFCLKSTARTED() const { return at(0x100); }
  constexpr soc_reg_t EVENTS_LFCLKSTARTED() const { return at(0x104); }
  constexpr soc_reg_t INTENSET() const { return at(SOC_INTENSET); }
  constexpr soc_reg_t INTENCLR() const { return at(SOC_INTENCLR); }
  constexpr soc_reg_t HFCLKSTAT() const { return at(0x40C); }
  constexpr soc_reg_t LFCLKRUN() const { return at(0x414); }
  constexpr soc_reg_t LFCLKSTAT() const { return at(0x418); }
  constexpr soc_reg_t LFCLKSRCCOPY() const { return at(0x41C); }
  constexpr soc_reg_t LFCLKSRC() const { return at(0x518); }
  /* POWER */
  constexpr soc_reg_t TASKS_MODEM_PRESTART() const { return at(0x068); } /* written 1 before a modem start */
  constexpr soc_reg_t TASKS_MODEM_STARTED() const { return at(0x06C); }  /* written 1 when the start is over */
  constexpr soc_reg_t EVENTS_SLEEPENTER() const { return at(0x114); }
  constexpr soc_reg_t EVENTS_SLEEPEXIT() const { return at(0x118); }
  constexpr soc_reg_t RESETREAS() const { return at(0x400); }
  constexpr soc_reg_t POWERSTATUS() const { return at(0x440); } /* bit 0: modem core powered */
  constexpr soc_reg_t ERRATA_578() const { return at(0x578); }
  /* LTEMODEM */
  constexpr soc_reg_t LTEMODEM_STARTN() const { return at(0x610); } /* 0 run, 1 hold */
  constexpr soc_reg_t LTEMODEM_FORCEOFF() const { return at(0x614); }
};

inline constexpr soc_clock_power_regs SOC_CLOCK_POWER_NS{{soc_periph_ns(SOC_ID_CLOCK_POWER)}};
inline constexpr soc_clock_power_regs SOC_CLOCK_POWER_S{{soc_periph_s(SOC_ID_CLOCK_POWER)}};

struct soc_regulators_regs : soc_block_t {
  constexpr soc_reg_t SYSTEMOFF() const { return at(0x500); } /* write 1: enter System OFF */
};

inline constexpr soc_regulators_regs SOC_REGULATORS_NS{{soc_periph_ns(SOC_ID_REGULATORS)}};
inline constexpr soc_regulators_regs SOC_REGULATORS_S{{soc_periph_s(SOC_ID_REGULATORS)}};
