/*
 * The HMAC-DRBG wrappers: instantiation from TRNG entropy, generation with
 * optional additional input, reseeding on the context's interval and when
 * the generator asks for it (its result 31). The global context has its
 * own lock; every engine operation runs under the hardware lock with the
 * engine out of power saving.
 */
#include <cstring>
#include <mutex>
#include <new>

#include "crypto/cc3xx_rt.h"
#include "vlk_cc3xx_platform_entropy.h"
#include "vlk_cc3xx_platform_hmac_drbg.h"

namespace vlk::cc3xx {
namespace {

constexpr size_t kSeedLen = 24;

vlk_cc3xx_platform_hmac_drbg_context_t g_ctx;
std::mutex g_ctx_mutex;
uint8_t g_entropy[kSeedLen];

/* Holds the global context's lock when the caller uses that context. */
class context_lock {
 public:
  explicit context_lock(vlk_cc3xx_platform_hmac_drbg_context_t *&ctx) : held_(ctx == nullptr) {
    if (held_) {
      g_ctx_mutex.lock();
      ctx = &g_ctx;
    }
  }
  ~context_lock() {
    if (held_) {
      g_ctx_mutex.unlock();
    }
  }
  context_lock(const context_lock &) = delete;
  context_lock &operator=(const context_lock &) = delete;

 private:
  bool held_;
};

/* The hardware lock with the engine held out of power saving. */
class engine_lock {
 public:
  engine_lock() {
    cc3xx_rt_hw_lock();
    if (cc3xx_rt_pm_get() != 0) {
      cc3xx_rt_abort("Fail to increase PM counter\n");
    }
  }
  ~engine_lock() {
    if (cc3xx_rt_pm_put() != 0) {
      cc3xx_rt_abort("Fail to decrease PM counter\n");
    }
    cc3xx_rt_hw_unlock();
  }
  engine_lock(const engine_lock &) = delete;
  engine_lock &operator=(const engine_lock &) = delete;
};

cc3xx_rt_hmac_drbg_state *state_of(vlk_cc3xx_platform_hmac_drbg_context_t *ctx) {
  return std::launder(reinterpret_cast<cc3xx_rt_hmac_drbg_state *>(ctx->buffer));
}

/* Reads a fresh seed into g_entropy; true when all 24 bytes came. */
bool read_seed(void) {
  size_t got = 0;
  return vlk_cc3xx_platform_entropy_get(g_entropy, kSeedLen, &got) == VLK_CC3XX_PLATFORM_SUCCESS && got == kSeedLen;
}

/* Reseeds with fresh entropy and optional additional input. Returns a
 * runtime result, or -1 when no entropy came. */
int reseed(vlk_cc3xx_platform_hmac_drbg_context_t *ctx, const uint8_t *add, size_t add_len) {
  int rc = -1;
  if (read_seed()) {
    engine_lock lock;
    rc = cc3xx_rt_hmac_drbg_reseed(state_of(ctx), g_entropy, kSeedLen, add, add_len);
  }
  std::memset(g_entropy, 0, sizeof(g_entropy));
  return rc;
}

int generate(vlk_cc3xx_platform_hmac_drbg_context_t *ctx, uint8_t *out, size_t len, const uint8_t *add,
             size_t add_len) {
  engine_lock lock;
  return cc3xx_rt_hmac_drbg_generate(state_of(ctx), out, len * 8, add, add_len);
}

}  // namespace
}  // namespace vlk::cc3xx

using namespace vlk::cc3xx;

int vlk_cc3xx_platform_hmac_drbg_init(vlk_cc3xx_platform_hmac_drbg_context_t *ctx, const uint8_t *personalization,
                                      size_t length) {
  context_lock guard(ctx);
  if (ctx->is_initialized == VLK_CC3XX_PLATFORM_HMAC_DRBG_INITIALIZED) {
    return VLK_CC3XX_PLATFORM_SUCCESS;
  }
  if (length > 0 && personalization == nullptr) {
    return VLK_CC3XX_PLATFORM_ERROR_INVALID_PARAM;
  }
  std::memset(ctx, 0, sizeof(*ctx));
  new (ctx->buffer) cc3xx_rt_hmac_drbg_state{};
  int rc = -1;
  if (read_seed()) {
    engine_lock lock;
    rc = cc3xx_rt_hmac_drbg_instantiate(state_of(ctx), g_entropy, kSeedLen, personalization, length);
  }
  std::memset(g_entropy, 0, sizeof(g_entropy));
  if (rc != CC3XX_RT_OK) {
    return VLK_CC3XX_PLATFORM_ERROR_INTERNAL;
  }
  ctx->is_initialized = VLK_CC3XX_PLATFORM_HMAC_DRBG_INITIALIZED;
  return VLK_CC3XX_PLATFORM_SUCCESS;
}

int vlk_cc3xx_platform_hmac_drbg_get(vlk_cc3xx_platform_hmac_drbg_context_t *ctx, uint8_t *out, size_t length,
                                     size_t *written) {
  return vlk_cc3xx_platform_hmac_drbg_get_with_add(ctx, out, length, written, nullptr, 0);
}

int vlk_cc3xx_platform_hmac_drbg_get_with_add(vlk_cc3xx_platform_hmac_drbg_context_t *ctx, uint8_t *out,
                                              size_t length, size_t *written, const uint8_t *add,
                                              size_t add_length) {
  context_lock guard(ctx);
  if (ctx->is_initialized != VLK_CC3XX_PLATFORM_HMAC_DRBG_INITIALIZED) {
    return VLK_CC3XX_PLATFORM_ERROR_HMAC_DRBG_NOT_INITIALIZED;
  }
  if ((add_length > 0 && add == nullptr) || written == nullptr || (out == nullptr && length > 0)) {
    return VLK_CC3XX_PLATFORM_ERROR_INVALID_PARAM;
  }
  *written = 0;
  if (length > VLK_CC3XX_PLATFORM_HMAC_DRBG_MAX_REQUEST) {
    return VLK_CC3XX_PLATFORM_ERROR_HMAC_DRBG_REQUEST_TOO_BIG;
  }
  if (ctx->reseed_interval != 0 && cc3xx_rt_hmac_drbg_reseed_counter(state_of(ctx)) >= ctx->reseed_interval) {
    if (reseed(ctx, add, add_length) != CC3XX_RT_OK) {
      return VLK_CC3XX_PLATFORM_ERROR_INTERNAL;
    }
  }
  if (length == 0) {
    return VLK_CC3XX_PLATFORM_SUCCESS;
  }
  int rc = generate(ctx, out, length, add, add_length);
  if (rc == CC3XX_RT_DRBG_RESEED_REQUIRED) {
    rc = reseed(ctx, nullptr, 0);
    if (rc == CC3XX_RT_OK) {
      rc = generate(ctx, out, length, add, add_length);
    }
  }
  if (rc != CC3XX_RT_OK) {
    return VLK_CC3XX_PLATFORM_ERROR_INTERNAL;
  }
  *written = length;
  return VLK_CC3XX_PLATFORM_SUCCESS;
}
