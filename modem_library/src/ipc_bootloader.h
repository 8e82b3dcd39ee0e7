/*
 * The bootloader-mode transport: the transfer buffer shared with the
 * modem's bootloader, driven by one IPC task and two IPC events.
 */
#pragma once

#include <cstdint>

/* Starts the modem in bootloader mode over the region. 0 or an error. May sleep. */
int ipc_bootloader_setup(uint32_t shmem_base, uint32_t ipc_irq_prio);
/* Releases the IPC driver. */
void ipc_bootloader_shutdown(void);
