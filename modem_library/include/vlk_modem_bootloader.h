/*
 * Bootloader-mode firmware update: the modem's programming bootloader and
 * full firmware segments written through one shared transfer buffer.
 */
#pragma once

#include <cstddef>
#include <cstdint>

int vlk_modem_bootloader_bl_write(const void *data, uint32_t len);
int vlk_modem_bootloader_fw_write(uint32_t addr, const void *data, uint32_t len);
int vlk_modem_bootloader_update(void);
