// Helpers of the host-fed update module tests: command lines answered within
// a bound, image chunks fed through "AT#XDFUWRITE" and data mode, and the
// files the simulated modem core keeps beside the flash file; a module
// started with the application image directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "module_harness.h"

namespace dfu_at {

inline bool ok(const std::string &rsp) { return rsp.find("\r\nOK\r\n") != std::string::npos; }
inline bool error(const std::string &rsp) { return rsp.find("ERROR\r\n") != std::string::npos; }

/* Waits, bounded, until what has arrived since the last clear. */
inline bool wait_for(ModuleHarness &m, const std::string &what, int timeout_ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (m.received().find(what) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    (void)m.read_for(20, 200);
  }
  return true;
}

/* Sends line and waits for its final result; returns what came since. */
inline std::string at(ModuleHarness &m, const std::string &line, int timeout_ms = 20000) {
  m.clear_received();
  m.send_line(line);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end && !ok(m.received()) && !error(m.received())) {
    (void)m.read_for(20, 200);
  }
  return m.received();
}

/* "#XDFU: type,op,result" as the module reports a finished step. */
inline std::string step(int type, int op, int result) {
  return "#XDFU: " + std::to_string(type) + "," + std::to_string(op) + "," + std::to_string(result) + "\r\n";
}

/* Announces one chunk, sends its bytes and waits for the chunk's line;
 * returns everything received from the announcement on. */
inline std::string write_chunk(ModuleHarness &m, int type, uint32_t addr, const uint8_t *data, size_t len) {
  std::string rsp = at(m, "AT#XDFUWRITE=" + std::to_string(type) + "," + std::to_string(addr) + "," +
                              std::to_string(len));
  if (!ok(rsp)) {
    return rsp;
  }
  m.send(std::string(reinterpret_cast<const char *>(data), len));
  wait_for(m, "#XDFU: " + std::to_string(type) + ",1,");
  (void)m.read_for(50, 500);
  return m.received();
}

/* Feeds bytes in chunks of at most chunk bytes, each at its address from
 * base on; true when every chunk was reported written. */
inline bool feed(ModuleHarness &m, int type, uint32_t base, const std::vector<uint8_t> &bytes, size_t chunk) {
  for (size_t off = 0; off < bytes.size(); off += chunk) {
    const size_t n = std::min(chunk, bytes.size() - off);
    std::string rsp = write_chunk(m, type, base + static_cast<uint32_t>(off), bytes.data() + off, n);
    if (rsp.find("#XDATAMODE: 0") == std::string::npos || rsp.find(step(type, 1, 0)) == std::string::npos) {
      ADD_FAILURE() << "chunk at " << off << ": " << rsp;
      return false;
    }
  }
  return true;
}

/* The first line of a file (the simulated modem's store headers). */
inline std::string first_line(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  return line;
}

/* Starts the module (the application image directly) and waits for it. */
inline void start_direct(ModuleHarness &m) {
  ModuleHarness::Options o;
  o.capture_console = true;
  m.start(o);
  ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received() << m.console();
}

/* The modem firmware version a normal start runs. */
inline std::string revision(ModuleHarness &m) {
  std::string rsp = at(m, "AT+CGMR");
  EXPECT_TRUE(ok(rsp)) << rsp;
  const size_t at = rsp.find("\r\n") == 0 ? 2 : 0;
  return rsp.substr(at, rsp.find("\r\n\r\nOK") - at);
}

/* Resets the module and waits for the start named by what. */
inline bool reset_into(ModuleHarness &m, const std::string &what) {
  m.clear_received();
  const uint32_t runs = m.runs();
  m.send_line("AT#XRESET");
  return m.wait_runs(runs + 1, 20000) && wait_for(m, what, 30000);
}

}  // namespace dfu_at
