/*
 * Once-per-boot start of the CryptoCell runtime with its random-number
 * generator, and the seeding of the global HMAC-DRBG context.
 */
#include "crypto/cc3xx_rt.h"
#include "vlk_cc3xx_platform_hmac_drbg.h"

namespace vlk::cc3xx {
namespace {

bool g_platform_initialized;
bool g_rng_initialized;

}  // namespace
}  // namespace vlk::cc3xx

int vlk_cc3xx_platform_init_hmac_drbg(void) {
  using namespace vlk::cc3xx;
  if (g_platform_initialized && g_rng_initialized) {
    return VLK_CC3XX_PLATFORM_SUCCESS;
  }
  int rc = vlk_cc3xx_platform_map_init_error(cc3xx_rt_init(true));
  if (rc != VLK_CC3XX_PLATFORM_SUCCESS) {
    return rc;
  }
  g_platform_initialized = true;
  rc = vlk_cc3xx_platform_hmac_drbg_init(nullptr, nullptr, 0);
  if (rc != VLK_CC3XX_PLATFORM_SUCCESS) {
    return rc;
  }
  g_rng_initialized = true;
  return VLK_CC3XX_PLATFORM_SUCCESS;
}
