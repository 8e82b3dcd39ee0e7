/*
 * Start of the PSA crypto client at POST_KERNEL: the crypto partition in
 * the secure world starts its PSA crypto implementation, and its result
 * is the client's. A failure is logged and stops the system.
 */
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "tfm/psa_client.h"

LOG_MODULE_REGISTER(psa_crypto_client, LOG_LEVEL_INF);

psa_status_t psa_crypto_init(void) {
  /* A module started without the boot chain has no secure world and so
   * nothing to start; every secure call then fails on its own. */
  if (psa_framework_version() == PSA_VERSION_NONE) {
    LOG_WRN("No secure world, PSA crypto not started");
    return PSA_SUCCESS;
  }
  psa_handle_t h = psa_connect(TFM_CRYPTO_SID, TFM_CRYPTO_VERSION);
  if (h <= 0) {
    return h < 0 ? h : PSA_ERROR_CONNECTION_REFUSED;
  }
  psa_status_t st = psa_call(h, TFM_CRYPTO_API_ID_INIT, nullptr, 0, nullptr, 0);
  psa_close(h);
  return st;
}

namespace {

int _psa_crypto_init(void) {
  psa_status_t st = psa_crypto_init();
  if (st != PSA_SUCCESS) {
    LOG_ERR("PSA crypto init failed: %d", static_cast<int>(st));
    k_panic();
  }
  return 0;
}

}  // namespace

SYS_INIT(_psa_crypto_init, POST_KERNEL, 0);

/* Referenced by the library's link options so that the init step is kept. */
extern "C" const int _psa_crypto_init_anchor = 0;
