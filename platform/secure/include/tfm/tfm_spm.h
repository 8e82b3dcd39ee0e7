/*
 * The secure runtime as the board layer sees it: what the board supplies
 * (platform-service handler, resets, platform init), and what the runtime
 * offers it (memory check of non-secure buffers, read and write services,
 * saved exception information, calls into the non-secure world, start of
 * the non-secure image).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tfm/tfm_platform_api.h"

/* ------------------------------------------------ the board supplies */

enum tfm_hal_status_t : int32_t {
  TFM_HAL_SUCCESS = 0,
  TFM_HAL_ERROR_GENERIC = -1,
  TFM_HAL_ERROR_BAD_STATE = -2,
  TFM_HAL_ERROR_INVALID_INPUT = -3,
};

enum tfm_plat_err_t : int32_t {
  TFM_PLAT_ERR_SUCCESS = 0,
  TFM_PLAT_ERR_SYSTEM_ERR = 1,
  TFM_PLAT_ERR_INVALID_INPUT = 2,
  TFM_PLAT_ERR_UNSUPPORTED = 3,
};

/* Platform partition request handler (board). */
tfm_platform_err_t tfm_platform_hal_ioctl(tfm_platform_ioctl_req_t request, psa_invec *in_vec, psa_outvec *out_vec);
/* Reset after a fatal error (board): never returns. */
[[noreturn]] void tfm_hal_system_reset(uint32_t reset_value);
/* Reset asked for through the platform service (board): never returns. */
[[noreturn]] void tfm_platform_hal_system_reset(void);
/* Platform init (board), after the runtime's own common init. */
tfm_hal_status_t tfm_hal_platform_init(void);

/* Starts the crypto partition's PSA crypto implementation (mbedTLS's);
 * PSA_SUCCESS or its error. Repeated calls are harmless. */
psa_status_t tfm_crypto_engine_init(void);

/* -------------------------------------------- the runtime offers */

/* The runtime's common platform init: the fault entry and the gateway. */
tfm_hal_status_t tfm_hal_platform_common_init(void);

/* Access rights a non-secure caller needs on a buffer. */
inline constexpr uint32_t TFM_HAL_ACCESS_READ = 1u << 0;
inline constexpr uint32_t TFM_HAL_ACCESS_WRITE = 1u << 1;
inline constexpr uint32_t TFM_HAL_ACCESS_EXECUTE = 1u << 2;
inline constexpr uint32_t TFM_HAL_ACCESS_READWRITE = TFM_HAL_ACCESS_READ | TFM_HAL_ACCESS_WRITE;

/* May the non-secure caller access every byte of [p, p + len) as asked?
 * Memory of the chip's blocks goes by the security attribution and the
 * SPU's permissions; other host memory is the firmware's: the secure
 * image's own segments are secure, other objects' segments carry their
 * own rights, and memory outside every object (heap, stacks) is
 * non-secure RAM. Null, empty and wrapping ranges are refused. */
bool tfm_hal_memory_check(const void *p, size_t len, uint32_t access);

/* A chip address range the read service may copy from. */
struct tfm_read_range {
  uint32_t start;
  uint32_t len;
};

/* Read service: copies {source, length} from a range of `ranges` with the
 * secure world's privileges into the caller's destination, which must be
 * writable by the caller. Sources in the UICR page must be word aligned
 * and a whole number of words. */
tfm_platform_err_t tfm_platform_hal_read_service(const psa_invec *in_vec, const psa_outvec *out_vec,
                                                  std::span<const tfm_read_range> ranges);
/* Write service: writes {address, mask, value} when the address is one of
 * `writable` (word addresses); otherwise TFM_PLATFORM_ERR_INVALID_PARAM. */
tfm_platform_err_t tfm_platform_hal_write32_service(const psa_invec *in_vec, const psa_outvec *out_vec,
                                                     std::span<const uint32_t> writable);

/* Exception numbers the fault path reports. */
inline constexpr uint32_t TFM_EXC_NUM_HARDFAULT = 3;
inline constexpr uint32_t TFM_EXC_NUM_BUSFAULT = 5;
inline constexpr uint32_t TFM_EXC_NUM_SECUREFAULT = 7;
/* EXC_RETURN bits: S (secure stack), and what returns to thread mode with PSP. */
inline constexpr uint32_t TFM_EXC_RETURN_S = 1u << 6;
inline constexpr uint32_t TFM_EXC_RETURN_NS_THREAD_PSP = 0xFFFFFFBC;
inline constexpr uint32_t TFM_EXC_RETURN_S_THREAD_PSP = 0xFFFFFFFD;

/* What the fault handler saved of the last fault. */
struct tfm_exception_info_t {
  uint32_t vectactive;
  uint32_t exc_return;
  uint32_t frame[8];  /* r0, r1, r2, r3, r12, lr, pc, xpsr */
  uint32_t callee[8]; /* r4 to r11 */
  uint32_t cfsr, hfsr, sfsr, bfar, mmfar, sfar;
  uint32_t spu_events; /* SPU event bits: RAM 1, flash 2, peripheral 4 */
};
void tfm_exception_info_get(tfm_exception_info_t *info);
/* Replaces the saved information (the fault handler; tests). */
void tfm_exception_info_set(const tfm_exception_info_t &info);

/* Runs a non-secure function from secure code: the CPU is non-secure while
 * it runs and secure again after it returns. */
void tfm_ns_call(void (*fn)(void));

/* Starts the non-secure image whose vector table is at vector_table and
 * runs it until it ends; the CPU stays non-secure meanwhile. Returns its
 * result, or -ENOENT when no image answers to that address. */
int tfm_ns_start(uint32_t vector_table, const struct sim_image_boot_args *args);
/* Waits for a requested system reset to take the chip down. */
[[noreturn]] void tfm_hal_wait_for_reset(void);

/* The gateway's entries as an image export table, for the secure image. */
std::span<const struct sim_image_symbol> tfm_veneer_symbols(void);
