// An nginx server for tests: a single process on free loopback ports with
// its config, document root and logs in a directory of the build tree,
// stopped at destruction. Start it only while the test process has no
// threads: user-mode emulation cannot fork a threaded process.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace httpc_test {

class NginxServer {
 public:
  struct Options {
    std::string dir;                          // config, logs and documents
    std::string certs;                        // with a server certificate: a TLS listener too
    std::map<std::string, std::string> files; // document name -> content
  };
  ~NginxServer() { stop(); }

  // Starts and waits (bounded) until every listener accepts connections.
  // "/post" answers a POST with 200 "posted\n" and logs its body to
  // body_log(); "/close" answers with "Connection: close".
  bool start(const Options &opts);
  void stop();
  uint16_t port() const { return port_; }
  uint16_t tls_port() const { return tls_port_; }
  std::string body_log() const;
  std::string log() const;

 private:
  int pid_ = -1;
  uint16_t port_ = 0, tls_port_ = 0, sink_port_ = 0;
  std::string dir_;
};

}  // namespace httpc_test
