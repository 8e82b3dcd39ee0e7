/*
 * The GPIOTE driver: input pins with edge or level triggers (through a
 * task/event channel, or through the port's sense mechanism with latches),
 * task outputs, and the dispatch of pin events to handlers.
 *
 * Configuration runs in thread context, vlkx_gpiote_irq_handler() in the
 * instance's interrupt (GPIOTE0: 13, secure; GPIOTE1: 49, non-secure, the
 * application image's). Channel and handler-slot masks change by
 * compare-and-swap; pin flags are plain half-words.
 */
#pragma once

#include <cstdint>

#include "soc/regs/gpio.h"
#include "vlkx/vlkx_flag32.h"
#include "vlkx/vlkx_gpio.h"

using vlkx_gpiote_pin_t = uint32_t;

enum vlkx_gpiote_trigger_t : uint32_t {
  VLKX_GPIOTE_TRIGGER_NONE = 0,
  VLKX_GPIOTE_TRIGGER_LOTOHI = 1,
  VLKX_GPIOTE_TRIGGER_HITOLO = 2,
  VLKX_GPIOTE_TRIGGER_TOGGLE = 3,
  VLKX_GPIOTE_TRIGGER_LOW = 4,
  VLKX_GPIOTE_TRIGGER_HIGH = 5,
};

enum vlkx_gpiote_polarity_t : uint32_t {
  VLKX_GPIOTE_POLARITY_NONE = 0,
  VLKX_GPIOTE_POLARITY_LOTOHI = 1,
  VLKX_GPIOTE_POLARITY_HITOLO = 2,
  VLKX_GPIOTE_POLARITY_TOGGLE = 3,
};

enum vlkx_gpiote_outinit_t : uint32_t {
  VLKX_GPIOTE_INITIAL_VALUE_LOW = 0,
  VLKX_GPIOTE_INITIAL_VALUE_HIGH = 1,
};

enum vlkx_gpiote_state_t : uint32_t {
  VLKX_GPIOTE_STATE_UNINITIALIZED = 0,
  VLKX_GPIOTE_STATE_INITIALIZED = 1,
  VLKX_GPIOTE_STATE_POWERED_ON = 2,
};

using vlkx_gpiote_interrupt_handler_t = void (*)(vlkx_gpiote_pin_t pin, vlkx_gpiote_trigger_t trigger,
                                                 void *p_context);

struct vlkx_gpiote_handler_config_t {
  vlkx_gpiote_interrupt_handler_t handler;
  void *p_context;
};

struct vlkx_gpiote_trigger_config_t {
  vlkx_gpiote_trigger_t trigger;
  const uint8_t *p_in_channel; /* task/event channel, or nullptr for port sense */
};

/* Absent records leave that aspect unchanged. */
struct vlkx_gpiote_input_pin_config_t {
  const vlk_gpio_pin_pull_t *p_pull_config;
  const vlkx_gpiote_trigger_config_t *p_trigger_config;
  const vlkx_gpiote_handler_config_t *p_handler_config;
};

struct vlkx_gpiote_output_config_t {
  vlk_gpio_pin_drive_t drive;
  vlk_gpio_pin_input_t input_connect;
  vlk_gpio_pin_pull_t pull;
};

struct vlkx_gpiote_task_config_t {
  uint8_t task_ch;
  vlkx_gpiote_polarity_t polarity;
  vlkx_gpiote_outinit_t init_val;
};

inline constexpr uint32_t VLKX_GPIOTE_HANDLERS = 1;
inline constexpr uint32_t VLKX_GPIOTE_CHANNELS = 8;

/* Pin flag word. */
inline constexpr uint16_t VLKX_GPIOTE_FLAG_IN_USE = 1u << 0;
inline constexpr uint16_t VLKX_GPIOTE_FLAG_OUTPUT = 1u << 1;
inline constexpr uint16_t VLKX_GPIOTE_FLAG_TRIGGER_Pos = 2;
inline constexpr uint16_t VLKX_GPIOTE_FLAG_TRIGGER_Msk = 0x7u << 2;
inline constexpr uint16_t VLKX_GPIOTE_FLAG_TE_USED = 1u << 5;
inline constexpr uint16_t VLKX_GPIOTE_FLAG_HANDLER = 1u << 8;
inline constexpr uint16_t VLKX_GPIOTE_FLAG_HANDLER_Pos = 9;
inline constexpr uint16_t VLKX_GPIOTE_FLAG_HANDLER_Msk = 0xFu << 9;
inline constexpr uint16_t VLKX_GPIOTE_FLAG_TE_Pos = 13;
inline constexpr uint16_t VLKX_GPIOTE_FLAG_TE_Msk = 0x7u << 13;

