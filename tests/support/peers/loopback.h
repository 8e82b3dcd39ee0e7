// Loopback helpers shared by the test peers and the tests that start them:
// picking a port nobody listens on and probing whether a port accepts.
// Free of host socket headers, so that tests built against the platform's
// socket header can include it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace peers {

// A loopback TCP port nobody listens on now (a socket bound to port 0,
// closed again), never one this process was given before; 0 if none could
// be had.
uint16_t free_loopback_port();

// Whether 127.0.0.1:port accepts a TCP connection now.
bool loopback_accepts(uint16_t port);

// A TCP socket listening on a free loopback port (its number in *port);
// its connections get a receive buffer of rcvbuf bytes (0: the system's),
// so a small one keeps a peer that stops reading from taking much. -1 if
// none could be had.
int loopback_listener(uint16_t *port, int rcvbuf = 0);

// Reads from the connected socket fd onto *got until it holds want bytes,
// the peer ends, or no byte came for timeout_ms.
void loopback_read_to(int fd, std::string *got, size_t want, int timeout_ms);

}  // namespace peers
