/*
 * The system's own platform requests (firmware-info copy and non-secure
 * fault registration), their arguments, the non-secure fault record both
 * worlds share by layout, and the application's calls.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "fw_info.h"
#include "tfm/tfm_platform_api.h"

inline constexpr tfm_platform_ioctl_req_t TFM_PLATFORM_IOCTL_FW_INFO = 5;
inline constexpr tfm_platform_ioctl_req_t TFM_PLATFORM_IOCTL_NS_FAULT = 6;

struct tfm_fw_info_args_t {
  uint32_t fw_address;
  fw_info *info;
};
struct tfm_fw_info_out_t {
  uint32_t result;
};
static_assert(sizeof(tfm_fw_info_args_t) == 8 && sizeof(tfm_fw_info_out_t) == 4);

enum tfm_spu_events : uint32_t {
  TFM_SPU_EVENT_RAMACCERR = 1u << 0,
  TFM_SPU_EVENT_FLASHACCERR = 1u << 1,
  TFM_SPU_EVENT_PERIPHACCERR = 1u << 2,
};

struct tfm_ns_fault_service_handler_context {
  bool valid;
  struct {
    uint32_t r4, r5, r6, r7, r8, r9, r10, r11;
  } registers;
  struct {
    uint32_t r0, r1, r2, r3, r12, lr, pc, xpsr;
  } frame;
  struct {
    uint32_t msp, psp, exc_return, control, cfsr, hfsr, sfsr, bfar, mmfar, sfar, spu_events, vectactive;
  } status;
};
static_assert(sizeof(tfm_ns_fault_service_handler_context) == 116);
static_assert(offsetof(tfm_ns_fault_service_handler_context, registers) == 4);
static_assert(offsetof(tfm_ns_fault_service_handler_context, frame) == 36);
static_assert(offsetof(tfm_ns_fault_service_handler_context, status) == 68);

using tfm_ns_fault_service_handler_callback = void (*)(void);

struct tfm_ns_fault_service_args {
  tfm_ns_fault_service_handler_context *context;
  tfm_ns_fault_service_handler_callback callback;
};
struct tfm_ns_fault_service_out {
  uint32_t result;
};
static_assert(sizeof(tfm_ns_fault_service_args) == 8 && sizeof(tfm_ns_fault_service_out) == 4);

/* Application side: 0, -1 (the request failed), -EINVAL or -ENOTSUP. */
int tfm_platform_firmware_info(uint32_t fw_address, fw_info *info);
int tfm_platform_ns_fault_set_handler(tfm_ns_fault_service_handler_context *context,
                                      tfm_ns_fault_service_handler_callback callback);
/* Which second-stage slot is active: 0 with *s0_active, or -EINVAL when
 * neither slot holds a valid record. */
int tfm_platform_s0_active(uint32_t s0_address, uint32_t s1_address, bool *s0_active);

/* The application's fault callback and decoder (the secure world calls the
 * callback with the record filled). */
void tfm_ns_fault_handler_callback(void);
struct arch_esf;
void arm_fault(uint32_t exc_return, arch_esf *esf);
/* The application's fault record. */
tfm_ns_fault_service_handler_context *tfm_ns_fault_context(void);
