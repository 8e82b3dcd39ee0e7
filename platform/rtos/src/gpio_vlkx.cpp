/*
 * The GPIO API and the driver of port 0 (gpio0) on the chip HAL's GPIO and
 * GPIOTE1: pin configuration, pin access, pin interrupts and the callback
 * list the GPIOTE interrupt runs.
 *
 * Edge interrupts use a GPIOTE event channel per pin while one is free
 * (the port's sense mechanism otherwise), so a pin's SENSE setting stays
 * free for wake-up from System OFF; level interrupts use sense.
 */
#include "rtos/gpio.h"

#include "vlkx/vlkx_gpio.h"
#include "vlkx/vlkx_gpiote.h"

namespace {

// Drives one GPIO port in two layers. The public functions check the pin, turn logical levels into
// physical ones with the port's invert mask, and call the driver through its function table. The
// driver functions see only physical levels and program the pins and GPIOTE1. Interrupts come back
// through gpiote_isr and the HAL to on_pin_event, which drops pins missing from int_enabled and
// walks the callback list. The device init must run first, as it empties that list and hooks up
// the interrupt.
constexpr unsigned int kIrqPriority = 2;
const vlkx_gpiote_t *const kGpiote = VLKX_GPIOTE_INSTANCE(1);

struct gpio_vlkx_data {
  // Has to stay the first member: common_of and data_of cast the same port->data pointer to the
  // two different types.
  gpio_driver_data common;
  sys_slist_t callbacks;
  gpio_port_pins_t int_enabled; /* pins whose interrupt this driver enabled */
};

constexpr gpio_port_pins_t bit(gpio_pin_t pin) { return 1u << pin; }

const gpio_driver_api *api_of(const device *port) { return static_cast<const gpio_driver_api *>(port->api); }
const gpio_driver_config *cfg_of(const device *port) { return static_cast<const gpio_driver_config *>(port->config); }
gpio_driver_data *common_of(const device *port) { return static_cast<gpio_driver_data *>(port->data); }
gpio_vlkx_data *data_of(const device *port) { return static_cast<gpio_vlkx_data *>(port->data); }

bool pin_valid(const device *port, gpio_pin_t pin) {
  // The limit is tested first because shifting a 32-bit value by 32 or more is undefined.
  return pin < 32 && (cfg_of(port)->port_pin_mask & bit(pin)) != 0;
}

/* Returns the pin's GPIOTE event channel to the pool. Thread context. */
void channel_release(vlkx_gpiote_pin_t pin) {
  uint8_t ch;
  // A pin that has no channel, such as one using sense, fails this lookup and nothing is freed.
  if (vlkx_gpiote_channel_get(kGpiote, pin, &ch) == 0) {
    vlkx_gpiote_channel_free(kGpiote, ch);
  }
}

/* Stops the pin's interrupt and forgets its trigger. Thread context. */
void interrupt_off(gpio_vlkx_data *d, gpio_pin_t pin) {
  // Pins this driver never enabled are left alone, which also makes repeated calls harmless.
  if (!(d->int_enabled & bit(pin))) {
    return;
  }
  // The trigger goes off before the channel is returned, so the pool does not receive a channel
  // still armed for this pin.
  vlkx_gpiote_trigger_disable(kGpiote, pin);
  channel_release(pin);
  const vlkx_gpiote_trigger_config_t none{VLKX_GPIOTE_TRIGGER_NONE, nullptr};
  const vlkx_gpiote_input_pin_config_t cfg{nullptr, &none, nullptr};
  vlkx_gpiote_input_configure(kGpiote, pin, &cfg);
  d->int_enabled &= ~bit(pin);
}

/* Every pin event of GPIOTE1: runs the callbacks that watch the pin.
 * Interrupt context; a callback may remove itself. */
void on_pin_event(vlkx_gpiote_pin_t pin, vlkx_gpiote_trigger_t, void *ctx) {
  const device *port = static_cast<const device *>(ctx);
  gpio_vlkx_data *d = data_of(port);
  const gpio_port_pins_t fired = 1u << pin;
  // An event that arrives after interrupt_off has cleared the bit ends here.
  if (!(d->int_enabled & fired)) {
    return;
  }
  sys_snode_t *next;
  for (sys_snode_t *n = sys_slist_peek_head(&d->callbacks); n != nullptr; n = next) {
    // Fetched before the handler runs, because a handler that removes its own callback unlinks
    // this node.
    next = sys_slist_peek_next(n);
    auto *cb = CONTAINER_OF(n, gpio_callback, node);
    if (cb->pin_mask & fired) {
      cb->handler(port, cb, cb->pin_mask & fired);
    }
  }
}

void gpiote_isr(const void *) { vlkx_gpiote_irq_handler(kGpiote); }

/* ------------------------------------------------------------ operations */

int vlkx_pin_configure(const device *port, gpio_pin_t pin, gpio_flags_t flags) {
  if ((flags & GPIO_PULL_UP) && (flags & GPIO_PULL_DOWN)) {
    return -ENOTSUP;
  }
  gpio_vlkx_data *d = data_of(port);
  vlk_gpio_pin_pull_t pull = (flags & GPIO_PULL_UP)     ? VLK_GPIO_PIN_PULLUP
                             : (flags & GPIO_PULL_DOWN) ? VLK_GPIO_PIN_PULLDOWN
                                                        : VLK_GPIO_PIN_NOPULL;
  // With neither direction requested the pin is disconnected, and its interrupt has to be stopped
  // first. If the GPIOTE driver does not release the pin, it is put back to the default
  // configuration directly.
  if (!(flags & (GPIO_INPUT | GPIO_OUTPUT))) {
    interrupt_off(d, pin);
    if (vlkx_gpiote_pin_uninit(kGpiote, pin) != 0) {
      vlk_gpio_cfg_default(pin);
    }
    return 0;
  }
  if (!(flags & GPIO_OUTPUT)) {
    const vlkx_gpiote_input_pin_config_t cfg{&pull, nullptr, nullptr};
    return vlkx_gpiote_input_configure(kGpiote, pin, &cfg);
  }
  vlk_gpio_pin_drive_t drive = VLK_GPIO_PIN_S0S1;
  // Single-ended outputs drive one level and leave the other disconnected: S0D1 drives only low
  // (open drain), D0S1 only high (open source).
  if (flags & GPIO_SINGLE_ENDED) {
    drive = (flags & GPIO_LINE_OPEN_DRAIN) ? VLK_GPIO_PIN_S0D1 : VLK_GPIO_PIN_D0S1;
  }
  // The output level is latched before the pin becomes an output, so it does not briefly drive the
  // old level. Without an init flag the latch keeps its value.
  if (flags & GPIO_OUTPUT_INIT_HIGH) {
    vlk_gpio_pin_set(pin);
  } else if (flags & GPIO_OUTPUT_INIT_LOW) {
    vlk_gpio_pin_clear(pin);
  }
  const vlkx_gpiote_output_config_t cfg{
      drive, (flags & GPIO_INPUT) ? VLK_GPIO_PIN_INPUT_CONNECT : VLK_GPIO_PIN_INPUT_DISCONNECT, pull};
  return vlkx_gpiote_output_configure(kGpiote, pin, &cfg, nullptr);
}

int vlkx_port_get_raw(const device *, gpio_port_value_t *value) {
  *value = vlk_gpio_port_in_read();
  return 0;
}

int vlkx_port_set_masked_raw(const device *, gpio_port_pins_t mask, gpio_port_value_t value) {
  // Pins outside the mask keep their level: mask 0x0F with value 0x05 sets 0x05 and clears 0x0A.
  vlk_gpio_port_out_set(mask & value);
  vlk_gpio_port_out_clear(mask & ~value);
  return 0;
}

int vlkx_port_set_bits_raw(const device *, gpio_port_pins_t pins) {
  vlk_gpio_port_out_set(pins);
  return 0;
}

int vlkx_port_clear_bits_raw(const device *, gpio_port_pins_t pins) {
  vlk_gpio_port_out_clear(pins);
  return 0;
}

int vlkx_port_toggle_bits(const device *, gpio_port_pins_t pins) {
  // Works from the output latch, not the measured input. With the latch at 0b0011 and pins 0b0110,
  // bit 2 is set and bit 1 cleared.
  uint32_t out = vlk_gpio_port_out_read();
  vlk_gpio_port_out_set(~out & pins);
  vlk_gpio_port_out_clear(out & pins);
  return 0;
}

/* Maps the interrupt flags (physical levels) to a GPIOTE trigger.
 * Returns false for a combination the port cannot take. */
bool trigger_of(gpio_flags_t flags, vlkx_gpiote_trigger_t *trigger) {
  const bool low = flags & GPIO_INT_LOW_0, high = flags & GPIO_INT_HIGH_1;
  if (flags & GPIO_INT_EDGE) {
    *trigger = low && high ? VLKX_GPIOTE_TRIGGER_TOGGLE
               : high      ? VLKX_GPIOTE_TRIGGER_LOTOHI
                           : VLKX_GPIOTE_TRIGGER_HITOLO;
    // An edge needs at least one level flag, and both together mean either edge.
    return low || high;
  }
  *trigger = high ? VLKX_GPIOTE_TRIGGER_HIGH : VLKX_GPIOTE_TRIGGER_LOW;
  // A level interrupt needs exactly one flag; both or neither is refused.
  return low != high;
}

int vlkx_pin_interrupt_configure(const device *port, gpio_pin_t pin, gpio_flags_t flags) {
  gpio_vlkx_data *d = data_of(port);
  if (!(flags & GPIO_INT_ENABLE)) {
    interrupt_off(d, pin);
    return 0;
  }
  vlkx_gpiote_trigger_t trigger;
  // Checked before the old interrupt is stopped, so an unsupported request leaves the existing
  // setup running.
  if (!trigger_of(flags, &trigger)) {
    return -ENOTSUP;
  }
  // Releasing the old setup first lets its channel be allocated again below.
  interrupt_off(d, pin);
  uint8_t ch;
  bool with_channel = false;
  // Only an edge on a pin that is not an output asks for a channel. If none is free the request
  // still goes ahead, with a null channel pointer.
  if ((flags & GPIO_INT_EDGE) && !vlk_gpio_pin_dir_is_output(pin)) {
    with_channel = vlkx_gpiote_channel_alloc(kGpiote, &ch) == 0;
  }
  const vlkx_gpiote_trigger_config_t trig{trigger, with_channel ? &ch : nullptr};
  const vlkx_gpiote_input_pin_config_t cfg{nullptr, &trig, nullptr};
  int err = vlkx_gpiote_input_configure(kGpiote, pin, &cfg);
  if (err != 0) {
    // The pin did not take the channel, so it is returned here or the pool would lose it.
    if (with_channel) {
      vlkx_gpiote_channel_free(kGpiote, ch);
    }
    return err;
  }
  vlkx_gpiote_trigger_enable(kGpiote, pin, true);
  d->int_enabled |= bit(pin);
  return 0;
}

int vlkx_manage_callback(const device *port, gpio_callback *cb, bool set) {
  gpio_vlkx_data *d = data_of(port);
  // The GPIOTE interrupt walks this list, so it must not run while the links are changing.
  unsigned int key = irq_lock();
  // Removing first also when adding keeps a callback added twice from being linked twice. New
  // callbacks go to the front and run first.
  bool found = sys_slist_find_and_remove(&d->callbacks, &cb->node);
  if (set) {
    sys_slist_prepend(&d->callbacks, &cb->node);
  }
  irq_unlock(key);
  return set || found ? 0 : -EINVAL;
}

/* Device init: takes GPIOTE1 over from whatever an earlier run left,
 * connects its interrupt and routes every pin event to the callbacks. */
int gpio_vlkx_init(const device *port) {
  gpio_vlkx_data *d = data_of(port);
  *d = gpio_vlkx_data{};
  sys_slist_init(&d->callbacks);
  if (vlkx_gpiote_init_check(kGpiote)) {
    for (vlkx_gpiote_pin_t pin = 0; pin < VLK_GPIO_PIN_COUNT; pin++) {
      channel_release(pin);
    }
    vlkx_gpiote_uninit(kGpiote);
  }
  irq_connect_dynamic(vlkx_gpiote_irq_get(kGpiote), kIrqPriority, gpiote_isr, nullptr, 0);
  int err = vlkx_gpiote_init(kGpiote, kIrqPriority);
  if (err != 0) {
    return err;
  }
  // The context parameter is not const, hence the cast; on_pin_event turns it back into a const
  // device.
  vlkx_gpiote_global_callback_set(kGpiote, on_pin_event, const_cast<device *>(port));
  return 0;
}

const gpio_driver_api kGpioApi = {
    vlkx_pin_configure,    vlkx_port_get_raw,     vlkx_port_set_masked_raw,     vlkx_port_set_bits_raw,
    vlkx_port_clear_bits_raw, vlkx_port_toggle_bits, vlkx_pin_interrupt_configure, vlkx_manage_callback,
};

const gpio_driver_config kGpio0Config = {0xFFFFFFFF};
gpio_vlkx_data g_gpio0_data;

}  // namespace

