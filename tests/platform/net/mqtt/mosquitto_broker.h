// A mosquitto broker for tests: started on free loopback ports with a
// config written to a directory of the build tree, stopped at destruction.
// Start it (and run the client programs) only while the test process has no
// threads: user-mode emulation cannot fork a threaded process.
#pragma once

#include <cstdint>
#include <string>

namespace mqtt_test {

class MosquittoBroker {
 public:
  struct Options {
    std::string dir;            // config, log and password file go here
    std::string certs;          // with a CA and server certificate: a TLS listener
    std::string user, password; // with a user: a listener that requires it
  };
  ~MosquittoBroker() { stop(); }

  // Starts and waits (bounded) until every listener accepts connections.
  bool start(const Options &opts);
  void stop();
  uint16_t port() const { return port_; }
  uint16_t tls_port() const { return tls_port_; }
  uint16_t auth_port() const { return auth_port_; }
  std::string log() const;

 private:
  enum class Launch { kReady, kPortTaken, kFailed };
  Launch launch(const Options &opts, const std::string &pw);

  int pid_ = -1;
  uint16_t port_ = 0, tls_port_ = 0, auth_port_ = 0;
  std::string dir_;
};

// Runs a program (argv[0] a path) to its end, at most timeout_ms; its
// output goes to out_file when given. The exit status, or -1.
int run_program(const char *const argv[], int timeout_ms, const std::string &out_file = "");

}  // namespace mqtt_test
