/*
 * The UART pipe: the DTR UART as one modem pipe, its transmit flush and the
 * baud rate recorded at start.
 */
#pragma once

#include <cstdint>

#include "modem/modem_pipe.h"

/* The UART pipe, or none. */
modem_pipe *cv_uart_pipe_get(void);
/* Waits at most 5 s until the transmit ring is empty. May sleep. */
void cv_uart_tx_flush(void);
/* Baud rate recorded when the UART pipe started. */
extern uint32_t cv_uart_baudrate;
