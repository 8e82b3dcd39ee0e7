/*
 * GPIO API: pin configuration from devicetree-style flags, logical pin
 * access (honouring active low) and raw pin access, pin interrupts, and
 * callbacks on pin events; pin descriptors as the devicetree gives them;
 * the chip's port gpio0.
 *
 * Logical values: 1 is "active". A pin configured with GPIO_ACTIVE_LOW
 * reads 1 while its level is low, and setting it to 1 drives it low.
 * Callbacks run in the port's interrupt context.
 */
#pragma once

#include <cstdint>

#include "rtos/device.h"
#include "rtos/slist.h"

using gpio_pin_t = uint8_t;
using gpio_port_pins_t = uint32_t;  /* one bit per pin */
using gpio_port_value_t = uint32_t; /* one level per pin */
using gpio_flags_t = uint32_t;
using gpio_dt_flags_t = uint16_t;

/* Devicetree flags (the low 16 bits, kept in a pin descriptor). */
inline constexpr gpio_flags_t GPIO_ACTIVE_HIGH = 0;
inline constexpr gpio_flags_t GPIO_ACTIVE_LOW = 1u << 0;
inline constexpr gpio_flags_t GPIO_SINGLE_ENDED = 1u << 1;
inline constexpr gpio_flags_t GPIO_LINE_OPEN_DRAIN = 1u << 2; /* with SINGLE_ENDED; else open source */
inline constexpr gpio_flags_t GPIO_OPEN_DRAIN = GPIO_SINGLE_ENDED | GPIO_LINE_OPEN_DRAIN;
inline constexpr gpio_flags_t GPIO_OPEN_SOURCE = GPIO_SINGLE_ENDED;
inline constexpr gpio_flags_t GPIO_PULL_UP = 1u << 4;
inline constexpr gpio_flags_t GPIO_PULL_DOWN = 1u << 5;

/* Configuration flags. */
inline constexpr gpio_flags_t GPIO_DISCONNECTED = 0;
inline constexpr gpio_flags_t GPIO_INPUT = 1u << 16;
inline constexpr gpio_flags_t GPIO_OUTPUT = 1u << 17;
inline constexpr gpio_flags_t GPIO_OUTPUT_INIT_LOW = 1u << 18;
inline constexpr gpio_flags_t GPIO_OUTPUT_INIT_HIGH = 1u << 19;
inline constexpr gpio_flags_t GPIO_OUTPUT_INIT_LOGICAL = 1u << 20; /* INIT_LOW/HIGH mean inactive/active */
inline constexpr gpio_flags_t GPIO_OUTPUT_LOW = GPIO_OUTPUT | GPIO_OUTPUT_INIT_LOW;
inline constexpr gpio_flags_t GPIO_OUTPUT_HIGH = GPIO_OUTPUT | GPIO_OUTPUT_INIT_HIGH;
inline constexpr gpio_flags_t GPIO_OUTPUT_INACTIVE = GPIO_OUTPUT_LOW | GPIO_OUTPUT_INIT_LOGICAL;
inline constexpr gpio_flags_t GPIO_OUTPUT_ACTIVE = GPIO_OUTPUT_HIGH | GPIO_OUTPUT_INIT_LOGICAL;

/* Interrupt flags. */
inline constexpr gpio_flags_t GPIO_INT_DISABLE = 1u << 21;
inline constexpr gpio_flags_t GPIO_INT_ENABLE = 1u << 22;
inline constexpr gpio_flags_t GPIO_INT_LEVELS_LOGICAL = 1u << 23; /* LOW_0/HIGH_1 mean inactive/active */
inline constexpr gpio_flags_t GPIO_INT_EDGE = 1u << 24;           /* else level */
inline constexpr gpio_flags_t GPIO_INT_LOW_0 = 1u << 25;
inline constexpr gpio_flags_t GPIO_INT_HIGH_1 = 1u << 26;
inline constexpr gpio_flags_t GPIO_INT_EDGE_RISING = GPIO_INT_ENABLE | GPIO_INT_EDGE | GPIO_INT_HIGH_1;
inline constexpr gpio_flags_t GPIO_INT_EDGE_FALLING = GPIO_INT_ENABLE | GPIO_INT_EDGE | GPIO_INT_LOW_0;
inline constexpr gpio_flags_t GPIO_INT_EDGE_BOTH = GPIO_INT_EDGE_RISING | GPIO_INT_EDGE_FALLING;
inline constexpr gpio_flags_t GPIO_INT_LEVEL_LOW = GPIO_INT_ENABLE | GPIO_INT_LOW_0;
inline constexpr gpio_flags_t GPIO_INT_LEVEL_HIGH = GPIO_INT_ENABLE | GPIO_INT_HIGH_1;
inline constexpr gpio_flags_t GPIO_INT_EDGE_TO_ACTIVE = GPIO_INT_EDGE_RISING | GPIO_INT_LEVELS_LOGICAL;
inline constexpr gpio_flags_t GPIO_INT_EDGE_TO_INACTIVE = GPIO_INT_EDGE_FALLING | GPIO_INT_LEVELS_LOGICAL;
inline constexpr gpio_flags_t GPIO_INT_LEVEL_ACTIVE = GPIO_INT_LEVEL_HIGH | GPIO_INT_LEVELS_LOGICAL;
inline constexpr gpio_flags_t GPIO_INT_LEVEL_INACTIVE = GPIO_INT_LEVEL_LOW | GPIO_INT_LEVELS_LOGICAL;

