/*
 * Boot crypto over the CryptoCell-310 bootloader library: one library init
 * per boot, the engine switched on around each operation, flash data
 * staged through RAM, and the library's codes mapped to the boot chain's.
 */
#include "bl_crypto.h"

#include <algorithm>
#include <cstring>

#include "crypto/cc310_bl.h"
#include "rtos/errno.h"
#include "soc/memmap.h"
#include "soc/regs/misc.h"

namespace {

// Upper bound of a single library update, 32 KB; longer RAM data is split by update_direct.
constexpr uint32_t kDirectChunk = 0x8000;
constexpr uint32_t kInternalChunk = 0x8000;
// Kept small because this buffer lives on the caller's stack, unlike the static 32 KB one.
constexpr uint32_t kExternalChunk = 512;
// Public keys are matched on the first 16 bytes of their 32-byte SHA-256, so a stored key hash
// needs only those 16.
constexpr size_t kKeyHashLen = 16;

// Set only after a successful init, so a failed attempt is repeated on the next call.
bool g_cc310_initialized;

/* Staging buffer of the internal forms (no-init RAM on the chip). */
alignas(4) uint8_t ram_buffer[kInternalChunk];

// lib_ctx lets the library work directly in the caller's context, and equal sizes keep its
// accesses inside that storage.
static_assert(sizeof(bl_sha256_ctx_t) == sizeof(vlk_cc310_bl_hash_context_sha256_t));

vlk_cc310_bl_hash_context_sha256_t *lib_ctx(bl_sha256_ctx_t *ctx) {
  return reinterpret_cast<vlk_cc310_bl_hash_context_sha256_t *>(ctx);
}

/* Switches the engine on or off for one operation. */
void engine_enable(bool on) { SOC_CRYPTOCELL_S.ENABLE().write(on ? 1 : 0); }

/* Maps a library code to the boot chain's result. */
int map_result(vlk_cc310_bl_err_t code) {
  switch (code) {
    case VLK_CC310_BL_SUCCESS:
      return 0;
    case VLK_CC310_BL_HASH_ERR_NO_CONTEXT:
    case VLK_CC310_BL_HASH_ERR_CONTEXT_NOT_INIT:
    case VLK_CC310_BL_HASH_ERR_NO_OUTPUT:
    case VLK_CC310_BL_ECDSA_ERR_NO_CONTEXT:
    case VLK_CC310_BL_ECDSA_ERR_NO_PUBLIC_KEY:
    case VLK_CC310_BL_ECDSA_ERR_NO_SIGNATURE:
    case VLK_CC310_BL_ECDSA_ERR_BAD_HASH:
      return -EINVAL;
    case VLK_CC310_BL_HASH_ERR_NOT_SUPPORTED:
      return -ENOTSUP;
    case VLK_CC310_BL_ECDSA_ERR_VERIFY_FAILED:
      return -ESIGINV;
    default:
      // Codes not listed come back with their raw number, so callers must test for non-zero rather
      // than for a negative value.
      return static_cast<int>(code);
  }
}

/* One-time library init. Returns 0 or -EFAULT. */
int cc310_bl_init(void) {
  if (g_cc310_initialized) {
    return 0;
  }
  // The engine ignores register writes while it is off, so it has to be on before the library init
  // runs.
  engine_enable(true);
  vlk_cc310_bl_err_t err = vlk_cc310_bl_init();
  // Switched off before the result is looked at, so the failure path leaves it off too.
  engine_enable(false);
  if (err != VLK_CC310_BL_SUCCESS) {
    return -EFAULT;
  }
  g_cc310_initialized = true;
  return 0;
}

/* Engine update of data that is in RAM, in chunks the engine takes. */
vlk_cc310_bl_err_t update_direct(bl_sha256_ctx_t *ctx, const uint8_t *data, uint32_t len) {
  // A length of 70000 goes out as 32768, 32768 and 4464 bytes; a length of 0 succeeds without
  // calling the library.
  while (len > 0) {
    uint32_t n = std::min(len, kDirectChunk);
    vlk_cc310_bl_err_t err = vlk_cc310_bl_hash_sha256_update(lib_ctx(ctx), data, n);
    if (err != VLK_CC310_BL_SUCCESS) {
      return err;
    }
    data += n;
    len -= n;
  }
  return VLK_CC310_BL_SUCCESS;
}

/* Hash update: RAM data goes to the engine directly, flash data through
 * the internal buffer or a stack buffer (external callers). */
int sha256_update(bl_sha256_ctx_t *ctx, const uint8_t *data, uint32_t len, bool external) {
  // A null data pointer is accepted only together with length 0.
  if (ctx == nullptr || (data == nullptr && len != 0)) {
    return -EINVAL;
  }
  alignas(4) uint8_t stack_buffer[kExternalChunk];
  uint8_t *buffer = external ? stack_buffer : ram_buffer;
  uint32_t chunk = external ? kExternalChunk : kInternalChunk;
  vlk_cc310_bl_err_t err = VLK_CC310_BL_SUCCESS;
  engine_enable(true);
  // Length 0 is tested first, so a null pointer never reaches the RAM check. Only the start
  // address is examined, so the whole range must lie in one kind of memory.
  if (len == 0 || soc_ptr_in_ram(data)) {
    err = update_direct(ctx, data, len);
  } else {
    // With the 512-byte buffer, 1200 bytes are copied and hashed as 512, 512 and 176. A failing
    // chunk ends the loop with its code still in err.
    while (len > 0 && err == VLK_CC310_BL_SUCCESS) {
      uint32_t n = std::min(len, chunk);
      std::memcpy(buffer, data, n);
      err = vlk_cc310_bl_hash_sha256_update(lib_ctx(ctx), buffer, n);
      data += n;
      len -= n;
    }
  }
  engine_enable(false);
  return map_result(err);
}

int sha256_finalize(bl_sha256_ctx_t *ctx, uint8_t *output) {
  if (ctx == nullptr || output == nullptr) {
    return -EINVAL;
  }
  // The digest is collected locally and copied out only on success, so a failed finalize leaves
  // the caller's output untouched.
  vlk_cc310_bl_hash_digest_sha256_t digest;
  engine_enable(true);
  vlk_cc310_bl_err_t err = vlk_cc310_bl_hash_sha256_finalize(lib_ctx(ctx), &digest);
  engine_enable(false);
  if (err == VLK_CC310_BL_SUCCESS) {
    std::memcpy(output, digest, sizeof(digest));
  }
  return map_result(err);
}

/* SHA-256 of data with the chosen buffering into hash (32 bytes). */
int get_hash(uint8_t *hash, const uint8_t *data, uint32_t len, bool external) {
  bl_sha256_ctx_t ctx;
  int err = bl_sha256_init(&ctx);
  if (err != 0) {
    return err;
  }
  err = sha256_update(&ctx, data, len, external);
  if (err != 0) {
    return err;
  }
  return sha256_finalize(&ctx, hash);
}

/* Compares len bytes without an early exit. */
bool equal_ct(const uint8_t *a, const uint8_t *b, size_t len) {
  // Differences are gathered with OR, so one mismatch, such as 0xA5 ^ 0xA4 = 0x01, keeps diff
  // non-zero to the end. The number of loop passes depends on len, not on where the bytes differ.
  uint8_t diff = 0;
  for (size_t i = 0; i < len; i++) {
    diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  }
  return diff == 0;
}

int root_of_trust_verify(const uint8_t *public_key, const uint8_t *public_key_hash, const uint8_t *signature,
                         const uint8_t *firmware, uint32_t firmware_len, bool external) {
  // The firmware pointer is not checked here; sha256_update rejects it with -EINVAL if it is null
  // and the length is not 0.
  if (public_key == nullptr || public_key_hash == nullptr || signature == nullptr) {
    return -EINVAL;
  }
  uint8_t key_digest[BL_SHA256_DIGEST_SIZE];
  int err = get_hash(key_digest, public_key, BL_PUBLIC_KEY_SIZE, external);
  if (err != 0) {
    return err;
  }
  // The key must match its stored hash before it is used, since the signature check below only
  // proves that the firmware belongs to this key.
  if (!equal_ct(key_digest, public_key_hash, kKeyHashLen)) {
    return -EHASHINV;
  }
  uint8_t d1[BL_SHA256_DIGEST_SIZE];
  uint8_t d2[BL_SHA256_DIGEST_SIZE];
  err = get_hash(d1, firmware, firmware_len, external);
  if (err != 0) {
    return err;
  }
  // The signature covers the SHA-256 of the firmware's SHA-256, so the signing side has to hash
  // twice as well.
  err = get_hash(d2, d1, sizeof(d1), external);
  if (err != 0) {
    return err;
  }
  return bl_secp256r1_validate(d2, sizeof(d2), public_key, signature);
}

}  // namespace

