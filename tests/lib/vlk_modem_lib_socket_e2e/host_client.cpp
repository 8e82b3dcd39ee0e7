// Host-side helpers of the socket path test (see host_client.h).
#include "host_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "loopback.h"

namespace host_client {

namespace {
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

uint16_t free_port() { return peers::free_loopback_port(); }

std::string knock(uint16_t port, const std::string &text) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    return "";
  }
  // Both time-outs are set before the connect, since on Linux the send time-out bounds connect
  // too; a silent peer then ends the call.
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in to = loopback(port);
  std::string back;
  // MSG_NOSIGNAL makes a send to a closed peer return an error, where SIGPIPE would end the whole
  // test process.
  if (::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0 &&
      ::send(s, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    std::vector<char> buf(text.size());
    // MSG_WAITALL joins an answer split over segments; an early close or time-out gives fewer
    // bytes, so back stays empty.
    if (::recv(s, buf.data(), buf.size(), MSG_WAITALL) == static_cast<ssize_t>(buf.size())) {
      back.assign(buf.begin(), buf.end());
    }
  }
  ::close(s);
  return back;
}

}  // namespace host_client
