// Echo peers on loopback (see echo_peers.h). TLS and DTLS use mbedTLS in
// server role; the DTLS server runs without cookie exchange.
#include "echo_peers.h"

#include <arpa/inet.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/timing.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace peers {
namespace {

// Sends back whatever a client sends, over plain or encrypted sockets. The echo_server constructor
// binds a kernel-chosen port and starts one thread; run() waits there for traffic and serves one
// client or datagram at a time, through echo_plain() or a tls_server session. Waits for incoming
// data are cut into short slices so that the stop flag, set by the destructor, is noticed before
// the thread is joined. One tls_server holds the certificate, key and random generator for all
// sessions of a peer.
constexpr int kPollMs = 50;

// mbedTLS's own send writes without MSG_NOSIGNAL: a client that already
// closed (reset) would end the whole test program with SIGPIPE.
int bio_send(void *ctx, const unsigned char *buf, size_t len) {
  int fd = static_cast<mbedtls_net_context *>(ctx)->fd;
  ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
  if (n >= 0) {
    return static_cast<int>(n);
  }
  // Passing conditions become WANT_WRITE, which tells mbedTLS to try again later; other errors end
  // the session.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return MBEDTLS_ERR_SSL_WANT_WRITE;
  }
  return errno == EPIPE || errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

// True when a read on fd will not block, which includes a closed or failed connection: the
// caller's next receive reports that. False means stop was set or poll failed; an interrupted poll
// is retried.
bool wait_readable(int fd, const std::atomic<bool> &stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, kPollMs);
    if (rc > 0) {
      return true;
    }
    if (rc < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}

void echo_plain(int fd, const std::atomic<bool> &stop) {
  std::vector<uint8_t> buf(16384);
  while (wait_readable(fd, stop)) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      return;
    }
    // A stream send may take only part of the data, so the rest is offered again from off.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(fd, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) {
        return;
      }
      off += w;
    }
  }
}

struct tls_server {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;

  // The contexts are initialised before any step that can fail. conf keeps pointers to cert, key
  // and drbg, so these must live as long as any session made from it.
  tls_server(const options &o, bool datagram) {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
    // Each call gives 0 on success and the first failure stops the chain. A certificate file that
    // parses only in part gives a positive count and is refused too.
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) ||
        mbedtls_x509_crt_parse_file(&cert, o.cert_file.c_str()) ||
        mbedtls_pk_parse_keyfile(&key, o.key_file.c_str(), nullptr) ||
        mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER,
                                    datagram ? MBEDTLS_SSL_TRANSPORT_DATAGRAM : MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) ||
        mbedtls_ssl_conf_own_cert(&conf, &cert, &key)) {
      throw std::runtime_error("TLS peer set-up failed");
    }
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
    if (datagram) {
      // The DTLS defaults install cookie callbacks that fail; null callbacks turn the cookie
      // exchange off, so the first ClientHello is answered directly.
      mbedtls_ssl_conf_dtls_cookies(&conf, nullptr, nullptr, nullptr);
    }
  }
  ~tls_server() {
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&cert);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }

  // One session on a connected socket: handshake, then echo records.
  void serve(int fd, bool datagram, const std::atomic<bool> &stop) {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_init(&ssl);
    mbedtls_net_context net{fd};
    mbedtls_timing_delay_context timer;
    mbedtls_ssl_setup(&ssl, &conf);
    mbedtls_ssl_set_bio(&ssl, &net, bio_send, nullptr, mbedtls_net_recv_timeout);
    // Takes effect although set-up is done, because the session refers to conf. It makes a blocked
    // read return every 50 ms, so the loops below can check stop.
    mbedtls_ssl_conf_read_timeout(&conf, kPollMs);
    if (datagram) {
      // DTLS needs a timer to resend lost handshake flights; a stream transport leaves that to
      // TCP.
      mbedtls_ssl_set_timer_cb(&ssl, &timer, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
    }
    int rc;
    int rounds = 0;
    // The round limit bounds a client that connects and stays silent: over TLS, 400 rounds of 50
    // ms are about 20 seconds.
    while ((rc = mbedtls_ssl_handshake(&ssl)) != 0 && !stop && rounds++ < 400) {
      if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE && rc != MBEDTLS_ERR_SSL_TIMEOUT) {
        break;
      }
    }
    if (rc == 0) {
      std::vector<uint8_t> buf(16384);
      while (!stop) {
        rc = mbedtls_ssl_read(&ssl, buf.data(), buf.size());
        if (rc == MBEDTLS_ERR_SSL_TIMEOUT || rc == MBEDTLS_ERR_SSL_WANT_READ) {
          continue;
        }
        if (rc <= 0) {
          break;
        }
        for (int off = 0; off < rc;) {
          int w = mbedtls_ssl_write(&ssl, buf.data() + off, static_cast<size_t>(rc - off));
          if (w <= 0) {
            break;
          }
          off += w;
        }
      }
      mbedtls_ssl_close_notify(&ssl);
    }
    mbedtls_ssl_free(&ssl);
  }
};

}  // namespace

echo_server::echo_server(const options &o) : o_(o) {
  bool dgram = o.k == kind::udp || o.k == kind::dtls;
  fd_ = ::socket(AF_INET, dgram ? SOCK_DGRAM : SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || (!dgram && ::listen(fd_, 8) != 0)) {
    throw std::runtime_error("peer bind failed");
  }
  socklen_t l = sizeof(a);
  ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
  port_ = ntohs(a.sin_port);
  // Started last, since run() uses fd_ as soon as it begins.
  th_ = std::thread([this] { run(); });
}

echo_server::~echo_server() {
  stop_ = true;
  // The thread must be gone before fd_ is closed, as it may still be polling or serving on it.
  th_.join();
  ::close(fd_);
}

void echo_server::run() {
  std::unique_ptr<tls_server> tls;
  if (o_.k == kind::tls || o_.k == kind::dtls) {
    tls = std::make_unique<tls_server>(o_, o_.k == kind::dtls);
  }
  while (wait_readable(fd_, stop_)) {
    if (o_.k == kind::udp) {
      uint8_t buf[65536];
      sockaddr_storage from;
      socklen_t fl = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
      if (n >= 0) {
        // Counted per datagram, so three from one client add three, and before the echo, so a
        // client holding its answer finds itself counted.
        served_++;
        ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
      }
      continue;
    }
    if (o_.k == kind::dtls) {
      // Tie the socket to the first client, serve it, then accept the next.
      uint8_t b;
      sockaddr_storage from;
      socklen_t fl = sizeof(from);
      // Peeking learns the sender but leaves the datagram queued; the handshake still has to read
      // it as the ClientHello.
      if (::recvfrom(fd_, &b, 1, MSG_PEEK, reinterpret_cast<sockaddr *>(&from), &fl) < 0) {
        continue;
      }
      ::connect(fd_, reinterpret_cast<sockaddr *>(&from), fl);
      served_++;
      tls->serve(fd_, true, stop_);
      sockaddr unspec{};
      // Connecting to AF_UNSPEC dissolves the tie to this client; without it the kernel would go
      // on dropping datagrams from others.
      unspec.sa_family = AF_UNSPEC;
      ::connect(fd_, &unspec, sizeof(unspec));
      continue;
    }
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      continue;
    }
    served_++;
    if (!o_.close_at_once) {
      if (tls) {
        tls->serve(c, false, stop_);
      } else {
        echo_plain(c, stop_);
      }
    }
    ::close(c);
  }
}

}  // namespace peers
