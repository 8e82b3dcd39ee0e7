/*
 * Collects log output through a log backend: capture_process appends message texts and dumped
 * bytes to two globals, and the query functions flush the log before they look at them.
 */
#include "log_capture.h"

#include <algorithm>

#include "rtos/log.h"
#include "rtos/log_backend.h"

namespace {

std::vector<std::string> g_texts;
std::string g_dumped;

void capture_process(const log_backend *, const log_msg *msg) {
  // Built from the length, so the text needs no terminator.
  g_texts.emplace_back(msg->text, msg->text_len);
  if (msg->data_len > 0) {
    g_dumped.append(reinterpret_cast<const char *>(msg->data), msg->data_len);
  }
}
constexpr log_backend_api capture_api = {capture_process, nullptr, nullptr, nullptr};

}  // namespace

LOG_BACKEND_DEFINE(log_capture_backend, capture_api, true);

namespace log_capture {

const std::vector<std::string> &texts() {
  log_flush();
  return g_texts;
}

void clear() {
  log_flush();
  g_texts.clear();
  g_dumped.clear();
}

bool contains(const std::string &text) {
  const auto &all = texts();
  return std::find(all.begin(), all.end(), text) != all.end();
}

bool anywhere(const std::string &bytes) {
  // Calling texts() first also flushes, without which a pending dump would be missing from
  // g_dumped.
  const auto &all = texts();
  return g_dumped.find(bytes) != std::string::npos ||
         std::any_of(all.begin(), all.end(), [&](const std::string &t) { return t.find(bytes) != std::string::npos; });
}

}  // namespace log_capture
