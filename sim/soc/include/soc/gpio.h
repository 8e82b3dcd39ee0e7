/*
 * GPIO port 0 as the world outside the chip sees it: pins driven from
 * outside, levels the chip drives, and an observer of the outputs.
 *
 * A pin's level: the chip's output when it drives the pin (DIR output, or a
 * GPIOTE task channel), else the level driven from outside, else its pull
 * (pull-up high, otherwise low). Changes reach the sense and latch logic and
 * the GPIOTE event channels at once.
 */
#pragma once

#include <cstdint>

/* Drives a pin from outside, or releases it (floating). */
void soc_gpio_input_set(uint32_t pin, bool level);
void soc_gpio_input_release(uint32_t pin);
/* The pin's level as described above. */
bool soc_gpio_level(uint32_t pin);
/* All 32 levels. */
uint32_t soc_gpio_levels(void);

/* Called whenever the level of a pin the chip drives changes. */
using soc_gpio_output_observer_t = void (*)(void *ctx, uint32_t pin, bool level);
void soc_gpio_set_output_observer(soc_gpio_output_observer_t observer, void *ctx);
