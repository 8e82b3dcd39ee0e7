/*
 * A UART whose receive enable refuses a given number of times, as a real
 * UART does while it is still busy: the device's operations are wrapped in
 * place. Tests only; arm and disarm inside or outside a kernel run.
 */
#pragma once

#include "rtos/uart.h"

namespace uart_refusal {

inline device *g_dev;
inline const uart_driver_api *g_orig;
inline uart_driver_api g_wrapped;
inline int g_left;
inline int g_err;
inline int g_refused;  // refusals made since arm()

inline int rx_enable(const device *dev, uint8_t *buf, size_t len, int32_t timeout_us) {
  if (g_left > 0) {
    g_left--;
    g_refused++;
    return g_err;
  }
  return g_orig->rx_enable(dev, buf, len, timeout_us);
}

/* The next `times` receive enables of dev answer err. */
inline void arm(device *dev, int times, int err) {
  if (g_dev == nullptr) {
    g_dev = dev;
    g_orig = static_cast<const uart_driver_api *>(dev->api);
    g_wrapped = *g_orig;
    g_wrapped.rx_enable = rx_enable;
    dev->api = &g_wrapped;
  }
  g_left = times;
  g_err = err;
  g_refused = 0;
}

/* The device's own operations again. */
inline void disarm() {
  if (g_dev != nullptr) {
    g_dev->api = g_orig;
    g_dev = nullptr;
  }
  g_left = 0;
}

}  // namespace uart_refusal
