// A broker stand-in (see fake_broker.h).
#include "fake_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace mqtt_test {

// The port is left at 0 for the kernel to choose, and getsockname reads the choice back. The
// thread starts last because serve() uses the listening socket set up here.
FakeBroker::FakeBroker(uint8_t connack_code) : code_(connack_code) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof(a);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && ::listen(listen_fd_, 1) == 0 &&
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &l) == 0) {
    port_ = ntohs(a.sin_port);
  }
  thread_ = std::thread([this] { serve(); });
}

FakeBroker::~FakeBroker() {
  // The flag comes first and the socket is closed only after the join, so serve() never polls a
  // closed descriptor. Its 50 ms waits keep the join short.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

// Serves one connection at a time; every wait is bounded by the stop flag.
void FakeBroker::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      continue;
    }
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    std::vector<uint8_t> in;
    bool open = true;
    // Cleared for each connection, so a hang-up meant for the previous client does not end this
    // one.
    hang_up_ = false;
    client_fd_ = fd;
    while (open && !stop_ && !hang_up_) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) {
        continue;
      }
      uint8_t buf[256];
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        break;
      }
      // TCP may split or join packets, so bytes collect here until a whole packet is present.
      in.insert(in.end(), buf, buf + n);
      // Whole packets with a one-byte length are all this broker meets.
      while (in.size() >= 2 && in.size() >= 2u + in[1]) {
        // The packet type is the high nibble, and in[1] counts the bytes after the two-byte
        // header. A ping, 0xC0 0x00, is type 12 and 2 bytes long.
        const uint8_t type = in[0] >> 4;
        if (type == 1) {
          connect_ = true;
          const uint8_t ack[] = {0x20, 0x02, 0x00, code_};
          (void)::send(fd, ack, sizeof(ack), MSG_NOSIGNAL);
          if (code_ != 0) {
            // A non-zero return code refuses the client, so the connection ends after the CONNACK.
            open = false;
          }
        } else if (type == 12) {
          pings_++;
        }
        in.erase(in.begin(), in.begin() + 2 + in[1]);
      }
    }
    // Withdrawn before the close, so a later send() returns false instead of using a stale
    // descriptor.
    client_fd_ = -1;
    ::close(fd);
  }
}

bool FakeBroker::send(const std::string &bytes) {
  const int fd = client_fd_.load();
  if (fd < 0 || !connect_) {
    return false;
  }
  size_t off = 0;
  while (off < bytes.size()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace mqtt_test