// Nothing else here triggers the library init, so callers run this before hashing or verifying.
// After a success, further calls return 0 without touching the engine.
int bl_crypto_init(void) { return cc310_bl_init(); }

int bl_root_of_trust_verify(const uint8_t *public_key, const uint8_t *public_key_hash, const uint8_t *signature,
                            const uint8_t *firmware, uint32_t firmware_len) {
  // The internal form stages flash data in the one static ram_buffer, so two such calls must not
  // overlap.
  return root_of_trust_verify(public_key, public_key_hash, signature, firmware, firmware_len, false);
}

int bl_root_of_trust_verify_external(const uint8_t *public_key, const uint8_t *public_key_hash,
                                     const uint8_t *signature, const uint8_t *firmware, uint32_t firmware_len) {
  // The external form stages through the stack buffer and leaves ram_buffer alone.
  return root_of_trust_verify(public_key, public_key_hash, signature, firmware, firmware_len, true);
}

int bl_sha256_init(bl_sha256_ctx_t *ctx) {
  if (ctx == nullptr) {
    return -EINVAL;
  }
  // A context has to pass through here before update and finalize, which work on the state it sets
  // up.
  return map_result(vlk_cc310_bl_hash_sha256_init(lib_ctx(ctx)));
}

int bl_sha256_update(bl_sha256_ctx_t *ctx, const uint8_t *data, uint32_t data_len) {
  return sha256_update(ctx, data, data_len, true);
}