DEVICE_DEFINE(gpio0, "gpio0", gpio_vlkx_init, nullptr, &g_gpio0_data, &kGpio0Config, PRE_KERNEL_1, 30, &kGpioApi);

/* ---------------------------------------------------------- the API */

int gpio_pin_configure(const device *port, gpio_pin_t pin, gpio_flags_t flags) {
  if (!pin_valid(port, pin)) {
    return -EINVAL;
  }
  // For an active-low pin the two initial levels swap, so a logical high start becomes a physical
  // low one.
  if ((flags & GPIO_OUTPUT_INIT_LOGICAL) && (flags & (GPIO_OUTPUT_INIT_LOW | GPIO_OUTPUT_INIT_HIGH)) &&
      (flags & GPIO_ACTIVE_LOW)) {
    flags ^= GPIO_OUTPUT_INIT_LOW | GPIO_OUTPUT_INIT_HIGH;
  }
  flags &= ~GPIO_OUTPUT_INIT_LOGICAL;
  int err = api_of(port)->pin_configure(port, pin, flags);
  if (err != 0) {
    return err;
  }
  gpio_driver_data *common = common_of(port);
  // Updated only after the driver accepted the pin, so a failed call leaves the logical polarity
  // as it was.
  common->invert = (flags & GPIO_ACTIVE_LOW) ? (common->invert | bit(pin)) : (common->invert & ~bit(pin));
  return 0;
}

