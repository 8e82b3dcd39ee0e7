/*
 * The secure image's chip start-up: all memory non-secure as far as the
 * SAU goes (the SPU decides), then the shared chip start-up routine.
 */
#include "soc/regs/core.h"
#include "soc_reset_hook.h"

extern "C" void SystemInit(void) {
  SOC_SCS.SAU_CTRL().write(SOC_SCS.SAU_CTRL().read() | SOC_SAU_CTRL_ALLNS);
  soc_reset_hook();
}
