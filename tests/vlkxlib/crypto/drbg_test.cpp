// The HMAC-DRBG wrappers: their error codes, instantiation once, the
// reseed on the context's interval and the reseed-and-retry when the
// generator asks for one, and entropy reads in 24-byte pieces.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/cc3xx_rt.h"
#include "soc/chip.h"
#include "vlk_cc3xx_platform_entropy.h"
#include "vlk_cc3xx_platform_hmac_drbg.h"

namespace {

class Drbg : public ::testing::Test {
 protected:
  void SetUp() override {
    soc_reset();
    // Several tests end with the entropy source failing, so it has to work again before the init
    // below.
    soc_cryptocell_trng_fail(false);
    cc3xx_rt_sim_reset();
    ASSERT_EQ(cc3xx_rt_init(true), CC3XX_RT_OK);
    ctx = {};
    ASSERT_EQ(vlk_cc3xx_platform_hmac_drbg_init(&ctx, nullptr, 0), 0);
  }
  vlk_cc3xx_platform_hmac_drbg_context_t ctx{};
};

TEST_F(Drbg, ErrorCodes) {
  // One byte more than the largest request accepted (65536), so that the rejected size of 65537 is
  // backed by real memory too.
  std::vector<uint8_t> out(0x10001);
  size_t written = 7;
  vlk_cc3xx_platform_hmac_drbg_context_t fresh{};
  const uint8_t add[4] = {1, 2, 3, 4};
  EXPECT_EQ(vlk_cc3xx_platform_hmac_drbg_get(&fresh, out.data(), 16, &written), -28696);
  // A null pointer for the additional input is an error only because its length is not 0.
  EXPECT_EQ(vlk_cc3xx_platform_hmac_drbg_get_with_add(&ctx, out.data(), 16, &written, nullptr, 4), -28673);
  EXPECT_EQ(vlk_cc3xx_platform_hmac_drbg_get(&ctx, out.data(), 16, nullptr), -28673);
  EXPECT_EQ(vlk_cc3xx_platform_hmac_drbg_get(&ctx, nullptr, 16, &written), -28673);
  EXPECT_EQ(vlk_cc3xx_platform_hmac_drbg_get(&ctx, out.data(), 65537, &written), -28706);
  EXPECT_EQ(vlk_cc3xx_platform_hmac_drbg_get(&ctx, out.data(), 65536, &written), 0);
  EXPECT_EQ(written, 65536u);
  // Here the null output is accepted, since nothing is to be written; with 16 bytes asked for it
  // was refused above.
  EXPECT_EQ(vlk_cc3xx_platform_hmac_drbg_get(&ctx, nullptr, 0, &written), 0);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(vlk_cc3xx_platform_hmac_drbg_get_with_add(&ctx, out.data(), 32, &written, add, sizeof(add)), 0);
  EXPECT_EQ(vlk_cc3xx_platform_hmac_drbg_init(&fresh, nullptr, 3), -28673);
  // Comes last because the failure stays switched on. The context must not be marked initialized
  // after it, or a later get would accept a state that was never seeded.
  soc_cryptocell_trng_fail(true);
  EXPECT_EQ(vlk_cc3xx_platform_hmac_drbg_init(&fresh, nullptr, 0), -28674);
  EXPECT_NE(fresh.is_initialized, VLK_CC3XX_PLATFORM_HMAC_DRBG_INITIALIZED);
}

TEST_F(Drbg, SecondInitKeepsTheState) {
  std::vector<uint8_t> a(32), b(32);
  size_t w;
  // The copy holds the generator's state from before the second init. Had that init reseeded ctx,
  // the two would give different bytes.
  vlk_cc3xx_platform_hmac_drbg_context_t copy = ctx;
  ASSERT_EQ(vlk_cc3xx_platform_hmac_drbg_init(&ctx, nullptr, 0), 0);
  ASSERT_EQ(vlk_cc3xx_platform_hmac_drbg_get(&ctx, a.data(), a.size(), &w), 0);
  ASSERT_EQ(vlk_cc3xx_platform_hmac_drbg_get(&copy, b.data(), b.size(), &w), 0);
  EXPECT_EQ(a, b);  // not reseeded: the same state gives the same bytes
  EXPECT_NE(ctx.is_initialized, 0u);
}

TEST_F(Drbg, ReseedRequestFromTheGeneratorIsRetried) {
  cc3xx_rt_sim_set_reseed_limit(2);
  std::vector<uint8_t> out(16);
  size_t w = 0;
  // Six requests against a limit of 2 cannot all succeed without a reseed, and the caller must not
  // notice any of them.
  for (int i = 0; i < 6; i++) {
    ASSERT_EQ(vlk_cc3xx_platform_hmac_drbg_get(&ctx, out.data(), out.size(), &w), 0) << i;
    EXPECT_EQ(w, out.size());
  }
  EXPECT_LE(cc3xx_rt_hmac_drbg_reseed_counter(reinterpret_cast<cc3xx_rt_hmac_drbg_state *>(ctx.buffer)), 3u);
  // Without entropy the retry cannot reseed: an internal error, nothing written.
  while (cc3xx_rt_hmac_drbg_reseed_counter(reinterpret_cast<cc3xx_rt_hmac_drbg_state *>(ctx.buffer)) <= 2) {
    // Draws until the counter is past the limit of 2, so that the very next request depends on a
    // reseed.
    ASSERT_EQ(vlk_cc3xx_platform_hmac_drbg_get(&ctx, out.data(), out.size(), &w), 0);
  }
  soc_cryptocell_trng_fail(true);
  EXPECT_EQ(vlk_cc3xx_platform_hmac_drbg_get(&ctx, out.data(), out.size(), &w), -28674);
  EXPECT_EQ(w, 0u);
}

TEST_F(Drbg, ReseedIntervalOfTheContext) {
  ctx.reseed_interval = 3;
  std::vector<uint8_t> out(8);
  size_t w;
  // The generator's state lives inside the context's buffer; this view lets the test read its
  // counter directly.
  auto *st = reinterpret_cast<cc3xx_rt_hmac_drbg_state *>(ctx.buffer);
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(vlk_cc3xx_platform_hmac_drbg_get(&ctx, out.data(), out.size(), &w), 0);
    // With an interval of 3 the counter may go one past it before the reseed sets it back, hence
    // the bound of 4 over ten requests.
    EXPECT_LE(cc3xx_rt_hmac_drbg_reseed_counter(st), 4u);
  }
  // A due reseed without entropy fails even for a zero-length request.
  while (cc3xx_rt_hmac_drbg_reseed_counter(st) < 3) {
    // Brings the counter up to the interval, so that a reseed is due on the next call.
    ASSERT_EQ(vlk_cc3xx_platform_hmac_drbg_get(&ctx, out.data(), out.size(), &w), 0);
  }
  soc_cryptocell_trng_fail(true);
  EXPECT_EQ(vlk_cc3xx_platform_hmac_drbg_get(&ctx, nullptr, 0, &w), -28674);
}

