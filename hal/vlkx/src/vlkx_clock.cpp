/*
 * The clock front end: its control block, the forwarders from the
 * sub-drivers' events to its handler, and the shared interrupt.
 */
#include "vlkx/vlkx_clock.h"

#include "vlkx/vlkx_clock_hfclk.h"
#include "vlkx/vlkx_clock_lfclk.h"
#include "vlkx/vlkx_common.h"

namespace {

// Forwards clock requests to the HF and LF sub-drivers and routes their started events back to one
// handler kept here. Init must precede any start or stop, because the sub-drivers assert that they
// were initialised. With a handler, starts complete through the shared interrupt, which
// vlkx_clock_enable switches on; without one, the sub-drivers poll.
struct control_block {
  vlkx_clock_event_handler_t event_handler;
  bool module_initialized;
};

control_block m_clock_cb;

/* Interrupt context. */
void hfclk_forward(void) { m_clock_cb.event_handler(VLKX_CLOCK_EVT_HFCLK_STARTED); }

/* Interrupt context; the LF started event (1) passes unchanged. */
void lfclk_forward(vlkx_clock_lfclk_evt_t event) {
  m_clock_cb.event_handler(static_cast<vlkx_clock_evt_type_t>(event));
}

}  // namespace

int vlkx_clock_init(vlkx_clock_event_handler_t handler) {
  if (m_clock_cb.module_initialized) {
    return -EALREADY;
  }
  m_clock_cb.module_initialized = true;
  m_clock_cb.event_handler = handler;
  // A null handler is passed on as null, so the forwarders are never installed without something
  // to call and the sub-drivers choose polling.
  int err = vlkx_clock_hfclk_init(handler != nullptr ? hfclk_forward : nullptr);
  if (err != 0) {
    return err;
  }
  return vlkx_clock_lfclk_init(handler != nullptr ? lfclk_forward : nullptr);
}

void vlkx_clock_enable(void) {
  // Without a handler every start is polled, so the line stays off.
  if (m_clock_cb.event_handler != nullptr && !vlkx_glue_irq_is_enabled(VLKX_CLOCK_POWER_IRQ)) {
    vlkx_glue_irq_enable(VLKX_CLOCK_POWER_IRQ);
  }
}

void vlkx_clock_start(vlk_clock_domain_t domain) {
  switch (domain) {
    case VLK_CLOCK_DOMAIN_LFCLK:
      vlkx_clock_lfclk_start();
      break;
    case VLK_CLOCK_DOMAIN_HFCLK:
      vlkx_clock_hfclk_start();
      break;
    default:
      VLKX_ASSERT(false);
  }
}

void vlkx_clock_stop(vlk_clock_domain_t domain) {
  switch (domain) {
    case VLK_CLOCK_DOMAIN_LFCLK:
      vlkx_clock_lfclk_stop();
      break;
    case VLK_CLOCK_DOMAIN_HFCLK:
      vlkx_clock_hfclk_stop();
      break;
    default:
      VLKX_ASSERT(false);
  }
}

void vlkx_power_clock_irq_handler(void) {
  // Both share one line; each returns unless its own interrupt is enabled and its event is set.
  vlkx_clock_hfclk_irq_handler();
  vlkx_clock_lfclk_irq_handler();
}
