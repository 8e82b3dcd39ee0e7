/*
 * PSA crypto driver wrappers of the secure image.
 */
#include "psa_driver_wrappers.h"

#include "vlk_cc3xx_platform_hmac_drbg.h"

// Only the random number call does any work: it draws on the DRBG, while set-up and teardown hold
// no state.
psa_status_t psa_driver_wrapper_init(void) { return PSA_SUCCESS; }

void psa_driver_wrapper_free(void) {}

psa_status_t psa_driver_wrapper_init_random(psa_driver_random_context_t *) { return PSA_SUCCESS; }

psa_status_t psa_driver_wrapper_free_random(psa_driver_random_context_t *) { return PSA_SUCCESS; }

psa_status_t psa_driver_wrapper_get_random(psa_driver_random_context_t *, uint8_t *output, size_t size) {
  size_t written = 0;
  if (vlk_cc3xx_platform_hmac_drbg_get(nullptr, output, size, &written) != VLK_CC3XX_PLATFORM_SUCCESS) {
    return PSA_ERROR_HARDWARE_FAILURE;
  }
  // The DRBG can report success with fewer bytes than asked for, so the count is checked as well
  // as the status.
  if (written < size) {
    return PSA_ERROR_INSUFFICIENT_ENTROPY;
  }
  return PSA_SUCCESS;
}
