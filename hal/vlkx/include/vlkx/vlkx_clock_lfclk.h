/*
 * The LFCLK sub-driver. With a handler the clock comes up on the RC
 * oscillator first and is reported started only once it runs from the
 * crystal; without one it stays on the RC oscillator.
 */
#pragma once

#include <cstdint>

enum vlk_clock_lfclk_t : uint32_t {
  VLK_CLOCK_LFCLK_RC = 1,
  VLK_CLOCK_LFCLK_XTAL = 2,
};

enum vlkx_clock_lfclk_evt_t : uint32_t {
  VLKX_CLOCK_LFCLK_EVT_STARTED = 1,
};

using vlkx_clock_lfclk_event_handler_t = void (*)(vlkx_clock_lfclk_evt_t event);

/* -EALREADY when initialised; else sets the RC source; 0. */
int vlkx_clock_lfclk_init(vlkx_clock_lfclk_event_handler_t handler);
void vlkx_clock_lfclk_start(void);
/* Waits at most about 10 ms for the clock to stop. */
void vlkx_clock_lfclk_stop(void);
/* Interrupt context. */
void vlkx_clock_lfclk_irq_handler(void);
