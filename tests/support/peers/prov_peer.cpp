// Provisioning test server (see prov_peer.h).
#include "prov_peer.h"

#include "dtls_server.h"

#include <arpa/inet.h>
#include <mbedtls/ssl.h>
#include <mbedtls/timing.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace peers {

namespace {

constexpr int kPollMs = 50;
// mbedTLS hands a negative result of the receive callback on to the caller of the read, which is
// how this value gets from bio_recv_timeout to run().
constexpr int kNewPeer = -0x7F00;  // bio: a datagram from another address waits

struct session_io {
  int fd;
  sockaddr_in peer;
  const std::atomic<bool> *stop;
};

bool same(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

int bio_send(void *ctx, const unsigned char *buf, size_t len) {
  auto *io = static_cast<session_io *>(ctx);
  const ssize_t n = ::sendto(io->fd, buf, len, 0, reinterpret_cast<sockaddr *>(&io->peer), sizeof(io->peer));
  return n < 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : static_cast<int>(n);
}

// Waits at most kPollMs whatever mbedTLS asks for, so that run() gets to look at stop_ again soon:
// 0 (no limit) and 1000 both become 50, while 20 stays 20.
int bio_recv_timeout(void *ctx, unsigned char *buf, size_t len, uint32_t timeout_ms) {
  auto *io = static_cast<session_io *>(ctx);
  pollfd p{io->fd, POLLIN, 0};
  const int wait = timeout_ms == 0 || timeout_ms > kPollMs ? kPollMs : static_cast<int>(timeout_ms);
  if (::poll(&p, 1, wait) <= 0) {
    return MBEDTLS_ERR_SSL_TIMEOUT;
  }
  sockaddr_in from{};
  socklen_t fl = sizeof(from);
  uint8_t b;
  // Peeking one byte tells the sender but leaves the whole datagram queued. One from another
  // address thus stays there, and run() opens the next session with it.
  if (::recvfrom(io->fd, &b, 1, MSG_PEEK, reinterpret_cast<sockaddr *>(&from), &fl) < 0) {
    return MBEDTLS_ERR_SSL_TIMEOUT;
  }
  if (!same(from, io->peer)) {
    return kNewPeer;
  }
  const ssize_t n = ::recv(io->fd, buf, len, 0);
  return n < 0 ? MBEDTLS_ERR_SSL_TIMEOUT : static_cast<int>(n);
}

struct coap_msg {
  int type = 0;
  int code = 0;
  uint16_t mid = 0;
  std::vector<uint8_t> token;
  prov_request req;
};

// Fills m from one datagram and returns false where a field would run past n. A first byte of 0x44
// means version 1, type 0 (confirmable) and a token of 4 bytes.
bool coap_parse(const uint8_t *p, size_t n, coap_msg *m) {
  if (n < 4 || (p[0] >> 6) != 1) return false;
  m->type = (p[0] >> 4) & 3;
  const size_t tkl = p[0] & 15;
  m->code = p[1];
  m->mid = static_cast<uint16_t>(p[2] << 8 | p[3]);
  if (tkl > 8 || 4 + tkl > n) return false;
  m->token.assign(p + 4, p + 4 + tkl);
  size_t i = 4 + tkl;
  unsigned opt = 0;
  while (i < n && p[i] != 0xFF) {
    unsigned delta = p[i] >> 4, len = p[i] & 15;
    i++;
    // Resolves a 4-bit delta or length: 13 adds one further byte, 14 adds two, and 15 is refused.
    // A 13 followed by the byte 2 gives 15. It moves i past the bytes it used.
    auto ext = [&](unsigned v, unsigned *out) {
      if (v == 13) {
        if (i >= n) return false;
        *out = 13 + p[i++];
      } else if (v == 14) {
        if (i + 1 >= n) return false;
        *out = 269 + (p[i] << 8 | p[i + 1]);
        i += 2;
      } else if (v == 15) {
        return false;
      } else {
        *out = v;
      }
      return true;
    };
    // The order counts: the extension bytes of the delta come before those of the length, and the
    // bounds check needs i to be past both.
    if (!ext(delta, &delta) || !ext(len, &len) || i + len > n) return false;
    // Options carry the distance from the previous number, so deltas 11, 0, 4 give options 11, 11,
    // 15: two path segments and one query.
    opt += delta;
    const std::string v(reinterpret_cast<const char *>(p + i), len);
    if (opt == 11) m->req.path += (m->req.path.empty() ? "" : "/") + v;
    if (opt == 15) m->req.query += (m->req.query.empty() ? "" : "&") + v;
    i += len;
  }
  // The loop stops either at the 0xFF marker, with the payload behind it, or at the end of the
  // datagram, which leaves the payload empty.
  if (i < n) m->req.payload.assign(p + i + 1, p + n);
  m->req.method = m->code;
  m->req.confirmable = m->type == 0;
  return true;
}

// An answer to a confirmable request repeats its message id, others use mid; both repeat the
// token. With a 2-byte token the first byte of an ACK is 0x40 | 2 << 4 | 2 = 0x62.
std::vector<uint8_t> coap_answer(const coap_msg &m, const prov_answer &a, uint16_t mid) {
  std::vector<uint8_t> out;
  const int type = m.type == 0 ? 2 : 1;  // ACK or NON
  out.push_back(static_cast<uint8_t>(0x40 | type << 4 | m.token.size()));
  out.push_back(static_cast<uint8_t>(a.code));
  const uint16_t id = m.type == 0 ? m.mid : mid;
  out.push_back(static_cast<uint8_t>(id >> 8));
  out.push_back(static_cast<uint8_t>(id));
  out.insert(out.end(), m.token.begin(), m.token.end());
  if (!a.payload.empty()) {
    out.push_back(0xC1);  // Content-Format (12), one byte
    out.push_back(60);
    out.push_back(0xFF);
    out.insert(out.end(), a.payload.begin(), a.payload.end());
  }
  return out;
}

}  // namespace

prov_peer::prov_peer(const std::string &cert_file, const std::string &key_file, handler h)
    : cert_file_(cert_file), key_file_(key_file), handler_(std::move(h)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    throw std::runtime_error("prov peer bind failed");
  }
  socklen_t l = sizeof(a);
  ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
  port_ = ntohs(a.sin_port);
  // Started last, because run() uses the socket and the handler as soon as it begins. The handler
  // is called on this thread, not on the test's.
  thread_ = std::thread([this] { run(); });
}

