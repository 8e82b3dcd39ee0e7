/*
 * ICMP ping: "AT#XPING" with its per-reply and average URCs.
 */
#pragma once

#include <cstdint>

#include "at_parser/at_parser.h"

/* "AT#XPING=<host>,<len>,<timeout>[,<count>[,<interval>[,<pdn>]]]". */
int handle_at_icmp_ping(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
