/*
 * The DPPI connection functions over the instance given at init.
 */
#include "vlkx/vlkx_gppi.h"

#include "vlkx/vlkx_common.h"

namespace {

// Connects an event endpoint to a task endpoint by writing the same channel number into both
// registers. The instance must be stored by the init call first, because channels come from its
// ch_mask; enabling the returned handle is a separate, later step.
vlkx_gppi_t *p_gppi;

}  // namespace

void vlkx_gppi_init(vlkx_gppi_t *p_instance) { p_gppi = p_instance; }

int vlkx_gppi_domain_conn_alloc(uint32_t producer, uint32_t consumer, uint8_t *p_handle) {
  (void)producer;
  (void)consumer;
  VLKX_ASSERT(p_gppi != nullptr && p_handle != nullptr);
  int ch = vlkx_flag32_alloc(&p_gppi->ch_mask);
  if (ch < 0) {
    return ch;
  }
  *p_handle = static_cast<uint8_t>(ch);
  return 0;
}

int vlkx_gppi_conn_alloc(uint32_t eep, uint32_t tep, uint8_t *p_handle) {
  soc_reg_t publish{eep + SOC_PUBLISH_OFFSET};
  soc_reg_t subscribe{tep + SOC_SUBSCRIBE_OFFSET};
  // Both ends are checked before a channel is taken, so a refused call uses up no channel and
  // leaves an existing connection untouched.
  if ((publish.read() & SOC_DPPI_EN) || (subscribe.read() & SOC_DPPI_EN)) {
    return -EINVAL;
  }
  int err = vlkx_gppi_domain_conn_alloc(0, 0, p_handle);
  if (err != 0) {
    return err;
  }
  publish.write(*p_handle | SOC_DPPI_EN);
  subscribe.write(*p_handle | SOC_DPPI_EN);
  return 0;
}

void vlkx_gppi_conn_enable(uint8_t handle) { VLKX_DPPIC.CHENSET().write(1u << handle); }
