// The recorded AT host (see host_record.h).
#include "host_record.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "cv_main.h"

namespace {

// Held for every access to g_lines, so a command sending from a work queue can't collide with the
// test body reading or clearing the list.
std::mutex g_lock;
std::vector<std::string> g_lines;

void record(const char *fmt, va_list ap) {
  // Text beyond 511 characters is cut here, so a longer response is recorded without its end.
  char buf[512];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  std::lock_guard<std::mutex> g(g_lock);
  g_lines.push_back(buf);
}

K_THREAD_STACK_DEFINE(work_stack, 4096);
K_THREAD_STACK_DEFINE(blocking_stack, 4096);

}  // namespace

k_work_q cv_work_q;
k_work_q cv_blocking_work_q;
bool cv_init_failed;

// Shares one list with urc_send_to, which drops its pipe argument: a recorded line doesn't tell
// which call sent it or where to.
int rsp_send(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  record(fmt, ap);
  va_end(ap);
  return 0;
}
int urc_send_to(modem_pipe *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  record(fmt, ap);
  va_end(ap);
  return 0;
}
modem_pipe *cv_at_host_get_current_pipe(void) { return nullptr; }
cv_at_host_ctx *cv_at_host_get_current(void) { return nullptr; }
// Refusing with an error sends a command that asks for data mode down its failure path.
int enter_datamode(cv_datamode_handler_t, size_t, bool) { return -EINVAL; }
void exit_datamode_handler(cv_at_host_ctx *, int) {}
int cv_at_cb_wrapper(char *, size_t, char *, size_t, cv_at_callback *) { return -EINVAL; }
int cv_at_cb_wrapper_wait(char *, size_t, char *, size_t, cv_at_callback *) { return -EINVAL; }

namespace host_record {

// Returns a copy, which stays valid while later sends append to the list.
std::vector<std::string> lines() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_lines;
}

void clear() {
  std::lock_guard<std::mutex> g(g_lock);
  g_lines.clear();
}

void start_queues() {
  static const k_work_queue_config work = {"cv_work_q", false, false};
  static const k_work_queue_config blocking = {"cv_blocking_wq", false, false};
  k_work_queue_start(&cv_work_q, work_stack, K_THREAD_STACK_SIZEOF(work_stack), CV_WORK_Q_PRIORITY, &work);
  k_work_queue_start(&cv_blocking_work_q, blocking_stack, K_THREAD_STACK_SIZEOF(blocking_stack), CV_WORK_Q_PRIORITY,
                     &blocking);
}

int run(cv_at_callback *handler, const std::string &line) {
  at_parser p;
  at_parser_cmd_type type;
  size_t count = 0;
  // The checks short-circuit: type and count are read only after the parser took the line, and on
  // a failure the handler never runs.
  if (at_parser_init(&p, line.c_str()) != 0 || at_parser_cmd_type_get(&p, &type) != 0 ||
      at_parser_cmd_count_get(&p, &count) != 0) {
    return -EINVAL;
  }
  // The parser lives in this frame, so a handler must not keep the pointer for deferred work.
  return handler(type, &p, static_cast<uint32_t>(count));
}

}  // namespace host_record
