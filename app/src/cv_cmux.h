/*
 * CMUX multiplexing: state and channel pipes the host looks up.
 */
#pragma once

#include <cstdint>

#include "modem/modem_pipe.h"

inline constexpr uint8_t CV_CMUX_DLCI_COUNT = 4;

bool cv_cmux_is_started(void);
/* The pipe of DLCI address 1..4, none for other addresses. */
modem_pipe *cv_cmux_get_dlci(uint8_t address);
