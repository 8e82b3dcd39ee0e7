// The benchmarks' asynchronous UART (see bench_uart.h).
#include "bench_uart.h"

#include <cstring>

#include "cv_uart_handler.h"
#include "dtr_uart.h"
#include "rtos/uart.h"

namespace bench_uart {
namespace {

// Moves bytes between a bench thread and a UART callback without hardware. feed publishes its
// source and pends the interrupt, uart_isr copies into the current buffer and reports through the
// callback, and buffers come back through b_rx_enable and b_rx_buf_rsp. In the other direction
// b_tx collects the text that wait_tx searches. Both directions share g_uart, and the callback
// must be set before reception is enabled or anything is sent, since both report through it.
constexpr unsigned kIrq = 20;
// The sizes given with receive buffers are ignored, so each buffer must hold at least this many
// bytes.
constexpr size_t kChunk = CONFIG_CV_UART_RX_BUF_SIZE;

struct uart_state {
  uart_callback_t cb = nullptr;
  uint8_t *cur = nullptr;  // buffer being received into; none while stopped
  uint8_t *next = nullptr;
  const uint8_t *src = nullptr;  // bytes of the running feed
  size_t src_len = 0;
  k_sem resumed;  // given when reception is enabled
  std::string tx;
  k_sem tx_more;  // given on every transmission
} g_uart;

void emit(uart_event &evt) { g_uart.cb(DEVICE_GET(dtr_uart), &evt, nullptr); }

/* One buffer's worth: fill, report, release, go on with the next buffer or
 * stop when none was given. Interrupt context, as the UART's. */
void uart_isr(const void *) {
  if (g_uart.cur == nullptr || g_uart.src_len == 0) {
    return;
  }
  // With 532-byte buffers a feed of 1200 bytes takes three interrupts: 532, 532 and 136.
  const size_t n = g_uart.src_len < kChunk ? g_uart.src_len : kChunk;
  std::memcpy(g_uart.cur, g_uart.src, n);
  g_uart.src += n;
  g_uart.src_len -= n;
  uart_event evt{};
  evt.type = UART_RX_RDY;
  evt.data.rx = {g_uart.cur, 0, n};
  emit(evt);
  evt = uart_event{};
  evt.type = UART_RX_BUF_RELEASED;
  evt.data.rx_buf.buf = g_uart.cur;
  emit(evt);
  g_uart.cur = g_uart.next;
  // Cleared before the request goes out: the callback may answer inside emit, and b_rx_buf_rsp
  // then stores the new buffer here.
  g_uart.next = nullptr;
  evt = uart_event{};
  evt.type = g_uart.cur == nullptr ? UART_RX_DISABLED : UART_RX_BUF_REQUEST;
  emit(evt);
}

int b_callback_set(const device *, uart_callback_t cb, void *) {
  g_uart.cb = cb;
  return 0;
}
int b_tx(const device *, const uint8_t *buf, size_t len, int32_t) {
  g_uart.tx.append(reinterpret_cast<const char *>(buf), len);
  k_sem_give(&g_uart.tx_more);
  uart_event evt{};
  evt.type = UART_TX_DONE;
  evt.data.tx = {buf, len};
  // Reported before b_tx returns, so the callback runs in the sender's context.
  emit(evt);
  return 0;
}
int b_rx_enable(const device *, uint8_t *buf, size_t, int32_t) {
  if (g_uart.cur != nullptr) {
    return -EBUSY;
  }
  g_uart.cur = buf;
  uart_event evt{};
  evt.type = UART_RX_BUF_REQUEST;
  emit(evt);
  k_sem_give(&g_uart.resumed);
  return 0;
}
int b_rx_buf_rsp(const device *, uint8_t *buf, size_t) {
  g_uart.next = buf;
  return 0;
}
int b_err_check(const device *) { return 0; }
int b_config_get(const device *, uart_config *cfg) {
  *cfg = {115200, UART_CFG_PARITY_NONE, UART_CFG_STOP_BITS_1, UART_CFG_DATA_BITS_8, UART_CFG_FLOW_CTRL_RTS_CTS};
  return 0;
}
const uart_driver_api kBenchUartApi = {
    b_callback_set, b_tx,    nullptr, b_rx_enable, b_rx_buf_rsp, nullptr, nullptr, nullptr, b_err_check,
    nullptr,        b_config_get,
};

int bench_uart_init(const device *) {
  g_uart.cb = nullptr;
  g_uart.cur = g_uart.next = nullptr;
  g_uart.src = nullptr;
  g_uart.src_len = 0;
  g_uart.tx.clear();
  k_sem_init(&g_uart.resumed, 0, 1);
  k_sem_init(&g_uart.tx_more, 0, 1);
  irq_connect_dynamic(kIrq, 2, uart_isr, nullptr, 0);
  irq_enable(kIrq);
  return 0;
}

}  // namespace

bool feed(std::string_view bytes, int wait_ms) {
  // The bytes are not copied and must stay valid until feed returns.
  g_uart.src = reinterpret_cast<const uint8_t *>(bytes.data());
  g_uart.src_len = bytes.size();
  while (g_uart.src_len > 0) {
    if (g_uart.cur == nullptr) {
      // A count may be left from an earlier enable; the loop then finds no buffer still and waits
      // again.
      if (k_sem_take(&g_uart.resumed, K_MSEC(wait_ms)) != 0) {
        return false;
      }
      continue;
    }
    NVIC_SetPendingIRQ(kIrq);
    k_yield();
  }
  return true;
}

std::string &tx() { return g_uart.tx; }

bool wait_tx(std::string_view text, std::string_view other, int wait_ms) {
  auto sent = [](std::string_view t) { return g_uart.tx.find(t) != std::string::npos; };
  // One deadline for the whole wait, so unrelated transmissions do not extend it.
  const int64_t deadline = k_uptime_get() + wait_ms;
  // An empty other is skipped because find matches an empty string at once, which would end the
  // wait.
  while (!sent(text) && (other.empty() || !sent(other))) {
    const int64_t left = deadline - k_uptime_get();
    if (left <= 0 || k_sem_take(&g_uart.tx_more, K_MSEC(left)) != 0) {
      break;
    }
  }
  return sent(text);
}

}  // namespace bench_uart

/* The bench device in the DTR UART's place. */
DEVICE_DEFINE(dtr_uart, "dtr-uart", bench_uart::bench_uart_init, nullptr, nullptr, nullptr, POST_KERNEL, 40,
              &bench_uart::kBenchUartApi);
