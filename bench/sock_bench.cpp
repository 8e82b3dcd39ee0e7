// Host instructions per byte through the modem library's sockets: a TCP
// stream to a loopback sink (send) and from a loopback source (receive),
// through the simulated modem core's IP service.
//
//   sock_bench --mode=send --bytes=N    one transfer, for tools/insncount.py
//   sock_bench --mode=recv --bytes=N
//   sock_bench                          Google Benchmark runs of both
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "sim_modem/modem.h"
#include "sim_modem/sock.h"
#include "vlk_modem.h"
#include "vlk_socket.h"

namespace {

constexpr vlk_modem_shmem_cfg kShmem = {
    {0x20004000, 1256}, {0x20004728, 21592}, {0x20009C00, 8192}, {0x2000BC00, 16384}};
void on_fault(const vlk_modem_fault_info *) {}
void on_dfu(uint32_t) {}
const vlk_modem_init_params kParams = {kShmem, 0, on_fault, on_dfu};

// Upper bound for one send or receive call: a 256 KiB benchmark transfer takes at least 32 calls.
constexpr size_t kChunk = 8192;
const char *g_mode = nullptr;
long g_bytes = 0;
int g_failures = 0;

// A loopback peer for one connection: discards (sink) or sends n bytes (source).
struct peer {
  int lfd;
  uint16_t port;
  std::thread th;
  // Binding with port 0 lets the host pick a free port, read back through getsockname. The socket
  // listens before the thread starts, so a connect that comes before accept is queued, not
  // refused.
  peer(bool source, size_t n) {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    ::listen(lfd, 1);
    socklen_t l = sizeof(a);
    ::getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &l);
    port = ntohs(a.sin_port);
    // The thread keeps this for lfd, so the peer must stay at its address until the join.
    th = std::thread([this, source, n] {
      int c = ::accept(lfd, nullptr, nullptr);
      std::vector<uint8_t> buf(65536, 0x5A);
      if (source) {
        for (size_t off = 0; off < n;) {
          // MSG_NOSIGNAL turns a connection closed early into an error return that ends the loop;
          // a SIGPIPE would kill the process.
          ssize_t w = ::send(c, buf.data(), std::min(buf.size(), n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            break;
          }
          off += static_cast<size_t>(w);
        }
      } else {
        while (::recv(c, buf.data(), buf.size(), 0) > 0) {
        }
      }
      ::close(c);
    });
  }
  ~peer() {
    // Joined first, since the thread still uses lfd in accept.
    th.join();
    ::close(lfd);
  }
};

// One transfer of n bytes; 0 on success.
int transfer(bool send, size_t n) {
  peer p(!send, n);
  int fd = vlk_socket(VLK_AF_INET, VLK_SOCK_STREAM, VLK_IPPROTO_TCP);
  vlk_sockaddr_in a{VLK_AF_INET, htons(p.port), {127, 0, 0, 1}};
  if (fd < 0 || vlk_connect(fd, reinterpret_cast<vlk_sockaddr *>(&a), sizeof(a)) != 0) {
    return -1;
  }
  // Static, so it is allocated once and stays off the kernel thread's stack; both directions share
  // it, so transfers must not overlap.
  static std::vector<uint8_t> buf(kChunk, 0xA5);
  size_t done = 0;
  while (done < n) {
    // Sending is clipped to what is left: n = 20000 goes out as 8192, 8192 and 3616 if each call
    // takes all it is offered.
    ssize_t r = send ? vlk_send(fd, buf.data(), std::min(kChunk, n - done), 0)
                     : vlk_recv(fd, buf.data(), kChunk, 0);
    if (r <= 0) {
      break;
    }
    done += static_cast<size_t>(r);
  }
  // Must come before p is destroyed: the sink reads until the connection ends, and the join in
  // ~peer waits for that.
  vlk_close(fd);
  // When sending, done counts what vlk_send accepted, not what the sink read.
  return done == n ? 0 : -1;
}

void BM_SockSend(benchmark::State &state) {
  for (auto _ : state) {
    // The timing includes the peer's thread, the connect and the close, not just the payload.
    g_failures += transfer(true, 256 * 1024) != 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256 * 1024);
}
BENCHMARK(BM_SockSend)->Unit(benchmark::kMillisecond);

void BM_SockRecv(benchmark::State &state) {
  for (auto _ : state) {
    g_failures += transfer(false, 256 * 1024) != 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256 * 1024);
}
BENCHMARK(BM_SockRecv)->Unit(benchmark::kMillisecond);

int bench_main() {
  k_thread_priority_set(k_current_get(), 14);
  if (vlk_modem_init(&kParams) != 0) {
    return 1;
  }
  if (g_mode) {
    // A mode other than "send" receives.
    g_failures += transfer(std::strcmp(g_mode, "send") == 0, static_cast<size_t>(g_bytes)) != 0;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  vlk_modem_shutdown();
  return g_failures ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--mode=", 7) == 0) {
      g_mode = argv[i] + 7;
    } else if (std::strncmp(argv[i], "--bytes=", 8) == 0) {
      g_bytes = std::atol(argv[i] + 8);
    }
  }
  if (!g_mode) {
    benchmark::Initialize(&argc, argv);
  }
  sim_modem_attach();
  // Reset comes before the install, as it drops the registered services.
  sim_modem_reset();
  sim_modem_sock_install();
  int rc = rtos_kernel_run(bench_main, RTOS_TIME_REAL);
  if (!g_mode) {
    benchmark::Shutdown();
  }
  // Leaves without running static destructors or atexit handlers.
  std::_Exit(rc);
}
