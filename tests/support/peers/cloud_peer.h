// A cloud CoAP endpoint on loopback for the cloud library's tests: DTLS
// 1.2 (mbedTLS, server certificate, no cookies) and CoAP through the
// project's message library, one client session at a time (a datagram of
// a new client ends the session before). "auth/jwt"
// checks the posted ES256 JWT with the device's public key and answers
// 2.01 or 4.01 (after a delay the test may set). Three resources of the
// crash kit are built in: "chunks" (checks the project key in option 2429,
// reassembles the kit's chunks into messages and decodes them),
// "ota/latest/url" (the update URL for a software type and version) and
// "proxy" (serves a file named by the Proxy-Uri option, only on a session
// that passed "auth/jwt"). Every other request goes to the test's handler.
// Bodies are cut into Block2 blocks as the client asks, with Size2 when
// asked for (a block may be sent twice on request). Bounded by a stop flag
// and poll time-outs.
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
    std::string proxy_uri;    // Proxy-Uri
    bool has_key = false;     // option 2429 present
    std::string project_key;  // its value
    bool has_size2 = false;
    int session = 0;  // number of the DTLS session it came on (1 the first)
    uint8_t reply = 0;  // the code answered, 0 none
  };
  // One message of the crash kit, reassembled from its chunks.
  struct chunk_message {
    uint8_t source = 0;  // 2 coredump, 4 event, 8 log
    std::string bytes;
    // "coredump reason=R size=N", "heartbeat <text>", "reboot <text>",
    // "trace <text>", "log <text>", or "bad ..." when it does not decode.
    std::string decoded;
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
  // Holds each "auth/jwt" answer back for ms milliseconds.
  void delay_auth(int ms) { auth_delay_ms_ = ms; }
  // Once, answers the request for block num + 1 of a body with block num
  // again (the same block number twice); -1: never.
  void repeat_block(int num) { repeat_block_ = num; }

  // "chunks": the project key a chunk must carry (empty: none may be
  // sent), and the code of the answer to an accepted chunk (0: none).
  void expect_project_key(const std::string &key);
  void chunk_answer(uint8_t code) { chunk_code_ = code; }
  // Holds each "chunks" answer back for ms milliseconds (after chunks()
  // counted it).
  void delay_chunk_answers(int ms) { chunk_delay_ms_ = ms; }
  // Complete messages so far, in order; chunks taken.
  std::vector<chunk_message> chunk_messages();
  int chunks() const { return chunks_.load(); }
  // "ota/latest/url": for requests with this key and software type whose
  // current_version differs from version, 2.05 {"url":"<url>"}; the same
  // version gives 2.03; a wrong key 4.03; an unknown type 4.04. A later
  // call for the same software type replaces the entry.
  void set_latest(const std::string &key, const std::string &software_type, const std::string &version,
                  const std::string &url);
  // "proxy": the file served for a Proxy-Uri (read at each request).
  void serve_proxy(const std::string &uri, const std::string &file_path);

 private:
  struct tls;
  void run();
  bool jwt_ok(const std::string &jwt);
  std::string answer(const uint8_t *msg, size_t len, bool *send, bool *authed);
  reply chunk_reply(const request &rq);
  reply latest_reply(const request &rq);
  reply proxy_reply(const request &rq, bool authed);
  struct latest {
    std::string key, type, version, url;
  };
  int fd_ = -1;
  std::string device_key_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reject_jwt_{false};
  std::atomic<int> sessions_{0};
  std::atomic<int> good_jwts_{0};
  std::atomic<int> auth_delay_ms_{0};
  std::atomic<int> repeat_block_{-1};
  std::atomic<uint8_t> chunk_code_{65};
  std::atomic<int> chunks_{0};
  std::atomic<int> chunk_delay_ms_{0};
  std::string chunk_key_;
  std::vector<chunk_message> messages_;
  chunk_message partial_;
  bool partial_open_ = false;
  std::vector<latest> latest_;
  std::vector<std::pair<std::string, std::string>> proxy_files_;
  std::mutex m_;
  handler handler_;
  std::vector<request> requests_;
  tls *tls_ = nullptr;
  std::thread th_;
};

}  // namespace peers
