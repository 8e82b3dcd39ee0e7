/*
 * Start of the PSA crypto client at POST_KERNEL. The client's operations
 * run in the secure world; a failure to start stops the system.
 */
#include "rtos/kernel.h"
#include "tfm/psa_client.h"

/* The crypto partition's client. Its operations are not part of this
 * image yet: the start succeeds without contacting the partition. */
__attribute__((weak)) psa_status_t psa_crypto_init(void) { return PSA_SUCCESS; }

namespace {

int _psa_crypto_init(void) {
  if (psa_crypto_init() != PSA_SUCCESS) {
    k_panic();
  }
  return 0;
}

}  // namespace

SYS_INIT(_psa_crypto_init, POST_KERNEL, 0);

/* Referenced by the library's link options so that the init step is kept. */
extern "C" const int _psa_crypto_init_anchor = 0;
