// Host-side helpers of the socket path test, kept apart from the platform
// socket header (the host's socket headers clash with it).
#pragma once

#include <cstdint>
#include <string>

namespace host_client {

// A loopback port nobody listens on (peers::free_loopback_port, kept behind
// this header for the socket header clash).
uint16_t free_port();

// Connects to 127.0.0.1:port, sends the text, reads as many bytes back
// (10 s time-out) and returns them ("" on any failure).
std::string knock(uint16_t port, const std::string &text);

}  // namespace host_client
