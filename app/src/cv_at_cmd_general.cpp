/*
 * General commands and the final call that runs a reset or shutdown after
 * the command's answer.
 *
 * Placeholder with the unit's interface: the final call, the reset and the
 * echo switch; the commands themselves come later.
 */
#include "cv_at_cmd_general.h"

#include "cv_at_host.h"
#include "cv_at_host_internal.h"
#include "cv_log.h"
#include "cv_main.h"
#include "cv_uart_handler.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_at_cmd_general, LOG_LEVEL_DBG);

namespace {
k_work_delayable worker;
bool initialized;

/* Nothing is pending at start. */
int final_call_reset(void) {
  initialized = false;
  return 0;
}
SYS_INIT(final_call_reset, PRE_KERNEL_1, 0);
}  // namespace

void final_call(void (*func)(k_work *)) {
  if (initialized && k_work_delayable_is_pending(&worker)) {
    LOG_WRN("Final call already pending");
    return;
  }
  k_work_init_delayable(&worker, func);
  initialized = true;
  k_work_schedule_for_queue(&cv_work_q, &worker, K_MSEC(50));
}

void cv_reset(k_work *) {
  cv_uart_tx_flush();
  cv_log_flush();
  sys_reboot(SYS_REBOOT_COLD);
}

void cv_at_host_echo(bool enable) {
  cv_at_host_ctx *ctx = cv_at_host_get_current();
  if (!ctx) {
    return;
  }
  ctx->echo_enabled = enable;
  k_timer_stop(&ctx->idle_timer);
}
