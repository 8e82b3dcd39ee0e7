/*
 * The keelboot image: its init steps (console, the empty EXT_API check,
 * the two-line boot banner), its main, and the table from the chip code
 * addresses in its firmware-info record to the functions behind them.
 */
#include "bl_crypto.h"
#include "bl_validation.h"
#include "fw_info.h"
#include "keelboot.h"
#include "rtos/kernel.h"
#include "rtos/printk.h"
#include "sim/image.h"

namespace {

int keelboot_check_ext_api_requests(void) { return check_ext_api_requests(); }

int keelboot_boot_banner(void) {
  printk("*** Booting HDK v2.6.0-corvane ***\n");
  printk("*** Using Zephyr OS v3.5.99 ***\n");
  return 0;
}

}  // namespace

SYS_INIT(keelboot_check_ext_api_requests, POST_KERNEL, 90);
SYS_INIT(keelboot_boot_banner, APPLICATION, 0);

int main() { return keelboot_main(); }

extern "C" const sim_image_symbol sim_image_symbol_table[] = {
    {KEELBOOT_FN_SECP256R1_VALIDATE, reinterpret_cast<void *>(&bl_secp256r1_validate)},
    {KEELBOOT_FN_SHA256_INIT, reinterpret_cast<void *>(&bl_sha256_init)},
    {KEELBOOT_FN_SHA256_UPDATE, reinterpret_cast<void *>(&bl_sha256_update)},
    {KEELBOOT_FN_SHA256_FINALIZE, reinterpret_cast<void *>(&bl_sha256_finalize)},
    {KEELBOOT_FN_SHA256_VERIFY, reinterpret_cast<void *>(&bl_sha256_verify)},
    {KEELBOOT_FN_ROT_VERIFY, reinterpret_cast<void *>(&bl_root_of_trust_verify_external)},
    {KEELBOOT_FN_VALIDATE_FIRMWARE, reinterpret_cast<void *>(&bl_validate_firmware)},
    {KEELBOOT_FN_EXT_API_PROVIDE, reinterpret_cast<void *>(&fw_info_ext_api_provide)},
};
extern "C" const uint32_t sim_image_symbol_count = sizeof(sim_image_symbol_table) / sizeof(sim_image_symbol_table[0]);
