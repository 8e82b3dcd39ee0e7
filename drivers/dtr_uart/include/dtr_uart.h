/*
 * The DTR/RI UART: the virtual UART device "dtr-uart" in front of the AT
 * UART (uart0). With DTR asserted every call and event passes straight
 * through; with DTR deasserted (or the device suspended) the real UART is
 * stopped and powered down, one transmission is held back and announced
 * on RI, and it goes out once DTR is asserted again.
 *
 * DTR is P0.31 (input, active low, pull-up), RI is P0.30 (output, active
 * low). The device offers the asynchronous UART API (no poll in/out) and
 * suspend/resume power actions.
 */
#pragma once

#include "rtos/device.h"
#include "rtos/gpio.h"
#include "rtos/uart.h"

/* DTR edges are debounced: the state machine runs this long after the last one. */
inline constexpr int DTR_UART_DEBOUNCE_MS = 10;

DEVICE_DECLARE(dtr_uart);
