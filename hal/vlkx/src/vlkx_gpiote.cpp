/*
 * The GPIOTE driver: per-pin flags, the task/event channels and handler
 * slots, input and output configuration, trigger enable and disable, and
 * the interrupt handler with its port-sense latch processing.
 */
#include "vlkx/vlkx_gpiote.h"

#include "vlkx/vlkx_common.h"

namespace {

// Binds pins to triggers, outputs and handlers, and turns GPIOTE interrupts into handler calls.
// Each pin's flag word records its direction, trigger, channel and handler slot, and nearly every
// function starts by reading it. Configuring a trigger or task only prepares it; a separate enable
// call arms it. An input edge arrives either through a channel, whose pin is found in ch_pin, or
// through the port event, where the latches and the flag words tell which pins fired. Init must
// come first, as it sets the channel count that the channel checks use.
struct instance_config {
  uint32_t channels;
  uint32_t port_mask;
  uint32_t irq;
};

constexpr instance_config m_config[2] = {
    {VLKX_GPIOTE_CHANNELS, 1, SOC_IRQ_GPIOTE0},
    {VLKX_GPIOTE_CHANNELS, 1, SOC_IRQ_GPIOTE1},
};

/* Free task/event channels of each instance. */
vlkx_atomic_t available_channels_mask[2] = {0xFF, 0xFF};

// Everything but the index starts as zero, which is the uninitialised state with no channels. The
// index selects the instance's entry in m_config and in the channel mask.
vlkx_gpiote_control_block_t m_cb[2] = {{.drv_inst_idx = 0}, {.drv_inst_idx = 1}};

constexpr uint32_t bit(uint32_t n) { return 1u << n; }

// Returns a reference, so callers that bind it by reference change the stored word itself.
uint16_t &flags(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin) {
  VLKX_ASSERT(vlk_gpio_pin_present_check(pin));
  return inst->cb->pin_flags[pin & 31];
}

vlkx_gpiote_trigger_t trigger_of(uint16_t f) {
  return static_cast<vlkx_gpiote_trigger_t>((f & VLKX_GPIOTE_FLAG_TRIGGER_Msk) >> VLKX_GPIOTE_FLAG_TRIGGER_Pos);
}

// Channel 0 and no channel both read as 0 here, so test uses_channel() first.
uint8_t channel_of(uint16_t f) { return static_cast<uint8_t>((f & VLKX_GPIOTE_FLAG_TE_Msk) >> VLKX_GPIOTE_FLAG_TE_Pos); }

bool is_level(vlkx_gpiote_trigger_t t) { return t == VLKX_GPIOTE_TRIGGER_LOW || t == VLKX_GPIOTE_TRIGGER_HIGH; }

bool is_output(uint16_t f) { return f & VLKX_GPIOTE_FLAG_OUTPUT; }
bool uses_channel(uint16_t f) { return f & VLKX_GPIOTE_FLAG_TE_USED; }

void clear_channel_bits(uint16_t &f) { f &= ~(VLKX_GPIOTE_FLAG_TE_USED | VLKX_GPIOTE_FLAG_TE_Msk); }

// Stores the link both ways: the flag word leads from pin to channel, ch_pin from channel to pin
// for the interrupt. Channel 7 on a pin with only IN_USE set gives 0xE000 | 0x20 | 0x01 = 0xE021.
void record_channel(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin, uint8_t ch) {
  uint16_t &f = flags(inst, pin);
  f = static_cast<uint16_t>((f & ~VLKX_GPIOTE_FLAG_TE_Msk) | VLKX_GPIOTE_FLAG_TE_USED | (ch << VLKX_GPIOTE_FLAG_TE_Pos));
  inst->cb->ch_pin[ch] = static_cast<uint16_t>(pin);
}

/* Frees the pin's handler slot when no other pin uses it. Thread context. */
void release_handler(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin) {
  uint16_t &f = flags(inst, pin);
  if (!(f & VLKX_GPIOTE_FLAG_HANDLER)) {
    return;
  }
  uint16_t slot = (f & VLKX_GPIOTE_FLAG_HANDLER_Msk) >> VLKX_GPIOTE_FLAG_HANDLER_Pos;
  // The pin's own reference goes first, or the scan below would find it and never free the slot.
  f &= ~(VLKX_GPIOTE_FLAG_HANDLER | VLKX_GPIOTE_FLAG_HANDLER_Msk);
  for (uint16_t other : inst->cb->pin_flags) {
    if ((other & VLKX_GPIOTE_FLAG_HANDLER) &&
        ((other & VLKX_GPIOTE_FLAG_HANDLER_Msk) >> VLKX_GPIOTE_FLAG_HANDLER_Pos) == slot) {
      return;
    }
  }
  // Emptied before it is marked free, so a new owner's handler cannot be overwritten.
  inst->cb->handlers[slot] = {nullptr, nullptr};
  vlkx_flag32_free(&inst->cb->available_evt_handlers, static_cast<uint8_t>(slot));
}

/* Assigns a handler slot to the pin. Thread context; 0 or -ENOMEM. */
int assign_handler(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin, const vlkx_gpiote_handler_config_t &cfg) {
  // Dropping the old slot first lets a pin that was its only user take it again with a different
  // handler.
  release_handler(inst, pin);
  if (cfg.handler == nullptr) {
    return 0;
  }
  auto &slot0 = inst->cb->handlers[0];
  int slot;
  // Pins with the same handler and context share slot 0. With a single slot, a pin that brings a
  // different pair while another pin holds it gets -ENOMEM.
  if (slot0.handler == cfg.handler && slot0.p_context == cfg.p_context) {
    slot = 0;
  } else {
    slot = vlkx_flag32_alloc(&inst->cb->available_evt_handlers);
    if (slot < 0) {
      return slot;
    }
  }
  inst->cb->handlers[slot] = cfg;
  flags(inst, pin) |= static_cast<uint16_t>(VLKX_GPIOTE_FLAG_HANDLER | (slot << VLKX_GPIOTE_FLAG_HANDLER_Pos));
  return 0;
}

/* The pin's slot handler, then the global handler. Interrupt context. */
void call_handler(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin, vlkx_gpiote_trigger_t trigger) {
  // Works on a copy of the flag word, so the global handler still runs if the pin's own handler
  // releases the pin.
  uint16_t f = flags(inst, pin);
  if (f & VLKX_GPIOTE_FLAG_HANDLER) {
    const auto &h = inst->cb->handlers[(f & VLKX_GPIOTE_FLAG_HANDLER_Msk) >> VLKX_GPIOTE_FLAG_HANDLER_Pos];
    if (h.handler != nullptr) {
      h.handler(pin, trigger, h.p_context);
    }
  }
  const auto &g = inst->cb->global_handler;
  if (g.handler != nullptr) {
    g.handler(pin, trigger, g.p_context);
  }
}

/* Pins whose trigger the port's sense mechanism carries. */
uint32_t port_pins(const vlkx_gpiote_t *inst) {
  uint32_t mask = 0;
  for (uint32_t pin = 0; pin < VLK_GPIO_PIN_COUNT; pin++) {
    uint16_t f = inst->cb->pin_flags[pin];
    // Pins with a channel report through EVENTS_IN and are left out here.
    if (trigger_of(f) != VLKX_GPIOTE_TRIGGER_NONE && !uses_channel(f)) {
      mask |= bit(pin);
    }
  }
  return mask;
}

/* Latched pins of the port event. A level pin is handled once per
 * interrupt and its latch is cleared only at the end, so a level still
 * present latches again, raises the port event anew and is reported by the
 * next interrupt instead of keeping this one busy. Latches of pins the
 * driver does not manage (a sense set for wake-up only) are left as they
 * are. Interrupt context. */
void port_event_handle(const vlkx_gpiote_t *inst) {
  uint32_t managed = port_pins(inst);
  uint32_t level_done = 0;
  uint32_t latch = vlk_gpio_latches_read();
  // Repeats until no managed latch is left, skipping level pins already reported.
  while ((latch & managed & ~level_done) != 0) {
    uint32_t pass = latch & managed & ~level_done;
    // Cleared before the pins are handled, so a latch set again meanwhile shows up in the reread
    // below.
    vlk_gpio_latches_clear(pass);
    for (uint32_t pin = 0; pin < VLK_GPIO_PIN_COUNT; pin++) {
      if (!(pass & bit(pin))) {
        continue;
      }
      vlkx_gpiote_trigger_t trigger = trigger_of(inst->cb->pin_flags[pin]);
      // Read before any change: for an edge trigger this is the level that has just been detected.
      vlk_gpio_pin_sense_t sense = vlk_gpio_pin_sense_get(pin);
      if (is_level(trigger)) {
        call_handler(inst, pin, trigger);
        // The handler may have disabled or changed the sensing; only an untouched setting is
        // re-armed, as writing the old one back would undo its change.
        if (vlk_gpio_pin_sense_get(pin) == sense) {
          vlk_gpio_cfg_sense_set(pin, VLK_GPIO_PIN_NOSENSE);
          vlk_gpio_cfg_sense_set(pin, sense);
        }
        level_done |= bit(pin);
        continue;
      }
      // Sense the opposite level next, so that the return edge is seen too. Even a one-edge
      // trigger needs this, or its next wanted edge could not be detected.
      vlk_gpio_cfg_sense_set(pin, sense == VLK_GPIO_PIN_SENSE_HIGH ? VLK_GPIO_PIN_SENSE_LOW : VLK_GPIO_PIN_SENSE_HIGH);
      // Sensing high means the pin was low before, so a latch with SENSE_HIGH is a rising edge.
      // LOTOHI reports it; HITOLO only flips the sense and waits for the fall.
      if (trigger == VLKX_GPIOTE_TRIGGER_TOGGLE || (trigger == VLKX_GPIOTE_TRIGGER_LOTOHI && sense == VLK_GPIO_PIN_SENSE_HIGH) ||
          (trigger == VLKX_GPIOTE_TRIGGER_HITOLO && sense == VLK_GPIO_PIN_SENSE_LOW)) {
        call_handler(inst, pin, trigger);
      }
      vlk_gpio_latches_clear(bit(pin));
    }
    // Cleared before the latches are reread: a pin latching after the read then raises a new port
    // event instead of being lost.
    inst->p_reg->EVENTS_PORT().write(0);
    latch = vlk_gpio_latches_read();
  }
  if (level_done != 0) {
    vlk_gpio_latches_clear(level_done);
  }
}

soc_reg_t config_of(const vlkx_gpiote_t *inst, uint8_t ch) {
  // The channel count is zero until init, so any access before it trips this assertion.
  VLKX_ASSERT(ch < inst->cb->channels_number);
  return inst->p_reg->CONFIG(ch & 7);
}

/* The channel of a pin configured with one (assertion otherwise). */
uint8_t task_channel(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin) {
  uint16_t f = flags(inst, pin);
  VLKX_ASSERT(uses_channel(f));
  return channel_of(f);
}

}  // namespace

