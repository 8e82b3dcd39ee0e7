/*
 * The far ends of the chip's two UARTs: the data transfer of the UARTE
 * model, with each instance's line bound to a host file descriptor (a pty
 * master, one end of a socket pair, or an output-only file).
 *
 * The line follows the firmware's UARTE tasks. STARTRX takes the receive
 * buffer that RXD.PTR / RXD.MAXCNT name (the PTR registers hold the
 * firmware's own buffer address) and raises RXSTARTED; bytes read from the
 * descriptor land in it, RXD.AMOUNT counts them and RXDRDY follows each
 * batch; a full buffer raises ENDRX and ends it. STOPRX ends the buffer
 * at once (ENDRX when one was open) and raises RXTO. The descriptor is read
 * only while a buffer is open and the UARTE is enabled, so with no buffer
 * the far end's bytes stay where they are (flow control). STARTTX writes
 * the buffer that TXD.PTR / TXD.MAXCNT name and raises ENDTX when all of
 * it is written: what the descriptor takes at once is written before the
 * STARTTX write returns (so a far end that keeps up sees the transfer end
 * at once, whenever the host runs the line's worker), the rest as the far
 * end takes it; STOPTX stops it (TXD.AMOUNT the bytes written) and raises
 * TXSTOPPED. Events raise the instance's interrupt (8, 9) when enabled.
 *
 * A pty whose slave no client holds open (POLLHUP on the master) holds
 * the line: nothing is read or written, so output waits for a terminal
 * that attaches late (attaching a pty opens and closes its slave once, as a
 * fresh master reports the hang-up only after a first client). A socket whose peer has gone reads as an idle line
 * and drops what is sent. A file kind is written only.
 *
 * While an open receive buffer has bytes waiting in the descriptor, or a
 * transmission can go on, the kernel's virtual time does not jump (an idle
 * probe). Errors are the host's negative errno values.
 */
#pragma once

#include <cstdint>

enum sim_uart_kind {
  SIM_UART_PTY = 0,    /* master side of a pseudo-terminal */
  SIM_UART_SOCKET = 1, /* one end of a socket pair or a connected socket */
  SIM_UART_FILE = 2,   /* output only (a regular file, a pipe) */
};

/* Binds instance 0 or 1 to fd (set non-blocking; the caller keeps it and
 * closes it after detaching). 0, -EINVAL for a bad instance or fd, -EBUSY
 * when the instance is already bound, or the error of a host call. Bind
 * before the firmware uses the UART: tasks written before the first bind
 * are not seen. */
int sim_uart_attach_fd(uint32_t instance, int fd, sim_uart_kind kind);
/* Unbinds the instance and forgets its open receive buffer and pending
 * transmission (no events). Nothing happens when it is not bound. */
void sim_uart_detach(uint32_t instance);
bool sim_uart_attached(uint32_t instance);

/* Raises a line error as the receiver would see it: ERRORSRC bits
 * (overrun 1, parity 2, framing 4, break 8) and the ERROR event. */
void sim_uart_inject_error(uint32_t instance, uint32_t errorsrc);

/* The instance's baud rate as its BAUDRATE register sets it (rounded to
 * the nearest of the standard rates), or 0 while the UARTE is disabled. */
uint32_t sim_uart_baudrate(uint32_t instance);
