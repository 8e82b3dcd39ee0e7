/*
 * CryptoCell runtime over mbedTLS and the engine's registers: init with
 * the identification check, TRNG reads from the engine's generator,
 * HMAC-DRBG with SHA-256 (the standard update/generate steps, no
 * allocation), the power counter and the hook points.
 */
#include "crypto/cc3xx_rt.h"

#include <mbedtls/sha256.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>

#include "soc/regs/misc.h"

namespace {

// Instantiate writes this into the caller's state; reseed and generate refuse a state without it.
constexpr uint32_t kDrbgMarker = 0x48444247;
constexpr size_t kMinEntropy = 16;
/* Status polls before a TRNG sample counts as failed. */
constexpr int kTrngPolls = 1000;

// Everything the runtime remembers between calls, apart from the DRBG states, which callers hold.
// It starts as zeros except for the reseed limit.
struct runtime {
  bool initialized;
  bool rng_initialized;
  uint32_t pm_count;
  uint32_t reseed_limit = CC3XX_RT_DRBG_DEFAULT_RESEED_LIMIT;
  cc3xx_rt_abort_apis abort_apis;
  bool abort_set;
  cc3xx_rt_mutex_apis mutex_apis;
  bool mutex_set;
  void *hw_mutex;
};
runtime g_rt;

using bytes = std::span<const uint8_t>;

/* HMAC-SHA256 of the concatenated parts under a 32-byte key. */
void hmac(const uint8_t key[32], std::initializer_list<bytes> parts, uint8_t out[32]) {
  // 64 bytes is the SHA-256 block size. The 32-byte key counts as padded with zeros, so only the
  // first half of the pad is changed by it.
  uint8_t pad[64];
  mbedtls_sha256_context sha;
  uint8_t inner[32];
  mbedtls_sha256_init(&sha);
  std::memset(pad, 0x36, sizeof(pad));
  for (int i = 0; i < 32; i++) {
    pad[i] ^= key[i];
  }
  mbedtls_sha256_starts_ret(&sha, 0);
  mbedtls_sha256_update_ret(&sha, pad, sizeof(pad));
  for (bytes p : parts) {
    if (!p.empty()) {
      mbedtls_sha256_update_ret(&sha, p.data(), p.size());
    }
  }
  mbedtls_sha256_finish_ret(&sha, inner);
  std::memset(pad, 0x5C, sizeof(pad));
  for (int i = 0; i < 32; i++) {
    pad[i] ^= key[i];
  }
  mbedtls_sha256_starts_ret(&sha, 0);
  mbedtls_sha256_update_ret(&sha, pad, sizeof(pad));
  mbedtls_sha256_update_ret(&sha, inner, sizeof(inner));
  // out is written only here, after the key and all parts were consumed. The DRBG relies on this:
  // it passes its key or V as both input and output.
  mbedtls_sha256_finish_ret(&sha, out);
  mbedtls_sha256_free(&sha);
}

/* The DRBG's update step with the provided data (parts may be empty). */
void drbg_update(cc3xx_rt_hmac_drbg_state *st, bytes a, bytes b, bytes c) {
  static constexpr uint8_t kZero[1] = {0x00};
  static constexpr uint8_t kOne[1] = {0x01};
  // Without provided data the update stops after its first round; with it, a second round follows,
  // told apart by the byte 0x01 instead of 0x00.
  bool provided = !a.empty() || !b.empty() || !c.empty();
  hmac(st->key, {bytes(st->v), bytes(kZero), a, b, c}, st->key);
  // V is recomputed under the key just derived, so these two calls must stay in this order.
  hmac(st->key, {bytes(st->v)}, st->v);
  if (!provided) {
    return;
  }
  hmac(st->key, {bytes(st->v), bytes(kOne), a, b, c}, st->key);
  hmac(st->key, {bytes(st->v)}, st->v);
}

/* Keeps the engine enabled for one operation, restoring the previous state. */
struct engine_on {
  // The member initialiser runs before the constructor body, so this reads the state before the
  // engine is switched on. If it was already on, it stays on afterwards.
  uint32_t before = SOC_CRYPTOCELL_S.ENABLE().read();
  engine_on() { SOC_CRYPTOCELL_S.ENABLE().write(1); }
  ~engine_on() { SOC_CRYPTOCELL_S.ENABLE().write(before); }
  engine_on(const engine_on &) = delete;
  engine_on &operator=(const engine_on &) = delete;
};

/* One 24-byte sample of the engine's generator into out (len <= 24).
 * Engine enabled by the caller. Returns 0 or CC3XX_RT_ERR_ENTROPY. */
int trng_sample(uint8_t *out, size_t len) {
  SOC_CRYPTOCELL_S.RNG_CTRL().write(1);
  // The error bit is tested before the valid bit, so a sample flagged with both counts as failed.
  for (int i = 0; i < kTrngPolls; i++) {
    uint32_t status = SOC_CRYPTOCELL_S.RNG_STATUS().read();
    if ((status & SOC_CC_RNG_STATUS_ERROR) != 0) {
      return CC3XX_RT_ERR_ENTROPY;
    }
    if ((status & SOC_CC_RNG_STATUS_VALID) == 0) {
      continue;
    }
    uint8_t sample[SOC_CC_RNG_DATA_WORDS * 4];
    for (uint32_t w = 0; w < SOC_CC_RNG_DATA_WORDS; w++) {
      uint32_t word = SOC_CRYPTOCELL_S.RNG_DATA(w).read();
      std::memcpy(sample + 4 * w, &word, 4);
    }
    // A shorter request takes the front of the sample and drops the rest: len 5 uses bytes 0..4.
    std::memcpy(out, sample, len);
    return CC3XX_RT_OK;
  }
  return CC3XX_RT_ERR_ENTROPY;
}

/* Optional input: null with a length is a parameter error. */
bool optional_ok(const uint8_t *p, size_t len) { return p != nullptr || len == 0; }

// Called after optional_ok, so a null pointer here has length 0. Both null and zero-length input
// become an empty span, which drbg_update treats as not provided.
bytes opt(const uint8_t *p, size_t len) { return p == nullptr ? bytes() : bytes(p, len); }

}  // namespace