struct vlkx_gpiote_control_block_t {
  vlkx_gpiote_handler_config_t handlers[VLKX_GPIOTE_HANDLERS];
  vlkx_gpiote_handler_config_t global_handler;
  uint16_t pin_flags[VLK_GPIO_PIN_COUNT];
  uint32_t channels_number;
  vlkx_atomic_t available_evt_handlers; /* bit set = slot free */
  uint16_t ch_pin[VLKX_GPIOTE_CHANNELS];
  vlkx_gpiote_state_t state;
  uint8_t drv_inst_idx;
};

struct vlkx_gpiote_t {
  const soc_gpiote_regs *p_reg;
  vlkx_gpiote_control_block_t *cb;
};

/* Instance 0 (GPIOTE0, secure) and 1 (GPIOTE1, non-secure). */
extern const vlkx_gpiote_t vlkx_gpiote_instances[2];
#define VLKX_GPIOTE_INSTANCE(idx) (&vlkx_gpiote_instances[(idx)])

/* Interrupt line of the instance. */
uint32_t vlkx_gpiote_irq_get(const vlkx_gpiote_t *p_instance);

/* -EALREADY when initialised; else clears the pin flags and the PORT
 * event, enables the instance's interrupt, frees the handler slot; 0. */
int vlkx_gpiote_init(const vlkx_gpiote_t *p_instance, uint8_t interrupt_priority);
bool vlkx_gpiote_init_check(const vlkx_gpiote_t *p_instance);
/* Releases every pin in use and disables the interrupt. */
void vlkx_gpiote_uninit(const vlkx_gpiote_t *p_instance);
void vlkx_gpiote_global_callback_set(const vlkx_gpiote_t *p_instance, vlkx_gpiote_interrupt_handler_t handler,
                                     void *p_context);

/* Task/event channels: highest free first; -ENOMEM when none. */
int vlkx_gpiote_channel_alloc(const vlkx_gpiote_t *p_instance, uint8_t *p_channel);
/* -EINVAL when already free. */
int vlkx_gpiote_channel_free(const vlkx_gpiote_t *p_instance, uint8_t channel);
/* -EINVAL when the pin has no channel. */
int vlkx_gpiote_channel_get(const vlkx_gpiote_t *p_instance, vlkx_gpiote_pin_t pin, uint8_t *p_channel);

/* 0, -EINVAL for a configuration the pin cannot take, or the handler-slot
 * allocation's -ENOMEM. */
int vlkx_gpiote_input_configure(const vlkx_gpiote_t *p_instance, vlkx_gpiote_pin_t pin,
                                const vlkx_gpiote_input_pin_config_t *p_config);
int vlkx_gpiote_output_configure(const vlkx_gpiote_t *p_instance, vlkx_gpiote_pin_t pin,
                                 const vlkx_gpiote_output_config_t *p_config,
                                 const vlkx_gpiote_task_config_t *p_task_config);

/* The pin must have a trigger. Port-sense triggers need int_enable. */
void vlkx_gpiote_trigger_enable(const vlkx_gpiote_t *p_instance, vlkx_gpiote_pin_t pin, bool int_enable);
void vlkx_gpiote_trigger_disable(const vlkx_gpiote_t *p_instance, vlkx_gpiote_pin_t pin);

/* -EINVAL when the pin is not in use. */
int vlkx_gpiote_pin_uninit(const vlkx_gpiote_t *p_instance, vlkx_gpiote_pin_t pin);

/* Task outputs of a pin configured with a task channel. */
void vlkx_gpiote_out_task_enable(const vlkx_gpiote_t *p_instance, vlkx_gpiote_pin_t pin);
void vlkx_gpiote_out_task_disable(const vlkx_gpiote_t *p_instance, vlkx_gpiote_pin_t pin);
void vlkx_gpiote_out_task_trigger(const vlkx_gpiote_t *p_instance, vlkx_gpiote_pin_t pin);
void vlkx_gpiote_set_task_trigger(const vlkx_gpiote_t *p_instance, vlkx_gpiote_pin_t pin);
void vlkx_gpiote_clr_task_trigger(const vlkx_gpiote_t *p_instance, vlkx_gpiote_pin_t pin);

/* Called from the RTOS interrupt handler of the instance. */
void vlkx_gpiote_irq_handler(const vlkx_gpiote_t *p_instance);
