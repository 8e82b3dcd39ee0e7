/*
 * Boot crypto of the first-stage bootloader on the CryptoCell-310: SHA-256,
 * ECDSA P-256 verification and the root-of-trust check of a public key
 * against its provisioned hash. The hash and signature functions are also
 * offered to the second stage as external APIs.
 *
 * Results: 0; -101 hash mismatch; -102 signature invalid; -EINVAL, -ENOTSUP,
 * -EFAULT for library and parameter errors; other library codes as they are.
 *
 * Data in flash is copied through a RAM buffer on its way to the engine:
 * the internal forms use a 32 KB buffer, the external forms (called by
 * other images) 512 bytes on the caller's stack.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "fw_info.h"

inline constexpr int EHASHINV = 101; /* hash mismatch */
inline constexpr int ESIGINV = 102;  /* signature invalid */

inline constexpr size_t BL_SHA256_CTX_SIZE = 116;
inline constexpr size_t BL_SHA256_DIGEST_SIZE = 32;
inline constexpr size_t BL_PUBLIC_KEY_SIZE = 64; /* X then Y */
inline constexpr size_t BL_SIGNATURE_SIZE = 64;  /* r then s */

struct bl_sha256_ctx_t {
  alignas(8) uint8_t buf[BL_SHA256_CTX_SIZE];
};

/* Initialises the signing and hash back ends (one library init per boot). */
int bl_crypto_init(void);

/* Checks that SHA-256(public_key)[0..16) equals public_key_hash (16 bytes),
 * then that signature is a valid signature of SHA-256(SHA-256(firmware))
 * with public_key. Internal buffering. */
int bl_root_of_trust_verify(const uint8_t *public_key, const uint8_t *public_key_hash, const uint8_t *signature,
                            const uint8_t *firmware, uint32_t firmware_len);
/* The same with external buffering (EXT_API 0x1001). */
int bl_root_of_trust_verify_external(const uint8_t *public_key, const uint8_t *public_key_hash,
                                     const uint8_t *signature, const uint8_t *firmware, uint32_t firmware_len);

int bl_sha256_init(bl_sha256_ctx_t *ctx);
/* External buffering. */
int bl_sha256_update(bl_sha256_ctx_t *ctx, const uint8_t *data, uint32_t data_len);
int bl_sha256_finalize(bl_sha256_ctx_t *ctx, uint8_t *output);
/* Hashes data and compares with the 32-byte expected digest in constant
 * time: 0 or -101. */
int bl_sha256_verify(const uint8_t *data, uint32_t data_len, const uint8_t *expected);

/* Verifies a 64-byte signature over hash (hash_len 32) with a 64-byte key. */
int bl_secp256r1_validate(const uint8_t *hash, uint32_t hash_len, const uint8_t *public_key,
                          const uint8_t *signature);

/* Crypto housekeeping between validations; nothing to do here. */
void bl_crypto_housekeeping(void);

/* Function tables of the crypto EXT_APIs; each follows its 28-byte
 * fw_info_ext_api header. */
using bl_sha256_init_t = int (*)(bl_sha256_ctx_t *ctx);
using bl_sha256_update_t = int (*)(bl_sha256_ctx_t *ctx, const uint8_t *data, uint32_t data_len);
using bl_sha256_finalize_t = int (*)(bl_sha256_ctx_t *ctx, uint8_t *output);
using bl_sha256_verify_t = int (*)(const uint8_t *data, uint32_t data_len, const uint8_t *expected);
using bl_secp256r1_validate_t = int (*)(const uint8_t *hash, uint32_t hash_len, const uint8_t *public_key,
                                        const uint8_t *signature);
using bl_root_of_trust_verify_t = int (*)(const uint8_t *public_key, const uint8_t *public_key_hash,
                                          const uint8_t *signature, const uint8_t *firmware,
                                          uint32_t firmware_len);

struct bl_sha256_ext_api {
  bl_sha256_init_t bl_sha256_init;
  bl_sha256_update_t bl_sha256_update;
  bl_sha256_finalize_t bl_sha256_finalize;
  bl_sha256_verify_t bl_sha256_verify;
  uint32_t bl_sha256_ctx_size;
};
struct bl_secp256r1_ext_api {
  bl_secp256r1_validate_t bl_secp256r1_validate;
};
struct bl_rot_verify_ext_api {
  bl_root_of_trust_verify_t bl_root_of_trust_verify;
};
static_assert(sizeof(fw_info_ext_api) + sizeof(bl_sha256_ext_api) == 48 || sizeof(void *) != 4);
