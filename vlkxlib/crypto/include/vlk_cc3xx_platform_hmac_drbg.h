/*
 * HMAC-DRBG of the CryptoCell platform layer: one global context that the
 * PSA random wrappers use (pass nullptr), or contexts of the caller's own.
 * Seeded with 24 bytes of TRNG entropy per instantiation or reseed.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vlk_cc3xx_platform_error.h"

inline constexpr uint32_t VLK_CC3XX_PLATFORM_HMAC_DRBG_INITIALIZED = 0x5AC9BCA5;
inline constexpr size_t VLK_CC3XX_PLATFORM_HMAC_DRBG_MAX_REQUEST = 0x10000;

struct vlk_cc3xx_platform_hmac_drbg_context_t {
  uint32_t is_initialized;
  uint32_t buffer[78];      /* DRBG working state, reseed counter included */
  uint32_t reseed_interval; /* 0: never reseed on count */
};
static_assert(sizeof(vlk_cc3xx_platform_hmac_drbg_context_t) == 320);

/* Once per boot: initialises the runtime with its RNG and seeds the global
 * context. 0 or a platform error code. */
int vlk_cc3xx_platform_init_hmac_drbg(void);

/* Instantiates ctx (nullptr: the global context); 0 when it already is. */
int vlk_cc3xx_platform_hmac_drbg_init(vlk_cc3xx_platform_hmac_drbg_context_t *ctx, const uint8_t *personalization,
                                      size_t length);
int vlk_cc3xx_platform_hmac_drbg_get(vlk_cc3xx_platform_hmac_drbg_context_t *ctx, uint8_t *out, size_t length,
                                     size_t *written);
int vlk_cc3xx_platform_hmac_drbg_get_with_add(vlk_cc3xx_platform_hmac_drbg_context_t *ctx, uint8_t *out,
                                              size_t length, size_t *written, const uint8_t *add,
                                              size_t add_length);
