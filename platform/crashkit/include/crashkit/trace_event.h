/*
 * The crash kit's trace events: a reason and a formatted text, logged and
 * kept in the event store for the next upload.
 */
#pragma once

enum eMfltTraceReasonUser {
  kMfltTraceReasonUser_modem_fault = 1,
};

/* Records a trace event with its text; callable from any context. */
void memfault_trace_event_with_log_capture(eMfltTraceReasonUser reason, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
