// Echo peers on loopback for socket tests: TCP, UDP, TLS and DTLS servers
// on their own host threads, each bounded by a stop flag and poll
// time-outs. Ports are chosen by the kernel (port 0) and reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace peers {

enum class kind { tcp, udp, tls, dtls };

struct options {
  kind k = kind::tcp;
  // TLS/DTLS: server certificate chain and key (PEM files).
  std::string cert_file;
  std::string key_file;
  // TCP/TLS: close each connection right after accepting it.
  bool close_at_once = false;
};

class echo_server {
 public:
  explicit echo_server(const options &o);
  ~echo_server();
  uint16_t port() const { return port_; }
  // Connections (datagram peers for UDP) served so far.
  int served() const { return served_.load(); }

 private:
  void run();
  options o_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread th_;
};

}  // namespace peers