const vlkx_gpiote_t vlkx_gpiote_instances[2] = {
    {&SOC_GPIOTE0_S, &m_cb[0]},
    {&SOC_GPIOTE1_NS, &m_cb[1]},
};

uint32_t vlkx_gpiote_irq_get(const vlkx_gpiote_t *inst) { return m_config[inst->cb->drv_inst_idx].irq; }

int vlkx_gpiote_init(const vlkx_gpiote_t *inst, uint8_t interrupt_priority) {
  auto *cb = inst->cb;
  // A second init must not wipe the flags of pins already configured.
  if (cb->state != VLKX_GPIOTE_STATE_UNINITIALIZED) {
    return -EALREADY;
  }
  for (auto &f : cb->pin_flags) {
    f = 0;
  }
  for (auto &h : cb->handlers) {
    h = {nullptr, nullptr};
  }
  cb->channels_number = m_config[cb->drv_inst_idx].channels;
  // Clears an old port event before the interrupt line is enabled.
  inst->p_reg->EVENTS_PORT().write(0);
  uint32_t irq = vlkx_gpiote_irq_get(inst);
  vlkx_glue_irq_priority_set(irq, interrupt_priority);
  vlkx_glue_irq_enable(irq);
  cb->state = VLKX_GPIOTE_STATE_INITIALIZED;
  vlkx_glue_atomic_set(&cb->available_evt_handlers, 1);
  return 0;
}

