/*
 * The UART pipe: the DTR UART as one modem pipe, with its receive buffers
 * and event queue, its transmit ring, the transmit flush used before
 * reboots, the baud rate recorded at start and "AT+IPR".
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "at_parser/at_parser.h"
#include "modem/modem_pipe.h"

/* Receive blocks and their size, queued receive chunks, transmit ring. */
inline constexpr size_t CONFIG_CV_UART_RX_BUF_COUNT = 3;
inline constexpr size_t CONFIG_CV_UART_RX_BUF_SIZE = 532;
inline constexpr size_t CV_UART_RX_EVENT_COUNT = 12;
inline constexpr size_t CONFIG_CV_UART_TX_BUF_SIZE = 532;

/* cv_uart_state bits: which UART directions run, and the receive restart. */
enum cv_uart_state {
  CV_UART_STATE_TX_ENABLED_BIT = 0,
  CV_UART_STATE_RX_ENABLED_BIT = 1,
  CV_UART_STATE_RX_RECOVERY_BIT = 2,
  CV_UART_STATE_RX_RECOVERY_DISABLED_BIT = 3,
  /* The transmission under way ends the ring: what it did not send, and
   * all behind it, is dropped. */
  CV_UART_STATE_TX_DROP_BIT = 4,
};

/* cv_pipe_state bits. */
enum cv_pipe_state {
  CV_PIPE_STATE_INIT_BIT = 0,
  CV_PIPE_STATE_OPEN_BIT = 1,
};

/* Init step (POST_KERNEL, after the DTR UART and the settings): sets the
 * UART up and creates the pipe. 0, -ENODEV, -EIO, -EFAULT or the error of
 * reading the UART configuration. May sleep. */
int cv_uart_handler_enable(void);
/* Stops both directions (the pipe's close). 0 or a negative errno. May sleep. */
int cv_uart_handler_disable(void);
/* The UART pipe, or none before cv_uart_handler_enable. */
modem_pipe *cv_uart_pipe_get(void);
/* Waits at most 5 s until the transmit ring is empty. May sleep. */
void cv_uart_tx_flush(void);
/* Drops what a held line keeps in the transmit ring (the host stopped
 * reading, or DTR is deasserted): waits while bytes still leave it, and
 * once none has for stall_ms (at once when none has for that long
 * already), aborts the transmission under way and drops its unsent part
 * with the rest. For the pipe's user that hands the channel over, while
 * nothing else writes to it. The bytes dropped. May sleep. */
size_t cv_uart_tx_drop_held(int32_t stall_ms);
/* Baud rate recorded when the UART pipe started. */
extern uint32_t cv_uart_baudrate;

/* "AT+IPR". */
int handle_at_ipr(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
