// A broker stand-in on a loopback port for what a real broker will not do:
// it answers CONNECT with the given return code and then ignores every
// packet (no ping response), counting the pings it got. Host sockets, on a
// thread of its own; kept apart from the platform socket header.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace mqtt_test {

class FakeBroker {
 public:
  explicit FakeBroker(uint8_t connack_code);
  ~FakeBroker();
  uint16_t port() const { return port_; }
  int pings() const { return pings_.load(); }
  bool got_connect() const { return connect_.load(); }

 private:
  void serve();
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  uint8_t code_;
  std::atomic<int> pings_{0};
  std::atomic<bool> connect_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace mqtt_test
