/*
 * The modem core's trace output (see sim_modem/trace.h): ring layout in
 * the trace region, the trace commands of the descriptor, the trace level
 * commands and the pump that moves waiting trace bytes into ring space.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "protocol.h"
#include "sim_modem/at.h"
#include "sim_modem/modem.h"
#include "sim_modem/trace.h"
#include "soc/ipc.h"
#include "soc/memmap.h"

/* Kernel entry point for outside agents (rtos/kernel.h; declared here so
 * the firmware's errno numbering stays out of host code). */
using rtos_idle_probe_t = bool (*)(void *arg);
void rtos_register_idle_probe(rtos_idle_probe_t probe, void *arg);

namespace {

using namespace sim_modem_proto;

constexpr size_t kSlots = 3;
constexpr char kIds[kSlots] = {'c', 'b', 'm'};
constexpr size_t kBlockLen = 14;
constexpr uint64_t kPendingMax = 1u << 20;
/* Descriptor words. */
constexpr uint32_t kDescSize = 0;
constexpr uint32_t kDescBase = 1;
constexpr uint32_t kDescAck = 2;
constexpr uint32_t kDescCommand = 4;
constexpr uint32_t kDescArgument = 5;
/* Layout at the region base: the ring list, then the descriptors. */
constexpr uint32_t kListOff = 0;
constexpr uint32_t kRingDescOff = 32;
constexpr uint32_t kRingDescSize = 20;
constexpr uint32_t kRingsOff = 128;

struct ring_desc {
  uint32_t id;
  uint32_t write_pos;
  uint32_t read_pos;
  uint32_t start;
  uint32_t end;
};

std::recursive_mutex g_lock;
int g_level;
bool g_announced;
uint32_t g_desc_addr;  /* trace descriptor of the announced run */
uint32_t g_run;        /* modem run number of the announced run */
std::atomic<uint32_t> g_region; /* trace region base of the announced run */
uint64_t g_written[kSlots];
std::atomic<uint64_t> g_pending[kSlots];
uint64_t g_dropped;
bool g_pump_running;

template <typename T>
T *host(uint32_t addr) {
  return static_cast<T *>(soc_host_ptr(addr));
}

struct ring_desc;
ring_desc *ring(size_t slot);
uint32_t ring_space(const ring_desc *r);

/* The library's trace descriptor of the current run, or null. */
uint32_t *descriptor(uint32_t *addr = nullptr) {
  auto *ctrl = host<uint8_t>(soc_ipc_gpmem_read(0));
  if (!ctrl) {
    return nullptr;
  }
  uint32_t a;
  std::memcpy(&a, ctrl + kOffTraceDesc, 4);
  if (addr) {
    *addr = a;
  }
  return a ? host<uint32_t>(a) : nullptr;
}

std::string block(size_t slot, uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%cTRC%08llu\r\n", kIds[slot], static_cast<unsigned long long>(n % 100000000));
  return std::string(buf, kBlockLen);
}

/* Raises a trace command unless one is still unread. Modem thread. */
void raise(uint32_t cmd, uint32_t arg) {
  uint32_t *d = descriptor();
  if (!d) {
    return;
  }
  if (d[kDescCommand] == 0) {
    d[kDescArgument] = arg;
    d[kDescCommand] = cmd;
  }
  soc_ipc_signal(kChTrace);
}

ring_desc *ring(size_t slot) { return host<ring_desc>(g_region + kRingDescOff + slot * kRingDescSize); }

/* Free bytes of a ring (one stays free: equal positions mean empty). */
uint32_t ring_space(const ring_desc *r) {
  uint32_t size = r->end - r->start;
  uint32_t wr = __atomic_load_n(&r->write_pos, __ATOMIC_ACQUIRE);
  uint32_t rd = __atomic_load_n(&r->read_pos, __ATOMIC_ACQUIRE);
  uint32_t used = wr >= rd ? wr - rd : size - (rd - wr);
  return used < size ? size - 1 - used : 0;
}

/* The kernel's idle probe: trace bytes wait and the library freed ring
 * space, so the pump is about to deliver; virtual time must not jump past
 * it. Kernel context: no locks. */
bool idle_probe(void *) {
  if (g_region.load() == 0) {
    return false;
  }
  for (size_t i = 0; i < kSlots; i++) {
    const ring_desc *r = ring(i);
    if (r && g_pending[i].load() > 0 && ring_space(r) > 0) {
      return true;
    }
  }
  return false;
}

/* Lays out the rings and sends command 1. Modem thread. */
void announce() {
  uint32_t addr = 0;
  uint32_t *d = descriptor(&addr);
  if (!d || d[kDescSize] < kRingsOff + kSlots * 64 || !host<uint8_t>(d[kDescBase])) {
    return;
  }
  g_desc_addr = addr;
  g_region = d[kDescBase];
  uint32_t ring_size = ((d[kDescSize] - kRingsOff) / kSlots) & ~7u;
  auto *lst = host<uint32_t>(g_region + kListOff);
  lst[0] = lst[1] = 0;
  lst[2] = kSlots;
  for (size_t i = 0; i < kSlots; i++) {
    uint32_t start = g_region + kRingsOff + static_cast<uint32_t>(i) * ring_size;
    ring_desc *r = ring(i);
    *r = {static_cast<uint32_t>(static_cast<uint8_t>(kIds[i])), start, start, start, start + ring_size};
    lst[3 + i] = g_region + kRingDescOff + static_cast<uint32_t>(i) * kRingDescSize;
    g_written[i] = g_pending[i] = 0;
  }
  g_announced = true;
  g_run = sim_modem_run_id();
  g_level = 0;
  g_dropped = 0;
  raise(1, g_region + kListOff);
}

/* Whether the current run's rings are announced. A new run is told by the
 * modem's run number, not by the descriptor words: the library clears the
 * command before it answers it, and a pump in between would take that for
 * a restart and drop what waits. */
bool announced_now() {
  uint32_t addr = 0;
  uint32_t *d = descriptor(&addr);
  return g_announced && d && addr == g_desc_addr && sim_modem_run_id() == g_run;
}

/* Moves waiting bytes into ring space; true when bytes remain waiting.
 * Modem thread. */
bool pump() {
  if (sim_modem_state_get() != SIM_MODEM_RUNNING || !announced_now()) {
    /* The run ended: what waited is gone with it. */
    for (auto &p : g_pending) {
      p = 0;
    }
    return false;
  }
  bool moved = false;
  bool left = false;
  for (size_t i = 0; i < kSlots; i++) {
    ring_desc *r = ring(i);
    while (g_pending[i] > 0) {
      uint32_t wr = r->write_pos;
      uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>({ring_space(r), g_pending[i].load(), r->end - wr}));
      if (chunk == 0) {
        break;
      }
      std::string bytes;
      uint64_t off = g_written[i];
      bytes.reserve(chunk + 2 * kBlockLen);
      for (uint64_t b = off / kBlockLen; bytes.size() < chunk + off % kBlockLen; b++) {
        bytes += block(i, b);
      }
      std::memcpy(host<uint8_t>(wr), bytes.data() + off % kBlockLen, chunk);
      wr += chunk;
      if (wr == r->end) {
        wr = r->start;
      }
      __atomic_store_n(&r->write_pos, wr, __ATOMIC_RELEASE);
      g_written[i] += chunk;
      g_pending[i] -= chunk;
      moved = true;
    }
    left = left || g_pending[i] > 0;
  }
  if (moved) {
    raise(2, 0);
  }
  return left;
}

