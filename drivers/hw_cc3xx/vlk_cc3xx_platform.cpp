/*
 * CryptoCell-310 platform layer of the boot images over the CryptoCell
 * runtime: the init flag, the error mapping, the abort descriptor.
 */
#include <cstdio>

#include "crypto/cc3xx_rt.h"
#include "hw_cc3xx.h"
#include "rtos/kernel.h"
#include "soc/regs/core.h"
#include "soc/regs/misc.h"

#ifndef HW_CC3XX_ABORT_REBOOTS
// Zero makes an abort end in k_panic(); a build that defines it nonzero gets a warm reboot
// instead.
#define HW_CC3XX_ABORT_REBOOTS 0
#endif

namespace {

// Set only after a successful init, so a failed attempt is repeated by the next call.
bool g_initialized;
// abort_fn is never null here, which lets runtime_abort() call it unchecked.
vlk_cc3xx_platform_abort_apis g_abort = {nullptr, vlk_cc3xx_platform_abort};

/* Runtime result to platform result. */
int map_runtime(int err) {
  switch (err) {
    case 0:
      return 0;
    case 1:
    case 2:
      return VLK_CC3XX_PLATFORM_ERR_INVALID_PARAM;
    case 3:
    case 4:
      return VLK_CC3XX_PLATFORM_ERR_INTERNAL;
    case 5:
      return VLK_CC3XX_PLATFORM_ERR_LIB_INIT;
    case 6:
    case 7:
      return VLK_CC3XX_PLATFORM_ERR_LIB_INIT_2;
    // An unlisted result still counts as a failure: 9 gives -28674, just as 3 does.
    default:
      return VLK_CC3XX_PLATFORM_ERR_INTERNAL;
  }
}

/* The runtime's abort, forwarded to the installed descriptor. */
void runtime_abort(void *, const char *reason) {
  g_abort.abort_fn(reason);
  // Keeps control from going back to the runtime if the hook returns.
  for (;;) {
  }
}
const cc3xx_rt_abort_apis kRuntimeAbort = {nullptr, runtime_abort};

/* The RTOS abort of this image. */
void abort_function(const char *reason) {
  std::fprintf(stderr, "CryptoCell abort: %s\n", reason != nullptr ? reason : "");
  if (HW_CC3XX_ABORT_REBOOTS) {
    sys_reboot(SYS_REBOOT_WARM);
  }
  k_panic(); /* the first stage stops here */
}

}  // namespace

int vlk_cc3xx_platform_init_no_rng(void) {
  if (g_initialized) {
    return 0;
  }
  int err = map_runtime(cc3xx_rt_init(false));
  if (err == 0) {
    g_initialized = true;
  }
  return err;
}

void vlk_cc3xx_platform_set_abort(const vlk_cc3xx_platform_abort_apis *apis) {
  // A null descriptor or function keeps the previous hook, but the forwarder is registered either
  // way.
  if (apis != nullptr && apis->abort_fn != nullptr) {
    g_abort = *apis;
  }
  cc3xx_rt_set_abort(&kRuntimeAbort);
}

void vlk_cc3xx_platform_abort_init(void) {
  static const vlk_cc3xx_platform_abort_apis rtos_abort = {nullptr, abort_function};
  vlk_cc3xx_platform_set_abort(&rtos_abort);
}

void vlk_cc3xx_platform_abort(const char *) {
  // The core ignores AIRCR writes that lack the key; the loop waits for the reset to take effect.
  SOC_SCS.AIRCR().write(SOC_AIRCR_VECTKEY | SOC_AIRCR_SYSRESETREQ);
  for (;;) {
  }
}

void vlk_cc3xx_platform_mutex_init(void) {}

int hw_cc3xx_init_internal(void) {
  SOC_CRYPTOCELL_S.ENABLE().write(1);
  int err = vlk_cc3xx_platform_init_no_rng();
  // Runs on failure too, since err is returned only afterwards.
  SOC_CRYPTOCELL_S.ENABLE().write(0);
  return err;
}

int hw_cc3xx_init(void) {
  // Hooks go in before the init below, so an abort during it reaches abort_function().
  vlk_cc3xx_platform_abort_init();
  vlk_cc3xx_platform_mutex_init();
  SOC_CRYPTOCELL_S.ENABLE().write(1);
  // Returns 0 at once if the PRE_KERNEL_1 step succeeded; otherwise this is the second try.
  int err = vlk_cc3xx_platform_init_no_rng();
  SOC_CRYPTOCELL_S.ENABLE().write(0);
  return err;
}
