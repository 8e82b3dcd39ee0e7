// Scripted UDP peer (see udp_script_peer.h).
#include "udp_script_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace peers {

udp_script_peer::udp_script_peer(handler h) : handler_(std::move(h)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof(a);
  if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l) == 0) {
    // Port 0 in the bind let the kernel choose, so the number is read back here; port() stays 0 if
    // either call failed.
    port_ = ntohs(a.sin_port);
  }
  thread_ = std::thread([this] { run(); });
}

udp_script_peer::~udp_script_peer() {
  stop_ = true;
  // The thread must have ended before the socket is closed, as it still polls fd_; it sees stop_
  // after at most one 50 ms poll and a running handler.
  thread_.join();
  ::close(fd_);
}

std::vector<udp_script_peer::bytes> udp_script_peer::received() {
  std::lock_guard<std::mutex> g(mutex_);
  return received_;
}

void udp_script_peer::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      continue;
    }
    uint8_t buf[4096];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n < 0) {
      continue;
    }
    bytes req(buf, buf + n);
    int index;
    {
      std::lock_guard<std::mutex> g(mutex_);
      received_.push_back(req);
      // Position of this datagram in received(), from 0. It is stored before the handler answers,
      // so a test that got the answer also finds its request; the lock is released first, so the
      // handler may call received().
      index = static_cast<int>(received_.size()) - 1;
    }
    for (const bytes &out : handler_(req, index)) {
      (void)::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
    }
  }
}

}  // namespace peers
