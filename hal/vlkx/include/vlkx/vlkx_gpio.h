/*
 * GPIO pin configuration and pin access of port 0 (pins 0-31, P0.00 to
 * P0.31). Callable from any context; a pin must be present (assertion).
 */
#pragma once

#include <cstdint>

enum vlk_gpio_pin_dir_t : uint32_t {
  VLK_GPIO_PIN_DIR_INPUT = 0,
  VLK_GPIO_PIN_DIR_OUTPUT = 1,
};

enum vlk_gpio_pin_input_t : uint32_t {
  VLK_GPIO_PIN_INPUT_CONNECT = 0,
  VLK_GPIO_PIN_INPUT_DISCONNECT = 1,
};

enum vlk_gpio_pin_pull_t : uint32_t {
  VLK_GPIO_PIN_NOPULL = 0,
  VLK_GPIO_PIN_PULLDOWN = 1,
  VLK_GPIO_PIN_PULLUP = 3,
};

/* Drive strength of 0 and 1: standard, high, or disconnected. */
enum vlk_gpio_pin_drive_t : uint32_t {
  VLK_GPIO_PIN_S0S1 = 0,
  VLK_GPIO_PIN_H0S1 = 1,
  VLK_GPIO_PIN_S0H1 = 2,
  VLK_GPIO_PIN_H0H1 = 3,
  VLK_GPIO_PIN_D0S1 = 4,
  VLK_GPIO_PIN_D0H1 = 5,
  VLK_GPIO_PIN_S0D1 = 6,
  VLK_GPIO_PIN_H0D1 = 7,
};

enum vlk_gpio_pin_sense_t : uint32_t {
  VLK_GPIO_PIN_NOSENSE = 0,
  VLK_GPIO_PIN_SENSE_HIGH = 2,
  VLK_GPIO_PIN_SENSE_LOW = 3,
};

inline constexpr uint32_t VLK_GPIO_PIN_COUNT = 32;

/* True for a pin of port 0 (all 32 exist). */
bool vlk_gpio_pin_present_check(uint32_t pin);

/* Writes the whole PIN_CNF of the pin. */
void vlk_gpio_cfg(uint32_t pin, vlk_gpio_pin_dir_t dir, vlk_gpio_pin_input_t input, vlk_gpio_pin_pull_t pull,
                  vlk_gpio_pin_drive_t drive, vlk_gpio_pin_sense_t sense);
/* Rewrites only the fields whose pointer is given. */
void vlk_gpio_reconfigure(uint32_t pin, const vlk_gpio_pin_dir_t *p_dir, const vlk_gpio_pin_input_t *p_input,
                          const vlk_gpio_pin_pull_t *p_pull, const vlk_gpio_pin_drive_t *p_drive,
                          const vlk_gpio_pin_sense_t *p_sense);
/* Reset configuration: input, buffer disconnected, no pull, standard drive, no sense. */
void vlk_gpio_cfg_default(uint32_t pin);
/* Rewrites only SENSE. */
void vlk_gpio_cfg_sense_set(uint32_t pin, vlk_gpio_pin_sense_t sense);
vlk_gpio_pin_sense_t vlk_gpio_pin_sense_get(uint32_t pin);
bool vlk_gpio_pin_dir_is_output(uint32_t pin);

/* Input level (the pin's IN bit), output latch level, output set/clear. */
uint32_t vlk_gpio_pin_read(uint32_t pin);
uint32_t vlk_gpio_pin_out_read(uint32_t pin);
void vlk_gpio_pin_set(uint32_t pin);
void vlk_gpio_pin_clear(uint32_t pin);
void vlk_gpio_pin_write(uint32_t pin, uint32_t value);
void vlk_gpio_pin_toggle(uint32_t pin);

/* Whole-port access. */
uint32_t vlk_gpio_port_in_read(void);
uint32_t vlk_gpio_port_out_read(void);
void vlk_gpio_port_out_set(uint32_t mask);
void vlk_gpio_port_out_clear(uint32_t mask);

/* Sense latches: read, and clear the pins of mask (write 1 to clear). */
uint32_t vlk_gpio_latches_read(void);
void vlk_gpio_latches_clear(uint32_t mask);
