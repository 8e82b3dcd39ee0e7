// A cloud CoAP endpoint on loopback for the cloud library's tests: DTLS
// 1.2 (mbedTLS, server certificate, no cookies) and CoAP through the
// project's message library, one client session at a time. "auth/jwt"
// checks the posted ES256 JWT with the device's public key and answers
// 2.01 or 4.01; every other request goes to the test's handler, whose body
// is cut into Block2 blocks as the client asks. Bounded by a stop flag and
// poll time-outs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class cloud_peer {
 public:
  struct request {
    uint8_t type = 0;    // CoAP message type
    uint8_t method = 0;  // CoAP code
    std::string path;    // Uri-Path segments joined by "/"
    std::string query;   // Uri-Query options joined by "&"
    int format = -1;     // Content-Format, -1 none
    int accept = -1;     // Accept, -1 none
    std::string payload;
  };
  struct reply {
    uint8_t code = 0;  // 0: no answer at all
    std::string body;
  };
  using handler = std::function<reply(const request &)>;

  // Binds UDP on addr:port (loopback) with the PEM server chain and key;
  // device_key_pem is the device's key (private or public) whose public
  // half checks the JWTs.
  cloud_peer(const std::string &addr, uint16_t port, const std::string &cert_file, const std::string &key_file,
             const std::string &device_key_pem);
  ~cloud_peer();
  bool running() const { return fd_ >= 0; }

  void set_handler(handler h);
  // Every request seen, "auth/jwt" included, in order.
  std::vector<request> requests();
  void clear();
  // DTLS sessions completed handshakes so far; JWTs that passed the check.
  int sessions() const { return sessions_.load(); }
  int good_jwts() const { return good_jwts_.load(); }
  // Makes "auth/jwt" answer 4.01 whatever it gets.
  void reject_jwt(bool on) { reject_jwt_ = on; }

 private:
  struct tls;
  void run();
  bool jwt_ok(const std::string &jwt);
  std::string answer(const uint8_t *msg, size_t len, bool *send);
  int fd_ = -1;
  std::string device_key_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reject_jwt_{false};
  std::atomic<int> sessions_{0};
  std::atomic<int> good_jwts_{0};
  std::mutex m_;
  handler handler_;
  std::vector<request> requests_;
  tls *tls_ = nullptr;
  std::thread th_;
};

}  // namespace peers
