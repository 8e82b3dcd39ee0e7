/*
 * Placeholder for the chip start-up routine shared by the secure images
 * (errata, factory trims, crystal configuration, FPU access). Until the
 * shared routine is linked in, this one grants the non-secure world the
 * floating-point unit only.
 */
#include "soc/regs/core.h"
#include "soc_reset_hook.h"

extern "C" __attribute__((weak)) void soc_reset_hook(void) {
  SOC_SCS.NSACR().write(SOC_SCS.NSACR().read() | SOC_NSACR_CP10 | SOC_NSACR_CP11);
}
