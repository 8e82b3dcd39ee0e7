/*
 * CryptoCell-310 bootloader library: the small crypto library of the
 * first-stage bootloader. Engine identification, SHA-256 in a 116-byte
 * context and ECDSA P-256 signature verification in a 164-byte context.
 *
 * On the chip the engine reads its input by DMA from RAM only; callers
 * copy flash data into RAM first. Results are the library's own codes
 * (VLK_CC310_BL_*), 0 for success.
 */
#pragma once

#include <cstddef>
#include <cstdint>

using vlk_cc310_bl_err_t = uint32_t;

inline constexpr vlk_cc310_bl_err_t VLK_CC310_BL_SUCCESS = 0;
/* Hash: no context, context not initialised, no output buffer, unsupported operation. */
inline constexpr vlk_cc310_bl_err_t VLK_CC310_BL_HASH_ERR_NO_CONTEXT = 0xF00200;
inline constexpr vlk_cc310_bl_err_t VLK_CC310_BL_HASH_ERR_CONTEXT_NOT_INIT = 0xF00202;
inline constexpr vlk_cc310_bl_err_t VLK_CC310_BL_HASH_ERR_NO_OUTPUT = 0xF00205;
inline constexpr vlk_cc310_bl_err_t VLK_CC310_BL_HASH_ERR_NOT_SUPPORTED = 0xF0020C;
/* ECDSA verify: no context, no public key, no signature, missing or wrong-sized hash. */
inline constexpr vlk_cc310_bl_err_t VLK_CC310_BL_ECDSA_ERR_NO_CONTEXT = 0xF00876;
inline constexpr vlk_cc310_bl_err_t VLK_CC310_BL_ECDSA_ERR_NO_PUBLIC_KEY = 0xF00880;
inline constexpr vlk_cc310_bl_err_t VLK_CC310_BL_ECDSA_ERR_NO_SIGNATURE = 0xF00881;
inline constexpr vlk_cc310_bl_err_t VLK_CC310_BL_ECDSA_ERR_BAD_HASH = 0xF00883;
/* The signature does not verify with the key. */
inline constexpr vlk_cc310_bl_err_t VLK_CC310_BL_ECDSA_ERR_VERIFY_FAILED = 0xF00884;
/* The engine's identification registers are not the expected ones. */
inline constexpr vlk_cc310_bl_err_t VLK_CC310_BL_ERR_WRONG_ENGINE = 0xF00001;

inline constexpr size_t VLK_CC310_BL_SHA256_CONTEXT_SIZE = 116;
inline constexpr size_t VLK_CC310_BL_ECDSA_CONTEXT_SIZE = 164;
inline constexpr size_t VLK_CC310_BL_SHA256_DIGEST_SIZE = 32;

struct vlk_cc310_bl_hash_context_sha256_t {
  alignas(8) uint8_t buff[VLK_CC310_BL_SHA256_CONTEXT_SIZE];
};
struct vlk_cc310_bl_ecdsa_verify_context_secp256r1_t {
  alignas(8) uint8_t buff[VLK_CC310_BL_ECDSA_CONTEXT_SIZE];
};
/* P-256 public point: X then Y, 32 bytes each, big-endian, no prefix byte. */
struct vlk_cc310_bl_ecc_public_key_secp256r1_t {
  uint8_t x[32];
  uint8_t y[32];
};
/* Signature r then s, 32 bytes each, big-endian. */
struct vlk_cc310_bl_ecc_signature_secp256r1_t {
  uint8_t r[32];
  uint8_t s[32];
};
using vlk_cc310_bl_hash_digest_sha256_t = uint8_t[VLK_CC310_BL_SHA256_DIGEST_SIZE];

/* Checks the engine's identification registers (the engine must be
 * enabled); VLK_CC310_BL_ERR_WRONG_ENGINE when they are not the expected ones. */
vlk_cc310_bl_err_t vlk_cc310_bl_init(void);

vlk_cc310_bl_err_t vlk_cc310_bl_hash_sha256_init(vlk_cc310_bl_hash_context_sha256_t *ctx);
/* Hashes len bytes of data (RAM on the chip). */
vlk_cc310_bl_err_t vlk_cc310_bl_hash_sha256_update(vlk_cc310_bl_hash_context_sha256_t *ctx, const uint8_t *data,
                                                   uint32_t len);
/* Writes the 32-byte digest; the context must be initialised again before reuse. */
vlk_cc310_bl_err_t vlk_cc310_bl_hash_sha256_finalize(vlk_cc310_bl_hash_context_sha256_t *ctx,
                                                     vlk_cc310_bl_hash_digest_sha256_t *digest);

/* Verifies signature over hash (hash_len must be 32) with public_key. */
vlk_cc310_bl_err_t vlk_cc310_bl_ecdsa_verify_secp256r1(vlk_cc310_bl_ecdsa_verify_context_secp256r1_t *ctx,
                                                       const vlk_cc310_bl_ecc_public_key_secp256r1_t *public_key,
                                                       const vlk_cc310_bl_ecc_signature_secp256r1_t *signature,
                                                       const uint8_t *hash, uint32_t hash_len);
