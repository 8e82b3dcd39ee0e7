// Data-mode payload from the UART receive event to the data-mode handler:
// the UART pipe's receive callback (in an interrupt, as the DTR UART would
// call it) queues 532-byte chunks, the AT host's receive work reads them
// byte by byte in data mode into the context's ring, and full rings reach
// the handler. The DTR UART is replaced by a bench device that hands out
// the pipe's buffers, so only the pipe, the host and the kernel count.
//
//   datamode_bench [benchmark flags]   Google Benchmark timings (virtual time)
//   datamode_bench --bytes=N           moves N payload bytes once and exits,
//                                      for counting instructions under qemu:
//     tools/insncount.py --group app=app/libapp_core.a --group kernel=platform/rtos/librtos.a
//       --group pipe=platform/modem/libplatform_modem.a -- bench/datamode_bench --bytes=N
//   (a run with N bytes minus a run with 0, divided by N, is the cost per byte).
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "vlk_modem_at.h"
#include "cv_at_host.h"
#include "cv_ext_api.h"
#include "cv_main.h"
#include "cv_uart_handler.h"
#include "dtr_uart.h"
#include "rtos/uart.h"

namespace {

constexpr unsigned kIrq = 20;
constexpr size_t kChunk = CONFIG_CV_UART_RX_BUF_SIZE;

/* ------------------------------------------------- the bench UART device */

struct bench_uart {
  uart_callback_t cb = nullptr;
  uint8_t *cur = nullptr;  // buffer being "received" into
  uint8_t *next = nullptr;
  const uint8_t *src = nullptr;  // bytes of the running feed
  size_t src_len = 0;
  size_t handled = 0;  // payload bytes the handler took
  bool stalled = false;
  k_sem done;
} g_uart;

void emit(uart_event &evt) { g_uart.cb(DEVICE_GET(dtr_uart), &evt, nullptr); }

/* One UART buffer's worth: fill, report, release, ask for the next.
 * Interrupt context, as the UART's. */
void uart_isr(const void *) {
  if (g_uart.cur == nullptr || g_uart.src_len == 0) {
    return;
  }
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
  g_uart.next = nullptr;
  if (g_uart.cur == nullptr) {
    g_uart.stalled = true;
    return;
  }
  evt = uart_event{};
  evt.type = UART_RX_BUF_REQUEST;
  emit(evt);
}

int b_callback_set(const device *, uart_callback_t cb, void *) {
  g_uart.cb = cb;
  return 0;
}
int b_tx(const device *, const uint8_t *buf, size_t len, int32_t) {
  uart_event evt{};
  evt.type = UART_TX_DONE;
  evt.data.tx = {buf, len};
  emit(evt);
  return 0;
}
int b_rx_enable(const device *, uint8_t *buf, size_t, int32_t) {
  g_uart.cur = buf;
  uart_event evt{};
  evt.type = UART_RX_BUF_REQUEST;
  emit(evt);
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
  g_uart = bench_uart{};
  k_sem_init(&g_uart.done, 0, 1);
  irq_connect_dynamic(kIrq, 2, uart_isr, nullptr, 0);
  irq_enable(kIrq);
  return 0;
}

/* --------------------------------------------------------------- the run */

int handler(uint8_t op, const uint8_t *, int len, uint8_t) {
  if (op == DATAMODE_SEND) {
    g_uart.handled += static_cast<size_t>(len);
    return len;
  }
  k_sem_give(&g_uart.done);
  return 0;
}

std::string g_payload;

/* Feeds bytes one UART buffer at a time; the receive work (higher
 * priority) reads each before the next comes. */
void feed(std::string_view bytes) {
  g_uart.src = reinterpret_cast<const uint8_t *>(bytes.data());
  g_uart.src_len = bytes.size();
  while (g_uart.src_len > 0 && !g_uart.stalled) {
    NVIC_SetPendingIRQ(kIrq);
    k_yield();
  }
}

/* One transfer: enter data mode, N payload bytes, "+++". */
void transfer(size_t n) {
  g_uart.handled = 0;
  feed("AT#XBENCH\r");
  feed(std::string_view(g_payload).substr(0, n));
  feed("+++");
  k_sem_take(&g_uart.done, K_SECONDS(5));
  if (g_uart.handled != n || g_uart.stalled) {
    std::fprintf(stderr, "transfer of %zu bytes: handler got %zu%s\n", n, g_uart.handled,
                 g_uart.stalled ? ", reception stalled" : "");
    std::exit(1);
  }
}

void start() {
  static K_THREAD_STACK_DEFINE(work_q_stack, CV_WORK_Q_STACK_SIZE);
  k_work_queue_start(&cv_work_q, work_q_stack, K_THREAD_STACK_SIZEOF(work_q_stack), CV_WORK_Q_PRIORITY,
                     &cv_work_q_config);
  /* Below cv_work_q: each fed buffer is read before the next is fed. */
  k_thread_priority_set(k_current_get(), CV_WORK_Q_PRIORITY + 1);
  k_msleep(100);  // start-up URC
}

void BM_DataModeTransfer(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    transfer(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_DataModeTransfer)->Arg(4096)->Arg(65536);

}  // namespace

/* The bench device in the DTR UART's place. */
DEVICE_DEFINE(dtr_uart, "dtr-uart", bench_uart_init, nullptr, nullptr, nullptr, POST_KERNEL, 40, &kBenchUartApi);

/* -------------------------------------------------- the host's surroundings */

/* "AT#XBENCH" enters data mode ("+++" ends it); the modem answers OK. */
/* The application's utility layer links it; nothing here forwards lines. */
int vlk_modem_at_scanf(const char *, const char *, ...) { return -ENOTSUP; }
/* The notification monitor registers with the modem; nothing notifies here. */
int vlk_modem_at_notif_handler_set(vlk_modem_at_notif_handler_t) { return 0; }
int vlk_modem_at_cmd(void *buf, size_t len, const char *, ...) {
  if (len < 5) {
    return -E2BIG;
  }
  int err = enter_datamode(handler, 0);
  if (err != 0) {
    return err;
  }
  std::memcpy(buf, "OK\r\n", 5);
  return 0;
}
int at_cmd_custom_respond(char *buf, size_t buf_size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(buf, buf_size, fmt, args);
  va_end(args);
  return n >= 0 && static_cast<size_t>(n) < buf_size ? 0 : -E2BIG;
}
int vlk_modem_lib_init(void) { return 0; }
int vlk_modem_lib_shutdown(void) { return 0; }
int vlk_modem_lib_bootloader_init(void) { return 0; }
void memfault_trace_event_with_log_capture(eMfltTraceReasonUser, const char *, ...) {}

int main(int argc, char **argv) {
  static long s_bytes = -1;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--bytes=", 8) == 0) {
      s_bytes = std::strtol(argv[i] + 8, nullptr, 10);
    }
  }
  g_payload.assign(65536, 'd');
  for (size_t i = 0; i < g_payload.size(); i++) {
    g_payload[i] = static_cast<char>('0' + i % 40);  // never a '+'
  }
  if (s_bytes >= 0) {
    return rtos_kernel_run(
        [] {
          start();
          transfer(static_cast<size_t>(s_bytes));
          return 0;
        },
        RTOS_TIME_VIRTUAL);
  }
  benchmark::Initialize(&argc, argv);
  rtos_kernel_run(
      [] {
        start();
        benchmark::RunSpecifiedBenchmarks();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  benchmark::Shutdown();
  return 0;
}
