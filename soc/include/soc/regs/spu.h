/*
 * System protection unit (secure alias only): permissions and security
 * attribution of the 32 flash regions (32 KB each) and 32 RAM regions
 * (8 KB each). A region whose LOCK bit is set keeps its permissions until
 * reset. Flash programming honours WRITE and SECATTR (a non-secure write to
 * a secure region is refused); refused accesses set the access-error events.
 */
#pragma once

#include "soc/memmap.h"
#include "soc/reg.h"

inline constexpr uint32_t SOC_SPU_FLASH_REGIONS = 32;
inline constexpr uint32_t SOC_SPU_FLASH_REGION_SIZE = 0x8000;
inline constexpr uint32_t SOC_SPU_RAM_REGIONS = 32;
inline constexpr uint32_t SOC_SPU_RAM_REGION_SIZE = 0x2000;

inline constexpr uint32_t SOC_SPU_PERM_EXECUTE = 1u << 0;
inline constexpr uint32_t SOC_SPU_PERM_WRITE = 1u << 1;
inline constexpr uint32_t SOC_SPU_PERM_READ = 1u << 2;
inline constexpr uint32_t SOC_SPU_PERM_SECATTR = 1u << 4; /* 1 secure */
inline constexpr uint32_t SOC_SPU_PERM_LOCK = 1u << 8;
/* Reset value: every access allowed, secure, unlocked. */
inline constexpr uint32_t SOC_SPU_PERM_RESET =
    SOC_SPU_PERM_EXECUTE | SOC_SPU_PERM_WRITE | SOC_SPU_PERM_READ | SOC_SPU_PERM_SECATTR;

struct soc_spu_regs : soc_block_t {
  constexpr soc_reg_t EVENTS_RAMACCERR() const { return at(0x100); }
  constexpr soc_reg_t EVENTS_FLASHACCERR() const { return at(0x104); }
  constexpr soc_reg_t EVENTS_PERIPHACCERR() const { return at(0x108); }
  constexpr soc_reg_t INTENSET() const { return at(SOC_INTENSET); }
  constexpr soc_reg_t INTENCLR() const { return at(SOC_INTENCLR); }
  constexpr soc_reg_t FLASHREGION_PERM(uint32_t n) const { return at(0x600 + 4 * n); }
  constexpr soc_reg_t RAMREGION_PERM(uint32_t n) const { return at(0x700 + 4 * n); }
};

inline constexpr soc_spu_regs SOC_SPU_S{{soc_periph_s(SOC_ID_SPU)}};
