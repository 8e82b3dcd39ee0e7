// Neutral stand-ins of the DFU targets and the modem's bootloader-mode
// transfer for programs that carry the AT application without the modem
// library (unit tests and benches with their own modem fakes): each call
// refuses with -ENOTSUP. The application image links the real units. Weak,
// so that a program which also links the modem library keeps its
// bootloader-mode calls.
#include "dfu/dfu_target_mcuboot.h"
#include "dfu/dfu_target_modem_delta.h"
#include "rtos/errno.h"
#include "vlk_modem_bootloader.h"

__attribute__((weak)) int dfu_target_mcuboot_set_buf(uint8_t *, size_t) { return -ENOTSUP; }
__attribute__((weak)) int dfu_target_mcuboot_init(size_t, int, dfu_target_callback_t) { return -ENOTSUP; }
__attribute__((weak)) int dfu_target_mcuboot_write(const void *, size_t) { return -ENOTSUP; }
__attribute__((weak)) int dfu_target_mcuboot_done(bool) { return -ENOTSUP; }
__attribute__((weak)) int dfu_target_mcuboot_schedule_update(int) { return -ENOTSUP; }
__attribute__((weak)) int dfu_target_modem_delta_init(size_t, int, dfu_target_callback_t) { return -ENOTSUP; }
__attribute__((weak)) int dfu_target_modem_delta_write(const void *, size_t) { return -ENOTSUP; }
__attribute__((weak)) int dfu_target_modem_delta_done(bool) { return -ENOTSUP; }
__attribute__((weak)) int dfu_target_modem_delta_schedule_update(int) { return -ENOTSUP; }
__attribute__((weak)) int vlk_modem_bootloader_bl_write(const void *, uint32_t) { return -ENOTSUP; }
__attribute__((weak)) int vlk_modem_bootloader_fw_write(uint32_t, const void *, uint32_t) { return -ENOTSUP; }
__attribute__((weak)) int vlk_modem_bootloader_update(void) { return -ENOTSUP; }
