/*
 * The modem trace thread: the trace backend, the modem's trace level and
 * the processing-done wait.
 *
 * Placeholder until the trace thread is built: nothing is traced, the
 * level is not sent and there is never pending data.
 */
#include "vlk_modem_lib_trace.h"

void vlk_modem_lib_trace_init(void) {}

int vlk_modem_lib_trace_level_set(vlk_modem_lib_trace_level) { return 0; }

int vlk_modem_lib_trace_processing_done_wait(k_timeout_t) { return 0; }
