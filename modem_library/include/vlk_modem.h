/*
 * The modem library's lifecycle: starting the modem core in normal or
 * bootloader mode, update results reported at start, the orderly stop and
 * modem fault reports.
 *
 * Addresses in shared memory. Every address field the library and the
 * modem core exchange in shared structures (region bases, list and message
 * addresses, a message's data pointer, trace descriptors) is a 32-bit chip
 * address, translated to host memory with the memory-map header
 * (soc_host_ptr / soc_chip_addr). Parameter words of RPC messages are
 * opaque values: a result cookie's address there is the waiting caller's
 * own pointer, which the modem core echoes verbatim and never dereferences.
 */
#pragma once

#include <cstdint>

/* One shared-memory region, as chip addresses. */
struct vlk_modem_shmem_region {
  uint32_t base;
  uint32_t size;
};

/* The shared-memory regions of a normal start. */
struct vlk_modem_shmem_cfg {
  vlk_modem_shmem_region ctrl;
  vlk_modem_shmem_region tx;
  vlk_modem_shmem_region rx;
  vlk_modem_shmem_region trace;
};

/* A modem fault: the modem's 12-bit reason code and its program counter. */
struct vlk_modem_fault_info {
  uint32_t reason;
  uint32_t program_counter;
};

using vlk_modem_fault_handler_t = void (*)(const vlk_modem_fault_info *info);
using vlk_modem_dfu_handler_t = void (*)(uint32_t result);

struct vlk_modem_init_params {
  vlk_modem_shmem_cfg shmem;
  /* Carried, not applied: the integration sets the IPC line's priority. */
  uint32_t ipc_irq_prio;
  /* Called in the IPC interrupt; must not block. Required. */
  vlk_modem_fault_handler_t fault_handler;
  /* Called on the starting thread with an update result. Required. */
  vlk_modem_dfu_handler_t dfu_handler;
};

struct vlk_modem_bootloader_init_params {
  vlk_modem_shmem_region shmem;
  uint32_t ipc_irq_prio;
  vlk_modem_fault_handler_t fault_handler;
};

/* Update results the modem reports while starting. */
enum vlk_modem_dfu_result : uint32_t {
  VLK_MODEM_DFU_RESULT_APPLIED = 0x5500001,  /* new modem firmware runs */
  VLK_MODEM_DFU_RESULT_FATAL_A = 0x4400001,  /* fatal update error */
  VLK_MODEM_DFU_RESULT_FATAL_B = 0x4400002,  /* fatal update error */
  VLK_MODEM_DFU_RESULT_FAILED_A = 0x4400003, /* update failed, old firmware runs */
  VLK_MODEM_DFU_RESULT_FAILED_B = 0x4400004, /* update failed, old firmware runs */
  VLK_MODEM_DFU_RESULT_POSTPONED = 0x4400005 /* supply voltage too low */
};

/* 0; -EFAULT, -EINVAL, -EPERM (already started); a start error of the
 * transport (-ETIMEDOUT, -EINVAL, -ENOTSUP, -ENOMEM, -EIO); -EAGAIN for a
 * postponed update, -EIO for a fatal update error. */
int vlk_modem_init(const vlk_modem_init_params *params);
/* 0; -EFAULT, -EINVAL, -EPERM, -ENOMEM (region below 8216 bytes), or the
 * bootloader transport's error. */
int vlk_modem_bootloader_init(const vlk_modem_bootloader_init_params *params);
/* 0, or -EPERM when the library is not started. */
int vlk_modem_shutdown(void);
/* True only while the modem runs in normal mode and messages flow. */
int vlk_modem_is_initialized(void);
