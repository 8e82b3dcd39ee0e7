/*
 * The crypto partition's engine: the PSA crypto implementation of mbedTLS
 * (its key store, drivers and random generator). Kept apart from the
 * runtime's own PSA client declarations, which mbedTLS's headers repeat.
 */
#include <psa/crypto.h>

psa_status_t tfm_crypto_engine_init(void) { return psa_crypto_init(); }
