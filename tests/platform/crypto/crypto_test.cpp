// The CryptoCell-310 bootloader library (identification, SHA-256, ECDSA
// P-256 verification) and the CryptoCell runtime (init, TRNG, HMAC-DRBG,
// power counter) on the simulated chip's engine.
#include <gtest/gtest.h>
#include <mbedtls/hmac_drbg.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/cc310_bl.h"
#include "crypto/cc3xx_rt.h"
#include "sign/sign.h"
#include "soc/chip.h"
#include "soc/regs/misc.h"

namespace {

// Byte i is i * 31 + 7 cut to 8 bits, so pattern(3) gives 7, 38, 69. The same length always gives
// the same bytes, and a shorter pattern is the start of a longer one.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  return v;
}

// The Cc310Bl tests have no fixture that resets the chip, so whatever a test writes here stays in
// force for the code that runs after it.
void engine(bool on) { SOC_CRYPTOCELL_S.ENABLE().write(on ? 1 : 0); }

TEST(Cc310Bl, InitChecksTheEngineIdentification) {
  engine(false);
  EXPECT_EQ(vlk_cc310_bl_init(), VLK_CC310_BL_ERR_WRONG_ENGINE);  // registers read 0 while off
  engine(true);
  EXPECT_EQ(vlk_cc310_bl_init(), VLK_CC310_BL_SUCCESS);
  engine(false);
}

TEST(Cc310Bl, Sha256MatchesInAnySplitAndGuardsItsContext) {
  // 70000 bytes are more than twice 0x8000, so at the 0x8000 split the first update takes 32768
  // bytes and the second the other 37232.
  std::vector<uint8_t> data = pattern(70000);
  uint8_t expect[32];
  mbedtls_sha256_ret(data.data(), data.size(), expect, 0);
  // The first and last splits make one of the two updates empty, so a zero-length update must be
  // accepted and change nothing. Split 1 leaves a partial block in the context between the calls,
  // while 64 ends exactly on a SHA-256 block.
  for (size_t split : {size_t{0}, size_t{1}, size_t{64}, size_t{0x8000}, data.size()}) {
    vlk_cc310_bl_hash_context_sha256_t ctx;
    vlk_cc310_bl_hash_digest_sha256_t digest;
    ASSERT_EQ(vlk_cc310_bl_hash_sha256_init(&ctx), 0u);
    ASSERT_EQ(vlk_cc310_bl_hash_sha256_update(&ctx, data.data(), static_cast<uint32_t>(split)), 0u);
    ASSERT_EQ(vlk_cc310_bl_hash_sha256_update(&ctx, data.data() + split, static_cast<uint32_t>(data.size() - split)),
              0u);
    ASSERT_EQ(vlk_cc310_bl_hash_sha256_finalize(&ctx, &digest), 0u);
    EXPECT_EQ(std::memcmp(digest, expect, 32), 0) << split;
    // A finalized context must be initialised again.
    EXPECT_EQ(vlk_cc310_bl_hash_sha256_update(&ctx, data.data(), 1), VLK_CC310_BL_HASH_ERR_CONTEXT_NOT_INIT);
  }
  // The braces matter: a zeroed context must be recognised as not initialised, whereas one without
  // them would hold indeterminate bytes and the result below would depend on chance.
  vlk_cc310_bl_hash_context_sha256_t ctx{};
  vlk_cc310_bl_hash_digest_sha256_t digest;
  EXPECT_EQ(vlk_cc310_bl_hash_sha256_finalize(&ctx, &digest), VLK_CC310_BL_HASH_ERR_CONTEXT_NOT_INIT);
  EXPECT_EQ(vlk_cc310_bl_hash_sha256_init(nullptr), VLK_CC310_BL_HASH_ERR_NO_CONTEXT);
  ASSERT_EQ(vlk_cc310_bl_hash_sha256_init(&ctx), 0u);
  // The context is valid here, so the missing output is the only possible reason for the error.
  EXPECT_EQ(vlk_cc310_bl_hash_sha256_finalize(&ctx, nullptr), VLK_CC310_BL_HASH_ERR_NO_OUTPUT);
}

