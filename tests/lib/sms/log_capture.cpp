/*
 * Gathers log texts through a log backend into one shared list. Reading and clearing both flush
 * the log first, so that queued messages are neither missed nor left to appear after a clear.
 */
#include "log_capture.h"

#include <algorithm>

#include "rtos/log.h"
#include "rtos/log_backend.h"

namespace {

std::vector<std::string> g_texts;

void capture_process(const log_backend *, const log_msg *msg) { g_texts.emplace_back(msg->text, msg->text_len); }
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
}

bool contains(const std::string &text) {
  const auto &all = texts();
  // Compares whole messages, not parts of them.
  return std::find(all.begin(), all.end(), text) != all.end();
}

}  // namespace log_capture
