/*
 * Modem trace output on the second UART ("AT#XTRACE"): the modem library's
 * trace backend, which sends trace bytes unchanged on uart1 while the host
 * has switched trace on and drops them otherwise.
 */
#pragma once

#include <cstdint>

#include "at_parser/at_parser.h"

/* "AT#XTRACE". */
int handle_at_trace(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
