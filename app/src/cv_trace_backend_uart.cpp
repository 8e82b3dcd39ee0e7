/*
 * Modem trace output on the second UART ("AT#XTRACE").
 *
 * Owns the modem library's trace backend `trace_backend`: while trace is
 * on, trace bytes go to uart1 straight from the library's trace buffers,
 * at most 8191 bytes per transmission; while it is off they are reported
 * processed and dropped. Trace and the console log share uart1 through its
 * power state: whichever is switched on first resumes it and the other is
 * refused while it is active. Switching on also sets the modem's trace
 * level to full, switching off sets it to off.
 */
#include "cv_trace_backend_uart.h"

#include "at_cmd_custom.h"
#include "cv_at_host.h"
#include "rtos/atomic.h"
#include "rtos/device.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "rtos/uart.h"
#include "vlk_modem_lib_trace.h"

LOG_MODULE_REGISTER(cv_trace_backend_uart, LOG_LEVEL_INF);

namespace {

constexpr size_t kMaxTx = 8191;
constexpr int32_t kTxTimeoutUs = 1000000;
constexpr int kOffWaitMs = 1000;
constexpr int64_t kAbortLogIntervalMs = 5000;

atomic_t trace_active;
vlk_modem_lib_trace_processed_cb trace_processed_callback;
K_SEM_DEFINE(tx_sem, 0, 1);
K_SEM_DEFINE(tx_done_sem, 0, 1);
volatile size_t tx_bytes;

/* Rate limit of the abort warning. */
int64_t abort_logged_at = -kAbortLogIntervalMs;
int abort_skipped;

const device *trace_uart() { return DEVICE_GET(uart1); }

/* Ends of transmissions. Callable from an interrupt. */
void uart_callback(const device *, uart_event *evt, void *) {
  switch (evt->type) {
    case UART_TX_ABORTED: {
      int64_t now = k_uptime_get();
      if (now - abort_logged_at >= kAbortLogIntervalMs) {
        if (abort_skipped) {
          LOG_WRN("Skipped %d messages", abort_skipped);
          abort_skipped = 0;
        }
        LOG_WRN("TX aborted: %zu B", evt->data.tx.len);
        abort_logged_at = now;
      } else {
        abort_skipped++;
      }
      tx_bytes = evt->data.tx.len;
      k_sem_give(&tx_done_sem);
      break;
    }
    case UART_TX_DONE:
      tx_bytes = evt->data.tx.len;
      k_sem_give(&tx_done_sem);
      break;
    default:
      break;
  }
}

/* Runs a power action on the trace UART; -EALREADY counts as done. May
 * sleep. */
int uart_pm(pm_device_action action, const char *name) {
  int err = pm_device_action_run(trace_uart(), action);
  if (err == 0 || err == -EALREADY) {
    return 0;
  }
  LOG_ERR("UART device %s failed: %d", name, err);
  return err;
}

int uart_suspend() { return uart_pm(PM_DEVICE_ACTION_SUSPEND, "suspend"); }

int trace_backend_init(vlk_modem_lib_trace_processed_cb cb) {
  if (cb == nullptr) {
    return -EFAULT;
  }
  if (!device_is_ready(trace_uart())) {
    LOG_ERR("UART device not ready");
    return -ENODEV;
  }
  trace_processed_callback = cb;
  return 0;
}

int trace_backend_deinit(void) { return 0; }

/* Trace thread. May sleep. */
int trace_backend_write(const void *data, size_t len) {
  if (!atomic_get(&trace_active)) {
    int err = trace_processed_callback(len);
    return err ? err : static_cast<int>(len);
  }
  (void)k_sem_take(&tx_sem, K_FOREVER);
  if (!atomic_get(&trace_active)) {
    /* Switched off while waiting for the token. */
    k_sem_give(&tx_sem);
    int err = trace_processed_callback(len);
    return err ? err : static_cast<int>(len);
  }
  size_t n = len < kMaxTx ? len : kMaxTx;
  tx_bytes = 0;
  int err = uart_tx(trace_uart(), static_cast<const uint8_t *>(data), n, kTxTimeoutUs);
  if (err) {
    LOG_ERR("UART TX failed: %d", err);
    k_sem_give(&tx_sem);
    return err;
  }
  (void)k_sem_take(&tx_done_sem, K_FOREVER);
  int result = -EAGAIN;
  if (tx_bytes) {
    int cb_err = trace_processed_callback(tx_bytes);
    result = cb_err ? cb_err : static_cast<int>(tx_bytes);
  }
  k_sem_give(&tx_sem);
  return result;
}

int trace_on(void) {
  pm_device_state state = PM_DEVICE_STATE_SUSPENDED;
  int err = pm_device_state_get(trace_uart(), &state);
  if (err) {
    LOG_ERR("UART device state get failed: %d", err);
    state = PM_DEVICE_STATE_SUSPENDED;
  }
  if (state == PM_DEVICE_STATE_ACTIVE) {
    return -EBUSY;
  }
  err = uart_pm(PM_DEVICE_ACTION_RESUME, "resume");
  if (err) {
    return err;
  }
  err = uart_callback_set(trace_uart(), uart_callback, nullptr);
  if (err) {
    LOG_ERR("UART callback set failed: %d", err);
    (void)uart_suspend();
    return err;
  }
  k_sem_give(&tx_sem);
  /* On before the modem starts tracing, so its first bytes go out. */
  atomic_set(&trace_active, 1);
  err = vlk_modem_lib_trace_level_set(VLK_MODEM_LIB_TRACE_LEVEL_FULL);
  if (err) {
    LOG_ERR("Modem trace level set failed: %d", err);
    atomic_set(&trace_active, 0);
    /* Let a running write end before the UART goes down; a writer that
     * waits for the token then drops its bytes. */
    (void)k_sem_take(&tx_sem, K_FOREVER);
    (void)uart_suspend();
    k_sem_give(&tx_sem);
    return err;
  }
  return 0;
}

int trace_off(void) {
  int level_err = vlk_modem_lib_trace_level_set(VLK_MODEM_LIB_TRACE_LEVEL_OFF);
  if (level_err) {
    LOG_ERR("Modem trace level set failed: %d", level_err);
  }
  if (k_sem_take(&tx_sem, K_MSEC(kOffWaitMs)) != 0) {
    /* A write still runs: its aborted event ends it. */
    (void)uart_tx_abort(trace_uart());
    (void)k_sem_take(&tx_sem, K_FOREVER);
  }
  k_sem_reset(&tx_sem);
  k_sem_reset(&tx_done_sem);
  if (level_err) {
    /* Trace stays on: give the token back so writes do not block on it. */
    k_sem_give(&tx_sem);
    return level_err;
  }
  int err = uart_suspend();
  if (err) {
    k_sem_give(&tx_sem);
    return err;
  }
  atomic_set(&trace_active, 0);
  /* A write that saw trace on and waits for the token wakes and drops its
   * bytes, so the trace thread never blocks while trace is off. */
  k_sem_give(&tx_sem);
  return 0;
}


}  // namespace

extern const vlk_modem_lib_trace_backend trace_backend = {
    trace_backend_init, trace_backend_deinit, trace_backend_write, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr};

int handle_at_trace(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      int32_t value = 0;
      if (at_parser_int32_get(parser, 1, &value) != 0 || value < 0 || value > 1) {
        return -EINVAL;
      }
      if ((value == 1) == (atomic_get(&trace_active) != 0)) {
        return 0;
      }
      return value == 1 ? trace_on() : trace_off();
    }
    case AT_PARSER_CMD_TYPE_READ:
      return rsp_send("\r\n#XTRACE: %d\r\n", atomic_get(&trace_active) ? 1 : 0);
    case AT_PARSER_CMD_TYPE_TEST:
      return rsp_send("\r\n#XTRACE: (0,1)\r\n");
    default:
      return -EINVAL;
  }
}

CV_AT_CMD(xtrace, "AT#XTRACE", handle_at_trace, cv_at_runs_here);