/* Retries the pump every millisecond while bytes wait (the library acknowledges
 * without telling the modem). Modem thread, lock held. */
void pump_later() {
  if (g_pump_running) {
    return;
  }
  g_pump_running = true;
  static std::once_flag probe_once;
  std::call_once(probe_once, [] { rtos_register_idle_probe(idle_probe, nullptr); });
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::atomic<bool> ran{false};
      std::atomic<bool> more{false};
      sim_modem_post([&ran, &more] {
        std::lock_guard<std::recursive_mutex> g(g_lock);
        ran = true;
        more = pump();
      });
      sim_modem_sync();
      std::lock_guard<std::recursive_mutex> g(g_lock);
      /* A job dropped by a power-off ends the pump as well. */
      if (!ran || !more) {
        if (!ran) {
          for (auto &p : g_pending) {
            p = 0;
          }
        }
        g_pump_running = false;
        return;
      }
    }
  }).detach();
}

/* Queues stream bytes and moves what fits. Modem thread, lock held. */
void emit(size_t slot, uint64_t bytes) {
  if (g_level == 0 || slot >= kSlots) {
    return;
  }
  uint64_t room = kPendingMax - std::min<uint64_t>(kPendingMax, g_pending[slot].load());
  g_dropped += bytes - std::min(bytes, room);
  g_pending[slot] += std::min(bytes, room);
  if (pump()) {
    pump_later();
  }
}

