/*
 * The application's platform requests to the secure world: firmware-info
 * copy, non-secure fault registration, and the choice of the active
 * second-stage slot from the two slots' records.
 */
#include "rtos/errno.h"
#include "tfm_ioctl_api.h"

namespace tfm::ns_api {
namespace {

constexpr uint32_t kResultOk = 0;

/* Maps a platform result and the output's result word to 0 or an errno. */
int status2err(tfm_platform_err_t status, uint32_t result) {
  switch (status) {
    case TFM_PLATFORM_ERR_SUCCESS: return result == kResultOk ? 0 : -1;
    case TFM_PLATFORM_ERR_INVALID_PARAM: return -EINVAL;
    case TFM_PLATFORM_ERR_NOT_SUPPORTED: return -ENOTSUP;
    default: return -1;
  }
}

/* True when the slot's record can be read and is marked valid. */
bool slot_valid(uint32_t address, fw_info *info) {
  return tfm_platform_firmware_info(address, info) == 0 && info->valid == CONFIG_FW_INFO_VALID_VAL;
}

}  // namespace
}  // namespace tfm::ns_api

using namespace tfm::ns_api;

int tfm_platform_firmware_info(uint32_t fw_address, fw_info *info) {
  tfm_fw_info_args_t args{fw_address, info};
  tfm_fw_info_out_t out{};
  psa_invec in_vec{&args, sizeof(args)};
  psa_outvec out_vec{&out, sizeof(out)};
  return status2err(tfm_platform_ioctl(TFM_PLATFORM_IOCTL_FW_INFO, &in_vec, &out_vec), out.result);
}

int tfm_platform_ns_fault_set_handler(tfm_ns_fault_service_handler_context *context,
                                      tfm_ns_fault_service_handler_callback callback) {
  tfm_ns_fault_service_args args{context, callback};
  tfm_ns_fault_service_out out{};
  psa_invec in_vec{&args, sizeof(args)};
  psa_outvec out_vec{&out, sizeof(out)};
  return status2err(tfm_platform_ioctl(TFM_PLATFORM_IOCTL_NS_FAULT, &in_vec, &out_vec), out.result);
}

int tfm_platform_s0_active(uint32_t s0_address, uint32_t s1_address, bool *s0_active) {
  if (s0_active == nullptr) {
    return -EINVAL;
  }
  fw_info s0{};
  fw_info s1{};
  bool s0_valid = slot_valid(s0_address, &s0);
  bool s1_valid = slot_valid(s1_address, &s1);
  if (!s0_valid && !s1_valid) {
    return -EINVAL;
  }
  *s0_active = s0_valid && (!s1_valid || s0.version >= s1.version);
  return 0;
}
