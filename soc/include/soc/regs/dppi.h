/*
 * DPPI controller: 16 channels that carry a published event to every task
 * subscribed to the channel, while the channel is enabled.
 */
#pragma once

#include "soc/memmap.h"
#include "soc/reg.h"

inline constexpr uint32_t SOC_DPPI_CH_NUM = 16;
inline constexpr uint32_t SOC_DPPI_GROUP_NUM = 6;

struct soc_dppic_regs : soc_block_t {
  constexpr soc_reg_t TASKS_CHG_EN(uint32_t g) const { return at(0x000 + 8 * g); }
  constexpr soc_reg_t TASKS_CHG_DIS(uint32_t g) const { return at(0x004 + 8 * g); }
  constexpr soc_reg_t CHEN() const { return at(0x500); }
  constexpr soc_reg_t CHENSET() const { return at(0x504); }
  constexpr soc_reg_t CHENCLR() const { return at(0x508); }
  constexpr soc_reg_t CHG(uint32_t g) const { return at(0x800 + 4 * g); }
};

inline constexpr soc_dppic_regs SOC_DPPIC_NS{{soc_periph_ns(SOC_ID_DPPIC)}};
inline constexpr soc_dppic_regs SOC_DPPIC_S{{soc_periph_s(SOC_ID_DPPIC)}};
