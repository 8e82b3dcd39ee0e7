/*
 * The application's fatal-error handler: every fatal error ends here with
 * the log flushed, "Resetting system" logged and a warm reboot.
 */
#include "rtos/kernel.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(fatal_error);

extern "C" void k_sys_fatal_error_handler(unsigned int, const arch_esf *) {
  LOG_PANIC();
  LOG_ERR("Resetting system");
  sys_reboot(SYS_REBOOT_WARM);
}
