/*
 * The UART lines: per instance the receive buffer and transmission the
 * firmware's UARTE tasks opened, the host descriptor of the far end, the
 * worker thread that moves bytes between them, and the idle probe that
 * keeps virtual time from jumping past bytes on their way.
 *
 * Locking: each line has one mutex. The observer (on the firmware's
 * thread) and the worker change the line under it; register writes and
 * events of the line are made under it too, so the probe sees either bytes
 * in the descriptor or the interrupt they raised, never neither.
 */
#include "sim/uart.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "soc/regs/uarte.h"
#include "soc/uarte.h"

/* Kernel entry points for outside agents (rtos/kernel.h; declared here so
 * the firmware's errno numbering stays out of host code). */
using rtos_idle_probe_t = bool (*)(void *arg);
void rtos_register_idle_probe(rtos_idle_probe_t probe, void *arg);

namespace {

constexpr uint32_t kInstances = 2;
/* How often a held pty looks for a client again (real time). */
constexpr int kHoldPollMs = 20;

/* Register offsets the line reacts to. */
constexpr uint32_t kTaskStartRx = 0x000, kTaskStopRx = 0x004, kTaskStartTx = 0x008, kTaskStopTx = 0x00C;
constexpr uint32_t kEnable = 0x500;
constexpr uint32_t kEvRxdRdy = 0x108, kEvEndRx = 0x110, kEvEndTx = 0x120, kEvError = 0x124, kEvRxTo = 0x144;
constexpr uint32_t kEvRxStarted = 0x14C, kEvTxStarted = 0x150, kEvTxStopped = 0x158;

struct line {
  uint32_t instance = 0;
  soc_uarte_regs regs{};
  std::mutex m;
  /* far end */
  int fd = -1;
  sim_uart_kind kind = SIM_UART_SOCKET;
  bool eof = false; /* the far end will send nothing more */
  int wake = -1;    /* eventfd that wakes the worker */
  bool quit = false;
  std::thread worker;
  /* UARTE state */
  bool enabled = false;
  bool rx_open = false;
  uint8_t *rx_ptr = nullptr;
  uint32_t rx_max = 0, rx_amount = 0;
  bool tx_open = false;
  const uint8_t *tx_ptr = nullptr;
  uint32_t tx_max = 0, tx_sent = 0;
};

line g_lines[kInstances];
std::once_flag g_setup;

uint8_t *host_ptr(uint32_t dma) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(dma)); }

void wake(line &l) {
  if (l.wake >= 0) {
    uint64_t one = 1;
    (void)!write(l.wake, &one, sizeof(one));
  }
}

void drain_wake(line &l) {
  uint64_t n;
  (void)!read(l.wake, &n, sizeof(n));
}

/* Events the worker waits for on the descriptor. Invoked with the lock held. */
short wanted_locked(const line &l) {
  if (l.fd < 0 || !l.enabled) {
    return 0;
  }
  short want = 0;
  if (l.rx_open && l.kind != SIM_UART_FILE && !l.eof) {
    want |= POLLIN;
  }
  if (l.tx_open) {
    want |= POLLOUT;
  }
  return want;
}

/* Moves bytes from the descriptor into the open buffer. Invoked with the
 * lock held. */
void receive_locked(line &l) {
  if ((wanted_locked(l) & POLLIN) == 0) {
    return;
  }
  ssize_t n = read(l.fd, l.rx_ptr + l.rx_amount, l.rx_max - l.rx_amount);
  if (n == 0) {
    l.eof = l.kind != SIM_UART_PTY;
    return;
  }
  if (n < 0) {
    return; /* nothing yet (EAGAIN), or a pty without client (EIO) */
  }
  l.rx_amount += static_cast<uint32_t>(n);
  l.regs.RXD_AMOUNT().write(l.rx_amount);
  soc_uarte_event_set(l.instance, kEvRxdRdy);
  if (l.rx_amount == l.rx_max) {
    l.rx_open = false;
    soc_uarte_event_set(l.instance, kEvEndRx);
  }
}

/* Writes what the open transmission has left. Invoked with the lock held. */
void transmit_locked(line &l) {
  if ((wanted_locked(l) & POLLOUT) == 0) {
    return;
  }
  const uint8_t *p = l.tx_ptr + l.tx_sent;
  size_t left = l.tx_max - l.tx_sent;
  ssize_t n = l.kind == SIM_UART_SOCKET ? send(l.fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT) : write(l.fd, p, left);
  if (n > 0) {
    l.tx_sent += static_cast<uint32_t>(n);
  } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
    l.tx_sent = l.tx_max; /* nobody listens: the bytes are gone */
  }
  if (l.tx_sent == l.tx_max) {
    l.tx_open = false;
    l.regs.TXD_AMOUNT().write(l.tx_sent);
    soc_uarte_event_set(l.instance, kEvEndTx);
  }
}

