// A tiny SNTP server on UDP port 123 of a loopback address (127.0.0.1 by
// default; host sockets, its own thread).
#pragma once

#include <cstdint>

class sntp_responder {
 public:
  static constexpr uint64_t kServerUnix = 1700000000;
  // Answers every request with kServerUnix and half a second, after a
  // forged answer (wrong originate time stamp, an hour off) to each.
  bool start(const char *addr = "127.0.0.1");
  int queries() const;
  ~sntp_responder();

 private:
  struct impl;
  impl *impl_ = nullptr;
};
