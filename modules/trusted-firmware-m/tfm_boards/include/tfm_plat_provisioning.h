/*
 * OTP and provisioning hooks of the secure runtime: this system provisions
 * nothing through the secure world.
 */
#pragma once

#include "tfm/tfm_spm.h"

tfm_plat_err_t tfm_plat_otp_init(void);
tfm_plat_err_t tfm_plat_provisioning_is_required(bool *provisioning_required);
tfm_plat_err_t tfm_plat_provisioning_perform(void);
void tfm_plat_provisioning_check_for_dummy_keys(void);
