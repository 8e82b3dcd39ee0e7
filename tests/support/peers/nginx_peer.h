// nginx as a test peer on loopback: writes a configuration (and documents,
// if given) into a build directory, starts nginx in the foreground as a
// child process and stops it again. Start it before the test program has
// threads (user-mode emulation cannot fork a threaded process), e.g. from a
// global test environment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "loopback.h"

namespace peers {

class nginx_peer {
 public:
  // dir: working directory (created); servers: what goes into nginx's http
  // block, its "server { ... }" blocks and any http-level directives (e.g. a
  // log_format); wait_ports: loopback ports that must accept before the
  // constructor returns (at most 10 s); documents: name -> content, written
  // below dir + "/www" before nginx starts.
  nginx_peer(const std::string &dir, const std::string &servers, const std::vector<uint16_t> &wait_ports,
             const std::map<std::string, std::string> &documents = {});
  ~nginx_peer();
  nginx_peer(const nginx_peer &) = delete;
  nginx_peer &operator=(const nginx_peer &) = delete;

  // nginx runs and every wait port accepted in time.
  bool running() const { return pid_ > 0 && ready_; }
  // The error log and whatever nginx printed, for failure messages.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string dir_;
};

}  // namespace peers
