/*
 * The non-secure client of the secure partitions: the five calls reach
 * the secure image through its gateway veneers, found by their chip code
 * addresses; and the platform service's request and reset calls on top.
 */
#include "sim/image.h"
#include "tfm/tfm_platform_api.h"
#include "tfm/tfm_veneers.h"

namespace tfm::ns {
namespace {

// A span holds no copy, so the bound table must outlive every later call. Binding again replaces
// the earlier table.
std::span<const sim_image_symbol> g_bound;

/* The host function behind a veneer address, or null. */
template <typename Fn>
Fn veneer(uint32_t addr) {
  // The device's own lookup goes first where it is present; the bound table is searched only when
  // that gives null, and its first match wins.
  void *fn = sim_device_code_at ? sim_device_code_at(addr) : nullptr;
  for (const auto &s : g_bound) {
    if (fn == nullptr && s.chip_addr == addr) {
      fn = s.host_fn;
    }
  }
  return reinterpret_cast<Fn>(fn);
}

tfm_platform_err_t platform_call(int32_t type, psa_invec *in, size_t in_len, psa_outvec *out, size_t out_len) {
  psa_handle_t h = psa_connect(TFM_PLATFORM_SERVICE_SID, TFM_PLATFORM_SERVICE_VERSION);
  // Zero and negative handles both count as a failed connection, which includes the refusal
  // psa_connect gives when no veneer is found.
  if (h <= 0) {
    return TFM_PLATFORM_ERR_SYSTEM_ERROR;
  }
  psa_status_t st = psa_call(h, type, in, in_len, out, out_len);
  // Closed before the status is judged, so the error path releases the handle too.
  psa_close(h);
  // Negative PSA errors and values above the last platform code have no place in
  // tfm_platform_err_t, so both become a system error.
  if (st < 0 || st > TFM_PLATFORM_ERR_NOT_SUPPORTED) {
    return TFM_PLATFORM_ERR_SYSTEM_ERROR;
  }
  return static_cast<tfm_platform_err_t>(st);
}

}  // namespace
}  // namespace tfm::ns

using namespace tfm::ns;

void tfm_ns_client_bind(std::span<const sim_image_symbol> veneers) { g_bound = veneers; }

uint32_t psa_framework_version(void) {
  auto fn = veneer<tfm_psa_framework_version_fn>(TFM_VENEER_FRAMEWORK_VERSION);
  return fn ? fn() : PSA_VERSION_NONE;
}

uint32_t psa_version(uint32_t sid) {
  auto fn = veneer<tfm_psa_version_fn>(TFM_VENEER_VERSION);
  return fn ? fn(sid) : PSA_VERSION_NONE;
}

psa_handle_t psa_connect(uint32_t sid, uint32_t version) {
  auto fn = veneer<tfm_psa_connect_fn>(TFM_VENEER_CONNECT);
  return fn ? fn(sid, version) : PSA_ERROR_CONNECTION_REFUSED;
}

psa_status_t psa_call(psa_handle_t handle, int32_t type, const psa_invec *in_vec, size_t in_len,
                      psa_outvec *out_vec, size_t out_len) {
  // Each count is tested before the sum because the sum can wrap: SIZE_MAX and 1 would add up to
  // 0.
  if (in_len > PSA_MAX_IOVEC || out_len > PSA_MAX_IOVEC || in_len + out_len > PSA_MAX_IOVEC) {
    return PSA_ERROR_PROGRAMMER_ERROR;
  }
  auto fn = veneer<tfm_psa_call_fn>(TFM_VENEER_CALL);
  if (fn == nullptr) {
    return PSA_ERROR_CONNECTION_REFUSED;
  }
  return fn(handle, tfm_veneer_call_ctrl(type, static_cast<uint32_t>(in_len), static_cast<uint32_t>(out_len)),
            in_vec, out_vec);
}

void psa_close(psa_handle_t handle) {
  auto fn = veneer<tfm_psa_close_fn>(TFM_VENEER_CLOSE);
  if (fn) {
    fn(handle);
  }
}

tfm_platform_err_t tfm_platform_ioctl(tfm_platform_ioctl_req_t request, psa_invec *input, psa_outvec *output) {
  // A null input or output is left out of the counts passed below, so its empty placeholder is
  // never sent.
  psa_invec in[2] = {{&request, sizeof(request)}, input ? *input : psa_invec{nullptr, 0}};
  psa_outvec out[1] = {output ? *output : psa_outvec{nullptr, 0}};
  return platform_call(TFM_PLATFORM_API_ID_IOCTL, in, input ? 2 : 1, out, output ? 1 : 0);
}

tfm_platform_err_t tfm_platform_system_reset(void) {
  return platform_call(TFM_PLATFORM_API_ID_SYSTEM_RESET, nullptr, 0, nullptr, 0);
}
