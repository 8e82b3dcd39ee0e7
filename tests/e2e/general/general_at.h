// Helpers of the general-command module tests: one command's answer as lines.
#pragma once

#include <string>
#include <vector>

#include "module_harness.h"

namespace general_test {

/* Sends line and collects the lines up to and including the final result
 * ("OK" or "ERROR"); empty lines are dropped. Bounded by timeout_ms. */
inline std::vector<std::string> command(ModuleHarness &m, const std::string &line, int timeout_ms = 5000) {
  m.clear_received();
  m.send_line(line);
  std::vector<std::string> lines;
  size_t at = 0;
  for (int i = 0; i < 100; i++) {
    if (!m.expect_line("", timeout_ms)) {
      break;
    }
    const std::string &rx = m.received();
    size_t eol;
    while ((eol = rx.find("\r\n", at)) != std::string::npos) {
      std::string l = rx.substr(at, eol - at);
      at = eol + 2;
      if (!l.empty()) {
        lines.push_back(l);
      }
    }
    if (!lines.empty() && (lines.back() == "OK" || lines.back() == "ERROR")) {
      break;
    }
  }
  return lines;
}

using lines = std::vector<std::string>;

}  // namespace general_test
