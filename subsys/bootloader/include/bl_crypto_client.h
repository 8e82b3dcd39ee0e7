/*
 * The second stage's crypto client: SHA-256 and ECDSA P-256 taken from the
 * first-stage bootloader's external APIs, whose addresses keelboot wrote
 * into the no-init RAM words bl_secp256r1 (0x200046F0) and bl_sha256
 * (0x200046F4) before the jump. The start-up check (check_ext_api_requests)
 * has verified both pointers before these are used.
 */
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t BL_SECP256R1_EXT_API_WORD = 0x200046F0;
inline constexpr uint32_t BL_SHA256_EXT_API_WORD = 0x200046F4;
/* Largest hash context the client holds. */
inline constexpr size_t BL_CRYPTO_CLIENT_CTX_MAX = 256;

/* -EFAULT when the provider's context size exceeds 256 bytes (or no
 * provider is reachable), else the provider's result. */
int bl_crypto_client_sha256_init(void *ctx);
int bl_crypto_client_sha256_update(void *ctx, const uint8_t *data, uint32_t data_len);
int bl_crypto_client_sha256_finalize(void *ctx, uint8_t *output);
int bl_crypto_client_secp256r1_validate(const uint8_t *hash, uint32_t hash_len, const uint8_t *public_key,
                                        const uint8_t *signature);
/* The context size the provider announces (0 without a provider). */
uint32_t bl_crypto_client_sha256_ctx_size(void);
