// A broker stand-in on a loopback port for what a real broker will not do:
// it answers CONNECT with the given return code and then ignores every
// packet (no ping response), counting the pings it got; a test may write
// bytes of its own to the client and hang up on it. Host sockets, on a
// thread of its own; kept apart from the platform socket header.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace mqtt_test {

class FakeBroker {
 public:
  explicit FakeBroker(uint8_t connack_code);
  ~FakeBroker();
  uint16_t port() const { return port_; }
  int pings() const { return pings_.load(); }
  bool got_connect() const { return connect_.load(); }
  // Writes bytes to the connected client (after its CONNECT); false without
  // one or when the write fails.
  bool send(const std::string &bytes);
  // Closes the client's connection (after what send wrote).
  void hang_up() { hang_up_ = true; }

 private:
  void serve();
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  uint8_t code_;
  std::atomic<int> pings_{0};
  std::atomic<bool> connect_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> hang_up_{false};
  std::atomic<int> client_fd_{-1};
  std::thread thread_;
};

}  // namespace mqtt_test
