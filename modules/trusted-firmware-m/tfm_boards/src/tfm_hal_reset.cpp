/*
 * Resets of the secure image: after a fatal error (with the non-secure
 * fault report first) and on the platform service's request.
 */
#include "ns_fault_service.h"
#include "soc/regs/core.h"
#include "tfm/tfm_spm.h"

namespace tfm::board {
namespace {

/* System reset request through the AIRCR, priority grouping kept. */
[[noreturn]] void system_reset(void) {
  uint32_t prigroup = SOC_SCS.AIRCR().read() & SOC_AIRCR_PRIGROUP_Msk;
  SOC_SCS.AIRCR().write(SOC_AIRCR_VECTKEY | prigroup | SOC_AIRCR_SYSRESETREQ);
  tfm_hal_wait_for_reset();
}

}  // namespace
}  // namespace tfm::board

void tfm_hal_system_reset(uint32_t) {
  ns_fault_service_call_handler();
  tfm::board::system_reset();
}

void tfm_platform_hal_system_reset(void) { tfm::board::system_reset(); }
