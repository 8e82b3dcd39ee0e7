// A command line through the AT host: bytes into the UART pipe, line
// assembly, dispatch to the modem library's AT entry (a fake that answers
// "OK" at once), final-result framing and the response out of the pipe.
//
// Two modes:
//   at_host_bench [benchmark flags]       Google Benchmark timings (virtual time)
//   at_host_bench --iterations=N [--line=short|long]
//                                        runs N command round trips and exits,
//                                        for counting instructions under qemu:
//     tools/insncount.py --group app=app/libapp_core.a --group kernel=platform/rtos/librtos.a
//       --group pipe=platform/modem/libplatform_modem.a -- bench/at_host_bench --iterations=N
//   (N runs minus a run with N = 0, divided by N, gives the cost per command).
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "vlk_modem.h"
#include "vlk_modem_at.h"
#include "cv_at_host.h"
#include "cv_ext_api.h"
#include "cv_main.h"
#include "cv_uart_handler.h"
#include "fota_download.h"
#include "modem/modem_pipe.h"
#include "rtos/log_backend.h"

namespace {

/* ---------------------------------------------------------------- pipe */

/* A lean pipe backend: received bytes come from a fixed text, transmitted
 * bytes are only counted; the response's last byte wakes the driver. */
struct bench_pipe {
  modem_pipe pipe;
  const char *rx = nullptr;
  size_t rx_len = 0;
  size_t tx_count = 0;
  size_t tx_expected = 0;
  k_sem done;
} g_pipe;

int bp_open(void *) {
  modem_pipe_notify_opened(&g_pipe.pipe);
  return 0;
}
int bp_transmit(void *, const uint8_t *, size_t size) {
  g_pipe.tx_count += size;
  if (g_pipe.tx_expected != 0 && g_pipe.tx_count >= g_pipe.tx_expected) {
    g_pipe.tx_count = 0;
    k_sem_give(&g_pipe.done);
  }
  return static_cast<int>(size);
}
int bp_receive(void *, uint8_t *buf, size_t size) {
  size_t n = size < g_pipe.rx_len ? size : g_pipe.rx_len;
  std::memcpy(buf, g_pipe.rx, n);
  g_pipe.rx += n;
  g_pipe.rx_len -= n;
  return static_cast<int>(n);
}
int bp_close(void *) {
  modem_pipe_notify_closed(&g_pipe.pipe);
  return 0;
}
constexpr modem_pipe_api kApi = {bp_open, bp_transmit, bp_receive, bp_close};

int bench_pipe_init(void) {
  modem_pipe_init(&g_pipe.pipe, &g_pipe, &kApi);
  k_sem_init(&g_pipe.done, 0, 1);
  return 0;
}
SYS_INIT(bench_pipe_init, PRE_KERNEL_1, 0);

constexpr std::string_view kResponse = "\r\nOK\r\n";

std::string g_line;

/* One command round trip: the line in, wait for the whole response. */
void round_trip() {
  g_pipe.rx = g_line.data();
  g_pipe.rx_len = g_line.size();
  g_pipe.tx_expected = kResponse.size();
  modem_pipe_notify_receive_ready(&g_pipe.pipe);
  k_sem_take(&g_pipe.done, K_FOREVER);
}

void start_queues() {
  static K_THREAD_STACK_DEFINE(work_q_stack, CV_WORK_Q_STACK_SIZE);
  k_work_queue_start(&cv_work_q, work_q_stack, K_THREAD_STACK_SIZEOF(work_q_stack), CV_WORK_Q_PRIORITY,
                     &cv_work_q_config);
  k_thread_priority_set(k_current_get(), CV_WORK_Q_PRIORITY);
  g_pipe.tx_expected = std::strlen("Ready\r\n");
  k_sem_take(&g_pipe.done, K_SECONDS(5));  // the start-up URC
  /* The module's log backends after start-up: the application's log
   * control has turned its UART backend off, the crash kit's RAM log takes
   * every line. The host console (this program's output) is no part of the
   * chip: off, so the log lines are still made but not printed. */
  log_backend_disable(log_backend_get_by_name("log_backend_console"));
}

std::string make_line(std::string_view kind) {
  if (kind == "long") {
    return "AT+CGMR=\"" + std::string(109, 'x') + "\"\r";  // 120 bytes: no buffer growth
  }
  return "AT+CGMR\r";  // 8 bytes
}

void BM_CommandRoundTrip(benchmark::State &state) {
  g_line = make_line(state.range(0) ? "long" : "short");
  for (auto _ : state) {
    round_trip();
  }
  state.counters["bytes"] = static_cast<double>(g_line.size());
}
BENCHMARK(BM_CommandRoundTrip)->Arg(0)->Arg(1);

}  // namespace

/* -------------------------------------------------- the host's surroundings */

uint32_t cv_uart_baudrate = 115200;
modem_pipe *cv_uart_pipe_get(void) { return &g_pipe.pipe; }
void cv_uart_tx_flush(void) {}

/* The modem answers every line with OK at once. */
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
  long iterations = -1;
  std::string kind = "short";
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--iterations=", 13) == 0) {
      iterations = std::strtol(argv[i] + 13, nullptr, 10);
    } else if (std::strncmp(argv[i], "--line=", 7) == 0) {
      kind = argv[i] + 7;
    }
  }
  static long s_iterations;
  static std::string s_kind;
  s_iterations = iterations;
  s_kind = kind;
  if (iterations >= 0) {
    return rtos_kernel_run(
        [] {
          start_queues();
          g_line = make_line(s_kind);
          for (long i = 0; i < s_iterations; i++) {
            round_trip();
          }
          return 0;
        },
        RTOS_TIME_VIRTUAL);
  }
  benchmark::Initialize(&argc, argv);
  rtos_kernel_run(
      [] {
        start_queues();
        benchmark::RunSpecifiedBenchmarks();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  benchmark::Shutdown();
  return 0;
}
