/*
 * Data mode of the AT host contexts (payload bytes collected in the
 * context's ring and handed to a family's handler, "+++", null mode,
 * "#XDATACTRL").
 *
 * Placeholder with the unit's interface: entering data mode is refused, so
 * no context leaves AT command mode.
 */
#include "cv_at_host.h"
#include "cv_at_host_internal.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_at_host_datamode, LOG_LEVEL_DBG);

int enter_datamode(cv_datamode_handler_t, size_t) {
  LOG_ERR("Failed to enter data mode");
  return -EINVAL;
}

void exit_datamode_handler(cv_at_host_ctx *, int) {}

void cv_at_host_datamode_rx(cv_at_host_ctx *, uint8_t) {}

void cv_at_host_nullmode_rx(cv_at_host_ctx *, uint8_t) {}

void inactivity_timer_handler(k_timer *) {}

void raw_send_scheduled(k_work *) {}

int handle_at_datactrl(at_parser_cmd_type, at_parser *, uint32_t) { return -EOPNOTSUPP; }