/* True while a pty has no client: the line holds its output. Invoked with
 * the lock held. */
bool held_locked(const line &l) {
  if (l.kind != SIM_UART_PTY) {
    return false;
  }
  pollfd p{l.fd, POLLOUT, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

void worker_main(line *lp) {
  line &l = *lp;
  for (;;) {
    short want;
    {
      std::lock_guard<std::mutex> g(l.m);
      if (l.quit) {
        return;
      }
      want = wanted_locked(l);
    }
    pollfd fds[2] = {{l.wake, POLLIN, 0}, {l.fd, want, 0}};
    if (poll(fds, want != 0 ? 2 : 1, -1) < 0) {
      continue;
    }
    if (fds[0].revents & POLLIN) {
      drain_wake(l);
    }
    short rev = want != 0 ? fds[1].revents : 0;
    if (rev == 0) {
      continue;
    }
    if (l.kind == SIM_UART_PTY && (rev & POLLHUP)) {
      /* No client on the slave: hold the line until one comes. */
      if (poll(fds, 1, kHoldPollMs) > 0) {
        drain_wake(l);
      }
      continue;
    }
    std::lock_guard<std::mutex> g(l.m);
    if (l.quit) {
      return;
    }
    receive_locked(l);
    transmit_locked(l);
  }
}

/* Firmware tasks. Called on the writer's thread. */
void start_rx(line &l) {
  std::lock_guard<std::mutex> g(l.m);
  l.rx_ptr = host_ptr(l.regs.RXD_PTR().read());
  l.rx_max = l.regs.RXD_MAXCNT().read();
  l.rx_amount = 0;
  l.rx_open = l.rx_max > 0;
  l.regs.RXD_AMOUNT().write(0);
  soc_uarte_event_set(l.instance, kEvRxStarted);
  wake(l);
}

void stop_rx(line &l) {
  std::lock_guard<std::mutex> g(l.m);
  if (l.rx_open) {
    l.rx_open = false;
    l.regs.RXD_AMOUNT().write(l.rx_amount);
    soc_uarte_event_set(l.instance, kEvEndRx);
  }
  soc_uarte_event_set(l.instance, kEvRxTo);
  wake(l);
}

void start_tx(line &l) {
  std::lock_guard<std::mutex> g(l.m);
  l.tx_ptr = host_ptr(l.regs.TXD_PTR().read());
  l.tx_max = l.regs.TXD_MAXCNT().read();
  l.tx_sent = 0;
  l.tx_open = true;
  soc_uarte_event_set(l.instance, kEvTxStarted);
  if (l.tx_max == 0) {
    l.tx_open = false;
    l.regs.TXD_AMOUNT().write(0);
    soc_uarte_event_set(l.instance, kEvEndTx);
  } else if (!held_locked(l)) {
    /* What the far end takes at once is sent here, so that ENDTX does not
     * wait for the worker to be scheduled; the worker sends the rest as
     * the far end takes it. */
    transmit_locked(l);
  }
  wake(l);
}

void stop_tx(line &l) {
  std::lock_guard<std::mutex> g(l.m);
  if (l.tx_open) {
    l.tx_open = false;
    l.regs.TXD_AMOUNT().write(l.tx_sent);
  }
  soc_uarte_event_set(l.instance, kEvTxStopped);
  wake(l);
}

void set_enabled(line &l, bool on) {
  std::lock_guard<std::mutex> g(l.m);
  l.enabled = on;
  wake(l);
}

/* Observer of firmware register writes (after the chip released its lock).
 * The line's own register writes land here too and are ignored. */
void on_write(void *, uint32_t instance, uint32_t offset, uint32_t value) {
  if (instance >= kInstances) {
    return;
  }
  line &l = g_lines[instance];
  bool trigger = (value & 1) != 0;
  if (offset == kEnable) {
    set_enabled(l, value == SOC_UARTE_ENABLE_ENABLED);
  } else if (offset == kTaskStartRx && trigger) {
    start_rx(l);
  } else if (offset == kTaskStopRx && trigger) {
    stop_rx(l);
  } else if (offset == kTaskStartTx && trigger) {
    start_tx(l);
  } else if (offset == kTaskStopTx && trigger) {
    stop_tx(l);
  }
}

/* True while some line has bytes to deliver or can go on sending. */
bool idle_probe(void *) {
  for (line &l : g_lines) {
    std::lock_guard<std::mutex> g(l.m);
    short want = wanted_locked(l);
    if (want == 0) {
      continue;
    }
    pollfd p{l.fd, want, 0};
    if (poll(&p, 1, 0) <= 0 || (l.kind == SIM_UART_PTY && (p.revents & POLLHUP))) {
      continue;
    }
    if (p.revents & (want | POLLHUP | POLLERR)) {
      return true;
    }
  }
  return false;
}

/* A fresh pty master reports POLLHUP only once some slave has been opened
 * and closed again; opening and closing it here makes "no client" visible
 * from the start. A client that already holds the slave keeps it open. */
void arm_hangup(int master) {
  char name[128];
  if (ptsname_r(master, name, sizeof(name)) != 0) {
    return;
  }
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave >= 0) {
    close(slave);
  }
}

void setup() {
  std::call_once(g_setup, [] {
    g_lines[0].instance = 0;
    g_lines[0].regs = SOC_UARTE0_NS;
    g_lines[1].instance = 1;
    g_lines[1].regs = SOC_UARTE1_NS;
    soc_uarte_set_observer(on_write, nullptr);
    rtos_register_idle_probe(idle_probe, nullptr);
  });
}

}  // namespace