bool vlkx_gpiote_init_check(const vlkx_gpiote_t *inst) { return inst->cb->state != VLKX_GPIOTE_STATE_UNINITIALIZED; }

void vlkx_gpiote_uninit(const vlkx_gpiote_t *inst) {
  VLKX_ASSERT(vlkx_gpiote_init_check(inst));
  // Pins are released while the instance still counts as initialised. Channel allocations are not
  // returned here; that takes vlkx_gpiote_channel_free().
  for (uint32_t pin = 0; pin < VLK_GPIO_PIN_COUNT; pin++) {
    if (inst->cb->pin_flags[pin] & VLKX_GPIOTE_FLAG_IN_USE) {
      vlkx_gpiote_pin_uninit(inst, pin);
    }
  }
  inst->p_reg->INTENCLR().write(0xFFFFFFFF);
  vlkx_glue_irq_disable(vlkx_gpiote_irq_get(inst));
  inst->cb->global_handler = {nullptr, nullptr};
  inst->cb->state = VLKX_GPIOTE_STATE_UNINITIALIZED;
}

void vlkx_gpiote_global_callback_set(const vlkx_gpiote_t *inst, vlkx_gpiote_interrupt_handler_t handler,
                                     void *p_context) {
  inst->cb->global_handler = {handler, p_context};
}

