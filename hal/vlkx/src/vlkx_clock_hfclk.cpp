/*
 * The HFCLK sub-driver.
 */
#include "vlkx/vlkx_clock_hfclk.h"

#include "vlkx/vlkx_common.h"

namespace {

// Starts and stops the high-frequency clock through the CLOCK registers. A start either returns at
// once and reports through the interrupt, or waits here when init was given no handler. The
// started interrupt is one-shot: each start enables it, and the interrupt or a stop disables it.
constexpr uint32_t kStopPolls = 10000; /* 1 us apart: about 10 ms */

struct control_block {
  vlkx_clock_hfclk_event_handler_t event_handler;
  bool module_initialized;
};

control_block m_hf_cb;

// A clock running from another source counts as stopped, so stop waits only for the crystal to be
// released.
bool running_from_xtal() {
  uint32_t stat = VLKX_CLOCK.HFCLKSTAT().read();
  return (stat & SOC_CLOCK_STAT_RUNNING) && (stat & SOC_CLOCK_HFCLKSTAT_SRC_XTAL);
}

}  // namespace

int vlkx_clock_hfclk_init(vlkx_clock_hfclk_event_handler_t handler) {
  if (m_hf_cb.module_initialized) {
    return -EALREADY;
  }
  m_hf_cb.event_handler = handler;
  m_hf_cb.module_initialized = true;
  return 0;
}

void vlkx_clock_hfclk_start(void) {
  VLKX_ASSERT(m_hf_cb.module_initialized);
  // A stale event would pass for this start; the read-back completes the clear before the task is
  // triggered.
  VLKX_CLOCK.EVENTS_HFCLKSTARTED().write(0);
  (void)VLKX_CLOCK.EVENTS_HFCLKSTARTED().read();
  VLKX_CLOCK.TASKS_HFCLKSTART().write(1);
  if (m_hf_cb.event_handler != nullptr) {
    VLKX_CLOCK.INTENSET().write(SOC_CLOCK_INT_HFCLKSTARTED);
    return;
  }
  while (!VLKX_CLOCK.EVENTS_HFCLKSTARTED().read()) {
  }
  VLKX_CLOCK.EVENTS_HFCLKSTARTED().write(0);
}

void vlkx_clock_hfclk_stop(void) {
  VLKX_ASSERT(m_hf_cb.module_initialized);
  // Disabled first, so a start that completes late is not reported after the stop.
  VLKX_CLOCK.INTENCLR().write(SOC_CLOCK_INT_HFCLKSTARTED);
  VLKX_CLOCK.TASKS_HFCLKSTOP().write(1);
  VLKX_CLOCK.EVENTS_HFCLKSTARTED().write(0);
  for (uint32_t i = 0; i < kStopPolls && running_from_xtal(); i++) {
    vlkx_glue_delay_us(1);
  }
}

void vlkx_clock_hfclk_irq_handler(void) {
  if ((VLKX_CLOCK.INTENSET().read() & SOC_CLOCK_INT_HFCLKSTARTED) && VLKX_CLOCK.EVENTS_HFCLKSTARTED().read()) {
    VLKX_CLOCK.EVENTS_HFCLKSTARTED().write(0);
    VLKX_CLOCK.INTENCLR().write(SOC_CLOCK_INT_HFCLKSTARTED);
    if (m_hf_cb.event_handler != nullptr) {
      m_hf_cb.event_handler();
    }
  }
}
