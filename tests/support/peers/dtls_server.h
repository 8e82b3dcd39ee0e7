// The DTLS side that the CoAP test peers share (mbedTLS in server role):
// the configuration from a certificate and key in PEM files, without client
// verification or cookies, and the bounded handshake of one session.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <string>

namespace peers {

class dtls_server_config {
 public:
  // Records are waited for read_timeout_ms at a time.
  dtls_server_config(const std::string &cert_file, const std::string &key_file, uint32_t read_timeout_ms) {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
    ok_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) == 0 &&
          mbedtls_x509_crt_parse_file(&cert_, cert_file.c_str()) == 0 &&
          mbedtls_pk_parse_keyfile(&key_, key_file.c_str(), nullptr) == 0 &&
          mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT) == 0 &&
          mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_) == 0;
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_dtls_cookies(&conf_, nullptr, nullptr, nullptr);
    mbedtls_ssl_conf_read_timeout(&conf_, read_timeout_ms);
  }
  ~dtls_server_config() {
    mbedtls_ssl_config_free(&conf_);
    mbedtls_x509_crt_free(&cert_);
    mbedtls_pk_free(&key_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }
  dtls_server_config(const dtls_server_config &) = delete;
  dtls_server_config &operator=(const dtls_server_config &) = delete;

  // Whether the files were read and the configuration set up.
  bool ok() const { return ok_; }
  const mbedtls_ssl_config *conf() const { return &conf_; }

 private:
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_ssl_config conf_;
  mbedtls_x509_crt cert_;
  mbedtls_pk_context key_;
  bool ok_ = false;
};

// Runs the handshake of a session set up on ssl: at most 400 rounds, while
// go_on() holds; a failure other than waiting for the client ends it. The
// last handshake result: 0 once the session is established.
template <typename F>
int dtls_handshake(mbedtls_ssl_context *ssl, F go_on) {
  int rc;
  int rounds = 0;
  while ((rc = mbedtls_ssl_handshake(ssl)) != 0 && go_on() && rounds++ < 400) {
    if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE && rc != MBEDTLS_ERR_SSL_TIMEOUT) {
      break;
    }
  }
  return rc;
}

}  // namespace peers
