// Helpers of the cloud module tests: the project's cloud endpoint and an
// SNTP responder on a loopback address of this test program's own, the
// module's scenario pointing the cloud host and the time servers at it,
// and a module in real time with the cloud credentials stored and the
// modem online. The harness forks the module's supervisor, which user-mode
// emulation allows only while the test program has no threads: the peers
// start after the module and stop before the next one starts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include "cloud_endpoint.h"
#include "cloud_peer.h"
#include "sntp_responder.h"
#include "sockets_at.h"

namespace cloud_at {

using namespace sockets_at;
using peer_request = peers::cloud_peer::request;
using peer_reply = peers::cloud_peer::reply;

inline constexpr int kTag = 16842753;
inline constexpr uint16_t kPort = 5684;

using cloud_endpoint::read_file;

inline std::string cert(const std::string &name) { return read_file(std::string(CLOUD_CERTS) + "/" + name); }

inline std::string own_loopback() { return cloud_endpoint::own_loopback(9); }

struct cloud_env {
  std::string addr = own_loopback();
  std::string device_key = cert("device_key.pem");
  std::unique_ptr<peers::cloud_peer> peer;
  std::unique_ptr<sntp_responder> sntp;
  // Starts both peers; call after the module started.
  bool start_peers() {
    const std::string dir = CLOUD_CERTS;
    peer = std::make_unique<peers::cloud_peer>(addr, kPort, dir + "/cloud_server.pem", dir + "/cloud_server.key",
                                               device_key);
    sntp = std::make_unique<sntp_responder>();
    return peer->running() && sntp->start(addr.c_str());
  }
  // The scenario of the running module (read again at each of its starts).
  std::string scenario_file;
  ~cloud_env() { stop_peers(); }
  void stop_peers() {
    peer.reset();
    sntp.reset();
    if (!scenario_file.empty()) {
      std::remove(scenario_file.c_str());
      scenario_file.clear();
    }
  }
  // A scenario file for the module: names to this address, plus extra
  // sections (JSON members, comma-led).
  std::string scenario(const std::string &extra = "") const {
    char path[] = "/tmp/cloud_scenario_XXXXXX";
    const int fd = mkstemp(path);
    const std::string json = "{\"dns\":{\"hosts\":{\"coap.cloud.vlk\":\"" + addr + "\",\"pool.ntp.org\":\"" + addr +
                             "\",\"time.cloudflare.com\":\"" + addr + "\"}}" + extra + "}";
    (void)!write(fd, json.data(), json.size());
    close(fd);
    return path;
  }
};

// Options of a module run in real time.
inline ModuleHarness::Options real_time() {
  ModuleHarness::Options o;
  o.mode = RTOS_TIME_REAL;
  return o;
}

// Starts the module and then the peers; stores the cloud CA (or ca_file)
// and the device key, then goes online. o gives the time mode (real time by
// default) and the boot chain. The scenario file stays until the peers stop
// (later runs of the module read it again); with kept_scenario its path is
// stored there.
inline void start_module(ModuleHarness &m, cloud_env &env, const std::string &extra = "",
                         const std::string &ca_file = "cloud_ca.pem", ModuleHarness::Options o = real_time(),
                         std::string *kept_scenario = nullptr) {
  env.stop_peers();
  o.scenario = env.scenario(extra);
  env.scenario_file = o.scenario;  // read again at each start; removed with the peers
  m.start(o);
  ASSERT_TRUE(env.start_peers()) << "cloud endpoint or SNTP responder did not start on " << env.addr;
  ASSERT_TRUE(m.expect_line("Ready", 60000)) << m.received();
  if (kept_scenario != nullptr) {
    *kept_scenario = o.scenario;
  }
  ASSERT_TRUE(ok(at(m, "AT%CMNG=0," + std::to_string(kTag) + ",0,\"" + cert(ca_file) + "\""))) << m.received();
  ASSERT_TRUE(ok(at(m, "AT%CMNG=0," + std::to_string(kTag) + ",2,\"" + env.device_key + "\""))) << m.received();
  ASSERT_TRUE(ok(at(m, "AT+CFUN=1"))) << m.received();
}

// Sends the command and waits for its URC (the text after "\r\n").
inline bool command_urc(ModuleHarness &m, const std::string &line, const std::string &urc, int timeout_ms = 30000) {
  const std::string rsp = at(m, line);
  if (!ok(rsp)) {
    ADD_FAILURE() << line << ": " << rsp;
    return false;
  }
  return wait_for(m, "\r\n" + urc + "\r\n", timeout_ms);
}

inline int count_path(const std::vector<peer_request> &reqs, const std::string &path) {
  int n = 0;
  for (const peer_request &r : reqs) {
    n += r.path == path;
  }
  return n;
}

}  // namespace cloud_at