int gpio_port_get_raw(const device *port, gpio_port_value_t *value) { return api_of(port)->port_get_raw(port, value); }

int gpio_pin_get_raw(const device *port, gpio_pin_t pin) {
  if (!pin_valid(port, pin)) {
    return -EINVAL;
  }
  gpio_port_value_t value;
  int err = gpio_port_get_raw(port, &value);
  return err != 0 ? err : (value & bit(pin)) != 0;
}

int gpio_pin_get(const device *port, gpio_pin_t pin) {
  int raw = gpio_pin_get_raw(port, pin);
  // Errors are negative and pass through; otherwise a raw 0 on an inverted pin reads as 1.
  return raw < 0 ? raw : raw ^ ((common_of(port)->invert & bit(pin)) != 0);
}

int gpio_pin_set_raw(const device *port, gpio_pin_t pin, int value) {
  if (!pin_valid(port, pin)) {
    return -EINVAL;
  }
  const gpio_driver_api *api = api_of(port);
  return value != 0 ? api->port_set_bits_raw(port, bit(pin)) : api->port_clear_bits_raw(port, bit(pin));
}

int gpio_pin_set(const device *port, gpio_pin_t pin, int value) {
  if (!pin_valid(port, pin)) {
    return -EINVAL;
  }
  bool inverted = (common_of(port)->invert & bit(pin)) != 0;
  // Any non-zero value counts as 1 before the polarity is applied, so 5 on an inverted pin drives
  // low.
  return gpio_pin_set_raw(port, pin, (value != 0) != inverted);
}

