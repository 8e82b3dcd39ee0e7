/*
 * Log output control ("AT#XLOG": logs on the second UART, off after
 * start-up) and the AT traffic log with redaction of sensitive lines.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "at_parser/at_parser.h"

/* Init step (APPLICATION, the last): log output off until the host turns
 * it on; on in the modem's bootloader mode. */
int cv_log_init(void);
/* The "#XLOG" mode: 0 off, 1 redacted, 2 unredacted. */
int cv_log_mode(void);
/* Processes every pending log message now. May sleep. */
void cv_log_flush(void);
/* A received command line; any thread. */
void cv_log_rx_command(const char *line, size_t len);
/* Text sent to the host; any thread. */
void cv_log_tx(const char *text, size_t len);
/* "AT#XLOG". */
int handle_at_log(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
