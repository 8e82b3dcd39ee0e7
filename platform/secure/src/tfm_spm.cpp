/*
 * The secure gateway with the platform and crypto partitions: the five
 * veneers, the checks of the non-secure caller's vectors, the dispatch of
 * platform requests to the board's handler and the crypto start. Every veneer runs with the CPU secure
 * and hands it back in the state it found it.
 */
#include <cstring>

#include "sim/image.h"
#include "tfm/tfm_spm.h"
#include "tfm/tfm_veneers.h"
#include "tfm_core_port.h"

namespace tfm::spm {
namespace {

constexpr psa_handle_t kPlatformHandle = 0x40000001;
constexpr psa_handle_t kCryptoHandle = 0x40000002;

/* The CPU is secure while the guard lives. */
class secure_section {
 public:
  secure_section() : was_secure_(tfm_core_world_secure()) { tfm_core_world_set(true); }
  ~secure_section() { tfm_core_world_set(was_secure_); }
  secure_section(const secure_section &) = delete;
  secure_section &operator=(const secure_section &) = delete;

 private:
  bool was_secure_;
};

/* Copies the caller's vectors into secure memory after checking that the
 * caller may read them and may read (in) or write (out) what they name.
 * Returns false on any refused vector. */
bool fetch_vectors(const psa_invec *in, size_t in_len, psa_outvec *out, size_t out_len, psa_invec *in_copy,
                   psa_outvec *out_copy) {
  if (in_len > PSA_MAX_IOVEC || out_len > PSA_MAX_IOVEC || in_len + out_len > PSA_MAX_IOVEC) {
    return false;
  }
  if (in_len > 0 && !tfm_hal_memory_check(in, in_len * sizeof(*in), TFM_HAL_ACCESS_READ)) {
    return false;
  }
  if (out_len > 0 && !tfm_hal_memory_check(out, out_len * sizeof(*out), TFM_HAL_ACCESS_READ)) {
    return false;
  }
  for (size_t i = 0; i < in_len; i++) {
    in_copy[i] = in[i];
    if (in_copy[i].len > 0 && !tfm_hal_memory_check(in_copy[i].base, in_copy[i].len, TFM_HAL_ACCESS_READ)) {
      return false;
    }
  }
  for (size_t i = 0; i < out_len; i++) {
    out_copy[i] = out[i];
    if (out_copy[i].len > 0 && !tfm_hal_memory_check(out_copy[i].base, out_copy[i].len, TFM_HAL_ACCESS_WRITE)) {
      return false;
    }
  }
  return true;
}

/* Platform partition: in[0] the request number, in[1] its input, out[0]
 * its output. Returns a tfm_platform_err_t or a PSA error. */
psa_status_t platform_call(int32_t type, const psa_invec *in, size_t in_len, psa_outvec *out, size_t out_len) {
  if (type == TFM_PLATFORM_API_ID_SYSTEM_RESET) {
    tfm_platform_hal_system_reset();
  }
  if (type != TFM_PLATFORM_API_ID_IOCTL || in_len < 1 || in_len > 2 || out_len > 1 ||
      in[0].len != sizeof(int32_t)) {
    return PSA_ERROR_PROGRAMMER_ERROR;
  }
  tfm_platform_ioctl_req_t request;
  std::memcpy(&request, in[0].base, sizeof(request));
  psa_invec input = in_len > 1 ? in[1] : psa_invec{nullptr, 0};
  psa_outvec output = out_len > 0 ? out[0] : psa_outvec{nullptr, 0};
  return tfm_platform_hal_ioctl(request, &input, &output);
}

/* Crypto partition: only the start of the PSA crypto implementation. */
psa_status_t crypto_call(int32_t type, size_t in_len, size_t out_len) {
  if (type != TFM_CRYPTO_API_ID_INIT || in_len != 0 || out_len != 0) {
    return PSA_ERROR_PROGRAMMER_ERROR;
  }
  return tfm_crypto_engine_init();
}

uint32_t service_version(uint32_t sid) {
  switch (sid) {
    case TFM_PLATFORM_SERVICE_SID:
      return TFM_PLATFORM_SERVICE_VERSION;
    case TFM_CRYPTO_SID:
      return TFM_CRYPTO_VERSION;
    default:
      return PSA_VERSION_NONE;
  }
}

}  // namespace
}  // namespace tfm::spm

using namespace tfm::spm;

extern "C" uint32_t tfm_psa_framework_version_veneer(void) {
  secure_section s;
  return PSA_FRAMEWORK_VERSION;
}

extern "C" uint32_t tfm_psa_version_veneer(uint32_t sid) {
  secure_section s;
  return service_version(sid);
}

extern "C" psa_handle_t tfm_psa_connect_veneer(uint32_t sid, uint32_t version) {
  secure_section s;
  const uint32_t offered = service_version(sid);
  if (offered == PSA_VERSION_NONE || version == PSA_VERSION_NONE || version > offered) {
    return PSA_ERROR_CONNECTION_REFUSED;
  }
  return sid == TFM_CRYPTO_SID ? kCryptoHandle : kPlatformHandle;
}

extern "C" psa_status_t tfm_psa_call_veneer(psa_handle_t handle, uint32_t ctrl, const psa_invec *in_vec,
                                            psa_outvec *out_vec) {
  secure_section s;
  if (handle != kPlatformHandle && handle != kCryptoHandle) {
    return PSA_ERROR_PROGRAMMER_ERROR;
  }
  int32_t type = static_cast<int16_t>(ctrl & 0xFFFF);
  size_t in_len = (ctrl >> 16) & 0xFF;
  size_t out_len = (ctrl >> 24) & 0xFF;
  psa_invec in[PSA_MAX_IOVEC];
  psa_outvec out[PSA_MAX_IOVEC];
  if (!fetch_vectors(in_vec, in_len, out_vec, out_len, in, out)) {
    return PSA_ERROR_PROGRAMMER_ERROR;
  }
  if (handle == kCryptoHandle) {
    return crypto_call(type, in_len, out_len);
  }
  return platform_call(type, in, in_len, out, out_len);
}

extern "C" void tfm_psa_close_veneer(psa_handle_t) { secure_section s; }

std::span<const sim_image_symbol> tfm_veneer_symbols(void) {
  static const sim_image_symbol symbols[] = {
      {TFM_VENEER_FRAMEWORK_VERSION, reinterpret_cast<void *>(&tfm_psa_framework_version_veneer)},
      {TFM_VENEER_VERSION, reinterpret_cast<void *>(&tfm_psa_version_veneer)},
      {TFM_VENEER_CONNECT, reinterpret_cast<void *>(&tfm_psa_connect_veneer)},
      {TFM_VENEER_CALL, reinterpret_cast<void *>(&tfm_psa_call_veneer)},
      {TFM_VENEER_CLOSE, reinterpret_cast<void *>(&tfm_psa_close_veneer)},
  };
  return symbols;
}
