// How a test harness's kernel run ended, so that a run cut short never
// passes a test unnoticed. rtos_kernel_run returns the main function's
// result when the body ran to its end (0 for every harness here), or the
// code of the reboot or fatal error that ended the run before it.
//
// A harness returns a run_end. A caller that reads the code (compares it,
// stores it) checks it itself: a test of a reboot expects the reboot's code.
// A caller that drops it gets a test failure at its own line unless the run
// ended with 0.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <source_location>
#include <string>

namespace test_kernel {

/* A run's end code as the kernel states it, in hex. */
inline std::string hex(int code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(code));
  return text;
}

/* Records a test failure at where unless the run ended with 0. */
inline void expect_run_to_end(int code, const std::source_location &where = std::source_location::current()) {
  if (code != 0) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "the kernel run ended with " << hex(code)
        << " before the test body returned (0x1000/0x1001: a reboot, 0x2000 | reason: a fatal error)";
  }
}

class run_end {
 public:
  run_end(int code, const std::source_location &where) : code_(code), where_(where) {}
  run_end(const run_end &) = delete;
  run_end &operator=(const run_end &) = delete;
  ~run_end() {
    if (!read_) {
      expect_run_to_end(code_, where_);
    }
  }

  /* Reading the code hands its check to the caller. */
  operator int() const {
    read_ = true;
    return code_;
  }

  friend void PrintTo(const run_end &e, std::ostream *os) { *os << hex(static_cast<int>(e)); }

 private:
  int code_;
  std::source_location where_;
  mutable bool read_ = false;
};

}  // namespace test_kernel
