// nginx as a test peer on loopback: writes a configuration into a build
// directory (the test's server blocks inside its http block), starts nginx
// in the foreground as a child process and stops it again. Start it before
// the test program has threads (user-mode emulation cannot fork a threaded
// process), e.g. from a global test environment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace peers {

class nginx_peer {
 public:
  // dir: working directory (created); servers: nginx "server { ... }"
  // blocks; wait_ports: loopback ports that must accept before the
  // constructor returns (at most 10 s).
  nginx_peer(const std::string &dir, const std::string &servers, const std::vector<uint16_t> &wait_ports);
  ~nginx_peer();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A loopback TCP port nobody listens on now.
uint16_t free_loopback_port();

}  // namespace peers
