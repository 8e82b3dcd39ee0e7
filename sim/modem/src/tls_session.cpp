/*
 * TLS and DTLS sessions of the modem's sockets through mbedTLS: the
 * configuration from the credential store (CA chain for verification, own
 * certificate and key, pre-shared key and identity), peer verification and
 * host-name check as the socket asks, and non-blocking I/O on the host
 * socket with the DTLS retransmission timer.
 */
#include "tls_session.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/timing.h>
#include <mbedtls/x509_crt.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "sim_modem/sock.h"

// The mbedTLS objects point at each other: ssl refers to conf, conf to drbg, ca, own and key, and
// the I/O callbacks receive the address of this struct. It must therefore stay at one address for
// the life of the session, which the heap allocation in create() ensures. The socket fd is only
// borrowed; the destructor does not close it.
struct tls_session::impl {
  int fd = -1;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  mbedtls_x509_crt ca;
  mbedtls_x509_crt own;
  mbedtls_pk_context key;
  mbedtls_timing_delay_context timer;
  std::vector<uint8_t> psk;
  std::string identity;

  // All the contexts the destructor frees are initialised here, so create() can give up at any
  // step and still be cleaned up.
  impl() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    mbedtls_x509_crt_init(&ca);
    mbedtls_x509_crt_init(&own);
    mbedtls_pk_init(&key);
  }
  ~impl() {
    // The users go before what they refer to: ssl before conf, conf before the certificates and
    // key, drbg before its entropy source.
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&ca);
    mbedtls_x509_crt_free(&own);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