int sim_uart_attach_fd(uint32_t instance, int fd, sim_uart_kind kind) {
  if (instance >= kInstances || fd < 0) {
    return -EINVAL;
  }
  setup();
  line &l = g_lines[instance];
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return -errno;
  }
  soc_uarte_state state{};
  soc_uarte_state_get(instance, &state);
  std::lock_guard<std::mutex> g(l.m);
  if (l.fd >= 0) {
    return -EBUSY;
  }
  if (kind == SIM_UART_PTY) {
    arm_hangup(fd);
  }
  l.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (l.wake < 0) {
    return -errno;
  }
  l.fd = fd;
  l.kind = kind;
  l.eof = false;
  l.quit = false;
  l.enabled = state.enable == SOC_UARTE_ENABLE_ENABLED;
  l.worker = std::thread(worker_main, &l);
  return 0;
}

void sim_uart_detach(uint32_t instance) {
  if (instance >= kInstances) {
    return;
  }
  line &l = g_lines[instance];
  std::thread worker;
  {
    std::lock_guard<std::mutex> g(l.m);
    if (l.fd < 0) {
      return;
    }
    l.quit = true;
    wake(l);
    worker = std::move(l.worker);
  }
  worker.join();
  std::lock_guard<std::mutex> g(l.m);
  close(l.wake);
  l.wake = -1;
  l.fd = -1;
  l.rx_open = l.tx_open = false;
  l.rx_ptr = nullptr;
  l.tx_ptr = nullptr;
}

bool sim_uart_attached(uint32_t instance) {
  if (instance >= kInstances) {
    return false;
  }
  std::lock_guard<std::mutex> g(g_lines[instance].m);
  return g_lines[instance].fd >= 0;
}

void sim_uart_inject_error(uint32_t instance, uint32_t errorsrc) {
  if (instance >= kInstances) {
    return;
  }
  setup();
  line &l = g_lines[instance];
  std::lock_guard<std::mutex> g(l.m);
  l.regs.ERRORSRC().write(l.regs.ERRORSRC().read() | errorsrc);
  soc_uarte_event_set(instance, kEvError);
}

uint32_t sim_uart_baudrate(uint32_t instance) {
  soc_uarte_state state{};
  if (!soc_uarte_state_get(instance, &state) || state.enable != SOC_UARTE_ENABLE_ENABLED) {
    return 0;
  }
  static constexpr uint32_t kRates[] = {1200,  2400,  4800,  9600,   14400,  19200,  28800,  31250,  38400,
                                        56000, 57600, 76800, 115200, 230400, 250000, 460800, 921600, 1000000};
  uint32_t best = 0;
  uint64_t best_diff = UINT64_MAX;
  for (uint32_t rate : kRates) {
    uint64_t reg = (uint64_t{rate} << 32) / 16000000;
    uint64_t diff = reg > state.baudrate ? reg - state.baudrate : state.baudrate - reg;
    if (diff < best_diff) {
      best = rate;
      best_diff = diff;
    }
  }
  return best;
}
