/*
 * Asynchronous UART API: one event callback per device, transmission of a
 * caller's buffer, reception into buffers the user supplies one after the
 * other, line configuration, and the chip's two UART instances.
 *
 * Events run in the UART's interrupt context. Reception: uart_rx_enable()
 * starts with one buffer; each buffer that starts asks for the next with
 * UART_RX_BUF_REQUEST, answered by uart_rx_buf_rsp(). Received bytes are
 * reported by UART_RX_RDY {buf, offset, len} when the receive inactivity
 * time-out passes after the last byte and when a buffer is full. A buffer
 * the driver no longer uses comes back with UART_RX_BUF_RELEASED. With no
 * next buffer, reception ends after the current one (UART_RX_BUF_RELEASED,
 * then UART_RX_DISABLED), and while no buffer is posted the far end is held
 * back by flow control. uart_rx_disable() ends with the same two events.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos/device.h"

/* No time-out (transmit and receive inactivity time-outs are in µs). */
#ifndef SYS_FOREVER_US
#define SYS_FOREVER_US (-1)
#endif

enum uart_config_parity {
  UART_CFG_PARITY_NONE = 0,
  UART_CFG_PARITY_ODD = 1,
  UART_CFG_PARITY_EVEN = 2,
  UART_CFG_PARITY_MARK = 3,
  UART_CFG_PARITY_SPACE = 4,
};

enum uart_config_stop_bits {
  UART_CFG_STOP_BITS_0_5 = 0,
  UART_CFG_STOP_BITS_1 = 1,
  UART_CFG_STOP_BITS_1_5 = 2,
  UART_CFG_STOP_BITS_2 = 3,
};

enum uart_config_data_bits {
  UART_CFG_DATA_BITS_5 = 0,
  UART_CFG_DATA_BITS_6 = 1,
  UART_CFG_DATA_BITS_7 = 2,
  UART_CFG_DATA_BITS_8 = 3,
  UART_CFG_DATA_BITS_9 = 4,
};

enum uart_config_flow_control {
  UART_CFG_FLOW_CTRL_NONE = 0,
  UART_CFG_FLOW_CTRL_RTS_CTS = 1,
  UART_CFG_FLOW_CTRL_DTR_DSR = 2,
  UART_CFG_FLOW_CTRL_RS485 = 3,
};

struct uart_config {
  uint32_t baudrate;
  uint8_t parity;    /* uart_config_parity */
  uint8_t stop_bits; /* uart_config_stop_bits */
  uint8_t data_bits; /* uart_config_data_bits */
  uint8_t flow_ctrl; /* uart_config_flow_control */
};

/* Line errors: the bits uart_err_check() returns and the reason of
 * UART_RX_STOPPED. */
enum uart_rx_stop_reason {
  UART_ERROR_OVERRUN = 1 << 0,
  UART_ERROR_PARITY = 1 << 1,
  UART_ERROR_FRAMING = 1 << 2,
  UART_BREAK = 1 << 3,
};

enum uart_event_type {
  UART_TX_DONE,         /* data.tx: the whole buffer was sent */
  UART_TX_ABORTED,      /* data.tx: len is what was sent before the abort or time-out */
  UART_RX_RDY,          /* data.rx: len new bytes at buf + offset */
  UART_RX_BUF_REQUEST,  /* answer with uart_rx_buf_rsp(), or not, to end after this buffer */
  UART_RX_BUF_RELEASED, /* data.rx_buf: the driver no longer uses the buffer */
  UART_RX_DISABLED,     /* reception has ended; every buffer has been released */
  UART_RX_STOPPED,      /* data.rx_stop: a line error stopped reception */
};

struct uart_event_tx {
  const uint8_t *buf;
  size_t len;
};

struct uart_event_rx {
  uint8_t *buf;
  size_t offset;
  size_t len;
};

struct uart_event_rx_buf {
  uint8_t *buf;
};

struct uart_event_rx_stop {
  uart_rx_stop_reason reason;
  uart_event_rx data;
};

struct uart_event {
  uart_event_type type;
  union {
    uart_event_tx tx;
    uart_event_rx rx;
    uart_event_rx_buf rx_buf;
    uart_event_rx_stop rx_stop;
  } data;
};

using uart_callback_t = void (*)(const device *dev, uart_event *evt, void *user_data);

/* A UART driver's operations, in this slot order; an absent one is null
 * and its call gives -ENOSYS. */
struct uart_driver_api {
  int (*callback_set)(const device *dev, uart_callback_t cb, void *user_data);
  int (*tx)(const device *dev, const uint8_t *buf, size_t len, int32_t timeout_us);
  int (*tx_abort)(const device *dev);
  int (*rx_enable)(const device *dev, uint8_t *buf, size_t len, int32_t timeout_us);
  int (*rx_buf_rsp)(const device *dev, uint8_t *buf, size_t len);
  int (*rx_disable)(const device *dev);
  int (*poll_in)(const device *dev, unsigned char *c);
  void (*poll_out)(const device *dev, unsigned char c);
  int (*err_check)(const device *dev);
  int (*configure)(const device *dev, const uart_config *cfg);
  int (*config_get)(const device *dev, uart_config *cfg);
};

/* Sets the event callback (one per device). 0 or -ENOSYS. */
int uart_callback_set(const device *dev, uart_callback_t cb, void *user_data);
/* Starts sending len bytes of buf, which must stay valid until UART_TX_DONE
 * or UART_TX_ABORTED. timeout_us: abort after that long (SYS_FOREVER_US:
 * never). 0, -EBUSY while a transmission runs or the device is suspended,
 * -EINVAL for no bytes. */
int uart_tx(const device *dev, const uint8_t *buf, size_t len, int32_t timeout_us);
/* Aborts the running transmission (UART_TX_ABORTED follows). 0, or -EFAULT
 * when nothing is being sent. */
int uart_tx_abort(const device *dev);
/* Starts reception into buf. timeout_us: the inactivity time-out after
 * which received bytes are reported (SYS_FOREVER_US: only full buffers;
 * 0: at once). 0, -EBUSY when already on or suspended, -EINVAL for no
 * buffer. */
int uart_rx_enable(const device *dev, uint8_t *buf, size_t len, int32_t timeout_us);
/* Gives the next buffer after UART_RX_BUF_REQUEST. 0, -EBUSY when one is
 * already waiting, -EACCES when reception is off or ending. */
int uart_rx_buf_rsp(const device *dev, uint8_t *buf, size_t len);
/* Stops reception: UART_RX_RDY for what arrived, UART_RX_BUF_RELEASED for
 * each buffer, then UART_RX_DISABLED. 0, or -EFAULT when not enabled. */
int uart_rx_disable(const device *dev);
/* Line errors seen since the last check (uart_rx_stop_reason bits); 0 when
 * none. Clears them. */
int uart_err_check(const device *dev);
/* 0, -ENOTSUP for a setting the hardware lacks, -ENOSYS. */
int uart_configure(const device *dev, const uart_config *cfg);
int uart_config_get(const device *dev, uart_config *cfg);

/* The chip's UART instances (devices "uart0" and "uart1"):
 * uart0 115200 baud with RTS/CTS flow control, TX P0.27, RX P0.26, RTS P0.14,
 * CTS P0.15 (the AT host link); uart1 1000000 baud without flow control, TX
 * P0.01, RX P0.00 (console log and modem trace). Both have suspend and
 * resume power actions: a suspended UART neither sends nor receives. */
DEVICE_DECLARE(uart0);
DEVICE_DECLARE(uart1);
