// Records the texts of every log message of a kernel run (a test backend
// that starts with the kernel).
#pragma once

#include <string>
#include <vector>

namespace log_capture {

/* Texts logged since the last clear; flushes pending messages first
 * (call inside a kernel run). */
const std::vector<std::string> &texts();
void clear();
bool contains(const std::string &text);
/* Whether bytes appear in a text or in hex-dumped data since the last clear. */
bool anywhere(const std::string &bytes);

}  // namespace log_capture
