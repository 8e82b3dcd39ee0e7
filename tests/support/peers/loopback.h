// Loopback helpers shared by the test peers and the tests that start them:
// picking a port nobody listens on and probing whether a port accepts.
// Header-only, so that any test program can use them without a source.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace peers {

// 127.0.0.1:port.
inline sockaddr_in loopback_addr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A loopback TCP port nobody listens on now (a socket bound to port 0,
// closed again); 0 if none could be had.
inline uint16_t free_loopback_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback_addr(0);
  socklen_t l = sizeof(a);
  uint16_t port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &l) == 0) {
    port = ntohs(a.sin_port);
  }
  if (s >= 0) {
    ::close(s);
  }
  return port;
}

// Whether 127.0.0.1:port accepts a TCP connection now.
inline bool loopback_accepts(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    return false;
  }
  sockaddr_in a = loopback_addr(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
  ::close(s);
  return ok;
}

}  // namespace peers
