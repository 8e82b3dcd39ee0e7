/*
 * Log backend "log_backend_uart": lines to a sink function, which the
 * module program routes to the second UART.
 */
#include <atomic>

#include "rtos/log_backend.h"

namespace {

struct uart_sink {
  log_backend_uart_sink_t fn;
  void *ctx;
};

std::atomic<uart_sink *> sink_current{nullptr};
/* Two slots so that a change never rewrites the record a writer reads. */
uart_sink sink_slots[2];
std::atomic<unsigned> sink_slot{0};

/* Passes a line to the sink, if any; callable from any context. */
void write_sink(const char *data, size_t len, void *) {
  if (const uart_sink *sink = sink_current.load(); sink != nullptr) {
    sink->fn(data, len, sink->ctx);
  }
}

void uart_process(const log_backend *, const log_msg *msg) { log_output_msg(msg, write_sink, nullptr); }

void uart_dropped(const log_backend *, uint32_t count) { log_output_dropped(count, write_sink, nullptr); }

constexpr log_backend_api uart_api = {uart_process, nullptr, nullptr, uart_dropped};

}  // namespace

LOG_BACKEND_DEFINE(log_backend_uart, uart_api, true);

void log_backend_uart_sink_set(log_backend_uart_sink_t sink, void *ctx) {
  if (sink == nullptr) {
    sink_current.store(nullptr);
    return;
  }
  uart_sink &slot = sink_slots[sink_slot.fetch_add(1) % 2];
  slot = {sink, ctx};
  sink_current.store(&slot);
}