int bl_sha256_finalize(bl_sha256_ctx_t *ctx, uint8_t *output) { return sha256_finalize(ctx, output); }

int bl_sha256_verify(const uint8_t *data, uint32_t data_len, const uint8_t *expected) {
  if (expected == nullptr) {
    return -EINVAL;
  }
  uint8_t digest[BL_SHA256_DIGEST_SIZE];
  int err = get_hash(digest, data, data_len, true);
  if (err != 0) {
    return err;
  }
  // All 32 bytes are compared here, unlike the key check, so expected must hold a full digest.
  return equal_ct(digest, expected, sizeof(digest)) ? 0 : -EHASHINV;
}

int bl_secp256r1_validate(const uint8_t *hash, uint32_t hash_len, const uint8_t *public_key,
                          const uint8_t *signature) {
  if (public_key == nullptr || signature == nullptr) {
    return -EINVAL;
  }
  /* The engine reads RAM only: stage key, signature and hash on the stack. */
  vlk_cc310_bl_ecc_public_key_secp256r1_t key;
  vlk_cc310_bl_ecc_signature_secp256r1_t sig;
  uint8_t digest[BL_SHA256_DIGEST_SIZE];
  // The copies take the full key and signature sizes, so both inputs must be that long; copying
  // also means they need no particular alignment.
  std::memcpy(&key, public_key, sizeof(key));
  std::memcpy(&sig, signature, sizeof(sig));
  // Only a 32-byte hash is staged. A null hash or another length is passed on unchanged and left
  // to the library to judge; its bad-hash code becomes -EINVAL.
  if (hash != nullptr && hash_len == sizeof(digest)) {
    std::memcpy(digest, hash, sizeof(digest));
    hash = digest;
  }
  vlk_cc310_bl_ecdsa_verify_context_secp256r1_t ctx;
  engine_enable(true);
  vlk_cc310_bl_err_t err = vlk_cc310_bl_ecdsa_verify_secp256r1(&ctx, &key, &sig, hash, hash_len);
  engine_enable(false);
  return map_result(err);
}

// The engine needs no switching off here, because each operation above that turns it on turns it
// off again before returning.
void bl_crypto_housekeeping(void) {}
