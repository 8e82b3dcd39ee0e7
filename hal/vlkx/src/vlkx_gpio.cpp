/*
 * GPIO pin configuration and access on port 0.
 */
#include "vlkx/vlkx_gpio.h"

#include "vlkx/vlkx_common.h"

namespace {

// Turns pin numbers into PIN_CNF registers or port bits and reads or writes the port 0 registers
// through them. Configuration goes through two writers: one replaces the whole PIN_CNF, the other
// merges selected fields into the current value. Output changes use the set and clear registers,
// so they need no read of the other pins' state.
soc_reg_t pin_cnf(uint32_t pin) {
  VLKX_ASSERT(vlk_gpio_pin_present_check(pin));
  return VLKX_P0.PIN_CNF(pin & 31);
}

// The mask keeps the shift below 32 even where the assertion is compiled out, since a larger shift
// is undefined.
uint32_t pin_bit(uint32_t pin) {
  VLKX_ASSERT(vlk_gpio_pin_present_check(pin));
  return 1u << (pin & 31);
}

}  // namespace

bool vlk_gpio_pin_present_check(uint32_t pin) { return pin < VLK_GPIO_PIN_COUNT; }

void vlk_gpio_cfg(uint32_t pin, vlk_gpio_pin_dir_t dir, vlk_gpio_pin_input_t input, vlk_gpio_pin_pull_t pull,
                  vlk_gpio_pin_drive_t drive, vlk_gpio_pin_sense_t sense) {
  pin_cnf(pin).write((dir << SOC_GPIO_PIN_CNF_DIR_Pos) | (input << SOC_GPIO_PIN_CNF_INPUT_Pos) |
                     (pull << SOC_GPIO_PIN_CNF_PULL_Pos) | (drive << SOC_GPIO_PIN_CNF_DRIVE_Pos) |
                     (sense << SOC_GPIO_PIN_CNF_SENSE_Pos));
}

void vlk_gpio_reconfigure(uint32_t pin, const vlk_gpio_pin_dir_t *p_dir, const vlk_gpio_pin_input_t *p_input,
                          const vlk_gpio_pin_pull_t *p_pull, const vlk_gpio_pin_drive_t *p_drive,
                          const vlk_gpio_pin_sense_t *p_sense) {
  soc_reg_t reg = pin_cnf(pin);
  uint32_t cnf = reg.read();
  // Replaces one field in the local copy and masks the value, so it cannot spill into neighbouring
  // fields; a null pointer keeps the current setting.
  auto put = [&cnf](const auto *value, uint32_t pos, uint32_t mask) {
    if (value != nullptr) {
      cnf = (cnf & ~mask) | ((static_cast<uint32_t>(*value) << pos) & mask);
    }
  };
  put(p_dir, SOC_GPIO_PIN_CNF_DIR_Pos, SOC_GPIO_PIN_CNF_DIR_Msk);
  put(p_input, SOC_GPIO_PIN_CNF_INPUT_Pos, SOC_GPIO_PIN_CNF_INPUT_Msk);
  put(p_pull, SOC_GPIO_PIN_CNF_PULL_Pos, SOC_GPIO_PIN_CNF_PULL_Msk);
  put(p_drive, SOC_GPIO_PIN_CNF_DRIVE_Pos, SOC_GPIO_PIN_CNF_DRIVE_Msk);
  put(p_sense, SOC_GPIO_PIN_CNF_SENSE_Pos, SOC_GPIO_PIN_CNF_SENSE_Msk);
  // One write applies all the fields together, so the pin never passes through a half-changed
  // configuration.
  reg.write(cnf);
}

void vlk_gpio_cfg_default(uint32_t pin) {
  vlk_gpio_cfg(pin, VLK_GPIO_PIN_DIR_INPUT, VLK_GPIO_PIN_INPUT_DISCONNECT, VLK_GPIO_PIN_NOPULL, VLK_GPIO_PIN_S0S1,
               VLK_GPIO_PIN_NOSENSE);
}

void vlk_gpio_cfg_sense_set(uint32_t pin, vlk_gpio_pin_sense_t sense) {
  vlk_gpio_reconfigure(pin, nullptr, nullptr, nullptr, nullptr, &sense);
}

vlk_gpio_pin_sense_t vlk_gpio_pin_sense_get(uint32_t pin) {
  // SENSE is two bits wide, enough for its values 0, 2 and 3.
  return static_cast<vlk_gpio_pin_sense_t>(pin_cnf(pin).field(SOC_GPIO_PIN_CNF_SENSE_Pos, 2));
}

bool vlk_gpio_pin_dir_is_output(uint32_t pin) { return pin_cnf(pin).field(SOC_GPIO_PIN_CNF_DIR_Pos, 1) != 0; }

uint32_t vlk_gpio_pin_read(uint32_t pin) { return (VLKX_P0.IN().read() & pin_bit(pin)) ? 1 : 0; }
uint32_t vlk_gpio_pin_out_read(uint32_t pin) { return (VLKX_P0.OUT().read() & pin_bit(pin)) ? 1 : 0; }
// Bits written as 0 leave their pins alone, so only this pin changes.
void vlk_gpio_pin_set(uint32_t pin) { VLKX_P0.OUTSET().write(pin_bit(pin)); }
void vlk_gpio_pin_clear(uint32_t pin) { VLKX_P0.OUTCLR().write(pin_bit(pin)); }
void vlk_gpio_pin_write(uint32_t pin, uint32_t value) { value ? vlk_gpio_pin_set(pin) : vlk_gpio_pin_clear(pin); }
// Inverts the output latch, not the input level, so it also works with the input buffer
// disconnected: latch 1 gives value 0 and goes to OUTCLR.
void vlk_gpio_pin_toggle(uint32_t pin) { vlk_gpio_pin_write(pin, !vlk_gpio_pin_out_read(pin)); }

uint32_t vlk_gpio_port_in_read(void) { return VLKX_P0.IN().read(); }
uint32_t vlk_gpio_port_out_read(void) { return VLKX_P0.OUT().read(); }
void vlk_gpio_port_out_set(uint32_t mask) { VLKX_P0.OUTSET().write(mask); }
void vlk_gpio_port_out_clear(uint32_t mask) { VLKX_P0.OUTCLR().write(mask); }

uint32_t vlk_gpio_latches_read(void) { return VLKX_P0.LATCH().read(); }
void vlk_gpio_latches_clear(uint32_t mask) { VLKX_P0.LATCH().write(mask); }
