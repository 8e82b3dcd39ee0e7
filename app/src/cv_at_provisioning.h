/*
 * Provisioning command ("#XVLKPROV"): starts a provisioning attempt on the
 * host's request and turns provisioning events into log lines and
 * "#XVLKPROV" URCs on the URC channel.
 */
#pragma once

#include <cstdint>

#include "at_parser/at_parser.h"
#include "vlk_provisioning.h"

enum xvlkprov_status {
  XVLKPROV_DONE = 0,
  XVLKPROV_NEED_LTE_DEACTIVATED = 1,
  XVLKPROV_NEED_LTE_ACTIVATED = 2,
  XVLKPROV_FAILED = -1,
  XVLKPROV_FAILED_NOT_CLAIMED = -2,
  XVLKPROV_FAILED_WRONG_ROOT_CA = -3,
  XVLKPROV_FAILED_NO_DATETIME = -4,
  XVLKPROV_FAILED_TOO_MANY_CMDS = -5,
  XVLKPROV_FATAL_ERROR = -6,
};

/* "AT#XVLKPROV". Runs on cv_work_q. */
int handle_at_provision(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
/* Modem-library on-init hook: initialises the client at the first good run. */
void cv_provisioning_init(int result, void *ctx);
/* Event callback of the client; runs on its work queue. */
void vlk_provisioning_callback(const vlk_provisioning_callback_data *data);
