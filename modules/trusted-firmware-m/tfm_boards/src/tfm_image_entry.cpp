/*
 * The secure image's boot flow from its reset handler: chip start-up,
 * platform init (DRBG seeding included), OTP and provisioning hooks, then
 * the non-secure application at its vector table.
 */
#include "rtos/printk.h"
#include "soc/memmap.h"
#include "soc_reset_hook.h"
#include "tfm/tfm_spm.h"
#include "tfm_image_boot.h"
#include "tfm_plat_provisioning.h"

int tfm_image_boot(const struct sim_image_boot_args *args) {
  SystemInit();
  if (tfm_hal_platform_init() != TFM_HAL_SUCCESS) {
    printk("tfm: platform init failed\n");
    tfm_platform_hal_system_reset();
  }
  bool provisioning = false;
  if (tfm_plat_otp_init() != TFM_PLAT_ERR_SUCCESS ||
      tfm_plat_provisioning_is_required(&provisioning) != TFM_PLAT_ERR_SUCCESS) {
    printk("tfm: OTP init failed\n");
    tfm_platform_hal_system_reset();
  }
  if (provisioning && tfm_plat_provisioning_perform() != TFM_PLAT_ERR_SUCCESS) {
    printk("tfm: provisioning failed\n");
    tfm_platform_hal_system_reset();
  }
  tfm_plat_provisioning_check_for_dummy_keys();
  int rc = tfm_ns_start(SOC_PARTITION_APP, args);
  if (rc < 0) {
    printk("tfm: no non-secure image at 0x%x (%d)\n", SOC_PARTITION_APP, rc);
  }
  return rc;
}
