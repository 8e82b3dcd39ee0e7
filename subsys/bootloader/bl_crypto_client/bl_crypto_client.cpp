/*
 * Crypto client: reads the provider's function table behind the EXT_API
 * header the RAM word points to and calls through it. The table holds
 * chip code addresses (the provider's flash); the memory map turns them
 * into the functions behind them.
 */
#include "bl_crypto_client.h"

#include <cstring>

#include "bl_crypto.h"
#include "rtos/errno.h"
#include "soc/memmap.h"

namespace {

/* Word i of the function table that follows the EXT_API header the RAM
 * word at ram_word points to; 0 when there is none. */
uint32_t table_word(uint32_t ram_word, uint32_t i) {
  const void *w = soc_host_ptr(ram_word);
  uint32_t ext = 0;
  if (w == nullptr) {
    return 0;
  }
  std::memcpy(&ext, w, 4);
  const void *p = ext != 0 ? soc_host_ptr(ext + sizeof(fw_info_ext_api) + 4 * i) : nullptr;
  uint32_t v = 0;
  if (p != nullptr) {
    std::memcpy(&v, p, 4);
  }
  return v;
}

template <typename Fn>
Fn function(uint32_t ram_word, uint32_t i) {
  return reinterpret_cast<Fn>(soc_code_host_ptr(table_word(ram_word, i)));
}

/* Indexes of the SHA-256 table. */
constexpr uint32_t kInit = 0, kUpdate = 1, kFinalize = 2, kCtxSize = 4;

}  // namespace

uint32_t bl_crypto_client_sha256_ctx_size(void) { return table_word(BL_SHA256_EXT_API_WORD, kCtxSize); }

int bl_crypto_client_sha256_init(void *ctx) {
  if (bl_crypto_client_sha256_ctx_size() > BL_CRYPTO_CLIENT_CTX_MAX) {
    return -EFAULT;
  }
  auto fn = function<bl_sha256_init_t>(BL_SHA256_EXT_API_WORD, kInit);
  return fn != nullptr ? fn(static_cast<bl_sha256_ctx_t *>(ctx)) : -EFAULT;
}

int bl_crypto_client_sha256_update(void *ctx, const uint8_t *data, uint32_t data_len) {
  auto fn = function<bl_sha256_update_t>(BL_SHA256_EXT_API_WORD, kUpdate);
  return fn != nullptr ? fn(static_cast<bl_sha256_ctx_t *>(ctx), data, data_len) : -EFAULT;
}

int bl_crypto_client_sha256_finalize(void *ctx, uint8_t *output) {
  auto fn = function<bl_sha256_finalize_t>(BL_SHA256_EXT_API_WORD, kFinalize);
  return fn != nullptr ? fn(static_cast<bl_sha256_ctx_t *>(ctx), output) : -EFAULT;
}

int bl_crypto_client_secp256r1_validate(const uint8_t *hash, uint32_t hash_len, const uint8_t *public_key,
                                        const uint8_t *signature) {
  auto fn = function<bl_secp256r1_validate_t>(BL_SECP256R1_EXT_API_WORD, 0);
  return fn != nullptr ? fn(hash, hash_len, public_key, signature) : -EFAULT;
}
