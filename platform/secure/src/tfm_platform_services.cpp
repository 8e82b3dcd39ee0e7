/*
 * The runtime's read and 32-bit write services of the platform partition.
 * The board names the ranges that may be read and the registers that may
 * be written; the services check the caller's buffers and do the access
 * with the secure world's privileges.
 */
#include <cstring>

#include "soc/memmap.h"
#include "soc/reg.h"
#include "tfm/tfm_spm.h"

namespace tfm::services {
namespace {

constexpr uint32_t kResultFailed = 0xFFFFFFFF;

bool in_one_range(uint32_t addr, uint32_t len, std::span<const tfm_read_range> ranges) {
  // The end is 64 bits wide so that it cannot wrap: 0xFFFFFFF0 plus 0x20 gives 0x100000010, not
  // 0x10.
  uint64_t end = static_cast<uint64_t>(addr) + len;
  for (const auto &r : ranges) {
    // One range must hold the whole access. A read that crosses from one listed range into an
    // adjacent one is refused.
    if (addr >= r.start && end <= static_cast<uint64_t>(r.start) + r.len) {
      return true;
    }
  }
  return false;
}

bool touches_uicr(uint32_t addr, uint32_t len) {
  uint64_t end = static_cast<uint64_t>(addr) + len;
  // One shared byte is enough, as the test is for overlap and not for containment.
  return addr < SOC_UICR_BASE + SOC_UICR_SIZE && end > SOC_UICR_BASE;
}

/* Writes the result word of a well-formed output vector. */
void set_result(const psa_outvec *out, uint32_t result) {
  // An unusable output vector is skipped silently; the service's return value still reports the
  // outcome.
  if (out != nullptr && out->base != nullptr && out->len == sizeof(uint32_t) &&
      tfm_hal_memory_check(out->base, sizeof(uint32_t), TFM_HAL_ACCESS_WRITE)) {
    std::memcpy(out->base, &result, sizeof(result));
  }
}

}  // namespace
}  // namespace tfm::services

using namespace tfm::services;

tfm_platform_err_t tfm_platform_hal_read_service(const psa_invec *in_vec, const psa_outvec *out_vec,
                                                  std::span<const tfm_read_range> ranges) {
  if (in_vec == nullptr || out_vec == nullptr || in_vec->len != sizeof(tfm_read_service_args_t) ||
      out_vec->len != sizeof(tfm_read_service_out_t) || in_vec->base == nullptr) {
    return TFM_PLATFORM_ERR_INVALID_PARAM;
  }
  // The failure word goes out before the request is examined, so every early return below leaves
  // it in place.
  set_result(out_vec, kResultFailed);
  tfm_read_service_args_t args;
  // The checks and the access all use this local copy, so a later change to the caller's buffer
  // cannot alter a request already checked.
  std::memcpy(&args, in_vec->base, sizeof(args));
  if (args.len == 0 || !in_one_range(args.addr, args.len, ranges)) {
    return TFM_PLATFORM_ERR_INVALID_PARAM;
  }
  bool uicr = touches_uicr(args.addr, args.len);
  if (uicr && ((args.addr % 4) != 0 || (args.len % 4) != 0)) {
    return TFM_PLATFORM_ERR_NOT_SUPPORTED;
  }
  // The copy is done with the secure world's privileges, so the caller's right to write the
  // destination has to be tested here. A null destination fails too.
  if (!tfm_hal_memory_check(args.destination, args.len, TFM_HAL_ACCESS_WRITE)) {
    return TFM_PLATFORM_ERR_INVALID_PARAM;
  }
  const auto *src = soc_host_ptr_as<const uint8_t>(args.addr);
  const auto *last = soc_host_ptr_as<const uint8_t>(args.addr + args.len - 1);
  // The first and last bytes must lie as far apart in host memory as on the chip. The length is
  // known to be nonzero here, so len - 1 cannot wrap.
  if (src == nullptr || last != src + args.len - 1) {
    return TFM_PLATFORM_ERR_INVALID_PARAM;
  }
  auto *dst = static_cast<uint8_t *>(args.destination);
  if (uicr) {
    /* The UICR page answers only whole-word reads. */
    for (uint32_t off = 0; off < args.len; off += 4) {
      // The volatile load keeps this a single 32-bit read, while memcpy lets the destination be
      // unaligned.
      uint32_t word = *reinterpret_cast<const volatile uint32_t *>(src + off);
      std::memcpy(dst + off, &word, sizeof(word));
    }
  } else {
    std::memcpy(dst, src, args.len);
  }
  set_result(out_vec, 0);
  return TFM_PLATFORM_ERR_SUCCESS;
}

tfm_platform_err_t tfm_platform_hal_write32_service(const psa_invec *in_vec, const psa_outvec *out_vec,
                                                     std::span<const uint32_t> writable) {
  if (in_vec == nullptr || out_vec == nullptr || in_vec->len != sizeof(tfm_write32_service_args_t) ||
      out_vec->len != sizeof(tfm_write32_service_out_t) || in_vec->base == nullptr) {
    return TFM_PLATFORM_ERR_INVALID_PARAM;
  }
  set_result(out_vec, kResultFailed);
  tfm_write32_service_args_t args;
  std::memcpy(&args, in_vec->base, sizeof(args));
  bool allowed = false;
  for (uint32_t a : writable) {
    // Only an exact address match counts, and an empty list allows nothing.
    allowed = allowed || a == args.addr;
  }
  if (!allowed) {
    return TFM_PLATFORM_ERR_INVALID_PARAM;
  }
  uint32_t old = soc_reg_read(args.addr);
  // Bits outside the mask keep their old value: old 0xF0, mask 0x0F and value 0x35 give 0xF5.
  soc_reg_write(args.addr, (old & ~args.mask) | (args.value & args.mask));
  set_result(out_vec, 0);
  return TFM_PLATFORM_ERR_SUCCESS;
}
