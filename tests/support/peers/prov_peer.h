// A provisioning test server on loopback: CoAP over DTLS 1.2 (mbedTLS in
// server role, certificate from PEM files) on a kernel-chosen port. Each
// request goes to a handler that a test scripts; piggybacked answers to
// confirmable requests, non-confirmable answers to the others. Serves one
// client address at a time; a datagram from a new address ends the session
// with the old one. Runs on its own host thread, bounded by a stop flag and
// poll time-outs; records every request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

struct prov_request {
  int method;         // 1 GET, 2 POST, ...
  bool confirmable;
  std::string path;   // Uri-Path segments joined with "/"
  std::string query;  // Uri-Query options joined with "&"
  std::vector<uint8_t> payload;
  int session;        // DTLS session number, from 1
};

struct prov_answer {
  int code;  // class * 32 + detail
  std::vector<uint8_t> payload;
};

class prov_peer {
 public:
  using handler = std::function<prov_answer(const prov_request &req)>;
  prov_peer(const std::string &cert_file, const std::string &key_file, handler h);
  ~prov_peer();
  uint16_t port() const { return port_; }
  std::vector<prov_request> requests();

 private:
  void run();
  std::string cert_file_, key_file_;
  handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<prov_request> requests_;
  std::thread thread_;
};

}  // namespace peers
