/*
 * The keelboot image's export table: the chip code addresses in its
 * firmware-info record and the functions behind them.
 */
#include "bl_crypto.h"
#include "bl_validation.h"
#include "fw_info.h"
#include "keelboot.h"
#include "sim/image.h"

// Pairs each keelboot code address with the host function to call for it, so that an address read
// from flash can be turned into something callable. The pointers are stored untyped, so whoever
// calls one must cast it back to the right signature.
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
// Derived from the array, so the count follows when rows are added or removed; the table has no
// end marker.
extern "C" const uint32_t sim_image_symbol_count = sizeof(sim_image_symbol_table) / sizeof(sim_image_symbol_table[0]);