prov_peer::~prov_peer() {
  stop_ = true;
  // Join before close: the thread polls fd_ until it sees stop_, and a closed descriptor number
  // could already belong to something else.
  thread_.join();
  ::close(fd_);
}

std::vector<prov_request> prov_peer::requests() {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}

void prov_peer::run() {
  const dtls_server_config tls(cert_file_, key_file_, kPollMs);
  const bool ok = tls.ok();
  int session = 0;
  uint16_t mid = 0x4000;
  // Polls without a datagram add up over the whole run, sessions do not reset them: 100000 of 50
  // ms each end the thread after about 5000 s of idling.
  for (int idle = 0; ok && !stop_ && idle < 100000;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) {
      idle++;
      continue;
    }
    session_io io{fd_, {}, &stop_};
    socklen_t fl = sizeof(io.peer);
    uint8_t b;
    // Only peeked at, so that the handshake below still finds the client's first datagram in the
    // queue.
    if (::recvfrom(fd_, &b, 1, MSG_PEEK, reinterpret_cast<sockaddr *>(&io.peer), &fl) < 0) {
      continue;
    }
    session++;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_init(&ssl);
    mbedtls_timing_delay_context timer;
    mbedtls_ssl_setup(&ssl, tls.conf());
    mbedtls_ssl_set_bio(&ssl, &io, bio_send, nullptr, bio_recv_timeout);
    mbedtls_ssl_set_timer_cb(&ssl, &timer, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
    // The client id of a new session is the address itself.
    mbedtls_ssl_set_client_transport_id(&ssl, reinterpret_cast<const unsigned char *>(&io.peer), sizeof(io.peer));
    int rc = dtls_handshake(&ssl, [this] { return !stop_; });
    if (rc == 0) {
      std::vector<uint8_t> buf(4096);
      // Gives up on a silent client after 2000 reads without data, at most about 100 s; any data
      // received starts the count anew.
      for (int quiet = 0; !stop_ && quiet < 2000;) {
        rc = mbedtls_ssl_read(&ssl, buf.data(), buf.size());
        if (rc == MBEDTLS_ERR_SSL_TIMEOUT || rc == MBEDTLS_ERR_SSL_WANT_READ) {
          quiet++;
          continue;
        }
        if (rc <= 0) {
          break;  // closed, or a new client waits
        }
        quiet = 0;
        coap_msg m;
        // Malformed messages and types 2 and 3 (ACK, reset) are neither recorded nor answered.
        if (!coap_parse(buf.data(), static_cast<size_t>(rc), &m) || m.type > 1) {
          continue;
        }
        m.req.session = session;
        {
          std::lock_guard<std::mutex> g(mutex_);
          requests_.push_back(m.req);
        }
        // Called with mutex_ released, so a handler may itself call requests(), which already
        // includes this request.
        const prov_answer a = handler_(m.req);
        if (a.code == 0) {
          continue;  // stay silent
        }
        const std::vector<uint8_t> out = coap_answer(m, a, mid++);
        mbedtls_ssl_write(&ssl, out.data(), out.size());
      }
      if (rc != kNewPeer) {
        mbedtls_ssl_close_notify(&ssl);
      }
    }
    mbedtls_ssl_free(&ssl);
  }
}

}  // namespace peers
