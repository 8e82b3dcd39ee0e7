// libcoap's coap-server-openssl as a test peer on loopback: started as a
// child process with dynamic resources allowed (a PUT creates one, a GET
// serves it, block-wise either way) and optionally DTLS with a pre-shared
// key on port + 1, stopped again at the end. put() seeds a resource over a
// host socket. Start it before the test program has threads (user-mode
// emulation cannot fork a threaded process).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace peers {

class coap_server_peer {
 public:
  // psk: empty for plain CoAP only; else DTLS with this key on port + 1.
  coap_server_peer(uint16_t port, const std::string &psk = "");
  ~coap_server_peer();
  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  // Creates or replaces the resource at path ("a/b") with data by a
  // confirmable block-wise PUT; true when the server confirmed it.
  bool put(const std::string &path, const std::string &data);

 private:
  pid_t pid_ = -1;
  uint16_t port_;
};

// A bound loopback UDP socket that never answers; counts what arrives.
class silent_udp_peer {
 public:
  silent_udp_peer();
  ~silent_udp_peer();
  uint16_t port() const { return port_; }
  // Datagrams received so far (reads what is waiting, at most 100).
  int count();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  int count_ = 0;
};

// A loopback UDP port pair (port and port + 1) nobody uses now.
uint16_t free_loopback_udp_port_pair();

}  // namespace peers
