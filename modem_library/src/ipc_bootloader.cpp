/*
 * Bootloader-mode firmware update: owns the control block and transfer
 * buffer shared with the modem's bootloader, the bootloader upload and the
 * programming of firmware segments.
 *
 * Placeholder until bootloader mode is built: the set-up and every write
 * report -EOPNOTSUPP and the modem stays held.
 */
#include "ipc_bootloader.h"

#include "rtos/errno.h"
#include "vlk_modem_bootloader.h"

int ipc_bootloader_setup(uint32_t, uint32_t) { return -EOPNOTSUPP; }

void ipc_bootloader_shutdown(void) {}

int vlk_modem_bootloader_bl_write(const void *data, uint32_t) { return !data ? -EINVAL : -EOPNOTSUPP; }

int vlk_modem_bootloader_fw_write(uint32_t addr, const void *data, uint32_t) {
  return !data || addr == 0 ? -EINVAL : -EOPNOTSUPP;
}

int vlk_modem_bootloader_update(void) { return -EOPNOTSUPP; }
