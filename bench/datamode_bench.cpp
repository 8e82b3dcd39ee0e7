// Data-mode payload from the UART receive event to the data-mode handler:
// the UART pipe's receive callback (in an interrupt, as the DTR UART would
// call it) queues 532-byte chunks, the AT host's receive work reads them
// in data mode into the context's ring, and full rings reach the handler.
// The DTR UART is replaced by the benchmarks' UART device (bench_uart.h),
// so only the pipe, the host and the kernel count.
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

#include "bench_uart.h"
#include "vlk_modem.h"
#include "vlk_modem_at.h"
#include "cv_at_host.h"
#include "cv_ext_api.h"
#include "cv_main.h"
#include "cv_uart_handler.h"
#include "fota_download.h"

namespace {

constexpr int kWaitMs = 30000;

size_t g_handled = 0;  // payload bytes the handler took
k_sem g_done;

/* --------------------------------------------------------------- the run */

int handler(uint8_t op, const uint8_t *, int len, uint8_t) {
  if (op == DATAMODE_SEND) {
    g_handled += static_cast<size_t>(len);
    return len;
  }
  k_sem_give(&g_done);
  return 0;
}

std::string g_payload;

/* Feeds bytes one UART buffer at a time; the receive work (higher
 * priority) reads each before the next comes. */
void feed(std::string_view bytes) {
  if (!bench_uart::feed(bytes, kWaitMs)) {
    std::fprintf(stderr, "reception never resumed\n");
    std::exit(1);
  }
}

/* One transfer: enter data mode, N payload bytes, "+++". */
void transfer(size_t n) {
  g_handled = 0;
  feed("AT#XBENCH\r");
  feed(std::string_view(g_payload).substr(0, n));
  feed("+++");
  k_sem_take(&g_done, K_SECONDS(5));
  if (g_handled != n) {
    std::fprintf(stderr, "transfer of %zu bytes: handler got %zu\n", n, g_handled);
    std::exit(1);
  }
}

void start() {
  k_sem_init(&g_done, 0, 1);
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

/* -------------------------------------------------- the host's surroundings */

/* "AT#XBENCH" enters data mode ("+++" ends it); the modem answers OK. */
/* The application's utility layer links it; nothing here forwards lines. */
int vlk_modem_at_scanf(const char *, const char *, ...) { return -ENOTSUP; }
/* The notification monitor registers with the modem; nothing notifies here. */
int vlk_modem_at_notif_handler_set(vlk_modem_at_notif_handler_t) { return 0; }
/* The library is up, and no download runs (the library's own units would
 * come along with them). */
int vlk_modem_is_initialized(void) { return 1; }
bool fota_download_is_active(void) { return false; }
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
