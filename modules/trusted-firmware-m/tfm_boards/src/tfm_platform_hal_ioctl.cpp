/*
 * The board's platform-service handler: the runtime's read service over
 * the ranges the application may read, the write service (no register is
 * writable here), the firmware-info copy and the non-secure fault
 * registration.
 */
#include <cstring>

#include "ns_fault_service.h"
#include "soc/memmap.h"
#include "tfm/tfm_spm.h"
#include "tfm_ioctl_api.h"

namespace tfm::board {
namespace {

constexpr uint32_t kResultFailed = 0xFFFFFFFF;
constexpr size_t kCallbackCheckLen = 4;

constexpr tfm_read_range kReadRanges[] = {
    {SOC_PARTITION_PRIMARY, SOC_PARTITION_PRIMARY_HEADER_SIZE}, /* the running image's header */
    {SOC_FICR_DEVICE_ID, SOC_FICR_DEVICE_ID_SIZE},             /* device and chip identification */
    {SOC_FICR_INFO_PART, 0x8},                                 /* part and variant words */
    {SOC_UICR_OTP, 0x2F8},                                     /* OTP provisioning record */
};

/* Flash slots whose firmware-info records the application may ask for. */
constexpr tfm_read_range kFwInfoSlots[] = {
    {SOC_PARTITION_S0, SOC_PARTITION_S0_SIZE},
    {SOC_PARTITION_S1, SOC_PARTITION_S1_SIZE},
    {SOC_PARTITION_PRIMARY, SOC_PARTITION_PRIMARY_SIZE},
    {SOC_PARTITION_SECONDARY, SOC_PARTITION_SECONDARY_SIZE},
};

/* Writes the result word when the output is the caller's to write. */
void set_result(const psa_outvec *out, uint32_t result) {
  if (out->base != nullptr && out->len == sizeof(result) &&
      tfm_hal_memory_check(out->base, sizeof(result), TFM_HAL_ACCESS_WRITE)) {
    std::memcpy(out->base, &result, sizeof(result));
  }
}

/* May a firmware-info record at addr be read for the caller? Inside one of
 * the system's flash slots, or memory the caller could read itself. */
bool fw_info_readable(uint32_t addr) {
  uint64_t end = static_cast<uint64_t>(addr) + sizeof(fw_info);
  for (const auto &slot : kFwInfoSlots) {
    if (addr >= slot.start && end <= static_cast<uint64_t>(slot.start) + slot.len) {
      return true;
    }
  }
  const void *p = soc_host_ptr(addr);
  return p != nullptr && tfm_hal_memory_check(p, sizeof(fw_info), TFM_HAL_ACCESS_READ);
}

tfm_platform_err_t fw_info_request(const psa_invec *in, const psa_outvec *out) {
  if (in->len != sizeof(tfm_fw_info_args_t) || out->len != sizeof(tfm_fw_info_out_t) || in->base == nullptr) {
    return TFM_PLATFORM_ERR_INVALID_PARAM;
  }
  set_result(out, kResultFailed);
  tfm_fw_info_args_t args;
  std::memcpy(&args, in->base, sizeof(args));
  if (args.info == nullptr || !tfm_hal_memory_check(args.info, sizeof(fw_info), TFM_HAL_ACCESS_READWRITE)) {
    return TFM_PLATFORM_ERR_INVALID_PARAM;
  }
  for (uint32_t off : fw_info_allowed_offsets) {
    uint32_t addr = args.fw_address + off;
    if (addr < args.fw_address || !fw_info_readable(addr)) {
      continue;
    }
    const fw_info *found = fw_info_check(addr);
    if (found != nullptr) {
      std::memcpy(args.info, found, sizeof(fw_info));
      set_result(out, 0);
      return TFM_PLATFORM_ERR_SUCCESS;
    }
  }
  return TFM_PLATFORM_ERR_INVALID_PARAM;
}

tfm_platform_err_t ns_fault_request(const psa_invec *in, const psa_outvec *out) {
  if (in->len != sizeof(tfm_ns_fault_service_args) || out->len != sizeof(tfm_ns_fault_service_out) ||
      in->base == nullptr) {
    return TFM_PLATFORM_ERR_INVALID_PARAM;
  }
  set_result(out, kResultFailed);
  tfm_ns_fault_service_args args;
  std::memcpy(&args, in->base, sizeof(args));
  if (args.context == nullptr || args.callback == nullptr) {
    return TFM_PLATFORM_ERR_INVALID_PARAM;
  }
  if (!tfm_hal_memory_check(args.context, sizeof(*args.context), TFM_HAL_ACCESS_READWRITE) ||
      !tfm_hal_memory_check(reinterpret_cast<const void *>(args.callback), kCallbackCheckLen,
                            TFM_HAL_ACCESS_READ | TFM_HAL_ACCESS_EXECUTE)) {
    return TFM_PLATFORM_ERR_INVALID_PARAM;
  }
  ns_fault_service_set_handler(args.context, args.callback);
  set_result(out, 0);
  return TFM_PLATFORM_ERR_SUCCESS;
}

}  // namespace
}  // namespace tfm::board

using namespace tfm::board;

tfm_platform_err_t tfm_platform_hal_ioctl(tfm_platform_ioctl_req_t request, psa_invec *in_vec, psa_outvec *out_vec) {
  psa_invec no_in{nullptr, 0};
  psa_outvec no_out{nullptr, 0};
  const psa_invec *in = in_vec != nullptr ? in_vec : &no_in;
  const psa_outvec *out = out_vec != nullptr ? out_vec : &no_out;
  switch (request) {
    case TFM_PLATFORM_IOCTL_READ_SERVICE: return tfm_platform_hal_read_service(in, out, kReadRanges);
    case TFM_PLATFORM_IOCTL_WRITE32_SERVICE: return tfm_platform_hal_write32_service(in, out, {});
    case TFM_PLATFORM_IOCTL_FW_INFO: return fw_info_request(in, out);
    case TFM_PLATFORM_IOCTL_NS_FAULT: return ns_fault_request(in, out);
    default: return TFM_PLATFORM_ERR_NOT_SUPPORTED;
  }
}