TEST(Cc310Bl, EcdsaVerifiesOnlyTheSignedHashWithTheRightKey) {
  sign::key k = sign::key::generate();
  sign::key other = sign::key::generate();
  sign::bytes hash = sign::sha256(pattern(100));
  sign::bytes sig = k.sign_hash(hash);
  sign::bytes pub = k.public_key();
  sign::bytes pub2 = other.public_key();
  vlk_cc310_bl_ecdsa_verify_context_secp256r1_t ctx;
  // The byte vectors are reinterpreted as the library's key and signature structs, so they must be
  // at least as long as those structs. The context is shared by the calls, so each verification
  // starts on whatever the previous one left in it.
  auto verify = [&](const sign::bytes &p, const sign::bytes &s, const sign::bytes &h, uint32_t len) {
    return vlk_cc310_bl_ecdsa_verify_secp256r1(&ctx, reinterpret_cast<const vlk_cc310_bl_ecc_public_key_secp256r1_t *>(p.data()),
                                               reinterpret_cast<const vlk_cc310_bl_ecc_signature_secp256r1_t *>(s.data()),
                                               h.data(), len);
  };
  EXPECT_EQ(verify(pub, sig, hash, 32), VLK_CC310_BL_SUCCESS);
  EXPECT_EQ(verify(pub2, sig, hash, 32), VLK_CC310_BL_ECDSA_ERR_VERIFY_FAILED);
  sign::bytes bad_hash = hash;
  bad_hash[31] ^= 1;
  EXPECT_EQ(verify(pub, sig, bad_hash, 32), VLK_CC310_BL_ECDSA_ERR_VERIFY_FAILED);
  sign::bytes off_curve = pub;
  // One changed bit in the last byte of the key gives a point that is no longer on the curve. The
  // library reports it with the same code as a signature that does not match, so callers can't
  // tell the two apart.
  off_curve[63] ^= 1;
  EXPECT_EQ(verify(off_curve, sig, hash, 32), VLK_CC310_BL_ECDSA_ERR_VERIFY_FAILED);
  // The hash bytes are the right ones and only the stated length is wrong, which gets its own
  // error instead of a failed verification.
  EXPECT_EQ(verify(pub, sig, hash, 31), VLK_CC310_BL_ECDSA_ERR_BAD_HASH);
  // Key and signature are null as well, so this also fixes which error wins: the missing context
  // is reported.
  EXPECT_EQ(vlk_cc310_bl_ecdsa_verify_secp256r1(nullptr, nullptr, nullptr, hash.data(), 32),
            VLK_CC310_BL_ECDSA_ERR_NO_CONTEXT);
}

class Cc3xxRt : public ::testing::Test {
 protected:
  // Tests leave settings behind, such as a generator told to fail or a reseed limit of 3, so chip
  // and runtime are both reset before each test.
  void SetUp() override {
    soc_reset();
    cc3xx_rt_sim_reset();
  }
};

TEST_F(Cc3xxRt, InitWithRngSamplesTheGeneratorAndLeavesTheEngineOff) {
  soc_cryptocell_trng_fail(true);
  // A failed start must not count as initialised, yet it must not block a later attempt either:
  // the same call succeeds below once the generator works again.
  EXPECT_EQ(cc3xx_rt_init(true), CC3XX_RT_ERR_ENTROPY);
  EXPECT_FALSE(cc3xx_rt_rng_initialized());
  soc_cryptocell_trng_fail(false);
  ASSERT_EQ(cc3xx_rt_init(true), CC3XX_RT_OK);
  EXPECT_TRUE(cc3xx_rt_initialized());
  EXPECT_TRUE(cc3xx_rt_rng_initialized());
  EXPECT_EQ(SOC_CRYPTOCELL_S.ENABLE().read(), 0u);
}

