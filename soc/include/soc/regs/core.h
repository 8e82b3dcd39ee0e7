/*
 * The core's system control space: NVIC, SysTick, SCB, SAU and the debug
 * halting status, plus the special registers (stack pointers, limits,
 * CONTROL) that are not memory-mapped.
 *
 * Through SOC_SCS the current security state's bank is reached; through
 * SOC_SCS_NS secure code reaches the non-secure bank (VTOR, SysTick, SHCSR
 * and the stack registers are banked). NVIC writes go to the kernel's
 * interrupt lines: ISER/ICER enable and disable, ISPR/ICPR pend and clear.
 */
#pragma once

#include "soc/memmap.h"
#include "soc/reg.h"

inline constexpr uint32_t SOC_NVIC_WORDS = 16;

struct soc_scs_regs : soc_block_t {
  constexpr soc_reg_t SYST_CSR() const { return at(0x010); }
  constexpr soc_reg_t SYST_RVR() const { return at(0x014); }
  constexpr soc_reg_t SYST_CVR() const { return at(0x018); }
  constexpr soc_reg_t NVIC_ISER(uint32_t n) const { return at(0x100 + 4 * n); }
  constexpr soc_reg_t NVIC_ICER(uint32_t n) const { return at(0x180 + 4 * n); }
  constexpr soc_reg_t NVIC_ISPR(uint32_t n) const { return at(0x200 + 4 * n); }
  constexpr soc_reg_t NVIC_ICPR(uint32_t n) const { return at(0x280 + 4 * n); }
  constexpr soc_reg_t NVIC_IPR(uint32_t n) const { return at(0x400 + 4 * n); } /* 4 lines per word */
  constexpr soc_reg_t CPUID() const { return at(0xD00); }
  constexpr soc_reg_t ICSR() const { return at(0xD04); }
  constexpr soc_reg_t VTOR() const { return at(0xD08); }
  constexpr soc_reg_t AIRCR() const { return at(0xD0C); }
  constexpr soc_reg_t SCR() const { return at(0xD10); }
  constexpr soc_reg_t CCR() const { return at(0xD14); }
  constexpr soc_reg_t SHCSR() const { return at(0xD24); }
  constexpr soc_reg_t CFSR() const { return at(0xD28); } /* write 1 to clear */
  constexpr soc_reg_t HFSR() const { return at(0xD2C); } /* write 1 to clear */
  constexpr soc_reg_t MMFAR() const { return at(0xD34); }
  constexpr soc_reg_t BFAR() const { return at(0xD38); }
  constexpr soc_reg_t CPACR() const { return at(0xD88); }
  constexpr soc_reg_t NSACR() const { return at(0xD8C); }
  constexpr soc_reg_t SAU_CTRL() const { return at(0xDD0); }
  constexpr soc_reg_t SAU_TYPE() const { return at(0xDD4); }
  constexpr soc_reg_t SFSR() const { return at(0xDE4); } /* write 1 to clear */
  constexpr soc_reg_t SFAR() const { return at(0xDE8); }
  constexpr soc_reg_t DHCSR() const { return at(0xDF0); }
};

inline constexpr soc_scs_regs SOC_SCS{{SOC_SCS_BASE}};
inline constexpr soc_scs_regs SOC_SCS_NS{{SOC_SCS_NS_BASE}};

inline constexpr uint32_t SOC_SYST_CSR_ENABLE = 1u << 0;
inline constexpr uint32_t SOC_ICSR_PENDSTSET = 1u << 26;
inline constexpr uint32_t SOC_ICSR_PENDSTCLR = 1u << 25;
inline constexpr uint32_t SOC_ICSR_VECTACTIVE_Msk = 0x1FF;
inline constexpr uint32_t SOC_AIRCR_VECTKEY = 0x05FAu << 16;
inline constexpr uint32_t SOC_AIRCR_VECTKEYSTAT = 0xFA05u << 16;
inline constexpr uint32_t SOC_AIRCR_VECTKEY_Msk = 0xFFFFu << 16;
inline constexpr uint32_t SOC_AIRCR_SYSRESETREQ = 1u << 2;
inline constexpr uint32_t SOC_AIRCR_SYSRESETREQS = 1u << 3; /* secure only: non-secure may not reset */
inline constexpr uint32_t SOC_AIRCR_PRIGROUP_Msk = 0x7u << 8;
inline constexpr uint32_t SOC_SHCSR_MEMFAULTENA = 1u << 16;
inline constexpr uint32_t SOC_SHCSR_BUSFAULTENA = 1u << 17;
inline constexpr uint32_t SOC_SHCSR_USGFAULTENA = 1u << 18;
inline constexpr uint32_t SOC_CFSR_IBUSERR = 1u << 8;
inline constexpr uint32_t SOC_CFSR_PRECISERR = 1u << 9;
inline constexpr uint32_t SOC_CFSR_IMPRECISERR = 1u << 10;
inline constexpr uint32_t SOC_CFSR_BFARVALID = 1u << 15;
inline constexpr uint32_t SOC_SFSR_AUVIOL = 1u << 3;
inline constexpr uint32_t SOC_SFSR_SFARVALID = 1u << 6;
inline constexpr uint32_t SOC_NSACR_CP10 = 1u << 10;
inline constexpr uint32_t SOC_NSACR_CP11 = 1u << 11;
inline constexpr uint32_t SOC_SAU_CTRL_ENABLE = 1u << 0;
inline constexpr uint32_t SOC_SAU_CTRL_ALLNS = 1u << 1;
inline constexpr uint32_t SOC_DHCSR_C_DEBUGEN = 1u << 0;
inline constexpr uint32_t SOC_CONTROL_SPSEL = 1u << 1;

/* Special registers. The plain names address the current security state's
 * bank, the _NS names the non-secure bank. */
enum soc_core_special {
  SOC_CORE_MSP,
  SOC_CORE_PSP,
  SOC_CORE_MSPLIM,
  SOC_CORE_PSPLIM,
  SOC_CORE_CONTROL,
  SOC_CORE_PRIMASK,
  SOC_CORE_MSP_NS,
  SOC_CORE_PSP_NS,
  SOC_CORE_MSPLIM_NS,
  SOC_CORE_PSPLIM_NS,
  SOC_CORE_CONTROL_NS,
  SOC_CORE_PRIMASK_NS,
  SOC_CORE_SPECIAL_COUNT,
};

uint32_t soc_core_special_read(soc_core_special reg);
void soc_core_special_write(soc_core_special reg, uint32_t value);

/* A branch of the CPU to a chip code address outside the running image
 * (a bootloader's jump to the next image's reset handler). The running
 * image's kernel run ends after it; the program that runs the images takes
 * the target and starts the image it leads to. */
void soc_core_branch(uint32_t target);
/* The target of a branch not yet taken (true), clearing it. */
bool soc_core_branch_take(uint32_t *target);
