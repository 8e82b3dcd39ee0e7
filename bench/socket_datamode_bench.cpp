// Data-mode payload from the AT channel to a modem socket: the UART pipe's
// receive callback (in an interrupt, as the DTR UART would call it) queues
// 532-byte chunks, the AT host's receive work collects them in data mode,
// the socket family's data-mode handler sends each ring's worth through
// the socket layer, the modem socket offload and the modem library to the
// simulated modem core, whose IP service writes it to a TCP sink on
// loopback. The commands ("AT#XSOCKET", "AT#XCONNECT", "AT#XSEND" without
// data, which enters data mode) arrive on the same channel and run through
// the real command table; "+++" ends each transfer. The DTR UART is
// replaced by the benchmarks' UART device (bench_uart.h).
//
//   socket_datamode_bench [benchmark flags]  Google Benchmark timings (real time)
//   socket_datamode_bench --bytes=N          moves N payload bytes once and exits,
//                                            for counting instructions under qemu:
//     tools/insncount.py --group app=app/libapp_core.a
//       --group at=lib/at_parser/libat_parser.a,lib/at_cmd_custom/libat_cmd_custom.a,lib/at_monitor/libat_monitor.a
//       --group modem_lib=modem_library/libmodem_library.a
//       --group offload_os=lib/vlk_modem_lib/libvlk_modem_os.a
//       --group pipe=platform/modem/libplatform_modem.a
//       --group kernel=platform/rtos/librtos.a:kernel_
//       --group rtos=platform/rtos/librtos.a
//       --group modem_core=sim/modem/libsim_modem.a --group chip=sim/soc/libsim_soc.a
//       -- bench/socket_datamode_bench --bytes=N
//   (a run with N bytes minus a run with 0, divided by N, is the cost per byte).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_uart.h"
#include "cv_at_host.h"
#include "cv_main.h"
#include "cv_uart_handler.h"
#include "sim_modem/at.h"
#include "sim_modem/modem.h"
#include "sim_modem/sock.h"

namespace {

constexpr int kWaitMs = 30000;

/* The payload byte at stream position i: never a '+', so "+++" only ends. */
char pattern(size_t i) { return static_cast<char>('0' + i % 40); }

[[noreturn]] void die(const char *what);

/* ------------------------------------------------------------- the sink */

/* Takes every connection and reads it to its end, checking each byte
 * against the payload pattern, counted over all transfers. */
struct sink {
  int lfd = -1;
  uint16_t port = 0;
  std::atomic<size_t> got{0};
  std::atomic<size_t> wrong{0};
  std::thread th;
  void start() {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(lfd, 4) != 0) {
      std::perror("sink");
      std::_Exit(1);
    }
    socklen_t l = sizeof(a);
    ::getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &l);
    port = ntohs(a.sin_port);
    th = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0) {
          return;
        }
        ssize_t r;
        while ((r = ::recv(c, buf.data(), buf.size(), 0)) > 0) {
          const size_t base = got.load();
          for (ssize_t i = 0; i < r; i++) {
            wrong += buf[static_cast<size_t>(i)] != static_cast<uint8_t>(pattern(base + static_cast<size_t>(i)));
          }
          got += static_cast<size_t>(r);
        }
        ::close(c);
      }
    });
    th.detach();
  }
} g_sink;

/* ------------------------------------------------------------ the host */

/* Feeds bytes one UART buffer at a time; the receive work (higher
 * priority) reads each as it comes unless a socket send holds it, and
 * while reception is stopped the bytes wait (bounded). */
void feed(std::string_view bytes) {
  if (!bench_uart::feed(bytes, kWaitMs)) {
    die("reception never resumed");
  }
}

bool sent(std::string_view text) { return bench_uart::tx().find(text) != std::string::npos; }

bool wait_tx(std::string_view text, std::string_view other = {}) { return bench_uart::wait_tx(text, other, kWaitMs); }

