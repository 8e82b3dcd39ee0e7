/*
 * Placeholder OTP and provisioning hooks: nothing to initialise, nothing
 * to provision.
 */
#include "tfm_plat_provisioning.h"

tfm_plat_err_t tfm_plat_otp_init(void) { return TFM_PLAT_ERR_SUCCESS; }

tfm_plat_err_t tfm_plat_provisioning_is_required(bool *provisioning_required) {
  if (provisioning_required == nullptr) {
    return TFM_PLAT_ERR_INVALID_INPUT;
  }
  *provisioning_required = false;
  return TFM_PLAT_ERR_SUCCESS;
}

tfm_plat_err_t tfm_plat_provisioning_perform(void) { return TFM_PLAT_ERR_SUCCESS; }

void tfm_plat_provisioning_check_for_dummy_keys(void) {}
