// The PSA random wrapper's results over a stand-in DRBG that can fail or
// answer short.
#include <gtest/gtest.h>

#include "psa_driver_wrappers.h"
#include "vlk_cc3xx_platform_hmac_drbg.h"

namespace {
int g_rc;
size_t g_short;
// Starts non-null, so the first case's nullptr check can pass once the wrapper has really called
// the generator with a null context.
vlk_cc3xx_platform_hmac_drbg_context_t *g_ctx_seen = reinterpret_cast<vlk_cc3xx_platform_hmac_drbg_context_t *>(1);
}  // namespace

// Defined outside the unnamed namespace because it needs external linkage for the wrapper to link
// against it. It leaves the buffer untouched.
int vlk_cc3xx_platform_hmac_drbg_get(vlk_cc3xx_platform_hmac_drbg_context_t *ctx, uint8_t *, size_t length,
                                     size_t *written) {
  g_ctx_seen = ctx;
  *written = length - g_short;
  return g_rc;
}

namespace {

TEST(PsaDriverWrappers, RandomResults) {
  uint8_t buf[32];
  // The last case reports success but 31 of 32 bytes, so a short answer must fail by itself; two
  // different generator errors map to one status.
  struct Case {
    int rc;
    size_t short_by;
    psa_status_t want;
  } cases[] = {{0, 0, PSA_SUCCESS}, {-28674, 0, -147}, {-28706, 0, -147}, {0, 1, -148}};
  for (const auto &c : cases) {
    g_rc = c.rc;
    g_short = c.short_by;
    EXPECT_EQ(psa_driver_wrapper_get_random(nullptr, buf, sizeof(buf)), c.want);
    EXPECT_EQ(g_ctx_seen, nullptr);  // the global context
  }
  EXPECT_EQ(psa_driver_wrapper_init(), PSA_SUCCESS);
  EXPECT_EQ(psa_driver_wrapper_init_random(nullptr), PSA_SUCCESS);
  EXPECT_EQ(psa_driver_wrapper_free_random(nullptr), PSA_SUCCESS);
  psa_driver_wrapper_free();
}

}  // namespace
