/*
 * Trace events of the crash kit: the reason and the formatted text are
 * logged and queued as an event for the next upload.
 */
#include "crashkit/trace_event.h"

#include <cstdarg>
#include <cstdio>

#include "event_store.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(crashkit, LOG_LEVEL_INF);

void memfault_trace_event_with_log_capture(eMfltTraceReasonUser reason, const char *fmt, ...) {
  char text[128];
  text[0] = static_cast<char>(reason);
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text + 1, sizeof(text) - 1, fmt, ap);
  va_end(ap);
  if (n < 0) {
    return;
  }
  const size_t len = static_cast<size_t>(n) < sizeof(text) - 1 ? static_cast<size_t>(n) : sizeof(text) - 2;
  LOG_WRN("trace event %d: %s", static_cast<int>(reason), text + 1);
  (void)crashkit_event_store_put(CRASHKIT_EVENT_TRACE, text, 1 + len);
}
