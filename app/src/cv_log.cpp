/*
 * Log output control ("AT#XLOG") and the AT traffic log.
 *
 * Placeholder with the unit's interface: logging stays as the platform
 * configures it and the AT traffic is not logged.
 */
#include "cv_log.h"

#include "cv_init_prio.h"
#include "rtos/kernel.h"

int cv_log_init(void) { return 0; }
SYS_INIT(cv_log_init, APPLICATION, CV_INIT_PRIO_LOG);

int cv_log_mode(void) { return 0; }

void cv_log_flush(void) {}

void cv_log_rx_command(const char *, size_t) {}

void cv_log_tx(const char *, size_t) {}
