/*
 * The secure image's export table: the reset handler that runs its boot
 * flow, and the gateway veneers at their chip addresses.
 */
#include "sim/image.h"
#include "tfm/tfm_veneers.h"
#include "tfm_image_boot.h"

extern "C" const sim_image_symbol sim_image_symbol_table[] = {
    {TFM_VENEER_FRAMEWORK_VERSION, reinterpret_cast<void *>(&tfm_psa_framework_version_veneer)},
    {TFM_VENEER_VERSION, reinterpret_cast<void *>(&tfm_psa_version_veneer)},
    {TFM_VENEER_CONNECT, reinterpret_cast<void *>(&tfm_psa_connect_veneer)},
    {TFM_VENEER_CALL, reinterpret_cast<void *>(&tfm_psa_call_veneer)},
    {TFM_VENEER_CLOSE, reinterpret_cast<void *>(&tfm_psa_close_veneer)},
};
extern "C" const uint32_t sim_image_symbol_count = TFM_VENEER_COUNT;

extern "C" int sim_image_reset_handler(const sim_image_boot_args *args) { return tfm_image_boot(args); }