TEST_F(Cc3xxRt, TrngReadsUpTo24Bytes) {
  // One byte larger than the limit, so that the request for 25 bytes is refused for its length and
  // not for lack of room.
  uint8_t buf[25] = {};
  EXPECT_EQ(cc3xx_rt_trng_read(buf, 24), CC3XX_RT_ERR_NOT_INITIALIZED);
  ASSERT_EQ(cc3xx_rt_init(true), CC3XX_RT_OK);
  EXPECT_EQ(cc3xx_rt_trng_read(buf, 25), CC3XX_RT_ERR_BAD_PARAM);
  EXPECT_EQ(cc3xx_rt_trng_read(nullptr, 4), CC3XX_RT_ERR_NULL_PARAM);
  uint8_t a[24], b[24];
  ASSERT_EQ(cc3xx_rt_trng_read(a, 24), CC3XX_RT_OK);
  ASSERT_EQ(cc3xx_rt_trng_read(b, 24), CC3XX_RT_OK);
  // Two random 24-byte reads would be equal by chance once in 2^192, so a match means the
  // generator repeats itself.
  EXPECT_NE(std::memcmp(a, b, 24), 0);
  // The generator breaks after a good start here, so each read has to report the failure itself
  // and can't rely on the check made by the initialisation.
  soc_cryptocell_trng_fail(true);
  EXPECT_EQ(cc3xx_rt_trng_read(a, 24), CC3XX_RT_ERR_ENTROPY);
}

// The DRBG against mbedTLS's HMAC-DRBG (SHA-256, no prediction resistance).
TEST_F(Cc3xxRt, HmacDrbgMatchesTheReferenceAndAsksForReseed) {
  std::vector<uint8_t> entropy = pattern(24), pers = {'c', 'v'}, add = {1, 2, 3}, reseed = pattern(32);
  std::vector<uint8_t> seed = entropy;
  // The reference takes its seed material as one string, while the runtime takes entropy and
  // personalization apart. Joining them in this order, 24 + 2 = 26 bytes, gives both the same
  // starting state.
  seed.insert(seed.end(), pers.begin(), pers.end());
  mbedtls_hmac_drbg_context ref;
  mbedtls_hmac_drbg_init(&ref);
  ASSERT_EQ(mbedtls_hmac_drbg_seed_buf(&ref, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), seed.data(), seed.size()),
            0);
  cc3xx_rt_hmac_drbg_state st;
  ASSERT_EQ(cc3xx_rt_hmac_drbg_instantiate(&st, entropy.data(), entropy.size(), pers.data(), pers.size()), 0);
  // The steps run in order on the same two states, so a state that drifts in one step also spoils
  // the later ones. With 32 bytes per HMAC output, 16 uses part of a block, 32 exactly one, 65
  // needs three (32 + 32 + 1) and 100 needs four.
  struct Step {
    size_t len;
    bool with_add;
    bool reseed_first;
  } steps[] = {{16, false, false}, {100, true, false}, {32, false, true}, {65, true, false}};
  for (const Step &s : steps) {
    if (s.reseed_first) {
      ASSERT_EQ(cc3xx_rt_hmac_drbg_reseed(&st, reseed.data(), reseed.size(), nullptr, 0), 0);
      // An HMAC-DRBG reseed is its update function run on the new entropy, so an update with the
      // same bytes brings the reference to the same state without an entropy callback.
      ASSERT_EQ(mbedtls_hmac_drbg_update_ret(&ref, reseed.data(), reseed.size()), 0);
    }
    std::vector<uint8_t> got(s.len), want(s.len);
    // The runtime counts the requested length in bits and the reference in bytes: 16 bytes are
    // asked for as 128 here and as 16 below.
    ASSERT_EQ(cc3xx_rt_hmac_drbg_generate(&st, got.data(), s.len * 8, s.with_add ? add.data() : nullptr,
                                          s.with_add ? add.size() : 0),
              0);
    ASSERT_EQ(mbedtls_hmac_drbg_random_with_add(&ref, want.data(), s.len, s.with_add ? add.data() : nullptr,
                                                 s.with_add ? add.size() : 0),
              0);
    EXPECT_EQ(got, want) << s.len;
  }
  mbedtls_hmac_drbg_free(&ref);
  // The counter starts at 1 and rises with each generate call. The reseed before the third step
  // sets it back to 1, and the two calls after it make 3; without that restart it would be 5.
  EXPECT_EQ(cc3xx_rt_hmac_drbg_reseed_counter(&st), 3u);
  // The counter is 3 now, which the limit still allows. The next call succeeds and raises it to 4,
  // so the one after that is refused until a reseed.
  cc3xx_rt_sim_set_reseed_limit(3);
  uint8_t out[8];
  EXPECT_EQ(cc3xx_rt_hmac_drbg_generate(&st, out, 64, nullptr, 0), 0);
  EXPECT_EQ(cc3xx_rt_hmac_drbg_generate(&st, out, 64, nullptr, 0), CC3XX_RT_DRBG_RESEED_REQUIRED);
  ASSERT_EQ(cc3xx_rt_hmac_drbg_reseed(&st, reseed.data(), 24, nullptr, 0), 0);
  EXPECT_EQ(cc3xx_rt_hmac_drbg_generate(&st, out, 64, nullptr, 0), 0);
  // 7 bits are not a whole number of bytes.
  EXPECT_EQ(cc3xx_rt_hmac_drbg_generate(&st, out, 7, nullptr, 0), CC3XX_RT_ERR_BAD_PARAM);
  // 0x10001 bytes are one more than a single request may ask for, and 0x10000 bytes are just
  // accepted. That last call also shows that refused requests don't use up the reseed limit of 3:
  // the counter stood at 2 before the two refusals.
  std::vector<uint8_t> big(0x10001);
  EXPECT_EQ(cc3xx_rt_hmac_drbg_generate(&st, big.data(), big.size() * 8, nullptr, 0), CC3XX_RT_ERR_BAD_PARAM);
  EXPECT_EQ(cc3xx_rt_hmac_drbg_generate(&st, big.data(), 0x10000 * 8, nullptr, 0), 0);
  cc3xx_rt_hmac_drbg_state fresh{};
  EXPECT_EQ(cc3xx_rt_hmac_drbg_generate(&fresh, out, 64, nullptr, 0), CC3XX_RT_ERR_NOT_INITIALIZED);
}