TEST_F(Drbg, GlobalContextAndOncePerBootInit) {
  EXPECT_EQ(vlk_cc3xx_platform_init_hmac_drbg(), 0);
  EXPECT_EQ(vlk_cc3xx_platform_init_hmac_drbg(), 0);
  std::vector<uint8_t> a(32, 0), b(32, 0);
  size_t w;
  // A null context selects the global one, which the init calls above set up; the second of them
  // has to succeed as well.
  ASSERT_EQ(vlk_cc3xx_platform_hmac_drbg_get(nullptr, a.data(), a.size(), &w), 0);
  ASSERT_EQ(vlk_cc3xx_platform_hmac_drbg_get(nullptr, b.data(), b.size(), &w), 0);
  EXPECT_NE(a, b);
  // Comparing with zeros shows that the buffer was really written, which the difference between a
  // and b alone would not show for a.
  EXPECT_NE(a, std::vector<uint8_t>(32, 0));
}

TEST_F(Drbg, EntropyInPieces) {
  // 61 is no multiple of 24: the pieces are 24, 24 and 13 bytes, so the short last one is covered
  // too.
  std::vector<uint8_t> buf(61, 0);
  size_t got = 0;
  EXPECT_EQ(vlk_cc3xx_platform_entropy_get(buf.data(), buf.size(), &got), 0);
  EXPECT_EQ(got, buf.size());
  EXPECT_EQ(vlk_cc3xx_platform_entropy_get(buf.data(), buf.size(), nullptr), -28673);
  EXPECT_EQ(cc3xx_rt_pm_count(), 0u);
  soc_cryptocell_trng_fail(true);
  EXPECT_EQ(vlk_cc3xx_platform_entropy_get(buf.data(), buf.size(), &got), -28674);
  // got still held 61 from the first call, so the failing call must have set it to 0.
  EXPECT_EQ(got, 0u);
  // The count has to be back at 0 on the failure path just as after the successful read.
  EXPECT_EQ(cc3xx_rt_pm_count(), 0u);
}

}  // namespace
