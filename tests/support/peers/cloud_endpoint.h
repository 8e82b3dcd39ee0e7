// What the tests that run the project's cloud endpoint (cloud_peer.h) share:
// reading its certificate folder and a loopback address of the test
// program's own for the endpoint's fixed port.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace cloud_endpoint {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback address of this process's own, so that parallel test programs
// do not meet on the fixed cloud (and SNTP) ports; each kind of test
// program gives its own last byte.
inline std::string own_loopback(unsigned last_byte) {
  const unsigned v = static_cast<unsigned>(getpid());
  return "127." + std::to_string(10 + v % 200) + "." + std::to_string((v / 200) % 250) + "." +
         std::to_string(last_byte);
}

}  // namespace cloud_endpoint
