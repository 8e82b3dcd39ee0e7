/*
 * Result codes of the CryptoCell platform layer, and the mapping of the
 * runtime's init errors onto them.
 */
#pragma once

inline constexpr int VLK_CC3XX_PLATFORM_SUCCESS = 0;
inline constexpr int VLK_CC3XX_PLATFORM_ERROR_INVALID_PARAM = -28673;
inline constexpr int VLK_CC3XX_PLATFORM_ERROR_INTERNAL = -28674;
inline constexpr int VLK_CC3XX_PLATFORM_ERROR_RNG_TEST_FAILED = -28675;
inline constexpr int VLK_CC3XX_PLATFORM_ERROR_HW_VERSION_FAILED = -28676;
inline constexpr int VLK_CC3XX_PLATFORM_ERROR_HMAC_DRBG_NOT_INITIALIZED = -28696;
inline constexpr int VLK_CC3XX_PLATFORM_ERROR_HMAC_DRBG_REQUEST_TOO_BIG = -28706;

/* Runtime init errors: 1 and 2 invalid parameter, 3 and 4 internal, 5 and
 * 6-7 the two library init failures, anything else internal. */
constexpr int vlk_cc3xx_platform_map_init_error(int rt) {
  switch (rt) {
    case 0: return VLK_CC3XX_PLATFORM_SUCCESS;
    case 1:
    case 2: return VLK_CC3XX_PLATFORM_ERROR_INVALID_PARAM;
    case 5: return VLK_CC3XX_PLATFORM_ERROR_RNG_TEST_FAILED;
    case 6:
    case 7: return VLK_CC3XX_PLATFORM_ERROR_HW_VERSION_FAILED;
    default: return VLK_CC3XX_PLATFORM_ERROR_INTERNAL;
  }
}