/* A pin as the devicetree names it: port, pin number, devicetree flags. */
struct gpio_dt_spec {
  const device *port;
  gpio_pin_t pin;
  gpio_dt_flags_t dt_flags;
};

struct gpio_callback;
/* pins: the pins of the callback's mask whose event fired. */
using gpio_callback_handler_t = void (*)(const device *port, gpio_callback *cb, gpio_port_pins_t pins);

struct gpio_callback {
  sys_snode_t node;
  gpio_callback_handler_t handler;
  gpio_port_pins_t pin_mask;
};

/* Every GPIO driver's config and data start with these. */
struct gpio_driver_config {
  gpio_port_pins_t port_pin_mask; /* pins the port has */
};
struct gpio_driver_data {
  gpio_port_pins_t invert; /* pins configured active low */
};

/* A GPIO driver's operations; pin_interrupt_configure and manage_callback
 * may be null (no interrupts, no callbacks). pin_configure gets
 * flags with the logical output initialisation already resolved to a
 * level; pin_interrupt_configure gets physical levels. */
struct gpio_driver_api {
  int (*pin_configure)(const device *port, gpio_pin_t pin, gpio_flags_t flags);
  int (*port_get_raw)(const device *port, gpio_port_value_t *value);
  int (*port_set_masked_raw)(const device *port, gpio_port_pins_t mask, gpio_port_value_t value);
  int (*port_set_bits_raw)(const device *port, gpio_port_pins_t pins);
  int (*port_clear_bits_raw)(const device *port, gpio_port_pins_t pins);
  int (*port_toggle_bits)(const device *port, gpio_port_pins_t pins);
  int (*pin_interrupt_configure)(const device *port, gpio_pin_t pin, gpio_flags_t flags);
  int (*manage_callback)(const device *port, gpio_callback *cb, bool set);
};

/* Configures a pin: input and/or output (none: disconnected), pull,
 * active low, open drain or source, initial output. 0, -EINVAL for a pin
 * the port lacks, -ENOTSUP for a combination the port cannot do. */
int gpio_pin_configure(const device *port, gpio_pin_t pin, gpio_flags_t flags);
/* Levels of the port's input pins (raw). 0 or a negative errno. */
int gpio_port_get_raw(const device *port, gpio_port_value_t *value);
/* Logical (1 active) and raw (1 high) level of a pin: 0, 1 or a negative errno. */
int gpio_pin_get(const device *port, gpio_pin_t pin);
int gpio_pin_get_raw(const device *port, gpio_pin_t pin);
/* Drives an output pin to a logical or raw value (non-zero: 1). */
int gpio_pin_set(const device *port, gpio_pin_t pin, int value);
int gpio_pin_set_raw(const device *port, gpio_pin_t pin, int value);
int gpio_pin_toggle(const device *port, gpio_pin_t pin);
/* Enables (GPIO_INT_EDGE_BOTH, ...) or disables (GPIO_INT_DISABLE) the
 * pin's interrupt. 0, -EINVAL, -ENOTSUP, or -ENOSYS when the port has no
 * interrupts. */
int gpio_pin_interrupt_configure(const device *port, gpio_pin_t pin, gpio_flags_t flags);

inline void gpio_init_callback(gpio_callback *cb, gpio_callback_handler_t handler, gpio_port_pins_t pin_mask) {
  cb->node.next = nullptr;
  cb->handler = handler;
  cb->pin_mask = pin_mask;
}
/* Adds a callback (once, however often it is added). 0 or -ENOSYS when
 * the port has no callbacks. Callable from an interrupt. */
int gpio_add_callback(const device *port, gpio_callback *cb);
/* 0, -EINVAL when the callback was not added, -ENOSYS. Callable from an
 * interrupt, also from the callback itself. */
int gpio_remove_callback(const device *port, gpio_callback *cb);

/* The same on a pin descriptor (its devicetree flags apply). */
inline bool gpio_is_ready_dt(const gpio_dt_spec *spec) { return device_is_ready(spec->port); }
inline int gpio_pin_configure_dt(const gpio_dt_spec *spec, gpio_flags_t extra_flags) {
  return gpio_pin_configure(spec->port, spec->pin, spec->dt_flags | extra_flags);
}
inline int gpio_pin_get_dt(const gpio_dt_spec *spec) { return gpio_pin_get(spec->port, spec->pin); }
inline int gpio_pin_set_dt(const gpio_dt_spec *spec, int value) { return gpio_pin_set(spec->port, spec->pin, value); }
inline int gpio_pin_toggle_dt(const gpio_dt_spec *spec) { return gpio_pin_toggle(spec->port, spec->pin); }
inline int gpio_pin_interrupt_configure_dt(const gpio_dt_spec *spec, gpio_flags_t flags) {
  return gpio_pin_interrupt_configure(spec->port, spec->pin, flags);
}
inline int gpio_add_callback_dt(const gpio_dt_spec *spec, gpio_callback *cb) {
  return gpio_add_callback(spec->port, cb);
}
inline int gpio_remove_callback_dt(const gpio_dt_spec *spec, gpio_callback *cb) {
  return gpio_remove_callback(spec->port, cb);
}

/* GPIO port 0 (device "gpio0", pins 0-31), its pin interrupts through
 * GPIOTE1. */
DEVICE_DECLARE(gpio0);
