/* A TLS 1.2 / DTLS 1.2 session of a modem socket over a non-blocking host
 * socket (see tls_session.cpp). */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct tls_params {
  bool datagram;
  bool server;
  uint8_t peer_verify; /* 0 none, 1 optional, 2 required */
  std::vector<uint32_t> tags;
  std::string hostname;
};

class tls_session {
 public:
  /* Set-up from the credentials of the tags; null with a reason when they
   * cannot be used. */
  static std::unique_ptr<tls_session> create(int fd, const tls_params &params, std::string *error);
  ~tls_session();

  /* 0 done, 1 call again when the socket is ready (or for DTLS after the
   * retransmission timer), -1 failed. */
  int handshake();
  /* Bytes read, 0 at the peer's close, -1 would block, -2 failed. */
  int read(uint8_t *buf, size_t len);
  /* Decrypted bytes already held from a record only partly read: the host
   * socket no longer shows them as readable. */
  bool pending() const;
  /* Bytes written, -1 would block, -2 failed, -3 record too large. */
  int write(const uint8_t *buf, size_t len);
  /* The cipher suite in use (IANA number), 0 before the handshake. */
  uint32_t ciphersuite() const;
  bool wants_write() const { return want_write_; }
  std::string last_error() const { return error_; }

  struct impl;

 private:
  tls_session() = default;
  std::unique_ptr<impl> p_;
  /* The first step sends the client's hello unasked. */
  bool want_write_ = true;
  std::string error_;
};
