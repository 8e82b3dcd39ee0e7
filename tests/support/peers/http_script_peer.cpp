// A scripted HTTP/1.1 peer on loopback (see http_script_peer.h).
#include "http_script_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace peers {
namespace {

// Answers HTTP requests with whatever the test's handler returns. One thread accepts connections
// in run() and stays in serve() until the connection ends, so a second client waits in the listen
// queue. serve() collects a request header, records it, calls the handler and writes the reply
// piece by piece. The handler runs on that thread, so a slow one also delays the destructor, which
// joins it.
constexpr int kPollMs = 50;
constexpr int kIdleLimitMs = 20000;

// Time is counted in poll slices, not by a clock: a limit of kPollMs means one poll, kIdleLimitMs
// 400 of them.
bool wait_readable(int fd, const std::atomic<bool> &stop, int limit_ms) {
  for (int waited = 0; !stop && waited < limit_ms; waited += kPollMs) {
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

bool send_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

http_script_peer::http_script_peer(handler h) : h_(std::move(h)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof(a);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l) != 0) {
    throw std::runtime_error("http_script_peer: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  th_ = std::thread([this] { run(); });
}

http_script_peer::~http_script_peer() {
  stop_ = true;
  th_.join();
  ::close(fd_);
}

std::vector<std::string> http_script_peer::requests() {
  std::lock_guard<std::mutex> g(m_);
  return requests_;
}

void http_script_peer::run() {
  while (!stop_) {
    if (!wait_readable(fd_, stop_, kPollMs)) {
      continue;
    }
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      continue;
    }
    // The old value is passed on, so the first connection is number 0 while connections() already
    // shows 1.
    serve(c, connections_++);
    ::close(c);
    ended_++;
  }
}

void http_script_peer::serve(int fd, int conn) {
  std::string in;
  char buf[4096];
  while (!stop_) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(fd, stop_, kIdleLimitMs)) {
        return;
      }
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) {
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    std::string request = in.substr(0, end + 4);
    // Bytes after the blank line stay in the buffer as the start of the next request, so pipelined
    // requests work.
    in.erase(0, end + 4);
    {
      std::lock_guard<std::mutex> g(m_);
      requests_.push_back(request);
    }
    // Called after the lock is released, so the handler may itself use requests().
    reply r = h_(request, conn);
    for (size_t i = 0; i < r.pieces.size(); i++) {
      if (i > 0 && r.pause_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(r.pause_ms));
      }
      if (i > 0 && r.before_piece && !r.before_piece(i)) {
        return;
      }
      if (!send_all(fd, r.pieces[i])) {
        return;
      }
    }
    if (r.close) {
      return;
    }
  }
}

http_script_peer::reply http_script_peer::file_reply(const std::string &request, const std::string &content,
                                                     size_t cut) {
  size_t first = 0;
  size_t last = content.size() - 1;
  bool ranged = false;
  if (size_t at = request.find("Range: bytes="); at != std::string::npos) {
    ranged = true;
    unsigned long a = 0, b = 0;
    int n = std::sscanf(request.c_str() + at + 13, "%lu-%lu", &a, &b);
    first = a;
    // The end is clamped to the content. For 1000 bytes, "100-199" gives 100 bytes, while "900-"
    // reads only one number and runs to 999.
    if (n == 2 && b < last) {
      last = b;
    }
  }
  std::string body = content.substr(first, last - first + 1);
  std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (ranged) {
    head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
            std::to_string(content.size()) + "\r\n";
  }
  head += "\r\n";
  reply r;
  // The header still announces the full length, so the client sees a body broken off. The default
  // cut is never below the body size.
  if (cut < body.size()) {
    r.pieces = {head + body.substr(0, cut)};
    r.close = true;
  } else {
    r.pieces = {head + body};
  }
  return r;
}

}  // namespace peers