int vlkx_gpiote_channel_alloc(const vlkx_gpiote_t *inst, uint8_t *p_channel) {
  VLKX_ASSERT(p_channel != nullptr);
  // From a full mask of 0xFF the first call yields channel 7 and leaves 0x7F.
  int ch = vlkx_flag32_alloc(&available_channels_mask[inst->cb->drv_inst_idx]);
  if (ch < 0) {
    return -ENOMEM;
  }
  *p_channel = static_cast<uint8_t>(ch);
  return 0;
}

int vlkx_gpiote_channel_free(const vlkx_gpiote_t *inst, uint8_t channel) {
  // Keeps bits above the last channel out of the mask, where a later allocation would hand them
  // out.
  if (channel >= m_config[inst->cb->drv_inst_idx].channels) {
    return -EINVAL;
  }
  return vlkx_flag32_free(&available_channels_mask[inst->cb->drv_inst_idx], channel);
}

int vlkx_gpiote_channel_get(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin, uint8_t *p_channel) {
  VLKX_ASSERT(p_channel != nullptr);
  uint16_t f = flags(inst, pin);
  if (!uses_channel(f)) {
    return -EINVAL;
  }
  *p_channel = channel_of(f);
  return 0;
}

int vlkx_gpiote_input_configure(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin,
                                const vlkx_gpiote_input_pin_config_t *p_config) {
  VLKX_ASSERT(p_config != nullptr);
  uint16_t &f = flags(inst, pin);
  /* A trigger that will be refused changes nothing: check it first. A pull
   * configuration makes the pin an input. */
  if (const vlkx_gpiote_trigger_config_t *trig = p_config->p_trigger_config) {
    // A pull configuration in the same call turns an output into an input, so the pin is judged by
    // what it will be.
    const bool output = !p_config->p_pull_config && is_output(f);
    // A channel detects edges only, so a level trigger has to use port sense, with no channel
    // given.
    if (trig->p_in_channel != nullptr &&
        (output || is_level(trig->trigger) || *trig->p_in_channel >= inst->cb->channels_number)) {
      return -EINVAL;
    }
  }
  if (const vlk_gpio_pin_pull_t *pull = p_config->p_pull_config) {
    // The task channel would still be attached to the pin, so it must be detached before the pin
    // can become an input.
    if (is_output(f) && uses_channel(f)) {
      return -EINVAL;
    }
    const vlk_gpio_pin_dir_t dir = VLK_GPIO_PIN_DIR_INPUT;
    const vlk_gpio_pin_input_t input = VLK_GPIO_PIN_INPUT_CONNECT;
    // Drive and sense keep their settings, so sensing already armed is not disturbed.
    vlk_gpio_reconfigure(pin, &dir, &input, pull, nullptr, nullptr);
    f = static_cast<uint16_t>((f | VLKX_GPIOTE_FLAG_IN_USE) & ~VLKX_GPIOTE_FLAG_OUTPUT);
  }
  if (const vlkx_gpiote_trigger_config_t *trig = p_config->p_trigger_config) {
    if (!is_output(f)) {
      clear_channel_bits(f);
      if (trig->p_in_channel != nullptr) {
        uint8_t ch = *trig->p_in_channel;
        if (is_level(trig->trigger) || ch >= inst->cb->channels_number) {
          return -EINVAL;
        }
        soc_reg_t config = config_of(inst, ch);
        // No trigger with a channel given clears that channel and leaves the pin without one.
        if (trig->trigger == VLKX_GPIOTE_TRIGGER_NONE) {
          config.write(0);
        } else {
          // Selects the pin and edge only; vlkx_gpiote_trigger_enable() sets the event mode.
          config.write((pin << SOC_GPIOTE_CONFIG_PSEL_Pos) | (trig->trigger << SOC_GPIOTE_CONFIG_POLARITY_Pos));
          record_channel(inst, pin, ch);
        }
      }
    } else if (trig->p_in_channel != nullptr) {
      return -EINVAL;
    }
    f = static_cast<uint16_t>((f & ~VLKX_GPIOTE_FLAG_TRIGGER_Msk) | (trig->trigger << VLKX_GPIOTE_FLAG_TRIGGER_Pos));
  }
  if (const vlkx_gpiote_handler_config_t *h = p_config->p_handler_config) {
    // Comes last, so after -ENOMEM the pull and trigger given in the same call are already in
    // effect.
    return assign_handler(inst, pin, *h);
  }
  return 0;
}

