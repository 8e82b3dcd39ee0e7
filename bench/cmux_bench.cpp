// The multiplexer's data path, both ways: the host's UIH frames (127-byte
// payloads) from the pipe beneath, read as the UART pipe delivers them in
// 532-byte pieces, to a channel's reader; and a channel's writes out as
// frames to that pipe. The pipe beneath is the test pipe, so only the
// multiplexer, the pipes and the kernel count.
//
//   cmux_bench [benchmark flags]   Google Benchmark timings (virtual time)
//   cmux_bench --rx=N | --tx=N     moves N payload bytes once and exits, for
//                                  counting instructions under qemu:
//     tools/insncount.py --group cmux=platform/modem/libplatform_modem.a:modem_cmux
//       --group pipe=platform/modem/libplatform_modem.a:modem_pipe --group kernel=platform/rtos/librtos.a
//       -- bench/cmux_bench --rx=N
//   (a run with N bytes minus a run with 0, divided by N, is the cost per byte).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmux_initiator.h"
#include "modem/modem_cmux.h"
#include "modem_pipe_test.h"

namespace {

constexpr size_t kPiece = 532;
constexpr size_t kMaxBytes = 65536;

modem_pipe_test uart;
modem_cmux cmux;
uint8_t rx_buf[532];
uint8_t tx_buf[532];
modem_cmux_dlci dlci;
uint8_t dlci_buf[4096];
modem_pipe *channel;
std::string g_payload;
std::string g_frames;  // g_payload as the host's frames on DLCI 1

void on_event(modem_cmux *, modem_cmux_event, void *) {}

void start() {
  modem_pipe_test_init(&uart);
  modem_pipe_open(&uart.pipe, K_NO_WAIT);
  modem_cmux_config c{};
  c.callback = on_event;
  c.receive_buf = rx_buf;
  c.receive_buf_size = sizeof(rx_buf);
  c.transmit_buf = tx_buf;
  c.transmit_buf_size = sizeof(tx_buf);
  modem_cmux_init(&cmux, &c);
  modem_cmux_dlci_config dc{1, dlci_buf, sizeof(dlci_buf)};
  channel = modem_cmux_dlci_init(&cmux, &dlci, &dc);
  modem_cmux_attach(&cmux, &uart.pipe);
  modem_pipe_test_feed(&uart, cmux_test::sabm(0) + cmux_test::sabm(1));
  k_msleep(1);
  modem_pipe_test_take_tx(&uart);
  if (!modem_pipe_event_test(channel, MODEM_PIPE_EVENT_OPENED)) {
    std::fprintf(stderr, "channel did not open\n");
    std::exit(1);
  }
}

/* Frames carrying the first n payload bytes: whole 127-byte frames of the
 * prepared stream, then one frame for the rest. */
std::string frames_of(size_t n) {
  const size_t whole = n / 127;
  std::string s = g_frames.substr(0, whole * cmux_test::uih(1, std::string(127, 'x')).size());
  if (n % 127) {
    s += cmux_test::uih(1, std::string_view(g_payload).substr(whole * 127, n % 127));
  }
  return s;
}

/* The host's frames in, piece by piece; the reader takes each piece's data
 * before the next piece comes. */
void receive(const std::string &frames, size_t n) {
  uint8_t buf[512];
  size_t got = 0;
  for (size_t off = 0; off < frames.size(); off += kPiece) {
    modem_pipe_test_feed(&uart, std::string_view(frames).substr(off, kPiece));
    k_yield();
    for (int i = 0; i < 64; i++) {
      int r = modem_pipe_receive(channel, buf, sizeof(buf));
      if (r <= 0) {
        break;
      }
      got += static_cast<size_t>(r);
    }
  }
  if (got != n) {
    std::fprintf(stderr, "received %zu of %zu bytes\n", got, n);
    std::exit(1);
  }
}

/* A writer's n bytes out; the pipe beneath takes everything at once. */
void transmit(size_t n) {
  const auto *data = reinterpret_cast<const uint8_t *>(g_payload.data());
  size_t off = 0;
  for (int round = 0; off < n && round < 100000; round++) {
    int r = modem_pipe_transmit(channel, data + off, n - off);
    if (r < 0) {
      break;
    }
    off += static_cast<size_t>(r);
    k_yield();
    uart.tx.clear();
  }
  k_yield();
  uart.tx.clear();
  if (off != n) {
    std::fprintf(stderr, "transmitted %zu of %zu bytes\n", off, n);
    std::exit(1);
  }
}

void BM_CmuxReceive(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::string frames = frames_of(n);
  for (auto _ : state) {
    receive(frames, n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_CmuxReceive)->Arg(4096)->Arg(65536);

void BM_CmuxTransmit(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    transmit(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_CmuxTransmit)->Arg(4096)->Arg(65536);

long s_rx = -1;
long s_tx = -1;

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--rx=", 5) == 0) {
      s_rx = std::strtol(argv[i] + 5, nullptr, 10);
    } else if (std::strncmp(argv[i], "--tx=", 5) == 0) {
      s_tx = std::strtol(argv[i] + 5, nullptr, 10);
    }
  }
  g_payload.resize(kMaxBytes);
  for (size_t i = 0; i < g_payload.size(); i++) {
    g_payload[i] = static_cast<char>(i * 7);
  }
  for (size_t off = 0; off + 127 <= kMaxBytes; off += 127) {
    g_frames += cmux_test::uih(1, std::string_view(g_payload).substr(off, 127));
  }
  if (s_rx >= 0 || s_tx >= 0) {
    static std::string frames = frames_of(static_cast<size_t>(s_rx > 0 ? s_rx : 0));
    return rtos_kernel_run(
        [] {
          start();
          if (s_rx >= 0) {
            receive(frames, static_cast<size_t>(s_rx));
          } else {
            transmit(static_cast<size_t>(s_tx));
          }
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
