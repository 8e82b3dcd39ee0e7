/*
 * CMUX multiplexing ("AT+CMUX", "AT#XCMUX", "AT#XCMUXCLD"): the UART split
 * into channels by the platform's 27.010 multiplexer, each channel served
 * by the AT host or reserved for PPP; state and channel pipes the host
 * looks up.
 */
#pragma once

#include <cstdint>

#include "at_parser/at_parser.h"
#include "modem/modem_pipe.h"

inline constexpr uint8_t CV_CMUX_DLCI_COUNT = 4;
inline constexpr uint8_t CONFIG_CV_CMUX_CHANNEL_COUNT = CV_CMUX_DLCI_COUNT;

/* Default roles of the channels (DLCI addresses). */
enum cmux_channel : uint8_t {
  CMUX_AT_CHANNEL = 1,
  CMUX_PPP_CHANNEL = 2,
  CMUX_MODEM_TRACE_CHANNEL = 3,
};

/* Init step (APPLICATION, after PPP's): the multiplexer and its channels,
 * watched by the AT host. Returns 0. */
int cv_cmux_init(void);
/* The multiplexer owns the UART pipe. Any thread. */
bool cv_cmux_is_started(void);
/* The pipe of DLCI address 1..4, none for other addresses. */
modem_pipe *cv_cmux_get_dlci(uint8_t address);

/* Command handlers. */
int handle_at_cmux(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_xcmux(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_xcmuxcld(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
