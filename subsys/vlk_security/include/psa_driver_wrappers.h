/*
 * Entry points of the PSA crypto core into its drivers: no accelerator
 * drivers, and random numbers from the CryptoCell HMAC-DRBG.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "tfm/psa_client.h"

struct psa_driver_random_context_t {
  uint32_t unused;
};

psa_status_t psa_driver_wrapper_init(void);
void psa_driver_wrapper_free(void);
psa_status_t psa_driver_wrapper_init_random(psa_driver_random_context_t *context);
psa_status_t psa_driver_wrapper_free_random(psa_driver_random_context_t *context);
/* size bytes from the global DRBG context: PSA_ERROR_HARDWARE_FAILURE when
 * it fails, PSA_ERROR_INSUFFICIENT_ENTROPY when it gives fewer bytes. */
psa_status_t psa_driver_wrapper_get_random(psa_driver_random_context_t *context, uint8_t *output, size_t size);
