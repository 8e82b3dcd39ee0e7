/*
 * The secure image's reset handler and export table: chip start-up,
 * platform init (DRBG seeding included), OTP and provisioning hooks, then
 * the non-secure application at its vector table; the gateway veneers are
 * exported at their chip addresses.
 */
#include "rtos/printk.h"
#include "sim/image.h"
#include "soc/memmap.h"
#include "soc_reset_hook.h"
#include "tfm/tfm_spm.h"
#include "tfm/tfm_veneers.h"
#include "tfm_plat_provisioning.h"

extern "C" const sim_image_symbol sim_image_symbol_table[] = {
    {TFM_VENEER_FRAMEWORK_VERSION, reinterpret_cast<void *>(&tfm_psa_framework_version_veneer)},
    {TFM_VENEER_VERSION, reinterpret_cast<void *>(&tfm_psa_version_veneer)},
    {TFM_VENEER_CONNECT, reinterpret_cast<void *>(&tfm_psa_connect_veneer)},
    {TFM_VENEER_CALL, reinterpret_cast<void *>(&tfm_psa_call_veneer)},
    {TFM_VENEER_CLOSE, reinterpret_cast<void *>(&tfm_psa_close_veneer)},
};
extern "C" const uint32_t sim_image_symbol_count = TFM_VENEER_COUNT;

extern "C" int sim_image_reset_handler(const sim_image_boot_args *args) {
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
