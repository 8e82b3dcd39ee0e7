/*
 * Chip start-up: the register writes the affected parts need before
 * anything else runs, the factory trim table, the crystal configuration in
 * the UICR and non-secure FPU access.
 */
#include "soc_reset_hook.h"

#include <cstring>

#include "soc/memmap.h"
#include "soc/regs/core.h"
#include "soc/regs/nvmc.h"

namespace {

constexpr uint32_t kPartMask = 0xFFF;
constexpr uint32_t kAffectedPart = 9;
constexpr uint32_t kVariantOne = 1;
constexpr uint32_t kTrimEnd = 0xFFFFFFFF;
constexpr uint32_t kHfxoSrcBit = 1u << 0;
constexpr uint32_t kHfxoCntMask = 0xFF;
constexpr uint32_t kHfxoCntValue = 0x20;

struct reg_write {
  uint32_t addr;
  uint32_t value;
};
/* Errata workarounds of the affected parts, in order. */
constexpr reg_write kErrata[] = {
    {0x50005114, 0}, {0x50005118, 0}, {0x50004A38, 1}, {0x50004578, 1},
};
constexpr reg_write kVariantErratum = {0x50005578, 1};
constexpr reg_write kLateErrata[] = {{0x5003AEE4, 14}, {0x5000470C, 0}, {0x50004710, 1}};

uint32_t mem_word(uint32_t addr) {
  uint32_t v;
  std::memcpy(&v, soc_host_ptr(addr), sizeof(v));
  return v;
}

bool affected(void) { return (mem_word(SOC_FICR_INFO_PART) & kPartMask) == kAffectedPart; }

/* Word write of the UICR through the flash controller. */
void uicr_write(uint32_t addr, uint32_t value) {
  SOC_NVMC_S.CONFIG().write(SOC_NVMC_CONFIG_WEN);
  while ((SOC_NVMC_S.READY().read() & SOC_NVMC_READY_READY) == 0) {
  }
  soc_reg_write(addr, value);
  while ((SOC_NVMC_S.READY().read() & SOC_NVMC_READY_READY) == 0) {
  }
  SOC_NVMC_S.CONFIG().write(SOC_NVMC_CONFIG_REN);
}

/* Programs the crystal words still erased; true when one was written. */
bool configure_hfxo(bool masked) {
  uint32_t primask = soc_core_special_read(SOC_CORE_PRIMASK);
  if (masked) {
    soc_core_special_write(SOC_CORE_PRIMASK, 1);
  }
  bool written = false;
  if (mem_word(SOC_UICR_HFXOSRC) == SOC_FLASH_ERASED_WORD) {
    uicr_write(SOC_UICR_HFXOSRC, ~kHfxoSrcBit);
    written = true;
  }
  if (mem_word(SOC_UICR_HFXOCNT) == SOC_FLASH_ERASED_WORD) {
    uicr_write(SOC_UICR_HFXOCNT, ~kHfxoCntMask | kHfxoCntValue);
    written = true;
  }
  if (masked) {
    soc_core_special_write(SOC_CORE_PRIMASK, primask);
  }
  return written;
}

}  // namespace

extern "C" void soc_reset_hook(void) {
  const bool part_affected = affected();
  if (part_affected) {
    for (const reg_write &w : kErrata) {
      soc_reg_write(w.addr, w.value);
    }
    if (mem_word(SOC_FICR_INFO_VARIANT) != kVariantOne) {
      soc_reg_write(kVariantErratum.addr, kVariantErratum.value);
    }
    for (const reg_write &w : kLateErrata) {
      soc_reg_write(w.addr, w.value);
    }
  }
  for (uint32_t i = 0; i < SOC_FICR_TRIMCNF_MAX; i++) {
    uint32_t addr = mem_word(SOC_FICR_TRIMCNF + 8 * i);
    if (addr == kTrimEnd) {
      break;
    }
    soc_reg_write(addr, mem_word(SOC_FICR_TRIMCNF + 8 * i + 4));
  }
  if (configure_hfxo(part_affected)) {
    /* The new configuration applies from the next reset, which the
     * request starts at once. */
    SOC_SCS.AIRCR().write(SOC_AIRCR_VECTKEY | SOC_AIRCR_SYSRESETREQ);
    return;
  }
  SOC_SCS.NSACR().modify(SOC_NSACR_CP10 | SOC_NSACR_CP11, SOC_NSACR_CP10 | SOC_NSACR_CP11);
}
