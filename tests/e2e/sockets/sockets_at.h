// Helpers of the socket module tests: a module in real time with the modem
// online, command lines answered within a bound, and handles read from the
// responses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "module_harness.h"
#include "regex_text.h"

namespace sockets_at {

/* Sends line and waits up to timeout_ms for its final result; returns what
 * came since the line was sent. */
inline std::string at(ModuleHarness &m, const std::string &line, int timeout_ms = 10000) {
  m.clear_received();
  m.send_line(line);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    const std::string &rx = m.received();
    if (rx.find("\r\nOK\r\n") != std::string::npos || rx.find("ERROR\r\n") != std::string::npos) {
      break;
    }
    (void)m.read_for(20, 200);
  }
  return m.received();
}

inline bool ok(const std::string &rsp) { return rsp.find("\r\nOK\r\n") != std::string::npos; }
inline bool error(const std::string &rsp) { return rsp.find("ERROR\r\n") != std::string::npos; }

/* Waits until the received text holds what, bounded. */
inline bool wait_for(ModuleHarness &m, const std::string &what, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (m.received().find(what) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    (void)m.read_for(20, 200);
  }
  return true;
}

/* The first number after "name: " in rsp, or -1. */
inline int field(const std::string &rsp, const std::string &name) {
  const auto n = regex_text::capture(rsp, name + ": (-?[0-9]+)");
  return n ? std::stoi(*n) : -1;
}

/* The events of the first "#XAPOLL" URC of handle in rsp, or -1. */
inline int apoll_events(const std::string &rsp, int handle) {
  const auto n = regex_text::capture(rsp, "#XAPOLL: " + std::to_string(handle) + ",([0-9]+)");
  return n ? std::stoi(*n) : -1;
}

/* Starts the module in real time, echo off, modem online (after body, which
 * runs while the modem is still offline, for credentials). */
template <typename F>
void start_online(ModuleHarness &m, F offline) {
  ModuleHarness::Options o;
  o.mode = RTOS_TIME_REAL;
  m.start(o);
  ASSERT_TRUE(m.expect_line("Ready", 30000)) << m.received();
  offline();
  ASSERT_TRUE(ok(at(m, "AT+CFUN=1"))) << m.received();
}
inline void start_online(ModuleHarness &m) {
  start_online(m, [] {});
}

/* Opens a stream socket (open_cmd; its handle must be handle) and connects
 * it to the loopback peer at port, a moment after the open. */
inline bool open_connected(ModuleHarness &m, const std::string &open_cmd, int handle, uint16_t port) {
  const std::string hs = std::to_string(handle);
  std::string rsp = at(m, open_cmd);
  if (!ok(rsp) || field(rsp, open_cmd.substr(2, open_cmd.find('=') - 2)) != handle) {
    ADD_FAILURE() << open_cmd << ": " << rsp;
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rsp = at(m, "AT#XCONNECT=" + hs + ",\"127.0.0.1\"," + std::to_string(port), 20000);
  if (!ok(rsp) || rsp.find("\r\n#XCONNECT: " + hs + ",1\r\n") == std::string::npos) {
    ADD_FAILURE() << "connect: " << rsp;
    return false;
  }
  return true;
}

}  // namespace sockets_at
