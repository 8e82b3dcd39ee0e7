// A UDP server on loopback whose answers a test scripts: for every
// datagram received the handler returns the datagrams to send back (none
// to stay silent). Runs on its own host thread, bounded by a stop flag and
// poll time-outs; records every datagram received.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace peers {

class udp_script_peer {
 public:
  using bytes = std::vector<uint8_t>;
  using handler = std::function<std::vector<bytes>(const bytes &request, int index)>;

  explicit udp_script_peer(handler h);
  ~udp_script_peer();
  uint16_t port() const { return port_; }
  std::vector<bytes> received();

 private:
  void run();
  handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<bytes> received_;
  std::thread thread_;
};

}  // namespace peers
