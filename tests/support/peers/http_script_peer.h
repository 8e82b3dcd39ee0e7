// A tiny HTTP/1.1 server on loopback whose answers a test scripts: for
// every request the handler returns the bytes to write (in pieces, with a
// pause between them) and whether to close afterwards. One connection at a
// time, on its own host thread, bounded by a stop flag and poll time-outs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class http_script_peer {
 public:
  struct reply {
    // Written one after the other, pause_ms apart.
    std::vector<std::string> pieces;
    int pause_ms = 0;
    // Close the connection after the last piece.
    bool close = false;
    // When set, called before piece i (i >= 1) is written: the peer writes
    // it once this returns true and drops the connection on false (the
    // gate should bound its own wait).
    std::function<bool(size_t i)> before_piece;
  };
  // request: the request header; conn: 0-based connection number.
  using handler = std::function<reply(const std::string &request, int conn)>;

  explicit http_script_peer(handler h);
  ~http_script_peer();
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Connections that have ended (either side closed them).
  int ended() const { return ended_.load(); }
  std::vector<std::string> requests();

  // The answer of a plain file server to request: 200, or 206 for a
  // "Range: bytes=a-[b]" header; with cut, only the first cut bytes of the
  // body are sent and the connection closes.
  static reply file_reply(const std::string &request, const std::string &content, size_t cut = std::string::npos);

 private:
  void run();
  void serve(int fd, int conn);
  handler h_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  std::mutex m_;
  std::vector<std::string> requests_;
  std::thread th_;
};

}  // namespace peers
