/*
 * CryptoCell-310 bootloader library over mbedTLS: identification through
 * the engine's signature register, the hash context keeps an mbedTLS
 * SHA-256 state behind an "initialised" marker, the ECDSA verification
 * rebuilds the point and the signature for mbedTLS.
 */
#include "crypto/cc310_bl.h"

#include <mbedtls/ecdsa.h>
#include <mbedtls/sha256.h>

#include <cstring>

#include "soc/regs/misc.h"

namespace {

// Init writes this marker and finalize clears it, so update and finalize turn away a context that
// was not started or is already finished.
constexpr uint32_t kHashMarker = 0x5348A256;

struct hash_state {
  uint32_t marker;
  mbedtls_sha256_context sha;
};
// The state is laid over the caller's 116 bytes by a cast, so a build whose mbedTLS context is too
// large must stop here rather than write past that buffer. The alignment of 8 is what alignas(8)
// on buff provides.
static_assert(sizeof(hash_state) <= VLK_CC310_BL_SHA256_CONTEXT_SIZE);
static_assert(alignof(hash_state) <= 8);

hash_state *state_of(vlk_cc310_bl_hash_context_sha256_t *ctx) { return reinterpret_cast<hash_state *>(ctx->buff); }

/* Owns the mbedTLS objects of one verification. */
struct ecdsa_job {
  mbedtls_ecp_group grp;
  mbedtls_ecp_point q;
  mbedtls_mpi r, s;
  // All four objects are initialised before any step that can fail, so the destructor can free
  // them on every early return, even when the curve was never loaded.
  ecdsa_job() {
    mbedtls_ecp_group_init(&grp);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
  }
  ~ecdsa_job() {
    mbedtls_mpi_free(&s);
    mbedtls_mpi_free(&r);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&grp);
  }
  // The mbedTLS objects hold pointers to heap memory; a copied job would free the same memory
  // twice.
  ecdsa_job(const ecdsa_job &) = delete;
  ecdsa_job &operator=(const ecdsa_job &) = delete;
};

}  // namespace

vlk_cc310_bl_err_t vlk_cc310_bl_init(void) {
  // Only reads the register. Unlike cc3xx_rt_init, it does not enable the engine itself, so the
  // caller must do that first.
  return SOC_CRYPTOCELL_S.SIGNATURE().read() == SOC_CC_SIGNATURE_VALUE ? VLK_CC310_BL_SUCCESS
                                                                      : VLK_CC310_BL_ERR_WRONG_ENGINE;
}

vlk_cc310_bl_err_t vlk_cc310_bl_hash_sha256_init(vlk_cc310_bl_hash_context_sha256_t *ctx) {
  if (ctx == nullptr) {
    return VLK_CC310_BL_HASH_ERR_NO_CONTEXT;
  }
  hash_state *st = state_of(ctx);
  mbedtls_sha256_init(&st->sha);
  // The 0 selects SHA-256; 1 would select SHA-224.
  if (mbedtls_sha256_starts_ret(&st->sha, 0) != 0) {
    return VLK_CC310_BL_HASH_ERR_NOT_SUPPORTED;
  }
  st->marker = kHashMarker;
  return VLK_CC310_BL_SUCCESS;
}

vlk_cc310_bl_err_t vlk_cc310_bl_hash_sha256_update(vlk_cc310_bl_hash_context_sha256_t *ctx, const uint8_t *data,
                                                   uint32_t len) {
  if (ctx == nullptr) {
    return VLK_CC310_BL_HASH_ERR_NO_CONTEXT;
  }
  hash_state *st = state_of(ctx);
  if (st->marker != kHashMarker) {
    return VLK_CC310_BL_HASH_ERR_CONTEXT_NOT_INIT;
  }
  // Tested before the null check, so an empty update succeeds even with null data, but only on an
  // initialised context.
  if (len == 0) {
    return VLK_CC310_BL_SUCCESS;
  }
  if (data == nullptr) {
    return VLK_CC310_BL_HASH_ERR_NOT_SUPPORTED;
  }
  return mbedtls_sha256_update_ret(&st->sha, data, len) == 0 ? VLK_CC310_BL_SUCCESS
                                                              : VLK_CC310_BL_HASH_ERR_NOT_SUPPORTED;
}

