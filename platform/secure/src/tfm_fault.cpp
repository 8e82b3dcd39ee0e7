/*
 * The runtime's fault entry: takes the chip's bus and security faults,
 * saves what the board's fault report needs (active vector, EXC_RETURN,
 * stacked frame, callee-saved registers, fault status and address
 * registers, SPU events) and ends in the board's reset path. Also the
 * secure-to-non-secure call and the common platform init.
 */
#include <cstring>

#include "soc/regs/core.h"
#include "soc/regs/spu.h"
#include "tfm/tfm_spm.h"
#include "tfm_core_port.h"

namespace tfm::fault {
namespace {

constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint32_t kSpuEventRam = 1u << 0;
constexpr uint32_t kSpuEventFlash = 1u << 1;
constexpr uint32_t kSpuEventPeriph = 1u << 2;

constexpr uint32_t kNsRegionPerm = SOC_SPU_PERM_READ | SOC_SPU_PERM_WRITE | SOC_SPU_PERM_EXECUTE;
constexpr uint32_t kSecureRamStart = SOC_RAM_BASE + SOC_RAM_SIZE - 0x8000;

tfm_exception_info_t g_exc_info;

uint32_t spu_events(void) {
  return (SOC_SPU_S.EVENTS_RAMACCERR().read() ? kSpuEventRam : 0) |
         (SOC_SPU_S.EVENTS_FLASHACCERR().read() ? kSpuEventFlash : 0) |
         (SOC_SPU_S.EVENTS_PERIPHACCERR().read() ? kSpuEventPeriph : 0);
}

/* The fault exception: runs on the faulting thread, in the world it
 * faulted in; never returns. */
void fault_entry(tfm_core_fault_kind kind) {
  bool from_secure = tfm_core_world_secure();
  tfm_core_world_set(true);
  tfm_exception_info_t e{};
  e.vectactive = kind == TFM_CORE_FAULT_BUS ? TFM_EXC_NUM_BUSFAULT : TFM_EXC_NUM_SECUREFAULT;
  e.exc_return = from_secure ? TFM_EXC_RETURN_S_THREAD_PSP : TFM_EXC_RETURN_NS_THREAD_PSP;
  e.frame[7] = kXpsrThumb; /* thread mode */
  e.cfsr = SOC_SCS.CFSR().read();
  e.hfsr = SOC_SCS.HFSR().read();
  e.sfsr = SOC_SCS.SFSR().read();
  e.bfar = SOC_SCS.BFAR().read();
  e.mmfar = SOC_SCS.MMFAR().read();
  e.sfar = SOC_SCS.SFAR().read();
  e.spu_events = spu_events();
  tfm_exception_info_set(e);
  tfm_hal_system_reset(0);
}

}  // namespace
}  // namespace tfm::fault

using namespace tfm::fault;

void tfm_exception_info_get(tfm_exception_info_t *info) {
  if (info != nullptr) {
    *info = g_exc_info;
  }
}

void tfm_exception_info_set(const tfm_exception_info_t &info) { g_exc_info = info; }

void tfm_ns_call(void (*fn)(void)) {
  if (fn == nullptr) {
    return;
  }
  tfm_core_world_set(false);
  fn();
  tfm_core_world_set(true);
}

tfm_hal_status_t tfm_hal_platform_common_init(void) {
  /* Flash below the application and the top of RAM stay the secure
   * image's; the rest is the non-secure world's. */
  for (uint32_t n = 0; n < SOC_SPU_FLASH_REGIONS; n++) {
    if (n * SOC_SPU_FLASH_REGION_SIZE >= SOC_PARTITION_APP) {
      SOC_SPU_S.FLASHREGION_PERM(n).write(kNsRegionPerm);
    }
  }
  for (uint32_t n = 0; n < SOC_SPU_RAM_REGIONS; n++) {
    if (SOC_RAM_BASE + n * SOC_SPU_RAM_REGION_SIZE < kSecureRamStart) {
      SOC_SPU_S.RAMREGION_PERM(n).write(kNsRegionPerm);
    }
  }
  tfm_core_fault_entry_set(fault_entry);
  return TFM_HAL_SUCCESS;
}

void tfm_hal_wait_for_reset(void) {
  for (;;) {
    __builtin_ia32_pause();
  }
}
