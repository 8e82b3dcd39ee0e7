/*
 * The modem trace thread of the integration: it pulls trace data from the
 * library's trace channel and hands it to the trace backend, sets the
 * modem's trace level and reports when processing is done.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "rtos/kernel.h"

enum vlk_modem_lib_trace_level {
  VLK_MODEM_LIB_TRACE_LEVEL_OFF = 0,
  VLK_MODEM_LIB_TRACE_LEVEL_COREDUMP_ONLY = 1,
  VLK_MODEM_LIB_TRACE_LEVEL_FULL = 2,
  VLK_MODEM_LIB_TRACE_LEVEL_IP_ONLY = 4,
  VLK_MODEM_LIB_TRACE_LEVEL_LTE_AND_IP = 5,
};

enum vlk_modem_lib_trace_event {
  VLK_MODEM_LIB_TRACE_EVT_FULL = -28,
};

/* The backend's processed callback: reports bytes the backend consumed. */
using vlk_modem_lib_trace_processed_cb = int (*)(size_t len);

/* A trace backend. init, deinit and write are required, the others may be
 * null. write returns the bytes it took (at least one) or a negative
 * errno: -EAGAIN to be offered the bytes again, -ENOSPC when full, -ENOSR
 * while the modem's trace level is off. */
struct vlk_modem_lib_trace_backend {
  int (*init)(vlk_modem_lib_trace_processed_cb trace_processed_cb);
  int (*deinit)(void);
  int (*write)(const void *data, size_t len);
  size_t (*data_size)(void);
  int (*read)(void *buf, size_t len);
  int (*peek_at)(size_t offset, void *buf, size_t len);
  int (*clear)(void);
  int (*suspend)(void);
  int (*resume)(void);
};

/* The system's backend. Without one in the image, trace data is consumed
 * and dropped. */
extern const vlk_modem_lib_trace_backend trace_backend;

/* Starts tracing after a good library start. May sleep. */
void vlk_modem_lib_trace_init(void);
/* 0, or -ENOEXEC when the modem refused the level. May sleep. */
int vlk_modem_lib_trace_level_set(vlk_modem_lib_trace_level level);
/* Waits until pending trace data went to the backend: 0, -ENOSPC, or the
 * time-out's error. May sleep. */
int vlk_modem_lib_trace_processing_done_wait(k_timeout_t timeout);
/* Trace events for the application (the default logs them); runs in the
 * trace thread. */
void vlk_modem_lib_trace_callback(vlk_modem_lib_trace_event evt);
/* Lets a backend with clear() go on after it freed space. */
void vlk_modem_lib_trace_space_cleared(void);
