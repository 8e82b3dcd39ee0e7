/*
 * CryptoCell runtime: the engine's library in the second-stage bootloader
 * and the secure image. Init with or without the random-number generator,
 * an HMAC-DRBG (SHA-256) in a caller-held state, TRNG reads, the engine's
 * power-management counter, and the abort and mutex hooks that the
 * platform layer above installs.
 *
 * Results: 0 or one of CC3XX_RT_ERR_* (1..7); the DRBG's generate also
 * returns CC3XX_RT_DRBG_RESEED_REQUIRED (31).
 */
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int CC3XX_RT_OK = 0;
inline constexpr int CC3XX_RT_ERR_NULL_PARAM = 1;
inline constexpr int CC3XX_RT_ERR_BAD_PARAM = 2;
inline constexpr int CC3XX_RT_ERR_ENTROPY = 3;
inline constexpr int CC3XX_RT_ERR_HW = 4;
inline constexpr int CC3XX_RT_ERR_VERSION = 5;
inline constexpr int CC3XX_RT_ERR_INIT = 6;
inline constexpr int CC3XX_RT_ERR_NOT_INITIALIZED = 7;
/* The DRBG has generated as often as it may without fresh entropy. */
inline constexpr int CC3XX_RT_DRBG_RESEED_REQUIRED = 31;

/* Largest TRNG read in one call, and the DRBG's largest request. */
inline constexpr size_t CC3XX_RT_TRNG_MAX_READ = 24;
inline constexpr size_t CC3XX_RT_DRBG_MAX_REQUEST_BITS = 0x10000 * 8;
/* Generate calls allowed between reseeds unless changed by the simulation. */
inline constexpr uint32_t CC3XX_RT_DRBG_DEFAULT_RESEED_LIMIT = 1u << 24;

/* Initialises the runtime: checks the engine's identification
 * (CC3XX_RT_ERR_INIT when wrong) and, with_rng, takes a first TRNG sample
 * (CC3XX_RT_ERR_ENTROPY when it fails). Repeating is fine. */
int cc3xx_rt_init(bool with_rng);
bool cc3xx_rt_initialized(void);
bool cc3xx_rt_rng_initialized(void);

/* Fills buf with len (<= 24) bytes from the engine's TRNG. Needs the RNG. */
int cc3xx_rt_trng_read(uint8_t *buf, size_t len);

/* HMAC-DRBG working state (K, V, reseed counter); fits in 78 words. */
struct cc3xx_rt_hmac_drbg_state {
  uint32_t marker;
  uint32_t reseed_counter;
  uint8_t key[32];
  uint8_t v[32];
};
inline constexpr size_t CC3XX_RT_HMAC_DRBG_STATE_SIZE = sizeof(cc3xx_rt_hmac_drbg_state);
static_assert(CC3XX_RT_HMAC_DRBG_STATE_SIZE <= 78 * 4);

/* Instantiates from entropy (at least 16 bytes) and an optional
 * personalization string. */
int cc3xx_rt_hmac_drbg_instantiate(cc3xx_rt_hmac_drbg_state *st, const uint8_t *entropy, size_t entropy_len,
                                   const uint8_t *pers, size_t pers_len);
/* Mixes fresh entropy and optional additional input in; resets the counter. */
int cc3xx_rt_hmac_drbg_reseed(cc3xx_rt_hmac_drbg_state *st, const uint8_t *entropy, size_t entropy_len,
                              const uint8_t *add, size_t add_len);
/* Generates out_bits (a multiple of 8, at most 2^19) into out, with optional
 * additional input; CC3XX_RT_DRBG_RESEED_REQUIRED when a reseed is due. */
int cc3xx_rt_hmac_drbg_generate(cc3xx_rt_hmac_drbg_state *st, uint8_t *out, size_t out_bits, const uint8_t *add,
                                size_t add_len);
/* Generate calls since the last instantiate or reseed. */
uint32_t cc3xx_rt_hmac_drbg_reseed_counter(const cc3xx_rt_hmac_drbg_state *st);

/* Power management: the engine stays powered while the counter is above 0. */
int cc3xx_rt_pm_get(void);
int cc3xx_rt_pm_put(void);
uint32_t cc3xx_rt_pm_count(void);

/* Abort hook: called on a fatal runtime condition; must not return. */
struct cc3xx_rt_abort_apis {
  void *context;
  void (*abort_fn)(void *context, const char *reason);
};
void cc3xx_rt_set_abort(const cc3xx_rt_abort_apis *apis);
[[noreturn]] void cc3xx_rt_abort(const char *reason);

/* Mutex hooks for the hardware lock; results 0 or non-zero. Without hooks
 * locking always succeeds (single-threaded boot images). */
struct cc3xx_rt_mutex_apis {
  int (*lock)(void *mutex);
  int (*unlock)(void *mutex);
};
void cc3xx_rt_set_mutex_apis(const cc3xx_rt_mutex_apis *apis, void *hw_mutex);
/* Takes / releases the hardware lock; a failure aborts with "Fail to acquire mutex\n". */
void cc3xx_rt_hw_lock(void);
void cc3xx_rt_hw_unlock(void);

/* Simulation controls: back to the power-on state (as after a reset), and
 * the generate calls allowed between reseeds. */
void cc3xx_rt_sim_reset(void);
void cc3xx_rt_sim_set_reseed_limit(uint32_t generates);
