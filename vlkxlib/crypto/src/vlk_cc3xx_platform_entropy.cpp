/*
 * TRNG entropy: engine reads under the hardware lock, with the engine kept
 * out of power saving meanwhile.
 */
#include "vlk_cc3xx_platform_entropy.h"

#include "crypto/cc3xx_rt.h"

// A zero length may come with a null buf and succeeds without a read. After a failed read,
// *delivered stays 0 though buf may already hold earlier pieces.
int vlk_cc3xx_platform_entropy_get(uint8_t *buf, size_t length, size_t *delivered) {
  if (delivered == nullptr || (buf == nullptr && length > 0)) {
    return VLK_CC3XX_PLATFORM_ERROR_INVALID_PARAM;
  }
  *delivered = 0;
  cc3xx_rt_hw_lock();
  if (cc3xx_rt_pm_get() != 0) {
    cc3xx_rt_abort("Fail to increase PM counter\n");
  }
  int rc = CC3XX_RT_OK;
  for (size_t off = 0; off < length && rc == CC3XX_RT_OK;) {
    // The last piece is the remainder: 60 bytes are read as 24, 24 and 12.
    size_t n = length - off < VLK_CC3XX_PLATFORM_ENTROPY_PIECE ? length - off : VLK_CC3XX_PLATFORM_ENTROPY_PIECE;
    rc = cc3xx_rt_trng_read(buf + off, n);
    off += n;
  }
  if (cc3xx_rt_pm_put() != 0) {
    cc3xx_rt_abort("Fail to decrease PM counter\n");
  }
  cc3xx_rt_hw_unlock();
  // Checked only now, so a failed read also releases the power count and lock.
  if (rc != CC3XX_RT_OK) {
    return VLK_CC3XX_PLATFORM_ERROR_INTERNAL;
  }
  *delivered = length;
  return VLK_CC3XX_PLATFORM_SUCCESS;
}