std::string handle_xmodemtrace(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, std::char_traits<char>::length("AT%XMODEMTRACE"), &a)) {
    return sim_modem_at_error();
  }
  std::lock_guard<std::recursive_mutex> g(g_lock);
  if (a.form == sim_modem_at_args::READ) {
    return "%XMODEMTRACE: " + std::to_string(g_level) + "\r\n" + sim_modem_at_ok();
  }
  if (a.form == sim_modem_at_args::TEST) {
    return "%XMODEMTRACE: (0,1),(1,2,4,5)\r\n" + sim_modem_at_ok();
  }
  if (a.form != sim_modem_at_args::SET || a.params.empty()) {
    return sim_modem_at_error();
  }
  int level;
  if (a.params.size() == 1 && a.params[0] == "0") {
    level = 0;
  } else if (a.params.size() == 2 && a.params[0] == "1" &&
             (a.params[1] == "1" || a.params[1] == "2" || a.params[1] == "4" || a.params[1] == "5")) {
    level = a.params[1][0] - '0';
  } else {
    return sim_modem_at_error();
  }
  if (!announced_now()) {
    announce();
  }
  bool switched_on = g_level == 0 && level != 0;
  g_level = level;
  if (switched_on) {
    emit(0, kBlockLen);
  }
  return sim_modem_at_ok();
}

std::string handle_xsimtrace(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, std::char_traits<char>::length("AT%XSIMTRACE"), &a) ||
      a.form != sim_modem_at_args::SET || a.params.empty() || a.params.size() > 2) {
    return sim_modem_at_error();
  }
  char *end = nullptr;
  unsigned long long bytes = std::strtoull(a.params[0].c_str(), &end, 10);
  if (a.params[0].empty() || *end || bytes > kPendingMax) {
    return sim_modem_at_error();
  }
  size_t slot = 0;
  if (a.params.size() == 2) {
    if (a.params[1] != "0" && a.params[1] != "1" && a.params[1] != "2") {
      return sim_modem_at_error();
    }
    slot = static_cast<size_t>(a.params[1][0] - '0');
  }
  std::lock_guard<std::recursive_mutex> g(g_lock);
  if (g_level == 0 || !announced_now()) {
    return sim_modem_at_error();
  }
  emit(slot, bytes);
  return sim_modem_at_ok();
}

/* Registered at program start: no other unit refers to this one. */
const bool g_registered = [] {
  sim_modem_at_register("AT%XMODEMTRACE", handle_xmodemtrace);
  sim_modem_at_register("AT%XSIMTRACE", handle_xsimtrace);
  return true;
}();

}  // namespace

void sim_modem_trace_announce(void) {
  sim_modem_post([] {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    announce();
  });
  sim_modem_sync();
}

void sim_modem_trace_emit(size_t slot, size_t bytes) {
  sim_modem_post([slot, bytes] {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    emit(slot, bytes);
  });
  sim_modem_sync();
}

void sim_modem_trace_command(uint32_t cmd) {
  sim_modem_post([cmd] { raise(cmd, 0); });
  sim_modem_sync();
}

std::string sim_modem_trace_stream(size_t slot, uint64_t offset, size_t len) {
  std::string out;
  for (uint64_t b = offset / kBlockLen; out.size() < len + offset % kBlockLen; b++) {
    out += block(slot, b);
  }
  return out.substr(offset % kBlockLen, len);
}

sim_modem_trace_stats sim_modem_trace_stats_get(void) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  sim_modem_trace_stats st{};
  st.level = g_level;
  st.announced = g_announced;
  for (size_t i = 0; i < kSlots; i++) {
    st.written[i] = g_written[i];
    st.pending[i] = g_pending[i];
  }
  st.dropped = g_dropped;
  return st;
}