/* One command line and its final result; false on "ERROR" or none. */
bool command(const std::string &line) {
  bench_uart::tx().clear();
  feed(line + "\r");
  return wait_tx("\r\nOK\r\n", "ERROR\r\n") && !sent("ERROR");
}

void die(const char *what) {
  std::fprintf(stderr, "socket_datamode_bench: %s\n%s\n", what, bench_uart::tx().c_str());
  std::_Exit(1);
}

std::string g_payload;
size_t g_sent = 0;  // payload bytes handed to the module so far

/* One transfer: data mode on socket 0, n payload bytes, "+++", and every
 * byte at the sink. */
void transfer(size_t n) {
  if (!command("AT#XSEND=0,2,0")) {
    die("data mode not entered");
  }
  bench_uart::tx().clear();
  feed(std::string_view(g_payload).substr(g_sent % 40, n));
  g_sent += n;
  feed("+++");
  if (!wait_tx("\r\n#XDATAMODE: 0\r\n")) {
    die("data mode did not end");
  }
  for (int i = 0; i < kWaitMs / 10 && g_sink.got.load() < g_sent; i++) {
    k_msleep(10);
  }
  if (g_sink.got.load() != g_sent || g_sink.wrong.load() != 0) {
    std::fprintf(stderr, "sink: %zu of %zu bytes, %zu wrong\n", g_sink.got.load(), g_sent, g_sink.wrong.load());
    die("payload did not arrive whole");
  }
}

void start() {
  static K_THREAD_STACK_DEFINE(work_q_stack, CV_WORK_Q_STACK_SIZE);
  k_work_queue_start(&cv_work_q, work_q_stack, K_THREAD_STACK_SIZEOF(work_q_stack), CV_WORK_Q_PRIORITY,
                     &cv_work_q_config);
  /* Below cv_work_q: a fed buffer is read before the next comes, unless
   * the reader waits for the modem. */
  k_thread_priority_set(k_current_get(), CV_WORK_Q_PRIORITY + 1);
  /* Without a settings partition the start ends in "INIT ERROR"; the AT
   * channel and the modem run all the same. */
  if (!wait_tx("\r\n")) {
    die("no start");
  }
  k_msleep(100);
  /* Pieces as large as the ring, as at full line rate: the time limit
   * would otherwise hand on part rings whenever a slowed-down run (under
   * the instruction counter) takes longer than it between two bytes. */
  if (!command("AT#XDATACTRL=60000")) {
    die("no time limit");
  }
  if (!command("AT#XSOCKET=1,1,0") || bench_uart::tx().find("#XSOCKET: 0,1,6") == std::string::npos) {
    die("no socket");
  }
  if (!command("AT#XCONNECT=0,\"127.0.0.1\"," + std::to_string(g_sink.port)) ||
      bench_uart::tx().find("#XCONNECT: 0,1") == std::string::npos) {
    die("no connect");
  }
}

void BM_SocketDataMode(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    transfer(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_SocketDataMode)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

long g_bytes = -1;

int bench_main() {
  start();
  if (g_bytes >= 0) {
    transfer(static_cast<size_t>(g_bytes));
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  return command("AT#XCLOSE=0") ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--bytes=", 8) == 0) {
      g_bytes = std::strtol(argv[i] + 8, nullptr, 10);
    }
  }
  if (g_bytes < 0) {
    benchmark::Initialize(&argc, argv);
  }
  g_payload.resize(static_cast<size_t>(g_bytes > 65536 ? g_bytes : 65536) + 40);
  for (size_t i = 0; i < g_payload.size(); i++) {
    g_payload[i] = pattern(i);
  }
  g_sink.start();
  sim_modem_attach();
  sim_modem_reset();
  /* The reset drops every service, the AT service too: without it the
   * library's first AT command ("AT%XMODEMTRACE" at its start) is never
   * answered. */
  sim_modem_at_service_install();
  sim_modem_sock_install();
  const int rc = rtos_kernel_run(bench_main, RTOS_TIME_REAL);
  if (g_bytes < 0) {
    benchmark::Shutdown();
  }
  std::fflush(stdout);
  std::_Exit(rc);
}
