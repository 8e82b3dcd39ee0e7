/*
 * The clock front end: starts and stops the high-frequency (HFCLK) and
 * low-frequency (LFCLK) clocks through their sub-drivers and reports their
 * started events through one handler. Start and stop run in the caller's
 * thread; vlkx_power_clock_irq_handler() in the clock/power interrupt (5).
 */
#pragma once

#include <cstdint>

enum vlk_clock_domain_t : uint32_t {
  VLK_CLOCK_DOMAIN_LFCLK = 0,
  VLK_CLOCK_DOMAIN_HFCLK = 1,
};

enum vlkx_clock_evt_type_t : uint32_t {
  VLKX_CLOCK_EVT_HFCLK_STARTED = 0,
  VLKX_CLOCK_EVT_LFCLK_STARTED = 1,
};

using vlkx_clock_event_handler_t = void (*)(vlkx_clock_evt_type_t event);

inline constexpr uint32_t VLKX_CLOCK_POWER_IRQ = 5;

/* -EALREADY when initialised; else the first error of the sub-drivers'
 * init, or 0. */
int vlkx_clock_init(vlkx_clock_event_handler_t handler);
/* Enables the clock/power interrupt when a handler is set. */
void vlkx_clock_enable(void);
void vlkx_clock_start(vlk_clock_domain_t domain);
void vlkx_clock_stop(vlk_clock_domain_t domain);
/* The HF part, then the LF part. Interrupt context. */
void vlkx_power_clock_irq_handler(void);
