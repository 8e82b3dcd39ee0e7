// A fresh P-256 device key in PEM, as the cloud tests provision it.
#pragma once

#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include <string>

namespace cloud_test {

// Seeds a random generator from the entropy source, generates a key on curve secp256r1 inside a pk
// context and writes it out as PEM. Failures are reported with EXPECT, because ASSERT needs a
// function returning void.
inline std::string make_device_key() {
  mbedtls_entropy_context e;
  mbedtls_ctr_drbg_context d;
  mbedtls_entropy_init(&e);
  mbedtls_ctr_drbg_init(&d);
  EXPECT_EQ(mbedtls_ctr_drbg_seed(&d, mbedtls_entropy_func, &e, nullptr, 0), 0);
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  EXPECT_EQ(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), 0);
  EXPECT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random, &d), 0);
  unsigned char buf[512];
  EXPECT_EQ(mbedtls_pk_write_key_pem(&pk, buf, sizeof(buf)), 0);
  mbedtls_pk_free(&pk);
  mbedtls_ctr_drbg_free(&d);
  mbedtls_entropy_free(&e);
  // The PEM writer ends its text with a NUL, so the string stops there.
  return reinterpret_cast<char *>(buf);
}

}  // namespace cloud_test