int cc3xx_rt_init(bool with_rng) {
  engine_on on;
  if (SOC_CRYPTOCELL_S.SIGNATURE().read() != SOC_CC_SIGNATURE_VALUE) {
    return CC3XX_RT_ERR_INIT;
  }
  // Set before the generator is tried: after CC3XX_RT_ERR_ENTROPY the runtime counts as
  // initialised but without its RNG, and a later call with with_rng tries again.
  g_rt.initialized = true;
  if (with_rng && !g_rt.rng_initialized) {
    // The sample only shows that the generator delivers; its bytes are not used.
    uint8_t probe[CC3XX_RT_TRNG_MAX_READ];
    if (trng_sample(probe, sizeof(probe)) != CC3XX_RT_OK) {
      return CC3XX_RT_ERR_ENTROPY;
    }
    g_rt.rng_initialized = true;
  }
  return CC3XX_RT_OK;
}

bool cc3xx_rt_initialized(void) { return g_rt.initialized; }
bool cc3xx_rt_rng_initialized(void) { return g_rt.rng_initialized; }

int cc3xx_rt_trng_read(uint8_t *buf, size_t len) {
  if (buf == nullptr) {
    return CC3XX_RT_ERR_NULL_PARAM;
  }
  if (len > CC3XX_RT_TRNG_MAX_READ) {
    return CC3XX_RT_ERR_BAD_PARAM;
  }
  if (!g_rt.rng_initialized) {
    return CC3XX_RT_ERR_NOT_INITIALIZED;
  }
  // Zero bytes still require a non-null buffer and an initialised RNG, but leave the engine alone.
  if (len == 0) {
    return CC3XX_RT_OK;
  }
  engine_on on;
  return trng_sample(buf, len);
}

int cc3xx_rt_hmac_drbg_instantiate(cc3xx_rt_hmac_drbg_state *st, const uint8_t *entropy, size_t entropy_len,
                                   const uint8_t *pers, size_t pers_len) {
  if (st == nullptr || entropy == nullptr) {
    return CC3XX_RT_ERR_NULL_PARAM;
  }
  if (entropy_len < kMinEntropy || !optional_ok(pers, pers_len)) {
    return CC3XX_RT_ERR_BAD_PARAM;
  }
  // The fixed starting values of HMAC-DRBG, key all 0x00 and V all 0x01; the update below mixes
  // the entropy in.
  std::memset(st->key, 0x00, sizeof(st->key));
  std::memset(st->v, 0x01, sizeof(st->v));
  drbg_update(st, bytes(entropy, entropy_len), opt(pers, pers_len), {});
  // Counts from 1, the number of the next generate call, which the limit test in generate relies
  // on.
  st->reseed_counter = 1;
  st->marker = kDrbgMarker;
  return CC3XX_RT_OK;
}

int cc3xx_rt_hmac_drbg_reseed(cc3xx_rt_hmac_drbg_state *st, const uint8_t *entropy, size_t entropy_len,
                              const uint8_t *add, size_t add_len) {
  if (st == nullptr || entropy == nullptr) {
    return CC3XX_RT_ERR_NULL_PARAM;
  }
  if (st->marker != kDrbgMarker) {
    return CC3XX_RT_ERR_NOT_INITIALIZED;
  }
  if (entropy_len < kMinEntropy || !optional_ok(add, add_len)) {
    return CC3XX_RT_ERR_BAD_PARAM;
  }
  // Works on the current key and V instead of resetting them, so what the state held before still
  // counts.
  drbg_update(st, bytes(entropy, entropy_len), opt(add, add_len), {});
  st->reseed_counter = 1;
  return CC3XX_RT_OK;
}

