/*
 * Platform init of the secure image: the runtime's common init, the
 * HMAC-DRBG seeding, and the non-secure world's right to reset the chip.
 * Also the CryptoCell abort of this image: a system reset.
 */
#include "crypto/cc3xx_rt.h"
#include "soc/regs/core.h"
#include "tfm/tfm_spm.h"
#include "vlk_cc3xx_platform_hmac_drbg.h"

namespace tfm::board {
namespace {

[[noreturn]] void cc3xx_abort(void *, const char *) {
  tfm_platform_hal_system_reset();
}

constexpr cc3xx_rt_abort_apis kAbort = {nullptr, cc3xx_abort};

}  // namespace
}  // namespace tfm::board

tfm_hal_status_t tfm_hal_platform_init(void) {
  tfm_hal_status_t st = tfm_hal_platform_common_init();
  if (st != TFM_HAL_SUCCESS) {
    return st;
  }
  cc3xx_rt_set_abort(&tfm::board::kAbort);
  if (vlk_cc3xx_platform_init_hmac_drbg() != VLK_CC3XX_PLATFORM_SUCCESS) {
    return TFM_HAL_ERROR_BAD_STATE;
  }
  /* Written without SYSRESETREQS: the non-secure world may reset. */
  uint32_t prigroup = SOC_SCS.AIRCR().read() & SOC_AIRCR_PRIGROUP_Msk;
  SOC_SCS.AIRCR().write(SOC_AIRCR_VECTKEY | prigroup);
  return TFM_HAL_SUCCESS;
}
