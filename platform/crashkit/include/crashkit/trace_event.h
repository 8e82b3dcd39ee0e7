/*
 * The crash kit's trace events: a reason and a formatted text kept for
 * the next upload. Until the crash-kit integration exists the events are
 * only logged.
 */
#pragma once

enum eMfltTraceReasonUser {
  kMfltTraceReasonUser_modem_fault = 1,
};

/* Records a trace event with its text; callable from any context. */
void memfault_trace_event_with_log_capture(eMfltTraceReasonUser reason, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
