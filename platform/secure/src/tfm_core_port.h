/*
 * The secure runtime's core port: what the runtime needs of the CPU beyond
 * its registers (the chip description): the current security state and
 * the switch between the worlds, the fault exception's entry, and the
 * security test of an address range (the TT instruction with the SPU's
 * region permissions). The one unit of the runtime bound to the simulated
 * core; every other unit of the runtime and the board layer use this.
 */
#pragma once

#include <cstdint>

bool tfm_core_world_secure(void);
void tfm_core_world_set(bool secure);

enum tfm_core_fault_kind {
  TFM_CORE_FAULT_BUS,
  TFM_CORE_FAULT_SECURE,
};
/* Runs on the faulting thread, in the world it faulted in, after the fault
 * status registers are set; does not return. */
using tfm_core_fault_entry_t = void (*)(tfm_core_fault_kind kind);
void tfm_core_fault_entry_set(tfm_core_fault_entry_t entry);

/* True when every byte of [addr, addr + len) is non-secure. */
bool tfm_core_range_nonsecure(uint32_t addr, uint32_t len);
/* The SPU permission word of the flash or RAM region holding addr. */
uint32_t tfm_core_spu_flash_perm(uint32_t addr);
uint32_t tfm_core_spu_ram_perm(uint32_t addr);
