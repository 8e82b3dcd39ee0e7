// A UDP socket of a test on loopback (a port chosen by the kernel) that
// takes datagrams whole, each wait bounded.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace peers {

/* A socket of type (SOCK_DGRAM, SOCK_STREAM) bound to a loopback port the
 * kernel chose; that port in *port. */
inline int loopback_bound(int type, uint16_t *port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

struct udp_peer {
  int fd = -1;
  uint16_t port = 0;
  udp_peer() { fd = loopback_bound(SOCK_DGRAM, &port); }
  ~udp_peer() { ::close(fd); }
  udp_peer(const udp_peer &) = delete;
  udp_peer &operator=(const udp_peer &) = delete;
  /* One datagram within timeout_ms; its sender in from. */
  bool recv(std::string *data, sockaddr_in *from, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) {
      return false;
    }
    char buf[4096];
    socklen_t len = sizeof(*from);
    ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(from), &len);
    if (n < 0) {
      return false;
    }
    data->assign(buf, static_cast<size_t>(n));
    return true;
  }
};

}  // namespace peers