// Result of fake_lock: 0 lets the runtime take the lock, 1 makes it treat the mutex as not
// acquired.
int g_fail_lock;
int fake_lock(void *) { return g_fail_lock; }
int fake_unlock(void *) { return 0; }
void print_abort(void *, const char *reason) { std::fputs(reason, stderr); }

TEST_F(Cc3xxRt, PowerCounterAndHooks) {
  // Nothing holds the engine yet, so a release must be refused instead of taking the counter below
  // zero. Acquisitions then nest: two gets and one put leave 1.
  EXPECT_EQ(cc3xx_rt_pm_put(), CC3XX_RT_ERR_BAD_PARAM);
  ASSERT_EQ(cc3xx_rt_pm_get(), 0);
  ASSERT_EQ(cc3xx_rt_pm_get(), 0);
  EXPECT_EQ(cc3xx_rt_pm_count(), 2u);
  ASSERT_EQ(cc3xx_rt_pm_put(), 0);
  EXPECT_EQ(cc3xx_rt_pm_count(), 1u);
  // Static, so the table outlives this test even if the runtime keeps only the pointer.
  static const cc3xx_rt_mutex_apis apis = {fake_lock, fake_unlock};
  cc3xx_rt_set_mutex_apis(&apis, nullptr);
  g_fail_lock = 0;
  cc3xx_rt_hw_lock();
  cc3xx_rt_hw_unlock();
  static const cc3xx_rt_abort_apis abort_apis = {nullptr, print_abort};
  cc3xx_rt_set_abort(&abort_apis);
  g_fail_lock = 1;
  // print_abort writes the reason to stderr, where the death test looks for the text, and then
  // returns, so ending the process is left to the runtime. The statement runs in a child process,
  // and the test process itself survives.
  EXPECT_DEATH(cc3xx_rt_hw_lock(), "Fail to acquire mutex");
}

}  // namespace