int cc3xx_rt_hmac_drbg_generate(cc3xx_rt_hmac_drbg_state *st, uint8_t *out, size_t out_bits, const uint8_t *add,
                                size_t add_len) {
  if (st == nullptr) {
    return CC3XX_RT_ERR_NULL_PARAM;
  }
  if (st->marker != kDrbgMarker) {
    return CC3XX_RT_ERR_NOT_INITIALIZED;
  }
  // A null out is accepted for 0 bits; such a call produces nothing but still advances the state
  // and the counter.
  if (out_bits % 8 != 0 || out_bits > CC3XX_RT_DRBG_MAX_REQUEST_BITS || (out == nullptr && out_bits != 0) ||
      !optional_ok(add, add_len)) {
    return CC3XX_RT_ERR_BAD_PARAM;
  }
  // With a limit of 3, calls at counter 1, 2 and 3 pass and the one at 4 is refused. Neither the
  // state nor out is touched, so the caller can reseed and repeat the request.
  if (st->reseed_counter > g_rt.reseed_limit) {
    return CC3XX_RT_DRBG_RESEED_REQUIRED;
  }
  bytes extra = opt(add, add_len);
  if (!extra.empty()) {
    drbg_update(st, extra, {}, {});
  }
  // Each round gives 32 bytes. For 320 bits (40 bytes) the first V is copied whole and 8 bytes of
  // the second; the other 24 are dropped, not kept for the next call.
  for (size_t done = 0, len = out_bits / 8; done < len;) {
    hmac(st->key, {bytes(st->v)}, st->v);
    size_t n = len - done < sizeof(st->v) ? len - done : sizeof(st->v);
    std::memcpy(out + done, st->v, n);
    done += n;
  }
  // Runs even without additional input: key and V must move on after the output, so that a state
  // read later does not reveal what was generated before.
  drbg_update(st, extra, {}, {});
  st->reseed_counter++;
  return CC3XX_RT_OK;
}

uint32_t cc3xx_rt_hmac_drbg_reseed_counter(const cc3xx_rt_hmac_drbg_state *st) {
  return st == nullptr ? 0 : st->reseed_counter;
}

int cc3xx_rt_pm_get(void) {
  g_rt.pm_count++;
  return CC3XX_RT_OK;
}

int cc3xx_rt_pm_put(void) {
  // A put without a matching get is refused; otherwise the unsigned counter would wrap from 0 to
  // its maximum.
  if (g_rt.pm_count == 0) {
    return CC3XX_RT_ERR_BAD_PARAM;
  }
  g_rt.pm_count--;
  return CC3XX_RT_OK;
}

uint32_t cc3xx_rt_pm_count(void) { return g_rt.pm_count; }

void cc3xx_rt_set_abort(const cc3xx_rt_abort_apis *apis) {
  // The hooks are copied, so the caller's struct need not outlive the call, though the context it
  // points to must. Null turns the hook off.
  g_rt.abort_set = apis != nullptr;
  if (apis != nullptr) {
    g_rt.abort_apis = *apis;
  }
}

void cc3xx_rt_abort(const char *reason) {
  if (g_rt.abort_set && g_rt.abort_apis.abort_fn != nullptr) {
    g_rt.abort_apis.abort_fn(g_rt.abort_apis.context, reason);
  }
  // Reached when no hook is set or the hook returned, which keeps the [[noreturn]] promise.
  std::abort();
}

void cc3xx_rt_set_mutex_apis(const cc3xx_rt_mutex_apis *apis, void *hw_mutex) {
  g_rt.mutex_set = apis != nullptr;
  if (apis != nullptr) {
    g_rt.mutex_apis = *apis;
  }
  g_rt.hw_mutex = hw_mutex;
}

void cc3xx_rt_hw_lock(void) {
  // Without a lock hook the condition ends early and locking succeeds. With one, any non-zero
  // result is fatal, so callers get no error to check.
  if (g_rt.mutex_set && g_rt.mutex_apis.lock != nullptr && g_rt.mutex_apis.lock(g_rt.hw_mutex) != 0) {
    cc3xx_rt_abort("Fail to acquire mutex\n");
  }
}

void cc3xx_rt_hw_unlock(void) {
  if (g_rt.mutex_set && g_rt.mutex_apis.unlock != nullptr && g_rt.mutex_apis.unlock(g_rt.hw_mutex) != 0) {
    cc3xx_rt_abort("Fail to acquire mutex\n");
  }
}

// Also drops the hooks and restores the default reseed limit. DRBG states held by callers keep
// their marker and remain usable.
void cc3xx_rt_sim_reset(void) { g_rt = runtime{}; }

// Applies to all DRBG states at once, including those already instantiated. With 0 even a fresh
// state, at counter 1, asks for a reseed.
void cc3xx_rt_sim_set_reseed_limit(uint32_t generates) { g_rt.reseed_limit = generates; }
