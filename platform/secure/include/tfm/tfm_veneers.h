/*
 * The secure gateway: five veneers at fixed chip addresses in the secure
 * image's non-secure-callable region. The secure image exports them
 * through its table of chip code addresses; the non-secure client finds
 * them there.
 */
#pragma once

#include <cstdint>

#include "tfm/psa_client.h"

inline constexpr uint32_t TFM_VENEER_BASE = 0x27C00;
inline constexpr uint32_t TFM_VENEER_SIZE = 8; /* SG plus a branch */
inline constexpr uint32_t TFM_VENEER_FRAMEWORK_VERSION = TFM_VENEER_BASE + 0 * TFM_VENEER_SIZE;
inline constexpr uint32_t TFM_VENEER_VERSION = TFM_VENEER_BASE + 1 * TFM_VENEER_SIZE;
inline constexpr uint32_t TFM_VENEER_CONNECT = TFM_VENEER_BASE + 2 * TFM_VENEER_SIZE;
inline constexpr uint32_t TFM_VENEER_CALL = TFM_VENEER_BASE + 3 * TFM_VENEER_SIZE;
inline constexpr uint32_t TFM_VENEER_CLOSE = TFM_VENEER_BASE + 4 * TFM_VENEER_SIZE;
inline constexpr uint32_t TFM_VENEER_COUNT = 5;

/* psa_call's control word: type in the low 16 bits, vector counts above. */
constexpr uint32_t tfm_veneer_call_ctrl(int32_t type, uint32_t in_len, uint32_t out_len) {
  return (static_cast<uint32_t>(type) & 0xFFFF) | ((in_len & 0xFF) << 16) | ((out_len & 0xFF) << 24);
}

extern "C" {
uint32_t tfm_psa_framework_version_veneer(void);
uint32_t tfm_psa_version_veneer(uint32_t sid);
psa_handle_t tfm_psa_connect_veneer(uint32_t sid, uint32_t version);
psa_status_t tfm_psa_call_veneer(psa_handle_t handle, uint32_t ctrl, const psa_invec *in_vec, psa_outvec *out_vec);
void tfm_psa_close_veneer(psa_handle_t handle);
}

using tfm_psa_framework_version_fn = uint32_t (*)(void);
using tfm_psa_version_fn = uint32_t (*)(uint32_t);
using tfm_psa_connect_fn = psa_handle_t (*)(uint32_t, uint32_t);
using tfm_psa_call_fn = psa_status_t (*)(psa_handle_t, uint32_t, const psa_invec *, psa_outvec *);
using tfm_psa_close_fn = void (*)(psa_handle_t);