vlk_cc310_bl_err_t vlk_cc310_bl_hash_sha256_finalize(vlk_cc310_bl_hash_context_sha256_t *ctx,
                                                     vlk_cc310_bl_hash_digest_sha256_t *digest) {
  if (ctx == nullptr) {
    return VLK_CC310_BL_HASH_ERR_NO_CONTEXT;
  }
  if (digest == nullptr) {
    return VLK_CC310_BL_HASH_ERR_NO_OUTPUT;
  }
  hash_state *st = state_of(ctx);
  if (st->marker != kHashMarker) {
    return VLK_CC310_BL_HASH_ERR_CONTEXT_NOT_INIT;
  }
  // The result is kept until the end so that the state is freed and the marker cleared on failure
  // too; either way the context needs a new init.
  int err = mbedtls_sha256_finish_ret(&st->sha, *digest);
  mbedtls_sha256_free(&st->sha);
  st->marker = 0;
  return err == 0 ? VLK_CC310_BL_SUCCESS : VLK_CC310_BL_HASH_ERR_NOT_SUPPORTED;
}

vlk_cc310_bl_err_t vlk_cc310_bl_ecdsa_verify_secp256r1(vlk_cc310_bl_ecdsa_verify_context_secp256r1_t *ctx,
                                                       const vlk_cc310_bl_ecc_public_key_secp256r1_t *public_key,
                                                       const vlk_cc310_bl_ecc_signature_secp256r1_t *signature,
                                                       const uint8_t *hash, uint32_t hash_len) {
  if (ctx == nullptr) {
    return VLK_CC310_BL_ECDSA_ERR_NO_CONTEXT;
  }
  if (public_key == nullptr) {
    return VLK_CC310_BL_ECDSA_ERR_NO_PUBLIC_KEY;
  }
  if (signature == nullptr) {
    return VLK_CC310_BL_ECDSA_ERR_NO_SIGNATURE;
  }
  if (hash == nullptr || hash_len != VLK_CC310_BL_SHA256_DIGEST_SIZE) {
    return VLK_CC310_BL_ECDSA_ERR_BAD_HASH;
  }
  ecdsa_job job;
  uint8_t point[65];
  // 0x04 announces an uncompressed point: 1 + 32 + 32 = 65 bytes, with X at 1..32 and Y at 33..64.
  // The public key struct carries no such prefix.
  point[0] = 0x04;
  std::memcpy(point + 1, public_key->x, 32);
  std::memcpy(point + 33, public_key->y, 32);
  // The curve comes first because reading and checking the point depend on it. The check rejects
  // points that are not on the curve. A malformed key gives the same result as a wrong signature,
  // so callers cannot tell the two apart.
  if (mbedtls_ecp_group_load(&job.grp, MBEDTLS_ECP_DP_SECP256R1) != 0 ||
      mbedtls_ecp_point_read_binary(&job.grp, &job.q, point, sizeof(point)) != 0 ||
      mbedtls_ecp_check_pubkey(&job.grp, &job.q) != 0 || mbedtls_mpi_read_binary(&job.r, signature->r, 32) != 0 ||
      mbedtls_mpi_read_binary(&job.s, signature->s, 32) != 0) {
    return VLK_CC310_BL_ECDSA_ERR_VERIFY_FAILED;
  }
  // mbedTLS also rejects r or s outside 1..n-1 here, n being the curve's order, so zero values
  // need no test of their own.
  if (mbedtls_ecdsa_verify(&job.grp, hash, hash_len, &job.q, &job.r, &job.s) != 0) {
    return VLK_CC310_BL_ECDSA_ERR_VERIFY_FAILED;
  }
  return VLK_CC310_BL_SUCCESS;
}
