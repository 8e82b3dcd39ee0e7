// Loopback helpers of the test peers (see loopback.h).
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace peers {
namespace {

sockaddr_in loopback_addr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t bound_port() {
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

}  // namespace

uint16_t free_loopback_port() {
  /* The kernel may hand out a closed port again at once: a program that
   * asks for several (a broker's listeners) must get distinct ones. */
  static std::mutex lock;
  static std::set<uint16_t> given;
  std::lock_guard<std::mutex> guard(lock);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const uint16_t port = bound_port();
    if (port == 0) {
      return 0;
    }
    if (given.insert(port).second) {
      return port;
    }
  }
  return 0;
}

bool loopback_accepts(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    return false;
  }
  sockaddr_in a = loopback_addr(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
  ::close(s);
  return ok;
}

int loopback_listener(uint16_t *port, int rcvbuf) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return -1;
  }
  /* Before listen: the connections take it over, and their window with it. */
  sockaddr_in a = loopback_addr(0);
  socklen_t l = sizeof(a);
  if ((rcvbuf > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

void loopback_read_to(int fd, std::string *got, size_t want, int timeout_ms) {
  char buf[4096];
  while (got->size() < want) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, timeout_ms) != 1) {
      return;
    }
    const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
    if (r <= 0) {
      return;
    }
    got->append(buf, static_cast<size_t>(r));
  }
}

}  // namespace peers