int vlkx_gpiote_output_configure(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin,
                                 const vlkx_gpiote_output_config_t *p_config,
                                 const vlkx_gpiote_task_config_t *p_task_config) {
  uint16_t &f = flags(inst, pin);
  if (p_config != nullptr) {
    bool has_trigger = trigger_of(f) != VLKX_GPIOTE_TRIGGER_NONE;
    // A pin used as a channel input cannot become an output, and a pin with a trigger needs its
    // input buffer to see the level.
    if ((!is_output(f) && uses_channel(f)) || (has_trigger && p_config->input_connect == VLK_GPIO_PIN_INPUT_DISCONNECT)) {
      return -EINVAL;
    }
    const vlk_gpio_pin_dir_t dir = VLK_GPIO_PIN_DIR_OUTPUT;
    vlk_gpio_reconfigure(pin, &dir, &p_config->input_connect, &p_config->pull, &p_config->drive, nullptr);
    f |= VLKX_GPIOTE_FLAG_IN_USE | VLKX_GPIOTE_FLAG_OUTPUT;
  }
  if (p_task_config != nullptr) {
    // Checked after the pin part, so one call can make the pin an output and attach its task.
    if (!is_output(f) || p_task_config->task_ch >= inst->cb->channels_number) {
      return -EINVAL;
    }
    if (uses_channel(f)) {
      // The former channel would otherwise stay attached to the pin when the task moves to another
      // one.
      config_of(inst, channel_of(f)).write(0);
    }
    config_of(inst, p_task_config->task_ch).write(0);
    clear_channel_bits(f);
    // Polarity NONE detaches the task and leaves a plain GPIO output.
    if (p_task_config->polarity == VLKX_GPIOTE_POLARITY_NONE) {
      return 0;
    }
    // OUTINIT carries the starting level; the channel takes over the pin only once
    // vlkx_gpiote_out_task_enable() sets the task mode.
    config_of(inst, p_task_config->task_ch)
        .write((pin << SOC_GPIOTE_CONFIG_PSEL_Pos) | (p_task_config->polarity << SOC_GPIOTE_CONFIG_POLARITY_Pos) |
               (p_task_config->init_val << SOC_GPIOTE_CONFIG_OUTINIT_Pos));
    record_channel(inst, pin, p_task_config->task_ch);
  }
  return 0;
}

void vlkx_gpiote_trigger_enable(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin, bool int_enable) {
  uint16_t f = flags(inst, pin);
  vlkx_gpiote_trigger_t trigger = trigger_of(f);
  VLKX_ASSERT(trigger != VLKX_GPIOTE_TRIGGER_NONE);
  if (!is_output(f) && uses_channel(f)) {
    uint8_t ch = channel_of(f);
    // An edge recorded earlier would otherwise interrupt as soon as the channel is enabled.
    inst->p_reg->EVENTS_IN(ch).write(0);
    config_of(inst, ch).field_set(SOC_GPIOTE_CONFIG_MODE_Pos, 2, SOC_GPIOTE_MODE_EVENT);
    // Without the interrupt the channel still generates its event, which other hardware can use.
    if (int_enable) {
      inst->p_reg->INTENSET().write(bit(ch));
    }
    return;
  }
  VLKX_ASSERT(int_enable);
  if (!(inst->p_reg->INTENSET().read() & SOC_GPIOTE_INT_PORT)) {
    inst->p_reg->INTENSET().write(SOC_GPIOTE_INT_PORT);
  }
  vlk_gpio_pin_sense_t sense;
  if (trigger == VLKX_GPIOTE_TRIGGER_LOW) {
    sense = VLK_GPIO_PIN_SENSE_LOW;
  } else if (trigger == VLKX_GPIOTE_TRIGGER_HIGH) {
    sense = VLK_GPIO_PIN_SENSE_HIGH;
  } else {
    // Edges are found by sensing the level the pin does not have now: a pin reading 0 senses high,
    // so its rise latches. Sensing the present level would latch at once without an edge.
    sense = vlk_gpio_pin_read(pin) ? VLK_GPIO_PIN_SENSE_LOW : VLK_GPIO_PIN_SENSE_HIGH;
  }
  vlk_gpio_cfg_sense_set(pin, sense);
}

