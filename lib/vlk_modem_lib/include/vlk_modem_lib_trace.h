/*
 * The modem trace thread of the integration: it pulls trace data from the
 * library's trace channel and hands it to the trace backend, sets the
 * modem's trace level and reports when processing is done.
 */
#pragma once

#include "rtos/kernel.h"

enum vlk_modem_lib_trace_level {
  VLK_MODEM_LIB_TRACE_LEVEL_OFF = 0,
  VLK_MODEM_LIB_TRACE_LEVEL_COREDUMP_ONLY = 1,
  VLK_MODEM_LIB_TRACE_LEVEL_FULL = 2,
  VLK_MODEM_LIB_TRACE_LEVEL_IP_ONLY = 4,
  VLK_MODEM_LIB_TRACE_LEVEL_LTE_AND_IP = 5,
};

/* Starts tracing after a good library start. */
void vlk_modem_lib_trace_init(void);
/* 0, or -ENOEXEC when the modem refused the level. May sleep. */
int vlk_modem_lib_trace_level_set(vlk_modem_lib_trace_level level);
/* Waits until pending trace data went to the backend: 0, -ENOSPC, or the
 * time-out's error. May sleep. */
int vlk_modem_lib_trace_processing_done_wait(k_timeout_t timeout);
