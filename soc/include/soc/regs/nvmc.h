/*
 * Flash controller (NVMC) registers. Flash and UICR words are programmed by
 * writing them (soc_reg_write of the flash address) while the controller is
 * in write mode; a page is erased by writing 0xFFFFFFFF to its first word in
 * erase mode. CONFIG is the secure world's mode register (secure alias
 * only), CONFIGNS the non-secure world's.
 */
#pragma once

#include "soc/memmap.h"
#include "soc/reg.h"

inline constexpr uint32_t SOC_NVMC_READY_READY = 1u << 0;
inline constexpr uint32_t SOC_NVMC_READYNEXT_READY = 1u << 0;
inline constexpr uint32_t SOC_NVMC_CONFIG_REN = 0;
inline constexpr uint32_t SOC_NVMC_CONFIG_WEN = 1;
inline constexpr uint32_t SOC_NVMC_CONFIG_EEN = 2;
inline constexpr uint32_t SOC_NVMC_CONFIG_MASK = 0x3;

struct soc_nvmc_regs : soc_block_t {
  constexpr soc_reg_t READY() const { return at(0x400); }
  constexpr soc_reg_t READYNEXT() const { return at(0x408); }
  constexpr soc_reg_t CONFIG() const { return at(0x504); }
  constexpr soc_reg_t CONFIGNS() const { return at(0x584); }
};

inline constexpr soc_nvmc_regs SOC_NVMC_NS{{soc_periph_ns(SOC_ID_NVMC)}};
inline constexpr soc_nvmc_regs SOC_NVMC_S{{soc_periph_s(SOC_ID_NVMC)}};