void vlkx_gpiote_trigger_disable(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin) {
  uint16_t f = flags(inst, pin);
  if (uses_channel(f) && !is_output(f)) {
    uint8_t ch = channel_of(f);
    // The interrupt goes off before the mode, so no event is reported while the channel is being
    // shut down.
    inst->p_reg->INTENCLR().write(bit(ch));
    config_of(inst, ch).field_set(SOC_GPIOTE_CONFIG_MODE_Pos, 2, SOC_GPIOTE_MODE_DISABLED);
    return;
  }
  vlk_gpio_cfg_sense_set(pin, VLK_GPIO_PIN_NOSENSE);
}

int vlkx_gpiote_pin_uninit(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin) {
  uint16_t &f = flags(inst, pin);
  if (!(f & VLKX_GPIOTE_FLAG_IN_USE)) {
    return -EINVAL;
  }
  // Needs the flag word intact to tell a channel from port sense, so the flags are cleared only
  // afterwards.
  vlkx_gpiote_trigger_disable(inst, pin);
  if (uses_channel(f)) {
    // Also detaches a task channel, which the call above does not touch for outputs. The channel
    // stays allocated.
    config_of(inst, channel_of(f)).write(0);
  }
  release_handler(inst, pin);
  f = 0;
  vlk_gpio_cfg_default(pin);
  return 0;
}

void vlkx_gpiote_out_task_enable(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin) {
  // Only the mode field changes, so the pin, polarity and initial level set at configuration are
  // kept.
  config_of(inst, task_channel(inst, pin)).field_set(SOC_GPIOTE_CONFIG_MODE_Pos, 2, SOC_GPIOTE_MODE_TASK);
}

void vlkx_gpiote_out_task_disable(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin) {
  config_of(inst, task_channel(inst, pin)).field_set(SOC_GPIOTE_CONFIG_MODE_Pos, 2, SOC_GPIOTE_MODE_DISABLED);
}

void vlkx_gpiote_out_task_trigger(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin) {
  inst->p_reg->TASKS_OUT(task_channel(inst, pin)).write(1);
}

void vlkx_gpiote_set_task_trigger(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin) {
  inst->p_reg->TASKS_SET(task_channel(inst, pin)).write(1);
}

void vlkx_gpiote_clr_task_trigger(const vlkx_gpiote_t *inst, vlkx_gpiote_pin_t pin) {
  inst->p_reg->TASKS_CLR(task_channel(inst, pin)).write(1);
}

void vlkx_gpiote_irq_handler(const vlkx_gpiote_t *inst) {
  const soc_gpiote_regs &regs = *inst->p_reg;
  uint32_t enabled = regs.INTENSET().read();
  uint32_t ch_events = 0;
  for (uint32_t ch = 0; ch < inst->cb->channels_number; ch++) {
    // Events are collected and cleared before any handler runs, so an edge arriving during a
    // handler sets its event again and raises another interrupt.
    if ((enabled & bit(ch)) && regs.EVENTS_IN(ch).read()) {
      regs.EVENTS_IN(ch).write(0);
      ch_events |= bit(ch);
    }
  }
  bool port = (enabled & SOC_GPIOTE_INT_PORT) && regs.EVENTS_PORT().read();
  if (port) {
    // Cleared before the latches are read, so a pin latching later is not missed.
    regs.EVENTS_PORT().write(0);
    port_event_handle(inst);
  }
  for (uint32_t ch = 0; ch < inst->cb->channels_number; ch++) {
    if (ch_events & bit(ch)) {
      // The polarity codes 1 to 3 equal the edge trigger codes, so the cast gives the handler the
      // configured edge; for TOGGLE it does not tell which edge occurred.
      auto polarity = static_cast<vlkx_gpiote_trigger_t>(regs.CONFIG(ch).field(SOC_GPIOTE_CONFIG_POLARITY_Pos, 2));
      call_handler(inst, inst->cb->ch_pin[ch], polarity);
    }
  }
}
