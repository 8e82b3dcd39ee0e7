/*
 * The secure runtime's core port on the simulated chip's core.
 */
#include "tfm_core_port.h"

#include "soc/chip.h"

namespace {

tfm_core_fault_entry_t g_entry;

void fault_trampoline(void *, const soc_fault_info *f) {
  // Any kind other than SOC_FAULT_BUS is passed on as a secure fault.
  g_entry(f->kind == SOC_FAULT_BUS ? TFM_CORE_FAULT_BUS : TFM_CORE_FAULT_SECURE);
}

}  // namespace

bool tfm_core_world_secure(void) { return soc_cpu_world_secure(); }

void tfm_core_world_set(bool secure) { soc_cpu_world_set(secure); }

void tfm_core_fault_entry_set(tfm_core_fault_entry_t entry) {
  g_entry = entry;
  // A null entry registers a null handler, so the trampoline, which calls g_entry without a test,
  // is installed only when there is an entry to call.
  soc_fault_set_handler(entry != nullptr ? fault_trampoline : nullptr, nullptr);
}

bool tfm_core_range_nonsecure(uint32_t addr, uint32_t len) { return soc_security_range_nonsecure(addr, len); }

uint32_t tfm_core_spu_flash_perm(uint32_t addr) { return soc_spu_flash_perm(addr); }

uint32_t tfm_core_spu_ram_perm(uint32_t addr) { return soc_spu_ram_perm(addr); }
