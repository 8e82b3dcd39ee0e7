/*
 * Trace events of the crash kit. Nothing collects them yet (no upload
 * path exists), so each one is logged and dropped.
 */
#include "crashkit/trace_event.h"

#include <cstdarg>
#include <cstdio>

#include "rtos/log.h"

LOG_MODULE_REGISTER(crashkit, LOG_LEVEL_INF);

void memfault_trace_event_with_log_capture(eMfltTraceReasonUser reason, const char *fmt, ...) {
  char text[128];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  LOG_WRN("trace event %d: %s", static_cast<int>(reason), text);
}