int gpio_pin_toggle(const device *port, gpio_pin_t pin) {
  if (!pin_valid(port, pin)) {
    return -EINVAL;
  }
  return api_of(port)->port_toggle_bits(port, bit(pin));
}

int gpio_pin_interrupt_configure(const device *port, gpio_pin_t pin, gpio_flags_t flags) {
  const gpio_driver_api *api = api_of(port);
  if (api->pin_interrupt_configure == nullptr) {
    return -ENOSYS;
  }
  if (!pin_valid(port, pin) || ((flags & GPIO_INT_ENABLE) && (flags & GPIO_INT_DISABLE))) {
    return -EINVAL;
  }
  // Relies on the polarity stored by gpio_pin_configure. Swapping is needed only when exactly one
  // level is chosen, as both edges mean the same either way round.
  if ((flags & GPIO_INT_ENABLE) && (flags & GPIO_INT_LEVELS_LOGICAL) && (common_of(port)->invert & bit(pin)) &&
      ((flags & GPIO_INT_LOW_0) != 0) != ((flags & GPIO_INT_HIGH_1) != 0)) {
    flags ^= GPIO_INT_LOW_0 | GPIO_INT_HIGH_1;
  }
  return api->pin_interrupt_configure(port, pin, flags & ~GPIO_INT_LEVELS_LOGICAL);
}

int gpio_add_callback(const device *port, gpio_callback *cb) {
  const gpio_driver_api *api = api_of(port);
  return api->manage_callback != nullptr ? api->manage_callback(port, cb, true) : -ENOSYS;
}

int gpio_remove_callback(const device *port, gpio_callback *cb) {
  const gpio_driver_api *api = api_of(port);
  return api->manage_callback != nullptr ? api->manage_callback(port, cb, false) : -ENOSYS;
}
