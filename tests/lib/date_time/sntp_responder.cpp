/*
 * A background thread answers each UDP request of at least 48 bytes with two datagrams: first one
 * that is an hour ahead and carries a zero originate stamp, then the proper one. The thread is
 * launched only after the socket is bound, and the destructor sets the stop flag and joins the
 * thread before closing the socket and freeing the state that the loop uses. The stop flag and the
 * query count are atomic because both threads touch them.
 */
#include "sntp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {
constexpr uint64_t kNtpToUnix = 2208988800ull;
}

struct sntp_responder::impl {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<int> queries{0};
  std::thread thread;

  void loop() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms limit lets the loop see the stop flag without traffic.
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      uint8_t req[64];
      sockaddr_in from{};
      socklen_t fl = sizeof(from);
      ssize_t n = ::recvfrom(fd, req, sizeof(req), 0, reinterpret_cast<sockaddr *>(&from), &fl);
      if (n < 48) {
        continue;
      }
      queries++;
      uint8_t ans[48] = {};
      ans[0] = (4 << 3) | 4;
      ans[1] = 2;
      const uint32_t secs = htonl(static_cast<uint32_t>(kServerUnix + kNtpToUnix));
      const uint32_t frac = htonl(0x80000000u);
      std::memcpy(ans + 40, &secs, 4);
      std::memcpy(ans + 44, &frac, 4);
      uint8_t forged[48];
      std::memcpy(forged, ans, 48);
      const uint32_t off = htonl(static_cast<uint32_t>(kServerUnix + kNtpToUnix + 3600));
      std::memcpy(forged + 40, &off, 4);
      ::sendto(fd, forged, 48, 0, reinterpret_cast<sockaddr *>(&from), fl);
      // Bytes 24 to 31 echo the request's transmit stamp; the forged copy was taken earlier, so
      // its echo stays zero.
      std::memcpy(ans + 24, req + 40, 8);
      ::sendto(fd, ans, 48, 0, reinterpret_cast<sockaddr *>(&from), fl);
    }
  }
};

bool sntp_responder::start(const char *addr) {
  impl_ = new impl;
  impl_->fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(123);
  if (::inet_pton(AF_INET, addr, &a.sin_addr) != 1) {
    return false;
  }
  int one = 1;
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(impl_->fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    return false;
  }
  impl_->thread = std::thread([this] { impl_->loop(); });
  return true;
}

int sntp_responder::queries() const { return impl_ ? impl_->queries.load() : 0; }

sntp_responder::~sntp_responder() {
  if (!impl_) {
    return;
  }
  impl_->stop = true;
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
  if (impl_->fd >= 0) {
    ::close(impl_->fd);
  }
  delete impl_;
}