namespace {

int bio_send(void *ctx, const unsigned char *buf, size_t len) {
  int fd = static_cast<tls_session::impl *>(ctx)->fd;
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // could end the whole process.
  ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
  if (n >= 0) {
    return static_cast<int>(n);
  }
  // An interrupted call is reported like a full socket buffer, so mbedTLS keeps its state and the
  // caller simply tries again.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? MBEDTLS_ERR_SSL_WANT_WRITE
                                                                    : MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void *ctx, unsigned char *buf, size_t len) {
  int fd = static_cast<tls_session::impl *>(ctx)->fd;
  ssize_t n = ::recv(fd, buf, len, 0);
  // A result of 0 is passed on as it is; on a stream mbedTLS takes it as the end of the
  // connection.
  if (n >= 0) {
    return static_cast<int>(n);
  }
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? MBEDTLS_ERR_SSL_WANT_READ
                                                                    : MBEDTLS_ERR_NET_RECV_FAILED;
}

/* PEM needs its terminating NUL counted; DER is taken as it is. */
int parse_crt(mbedtls_x509_crt *crt, const std::string &content) {
  return mbedtls_x509_crt_parse(crt, reinterpret_cast<const unsigned char *>(content.c_str()), content.size() + 1);
}

// Turns each pair of digits into a byte, "0a1f" into 0x0a 0x1f. An odd length fails before out is
// touched; a bad digit may leave it partly filled.
bool hex_decode(const std::string &hex, std::vector<uint8_t> *out) {
  if (hex.size() % 2) {
    return false;
  }
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char b[3] = {hex[i], hex[i + 1], 0};
    char *end;
    long v = std::strtol(b, &end, 16);
    if (*end) {
      return false;
    }
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::string mbed_error(int rc) {
  char buf[128];
  mbedtls_strerror(rc, buf, sizeof(buf));
  return buf;
}

}  // namespace

std::unique_ptr<tls_session> tls_session::create(int fd, const tls_params &params, std::string *error) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<tls_session> s(new tls_session);
  s->p_ = std::make_unique<impl>();
  impl &p = *s->p_;
  p.fd = fd;
  // Needs a non-null error. Returning null also destroys s, which frees whatever was set up so
  // far.
  auto bad = [error](const std::string &why) {
    *error = why;
    return nullptr;
  };
  static const char kPers[] = "sim_modem_tls";
  if (mbedtls_ctr_drbg_seed(&p.drbg, mbedtls_entropy_func, &p.entropy, reinterpret_cast<const unsigned char *>(kPers),
                            sizeof(kPers)) != 0) {
    return bad("random generator");
  }
  if (mbedtls_ssl_config_defaults(&p.conf, params.server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                  params.datagram ? MBEDTLS_SSL_TRANSPORT_DATAGRAM : MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    return bad("configuration");
  }
  // Version 3.3 on the wire is TLS 1.2, and DTLS 1.2 for datagrams; equal limits leave no other
  // version to negotiate.
  mbedtls_ssl_conf_min_version(&p.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_max_version(&p.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_rng(&p.conf, mbedtls_ctr_drbg_random, &p.drbg);

  // CA chains of all tags add up in one list, while certificate, key and PSK each come from the
  // first tag that supplies one. With tags 1 and 2, the certificate may come from 1 and the key
  // from 2.
  bool have_ca = false, have_own = false, have_key = false;
  for (uint32_t tag : params.tags) {
    std::string c;
    if (sim_modem_cred_read(tag, SIM_MODEM_CRED_CA_CHAIN, &c)) {
      // A positive result counts certificates of a PEM chain that did not parse while others did;
      // only a negative one is a failure here.
      if (parse_crt(&p.ca, c) < 0) {
        return bad("CA chain of tag " + std::to_string(tag));
      }
      have_ca = true;
    }
    if (!have_own && sim_modem_cred_read(tag, SIM_MODEM_CRED_PUBLIC_CERT, &c)) {
      if (parse_crt(&p.own, c) < 0) {
        return bad("certificate of tag " + std::to_string(tag));
      }
      have_own = true;
    }
    if (!have_key && sim_modem_cred_read(tag, SIM_MODEM_CRED_PRIVATE_KEY, &c)) {
      if (mbedtls_pk_parse_key(&p.key, reinterpret_cast<const unsigned char *>(c.c_str()), c.size() + 1, nullptr,
                               0) != 0) {
        return bad("private key of tag " + std::to_string(tag));
      }
      have_key = true;
    }
    // The identity is read from the tag that gave the PSK, so the two stay matched.
    if (p.psk.empty() && sim_modem_cred_read(tag, SIM_MODEM_CRED_PSK, &c)) {
      if (!hex_decode(c, &p.psk)) {
        return bad("PSK of tag " + std::to_string(tag));
      }
      (void)sim_modem_cred_read(tag, SIM_MODEM_CRED_IDENTITY, &p.identity);
    }
  }
  // A certificate without its key, or the reverse, is ignored for a client; a server then needs a
  // PSK instead.
  if (have_own && have_key && mbedtls_ssl_conf_own_cert(&p.conf, &p.own, &p.key) != 0) {
    return bad("own certificate");
  }
  if (params.server && !(have_own && have_key) && p.psk.empty()) {
    return bad("server role without certificate and key");
  }
  if (!p.psk.empty() &&
      mbedtls_ssl_conf_psk(&p.conf, p.psk.data(), p.psk.size(), reinterpret_cast<const unsigned char *>(p.identity.data()),
                           p.identity.size()) != 0) {
    return bad("pre-shared key");
  }
  // Values above 1 all mean required. With optional, mbedTLS completes the handshake even when the
  // certificate does not verify.
  int authmode = params.peer_verify == 0   ? MBEDTLS_SSL_VERIFY_NONE
                 : params.peer_verify == 1 ? MBEDTLS_SSL_VERIFY_OPTIONAL
                                           : MBEDTLS_SSL_VERIFY_REQUIRED;
  mbedtls_ssl_conf_authmode(&p.conf, authmode);
  if (have_ca) {
    mbedtls_ssl_conf_ca_chain(&p.conf, &p.ca, nullptr);
  }
  if (params.datagram) {
    // The wait for a lost flight starts at 500 ms and doubles through 1000, 2000 and 4000 up to
    // 8000 ms, after which the handshake times out.
    mbedtls_ssl_conf_handshake_timeout(&p.conf, 500, 8000);
  }
  // Binds conf to the session, so the shared settings have to be complete by now; what follows
  // belongs to this session alone.
  if (mbedtls_ssl_setup(&p.ssl, &p.conf) != 0) {
    return bad("session");
  }
  // The name is both sent to the server as SNI and compared with its certificate.
  if (!params.server && !params.hostname.empty() && mbedtls_ssl_set_hostname(&p.ssl, params.hostname.c_str()) != 0) {
    return bad("host name");
  }
  mbedtls_ssl_set_bio(&p.ssl, &p, bio_send, bio_recv, nullptr);
  if (params.datagram) {
    // mbedTLS refuses a DTLS handshake without timer callbacks, as it has to know when to
    // retransmit.
    mbedtls_ssl_set_timer_cb(&p.ssl, &p.timer, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
  }
  return s;
}

// Defined here because destroying p_ needs the complete impl type.
tls_session::~tls_session() = default;

int tls_session::handshake() {
  int rc = mbedtls_ssl_handshake(&p_->ssl);
  // Tells the caller which socket event to wait for, and is cleared once the handshake finishes or
  // waits for input. read() leaves the flag alone.
  want_write_ = rc == MBEDTLS_ERR_SSL_WANT_WRITE;
  if (rc == 0) {
    return 0;
  }
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
    return 1;
  }
  error_ = mbed_error(rc);
  return -1;
}

int tls_session::read(uint8_t *buf, size_t len) {
  int rc = mbedtls_ssl_read(&p_->ssl, buf, len);
  if (rc > 0) {
    return rc;
  }
  // A connection that ends without a close notification is reported just like an orderly close.
  if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
    return 0;
  }
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
    return -1;
  }
  error_ = mbed_error(rc);
  return -2;
}

// After 40 bytes are read of a 100-byte record, 60 remain here, and polling the socket would not
// reveal them.
bool tls_session::pending() const { return mbedtls_ssl_get_bytes_avail(&p_->ssl) > 0; }

// May take less than len: a stream write longer than one record is cut to the record limit, and
// the caller sends the rest. After -1, mbedTLS expects the call to be repeated with the same data
// and length.
int tls_session::write(const uint8_t *buf, size_t len) {
  int rc = mbedtls_ssl_write(&p_->ssl, buf, len);
  want_write_ = rc == MBEDTLS_ERR_SSL_WANT_WRITE;
  if (rc >= 0) {
    return rc;
  }
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
    return -1;
  }
  // For a datagram session, data that exceeds one record cannot be split and ends up here. The
  // session stays usable and error_ is left unchanged.
  if (rc == MBEDTLS_ERR_SSL_BAD_INPUT_DATA) {
    return -3;
  }
  error_ = mbed_error(rc);
  return -2;
}

// mbedTLS gives the suite by name, which is looked up again for its number:
// TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256 gives 0xC02B.
uint32_t tls_session::ciphersuite() const {
  const char *name = mbedtls_ssl_get_ciphersuite(&p_->ssl);
  return name ? static_cast<uint32_t>(mbedtls_ssl_get_ciphersuite_id(name)) : 0;
}
