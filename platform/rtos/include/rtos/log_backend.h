/*
 * Log backends: where the logger's messages go.
 *
 * A backend is defined with LOG_BACKEND_DEFINE and found by its name. At
 * every kernel start each backend is inactive and uninitialised; those
 * defined with autostart are then initialised and enabled at debug level.
 * Built in: "log_backend_console" (the console, see rtos/printk.h) and
 * "log_backend_uart" (the second UART "uart1", or a sink function when
 * one is set).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos/log.h"

/* One message as a backend receives it. */
struct log_msg {
  int level;
  const char *module;
  /* Uptime at the call. */
  uint64_t timestamp_us;
  const char *text;
  size_t text_len;
  /* Hex-dump data (none: data_len 0). */
  const uint8_t *data;
  size_t data_len;
};

struct log_backend;

struct log_backend_api {
  /* Takes one message (run by the log thread, or by the caller in panic mode
   * and on flush). */
  void (*process)(const log_backend *backend, const log_msg *msg);
  /* Switches to panic mode: from now on write synchronously. Optional. */
  void (*panic)(const log_backend *backend);
  /* Prepares the backend. Optional. */
  void (*init)(const log_backend *backend);
  /* Reports messages that the buffer dropped. Optional. */
  void (*dropped)(const log_backend *backend, uint32_t count);
};

struct log_backend_control_block {
  void *ctx;
  uint32_t level;
  bool active;
  bool initialized;
};

struct log_backend {
  const log_backend_api *api;
  log_backend_control_block *cb;
  const char *name;
  bool autostart;
};

/* Links a backend into the logger's list (at static initialisation). */
struct log_backend_registrar {
  explicit log_backend_registrar(const log_backend *backend);
  const log_backend *backend;
  log_backend_registrar *next;
};

#define LOG_BACKEND_DEFINE(sym, backend_api, start)                                     \
  static log_backend_control_block sym##_control_block;                                 \
  extern const log_backend sym;                                                         \
  const log_backend sym = {&(backend_api), &sym##_control_block, #sym, (start)};        \
  static log_backend_registrar sym##_registrar{&sym}

/* The backend of that name, or null. */
const log_backend *log_backend_get_by_name(const char *name);
/* Runs the backend's init operation (when it has one) and marks it initialised. */
void log_backend_init(const log_backend *backend);
bool log_backend_is_initialized(const log_backend *backend);
/* Activates the backend for messages up to level, with its context. */
void log_backend_enable(const log_backend *backend, void *ctx, uint32_t level);
void log_backend_disable(const log_backend *backend);
bool log_backend_is_active(const log_backend *backend);

/* ------------------------------------------------------- line output */

using log_output_fn = void (*)(const char *data, size_t len, void *ctx);

/* Renders a message as text lines ("[hh:mm:ss.mmm,uuu] <lvl> module: text\r\n",
 * then the hex-dump rows), each line passed to out in one call. */
void log_output_msg(const log_msg *msg, log_output_fn out, void *ctx);
/* Renders "--- %u messages dropped ---\r\n". */
void log_output_dropped(uint32_t count, log_output_fn out, void *ctx);

/* ------------------------------------------------- built-in backends */

/* Where "log_backend_uart" writes instead of the UART; null: back to the
 * UART. Callable any time. */
using log_backend_uart_sink_t = void (*)(const char *data, size_t len, void *ctx);
void log_backend_uart_sink_set(log_backend_uart_sink_t sink, void *ctx);
/* Lets "log_backend_uart" send on the UART for the rest of the run; the
 * owner of the UART's log output (the application's log control) calls it.
 * Until then lines without a sink are discarded, so images that give the
 * UART no log role never wait on it. */
void log_backend_uart_output_enable(void);
