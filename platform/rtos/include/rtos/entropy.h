/*
 * Entropy API: random bytes from a device's entropy source, and the
 * application's entropy device ("entropy").
 */
#pragma once

#include <cstdint>

#include "rtos/device.h"

struct entropy_driver_api {
  int (*get_entropy)(const device *dev, uint8_t *buffer, uint16_t length);
};

/* Fills buffer with length random bytes; may sleep. 0, -EIO when the
 * source fails, -ENOSYS when the driver lacks it. */
int entropy_get_entropy(const device *dev, uint8_t *buffer, uint16_t length);

/* The application's entropy device, named "entropy": the host's random
 * source (tests can make it repeatable with rtos_random_seed()). */
DEVICE_DECLARE(entropy);
