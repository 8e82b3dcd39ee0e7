// Data-mode payload from the AT channel to a modem socket: the UART pipe's
// receive callback (in an interrupt, as the DTR UART would call it) queues
// 532-byte chunks, the AT host's receive work collects them in data mode,
// the socket family's data-mode handler sends each ring's worth through
// the socket layer, the modem socket offload and the modem library to the
// simulated modem core, whose IP service writes it to a TCP sink on
// loopback. The commands ("AT#XSOCKET", "AT#XCONNECT", "AT#XSEND" in data
// mode with a length) arrive on the same channel and run through the real
// command table. The DTR UART is replaced by a bench device.
//
//   socket_datamode_bench --bytes=N   moves N payload bytes once and exits,
//                                     for counting instructions under qemu:
//     tools/insncount.py --group app=app/libapp_core.a
//       --group kernel=platform/rtos/librtos.a
//       --group pipe=platform/modem/libplatform_modem.a
//       --group offload=lib/vlk_modem_lib/libvlk_modem_lib.a
//       --group modem_lib=modem_library/libmodem_library.a
//       -- bench/socket_datamode_bench --bytes=N
//   (a run with N bytes minus a run with 0, divided by N, is the cost per byte).
#include <arpa/inet.h>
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

#include "cv_at_host.h"
#include "cv_main.h"
#include "cv_uart_handler.h"
#include "dtr_uart.h"
#include "rtos/uart.h"
#include "sim_modem/modem.h"
#include "sim_modem/sock.h"

namespace {

constexpr unsigned kIrq = 20;
constexpr size_t kChunk = CONFIG_CV_UART_RX_BUF_SIZE;

/* ------------------------------------------------- the bench UART device */

struct bench_uart {
  uart_callback_t cb = nullptr;
  uint8_t *cur = nullptr;
  uint8_t *next = nullptr;
  const uint8_t *src = nullptr;
  size_t src_len = 0;
  bool stalled = false;
  std::string tx;  // what the module sent
} g_uart;

void emit(uart_event &evt) { g_uart.cb(DEVICE_GET(dtr_uart), &evt, nullptr); }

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
  g_uart.tx.append(reinterpret_cast<const char *>(buf), len);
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
  irq_connect_dynamic(kIrq, 2, uart_isr, nullptr, 0);
  irq_enable(kIrq);
  return 0;
}

/* ------------------------------------------------------------- the sink */

struct sink {
  int lfd = -1;
  uint16_t port = 0;
  std::atomic<size_t> got{0};
  std::thread th;
  void start() {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    ::listen(lfd, 4);
    socklen_t l = sizeof(a);
    ::getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &l);
    port = ntohs(a.sin_port);
    th = std::thread([this] {
      for (;;) {
        int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0) {
          return;
        }
        std::vector<uint8_t> buf(65536);
        ssize_t r;
        while ((r = ::recv(c, buf.data(), buf.size(), 0)) > 0) {
          got += static_cast<size_t>(r);
        }
        ::close(c);
      }
    });
  }
} g_sink;

/* --------------------------------------------------------------- the run */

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

/* Waits (bounded) until the module has sent text. */
bool wait_tx(const std::string &text, int ms = 10000) {
  for (int i = 0; i < ms / 10; i++) {
    if (g_uart.tx.find(text) != std::string::npos) {
      return true;
    }
    k_msleep(10);
  }
  return false;
}

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "socket_datamode_bench: %s\n%s\n", what, g_uart.tx.c_str());
  std::_Exit(1);
}

int run(size_t n) {
  static K_THREAD_STACK_DEFINE(work_q_stack, CV_WORK_Q_STACK_SIZE);
  k_work_queue_start(&cv_work_q, work_q_stack, K_THREAD_STACK_SIZEOF(work_q_stack), CV_WORK_Q_PRIORITY,
                     &cv_work_q_config);
  k_thread_priority_set(k_current_get(), CV_WORK_Q_PRIORITY + 1);
  /* Without a settings partition the start ends in "INIT ERROR"; the AT
   * channel and the modem run all the same. */
  if (!wait_tx("\r\n")) {
    die("no start");
  }
  k_msleep(100);
  /* The modem core marks a host stream socket that waits unconnected as
   * hung up: open and connect in one feed, and try again when the probe
   * send fails. */
  const std::string port = std::to_string(g_sink.port);
  bool connected = false;
  for (int attempt = 0; attempt < 5 && !connected; attempt++) {
    g_uart.tx.clear();
    feed("AT#XSOCKET=1,1,0\rAT#XCONNECT=0,\"127.0.0.1\"," + port + "\r");
    if (!wait_tx("#XCONNECT: 0,1")) {
      die("no connect");
    }
    g_uart.tx.clear();
    feed("AT#XSEND=0,0,0,\"x\"\r");
    (void)wait_tx("\r\n", 2000);
    k_msleep(50);
    connected = g_uart.tx.find("ERROR") == std::string::npos;
    if (!connected) {
      feed("AT#XCLOSE=0\r");
      (void)wait_tx("OK\r\n");
    }
  }
  if (!connected) {
    die("socket never connected");
  }
  const size_t base = g_sink.got.load();
  std::string payload(n, '\0');
  for (size_t i = 0; i < n; i++) {
    payload[i] = static_cast<char>('0' + i % 40);  // never a '+'
  }
  g_uart.tx.clear();
  feed("AT#XSEND=0,2,0," + std::to_string(n) + "\r");
  if (!wait_tx("OK\r\n")) {
    die("data mode not entered");
  }
  feed(payload);
  if (n > 0 && !wait_tx("#XDATAMODE: 0", 30000)) {
    die("data mode did not end");
  }
  for (int i = 0; i < 1000 && g_sink.got.load() - base < n; i++) {
    k_msleep(10);
  }
  if (g_sink.got.load() - base != n) {
    die("sink got fewer bytes");
  }
  return 0;
}

}  // namespace

/* The bench device in the DTR UART's place. */
DEVICE_DEFINE(dtr_uart, "dtr-uart", bench_uart_init, nullptr, nullptr, nullptr, POST_KERNEL, 40, &kBenchUartApi);

int main(int argc, char **argv) {
  long bytes = 65536;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--bytes=", 8) == 0) {
      bytes = std::strtol(argv[i] + 8, nullptr, 10);
    }
  }
  g_sink.start();
  sim_modem_attach();
  sim_modem_reset();
  sim_modem_sock_install();
  static size_t s_bytes;
  s_bytes = static_cast<size_t>(bytes);
  int rc = rtos_kernel_run([] { return run(s_bytes); }, RTOS_TIME_REAL);
  std::printf("socket_datamode_bench: %ld bytes sent\n", bytes);
  std::fflush(stdout);
  std::_Exit(rc);
}
