// Ending a peer program the tests started.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace peers {

// Ends a child process and reaps it. SIGTERM is sent again every 100 ms
// while the child runs: a program can lose one that arrives after it set
// its handler but before its main loop starts (mosquitto then runs on).
// After timeout_ms the child gets SIGKILL. Returns whether it ended on
// SIGTERM.
inline bool stop_child(pid_t pid, int timeout_ms = 5000) {
  if (pid <= 0) {
    return true;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 10; ++i) {
      if (::waitpid(pid, &status, WNOHANG) != 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

}  // namespace peers
