/*
 * CMUX multiplexing ("AT+CMUX", "AT#XCMUX", "AT#XCMUXCLD").
 *
 * Placeholder with the unit's interface: the multiplexer never runs.
 */
#include "cv_cmux.h"

bool cv_cmux_is_started(void) { return false; }

modem_pipe *cv_cmux_get_dlci(uint8_t) { return nullptr; }
