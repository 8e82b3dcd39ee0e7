/*
 * The UART pipe over the DTR UART, its transmit flush and "AT+IPR".
 *
 * Placeholder with the unit's interface: there is no UART pipe yet.
 */
#include "cv_uart_handler.h"

uint32_t cv_uart_baudrate;

modem_pipe *cv_uart_pipe_get(void) { return nullptr; }

void cv_uart_tx_flush(void) {}
