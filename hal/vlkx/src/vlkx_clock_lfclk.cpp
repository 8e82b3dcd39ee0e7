/*
 * The LFCLK sub-driver: source choice at start, the RC-to-crystal switch
 * in the interrupt, and stop.
 */
#include "vlkx/vlkx_clock_lfclk.h"

#include "vlkx/vlkx_common.h"

namespace {

// Brings the low-frequency clock up, with a handler in two steps: RC first, then the crystal, with
// the switch made in the interrupt. Start adopts whatever state the hardware is already in, so it
// may be called while the clock runs or is still starting. Without a handler the interrupt stays
// disabled and the switch never happens.
constexpr uint32_t kStopPolls = 10000; /* 1 us apart: about 10 ms */

struct control_block {
  vlkx_clock_lfclk_event_handler_t event_handler;
  bool module_initialized;
};

control_block m_lf_cb;

bool known_source(uint32_t src) { return src == VLK_CLOCK_LFCLK_RC || src == VLK_CLOCK_LFCLK_XTAL; }

/* With a handler: let the interrupt report the start; without: wait for
 * the started event and clear it. Thread context. */
void await_started() {
  if (m_lf_cb.event_handler != nullptr) {
    VLKX_CLOCK.INTENSET().write(SOC_CLOCK_INT_LFCLKSTARTED);
    return;
  }
  while (!VLKX_CLOCK.EVENTS_LFCLKSTARTED().read()) {
  }
  VLKX_CLOCK.EVENTS_LFCLKSTARTED().write(0);
}

}  // namespace

int vlkx_clock_lfclk_init(vlkx_clock_lfclk_event_handler_t handler) {
  if (m_lf_cb.module_initialized) {
    return -EALREADY;
  }
  m_lf_cb.event_handler = handler;
  m_lf_cb.module_initialized = true;
  VLKX_CLOCK.LFCLKSRC().write(VLK_CLOCK_LFCLK_RC);
  return 0;
}

void vlkx_clock_lfclk_start(void) {
  VLKX_ASSERT(m_lf_cb.module_initialized);
  uint32_t source = VLK_CLOCK_LFCLK_RC;
  uint32_t stat = VLKX_CLOCK.LFCLKSTAT().read();
  if (stat & SOC_CLOCK_STAT_RUNNING) {
    uint32_t running = stat & SOC_CLOCK_LFCLK_SRC_Msk;
    if (known_source(running)) {
      // Keeping the running source means a clock already on the crystal is not taken back to RC;
      // the interrupt then reports it at once.
      source = running;
    } else {
      // Unknown source: stop it and start afresh on RC, the default set above.
      vlkx_clock_lfclk_stop();
    }
  } else if (VLKX_CLOCK.LFCLKRUN().read() & SOC_CLOCK_LFCLKRUN_STATUS) {
    // Triggered but not yet running, so the source comes from the copy taken at the start, not
    // from LFCLKSTAT.
    uint32_t chosen = VLKX_CLOCK.LFCLKSRCCOPY().read() & SOC_CLOCK_LFCLK_SRC_Msk;
    if (known_source(chosen)) {
      await_started(); /* a start is already under way */
      return;
    }
    vlkx_clock_lfclk_stop();
  }
  VLKX_CLOCK.LFCLKSRC().write(source);
  // Cleared before the task, so that only this start can satisfy await_started().
  VLKX_CLOCK.EVENTS_LFCLKSTARTED().write(0);
  VLKX_CLOCK.TASKS_LFCLKSTART().write(1);
  await_started();
}

void vlkx_clock_lfclk_stop(void) {
  VLKX_ASSERT(m_lf_cb.module_initialized);
  VLKX_CLOCK.INTENCLR().write(SOC_CLOCK_INT_LFCLKSTARTED);
  VLKX_CLOCK.TASKS_LFCLKSTOP().write(1);
  VLKX_CLOCK.EVENTS_LFCLKSTARTED().write(0);
  for (uint32_t i = 0; i < kStopPolls && (VLKX_CLOCK.LFCLKSTAT().read() & SOC_CLOCK_STAT_RUNNING); i++) {
    vlkx_glue_delay_us(1);
  }
}

void vlkx_clock_lfclk_irq_handler(void) {
  if (!(VLKX_CLOCK.INTENSET().read() & SOC_CLOCK_INT_LFCLKSTARTED) || !VLKX_CLOCK.EVENTS_LFCLKSTARTED().read()) {
    return;
  }
  VLKX_CLOCK.EVENTS_LFCLKSTARTED().write(0);
  VLKX_CLOCK.INTENCLR().write(SOC_CLOCK_INT_LFCLKSTARTED);
  // The first interrupt finds RC, selects the crystal and restarts without telling the handler;
  // the second finds XTAL and falls through to report.
  if ((VLKX_CLOCK.LFCLKSTAT().read() & SOC_CLOCK_LFCLK_SRC_Msk) == VLK_CLOCK_LFCLK_RC) {
    VLKX_CLOCK.LFCLKSRC().write(VLK_CLOCK_LFCLK_XTAL);
    VLKX_CLOCK.INTENSET().write(SOC_CLOCK_INT_LFCLKSTARTED);
    VLKX_CLOCK.TASKS_LFCLKSTART().write(1);
    return;
  }
  if (m_lf_cb.event_handler != nullptr) {
    m_lf_cb.event_handler(VLKX_CLOCK_LFCLK_EVT_STARTED);
  }
}
