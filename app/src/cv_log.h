/*
 * Log output control and the AT traffic log.
 */
#pragma once

#include <cstddef>

int cv_log_init(void);
/* The "#XLOG" mode: 0 off, 1 redacted, 2 unredacted. */
int cv_log_mode(void);
/* Processes every pending log message now. */
void cv_log_flush(void);
/* A received command line; any thread. */
void cv_log_rx_command(const char *line, size_t len);
/* Text sent to the host; any thread. */
void cv_log_tx(const char *text, size_t len);
