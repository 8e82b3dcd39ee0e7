/*
 * The client interface of the secure partitions: in and out vectors,
 * status codes, and the five calls that cross the secure gateway
 * (framework version, version, connect, call, close).
 */
#pragma once

#include <cstddef>
#include <cstdint>

using psa_status_t = int32_t;
using psa_handle_t = int32_t;

struct psa_invec {
  const void *base;
  size_t len;
};

struct psa_outvec {
  void *base;
  size_t len;
};

inline constexpr psa_status_t PSA_SUCCESS = 0;
inline constexpr psa_status_t PSA_ERROR_PROGRAMMER_ERROR = -129;
inline constexpr psa_status_t PSA_ERROR_CONNECTION_REFUSED = -130;
inline constexpr psa_status_t PSA_ERROR_NOT_SUPPORTED = -134;
inline constexpr psa_status_t PSA_ERROR_INVALID_ARGUMENT = -135;
inline constexpr psa_status_t PSA_ERROR_HARDWARE_FAILURE = -147;
inline constexpr psa_status_t PSA_ERROR_INSUFFICIENT_ENTROPY = -148;

inline constexpr uint32_t PSA_FRAMEWORK_VERSION = 0x0101;
inline constexpr uint32_t PSA_VERSION_NONE = 0;
inline constexpr psa_handle_t PSA_NULL_HANDLE = 0;
inline constexpr int32_t PSA_IPC_CALL = 0;
inline constexpr size_t PSA_MAX_IOVEC = 4;

/* The platform partition's service. */
inline constexpr uint32_t TFM_PLATFORM_SERVICE_SID = 0x00000040;
inline constexpr uint32_t TFM_PLATFORM_SERVICE_VERSION = 1;

/* The crypto partition's service; request TFM_CRYPTO_API_ID_INIT starts
 * the secure side's PSA crypto (no vectors; the result is its status). */
inline constexpr uint32_t TFM_CRYPTO_SID = 0x00000041;
inline constexpr uint32_t TFM_CRYPTO_VERSION = 1;
inline constexpr int32_t TFM_CRYPTO_API_ID_INIT = 0;

uint32_t psa_framework_version(void);
uint32_t psa_version(uint32_t sid);
psa_handle_t psa_connect(uint32_t sid, uint32_t version);
psa_status_t psa_call(psa_handle_t handle, int32_t type, const psa_invec *in_vec, size_t in_len,
                      psa_outvec *out_vec, size_t out_len);
void psa_close(psa_handle_t handle);

/* The application's PSA crypto start (tfm_ns_platform): asks the crypto
 * partition to start; its status. */
psa_status_t psa_crypto_init(void);
