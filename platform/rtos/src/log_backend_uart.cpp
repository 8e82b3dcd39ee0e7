/*
 * Log backend "log_backend_uart": lines to the second UART ("uart1"), or
 * to a sink function when one is set.
 *
 * Each line goes out as one transmission of the UART's asynchronous API and
 * the logger's thread waits for its end, so the line's buffer outlives the
 * transfer. The event callback is set again before every transmission: the
 * modem trace takes the same UART (with its own callback) while the log is
 * off. A transmission the UART does not finish in time is aborted; a UART
 * that does not even report the abort is given up for the rest of the run
 * (nothing else could send on it either). Where nothing may wait (an
 * interrupt, outside a running kernel) lines are dropped.
 */
#include <atomic>

#include "rtos/kernel.h"
#include "rtos/log_backend.h"
#include "rtos/uart.h"

namespace {

/* A 255-character line takes 2.6 ms at 1000000 baud. */
constexpr int32_t kTxTimeoutUs = 100 * 1000;
constexpr int kDoneWaitMs = 200;

struct uart_sink {
  log_backend_uart_sink_t fn;
  void *ctx;
};

std::atomic<uart_sink *> sink_current{nullptr};
/* Two slots so that a change never rewrites the record a writer reads. */
uart_sink sink_slots[2];
std::atomic<unsigned> sink_slot{0};

/* The UART of this run, looked up at its first line (null: none yet). */
const device *uart_dev;
std::atomic<bool> uart_output{false};
k_sem tx_done;
bool uart_stuck;

/* UART events (interrupt context): the end of a line's transmission. */
void uart_event(const device *, uart_event *evt, void *) {
  if (evt->type == UART_TX_DONE || evt->type == UART_TX_ABORTED) {
    k_sem_give(&tx_done);
  }
}

/* Sends one line on the UART and waits for it. May sleep. */
void write_uart(const char *data, size_t len) {
  if (uart_stuck || len == 0 || k_is_in_isr() || !rtos_kernel_running() || k_current_get() == nullptr) {
    return;
  }
  if (uart_dev == nullptr && (uart_dev = device_get_binding("uart1")) == nullptr) {
    return; /* not linked in, or not initialised yet */
  }
  k_sem_reset(&tx_done);
  (void)uart_callback_set(uart_dev, uart_event, nullptr);
  if (uart_tx(uart_dev, reinterpret_cast<const uint8_t *>(data), len, kTxTimeoutUs) != 0) {
    return; /* suspended, or the UART is busy with other output */
  }
  if (k_sem_take(&tx_done, K_MSEC(kDoneWaitMs)) != 0) {
    uart_stuck = true;
  }
}

/* Passes a line to the sink, or to the UART; any thread. */
void write_line(const char *data, size_t len, void *) {
  if (const uart_sink *sink = sink_current.load(); sink != nullptr) {
    sink->fn(data, len, sink->ctx);
    return;
  }
  if (uart_output.load()) {
    write_uart(data, len);
  }
}

void uart_process(const log_backend *, const log_msg *msg) { log_output_msg(msg, write_line, nullptr); }

void uart_dropped(const log_backend *, uint32_t count) { log_output_dropped(count, write_line, nullptr); }

/* Runs at every kernel start (autostart) and when enabled first. */
void uart_init(const log_backend *) {
  k_sem_init(&tx_done, 0, 1);
  uart_stuck = false;
  uart_dev = nullptr;
}

constexpr log_backend_api uart_api = {uart_process, nullptr, uart_init, uart_dropped};

}  // namespace

LOG_BACKEND_DEFINE(log_backend_uart, uart_api, true);

void log_backend_uart_output_enable(void) { uart_output.store(true); }

void log_backend_uart_sink_set(log_backend_uart_sink_t sink, void *ctx) {
  if (sink == nullptr) {
    sink_current.store(nullptr);
    return;
  }
  uart_sink &slot = sink_slots[sink_slot.fetch_add(1) % 2];
  slot = {sink, ctx};
  sink_current.store(&slot);
}
