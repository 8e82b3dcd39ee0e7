// Asks mbedTLS's PSA crypto, which the crypto partition runs, for random
// bytes: it answers only once its init has run. Apart from the test, whose
// headers declare the PSA client names that mbedTLS's repeat.
#include <psa/crypto.h>

int psa_engine_random_status(void) {
  uint8_t buf[16];
  return psa_generate_random(buf, sizeof(buf));
}
