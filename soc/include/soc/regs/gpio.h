/*
 * GPIO port 0 (32 pins) and the two GPIOTE instances (GPIOTE0 secure,
 * GPIOTE1 non-secure), as register blocks.
 *
 * Sense and latch: a pin whose SENSE is high (low) and whose level is high
 * (low) sets its LATCH bit; LATCH bits stay until written with 1 and are set
 * again at once while the condition holds. Every LATCH bit that becomes set
 * raises the GPIOTE PORT event.
 */
#pragma once

#include "soc/memmap.h"
#include "soc/reg.h"

inline constexpr uint32_t SOC_GPIO_PINS = 32;

/* PIN_CNF fields. */
inline constexpr uint32_t SOC_GPIO_PIN_CNF_DIR_Pos = 0;
inline constexpr uint32_t SOC_GPIO_PIN_CNF_DIR_Msk = 0x1u << 0;
inline constexpr uint32_t SOC_GPIO_PIN_CNF_INPUT_Pos = 1; /* 0 connect, 1 disconnect */
inline constexpr uint32_t SOC_GPIO_PIN_CNF_INPUT_Msk = 0x1u << 1;
inline constexpr uint32_t SOC_GPIO_PIN_CNF_PULL_Pos = 2; /* 0 none, 1 down, 3 up */
inline constexpr uint32_t SOC_GPIO_PIN_CNF_PULL_Msk = 0x3u << 2;
inline constexpr uint32_t SOC_GPIO_PIN_CNF_DRIVE_Pos = 8;
inline constexpr uint32_t SOC_GPIO_PIN_CNF_DRIVE_Msk = 0x7u << 8;
inline constexpr uint32_t SOC_GPIO_PIN_CNF_SENSE_Pos = 16; /* 0 none, 2 high, 3 low */
inline constexpr uint32_t SOC_GPIO_PIN_CNF_SENSE_Msk = 0x3u << 16;
inline constexpr uint32_t SOC_GPIO_PULL_NONE = 0;
inline constexpr uint32_t SOC_GPIO_PULL_DOWN = 1;
inline constexpr uint32_t SOC_GPIO_PULL_UP = 3;
inline constexpr uint32_t SOC_GPIO_SENSE_NONE = 0;
inline constexpr uint32_t SOC_GPIO_SENSE_HIGH = 2;
inline constexpr uint32_t SOC_GPIO_SENSE_LOW = 3;
/* Reset configuration: input, buffer disconnected, no pull, standard drive, no sense. */
inline constexpr uint32_t SOC_GPIO_PIN_CNF_RESET = SOC_GPIO_PIN_CNF_INPUT_Msk;

struct soc_gpio_regs : soc_block_t {
  constexpr soc_reg_t OUT() const { return at(0x004); }
  constexpr soc_reg_t OUTSET() const { return at(0x008); }
  constexpr soc_reg_t OUTCLR() const { return at(0x00C); }
  constexpr soc_reg_t IN() const { return at(0x010); }
  constexpr soc_reg_t DIR() const { return at(0x014); }
  constexpr soc_reg_t DIRSET() const { return at(0x018); }
  constexpr soc_reg_t DIRCLR() const { return at(0x01C); }
  constexpr soc_reg_t LATCH() const { return at(0x020); } /* write 1 to clear */
  constexpr soc_reg_t PIN_CNF(uint32_t pin) const { return at(0x200 + 4 * pin); }
};

inline constexpr soc_gpio_regs SOC_P0_NS{{soc_periph_ns(SOC_ID_P0)}};
inline constexpr soc_gpio_regs SOC_P0_S{{soc_periph_s(SOC_ID_P0)}};

/* GPIOTE CONFIG fields. */
inline constexpr uint32_t SOC_GPIOTE_CH_NUM = 8;
inline constexpr uint32_t SOC_GPIOTE_CONFIG_MODE_Pos = 0; /* 0 disabled, 1 event, 3 task */
inline constexpr uint32_t SOC_GPIOTE_CONFIG_MODE_Msk = 0x3u << 0;
inline constexpr uint32_t SOC_GPIOTE_CONFIG_PSEL_Pos = 8;
inline constexpr uint32_t SOC_GPIOTE_CONFIG_PSEL_Msk = 0x1Fu << 8;
inline constexpr uint32_t SOC_GPIOTE_CONFIG_POLARITY_Pos = 16; /* 1 low-to-high, 2 high-to-low, 3 toggle */
inline constexpr uint32_t SOC_GPIOTE_CONFIG_POLARITY_Msk = 0x3u << 16;
inline constexpr uint32_t SOC_GPIOTE_CONFIG_OUTINIT_Pos = 20;
inline constexpr uint32_t SOC_GPIOTE_CONFIG_OUTINIT_Msk = 0x1u << 20;
inline constexpr uint32_t SOC_GPIOTE_MODE_DISABLED = 0;
inline constexpr uint32_t SOC_GPIOTE_MODE_EVENT = 1;
inline constexpr uint32_t SOC_GPIOTE_MODE_TASK = 3;
inline constexpr uint32_t SOC_GPIOTE_POLARITY_NONE = 0;
inline constexpr uint32_t SOC_GPIOTE_POLARITY_LOTOHI = 1;
inline constexpr uint32_t SOC_GPIOTE_POLARITY_HITOLO = 2;
inline constexpr uint32_t SOC_GPIOTE_POLARITY_TOGGLE = 3;
inline constexpr uint32_t SOC_GPIOTE_INT_PORT = 1u << 31; /* EVENTS_PORT's interrupt bit */

struct soc_gpiote_regs : soc_block_t {
  constexpr soc_reg_t TASKS_OUT(uint32_t ch) const { return at(0x000 + 4 * ch); }
  constexpr soc_reg_t TASKS_SET(uint32_t ch) const { return at(0x030 + 4 * ch); }
  constexpr soc_reg_t TASKS_CLR(uint32_t ch) const { return at(0x060 + 4 * ch); }
  constexpr soc_reg_t EVENTS_IN(uint32_t ch) const { return at(0x100 + 4 * ch); }
  constexpr soc_reg_t EVENTS_PORT() const { return at(0x17C); }
  constexpr soc_reg_t INTENSET() const { return at(SOC_INTENSET); }
  constexpr soc_reg_t INTENCLR() const { return at(SOC_INTENCLR); }
  constexpr soc_reg_t CONFIG(uint32_t ch) const { return at(0x510 + 4 * ch); }
};

inline constexpr soc_gpiote_regs SOC_GPIOTE0_S{{soc_periph_s(SOC_ID_GPIOTE0)}};
inline constexpr soc_gpiote_regs SOC_GPIOTE1_NS{{soc_periph_ns(SOC_ID_GPIOTE1)}};
