/*
 * The simulated modem core: its thread and job queue, power and IPC
 * observers, the start sequence with the scenario's outcomes, the library
 * lists taken in sequence order, its own lists and receive-region
 * allocator, the built-in control messages, fault reports and the stop.
 */
#include <algorithm>
#include <cstdio>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "outside.h"
#include "protocol.h"
#include "sim_modem/at.h"
#include "sim_modem/bootloader.h"
#include "sim_modem/modem.h"
#include "sim_modem/sock.h"
#include "soc/ipc.h"
#include "soc/memmap.h"
#include "soc/power.h"

/* The firmware kernel's clock and alarms (rtos/kernel.h stays out of the
 * modem core for its errno numbering). Callable from any thread. */
int64_t k_uptime_ticks(void);
int rtos_outside_alarm_set(void (*fn)(void *arg), void *arg, int64_t ticks);

namespace {

using namespace sim_modem_proto;

constexpr int64_t kTicksPerSecond = 32768;

/* The modem's own lists and messages in its memory block. */
constexpr uint32_t kModemCtrlList = SOC_MODEM_MEM_BASE + 0x000;
constexpr uint32_t kModemDataList = SOC_MODEM_MEM_BASE + 0x100;
constexpr uint32_t kModemCtrlMsgs = SOC_MODEM_MEM_BASE + 0x200;
constexpr uint32_t kModemDataMsgs = SOC_MODEM_MEM_BASE + 0x200 + kListEntries * kMsgSize;
constexpr uint32_t kBootloaderModeBit = 0x01000000;
constexpr uint32_t kRxAlign = 8;
constexpr uint16_t kClientAt = 3;
constexpr uint16_t kAtAck = 2;
constexpr uint16_t kAtClientStart = 5;
constexpr uint32_t kAtParam = 0xA7;

/* The order key of the transport's own control messages: nothing passes
 * one that waits. */
constexpr uint32_t kKeyTransport = 0;

struct outgoing {
  bool ctrl;
  uint32_t msg_word;
  std::vector<uint8_t> params;
  std::vector<uint8_t> data;
  /* A control message that hands back a library buffer: no copy. */
  uint32_t data_addr;
  /* Messages of one key go out in order; another key's may pass them. */
  uint32_t key = kKeyTransport;
};

struct rx_block {
  uint32_t size;
  uint32_t key;
};

uint32_t rx_need(size_t size) {
  return (std::max(static_cast<uint32_t>(size), 1u) + kRxAlign - 1) & ~(kRxAlign - 1);
}

struct published {
  entry *e;
  uint32_t channel;
};

/* A library control entry the modem keeps in use. */
struct held_entry {
  entry *e;
  int64_t due; /* firmware ticks */
};

class core {
 public:
  void attach();
  void detach();
  void reset();
  void post(std::function<void()> fn);
  void sync();

  void on_startn(uint32_t value);
  void on_forceoff(uint32_t value);
  void on_send(uint32_t channels);

  void send(bool ctrl, uint32_t msg_word, std::span<const uint8_t> params, std::span<const uint8_t> data,
            uint32_t data_addr = 0, uint32_t key = kKeyTransport);
  void drop_queued_data(uint32_t key);
  sim_modem_rx_usage rx_usage();
  void fault(uint32_t reason, uint32_t pc);
  void flush();

  std::recursive_mutex m;
  sim_modem_scenario scenario;
  std::map<uint16_t, sim_modem_service> services;
  sim_modem_start_hook start_hook;
  sim_modem_bootloader_hooks bl_hooks;
  std::atomic<bool> bl_run{false}; /* this run started in bootloader mode */
  sim_modem_stats stats{};
  std::atomic<uint32_t> run_id{0}; /* every boot of the process, never reset */
  sim_modem_run_state state = SIM_MODEM_OFF;

 private:
  void thread_main();
  void boot();
  void forget_run();
  void process_library_lists();
  void give_back_ctrl_entries();
  void handle_library_ctrl(msg *m);
  void handle_library_data(msg *m);
  void stop();
  bool rx_alloc(uint32_t size, uint32_t key, uint32_t *addr);
  bool placeable(const outgoing &o) const;
  uint32_t rx_held_by_others(uint32_t key) const;
  void drop_unplaceable(const outgoing &o);
  void key_bytes_add(uint32_t key, int64_t n);
  void rx_release(uint32_t addr);

  std::mutex qm;
  std::condition_variable qcv;
  struct job {
    uint64_t gen;
    std::function<void()> fn;
  };
  std::deque<job> jobs;
  std::thread th;
  bool started_thread = false;
  std::atomic<uint64_t> gen{0};

  /* Run state (one start to the next FORCEOFF). */
  list *lib_ctrl = nullptr;
  list *lib_data = nullptr;
  list *modem_ctrl = nullptr;
  list *modem_data = nullptr;
  uint16_t lib_expected = 0;
  uint16_t modem_seq = 0;
  uint32_t rx_base = 0;
  uint32_t rx_size = 0;
  std::map<uint32_t, rx_block> rx_out; /* address -> block */
  uint32_t rx_out_bytes = 0;           /* sum of rx_out's sizes */
  uint32_t rx_peak = 0, rx_peak_region = 0;
  std::deque<outgoing> outq;
  /* Receive-region bytes per key: handed out and not released, or queued. */
  std::map<uint32_t, uint32_t> key_bytes;
  uint32_t queued_bytes = 0;
  uint32_t start_attempt = 0;
  uint32_t run_data_msgs = 0;
  std::vector<held_entry> ctrl_held;
  /* Set while ctrl_held has entries: the thread then also wakes on its
   * own, to give back entries whose time came while the firmware spins. */
  std::atomic<bool> ctrl_waiting{false};
  /* A normal start completes at this firmware tick (0: none pending). */
  std::atomic<int64_t> start_due{0};
  void finish_delayed_start();
};

/* Never destroyed: its thread outlives static destruction at exit. */
core &g_core = *new core;

const soc_power_modem_observer kPowerObserver = {
    [](void *, uint32_t v) { g_core.on_startn(v); },
    [](void *, uint32_t v) { g_core.on_forceoff(v); },
    nullptr,
    nullptr,
};

const soc_ipc_observer kIpcObserver = {
    [](void *, uint32_t channels) { g_core.on_send(channels); },
    nullptr,
};

template <typename T>
T *host(uint32_t addr) {
  return static_cast<T *>(soc_host_ptr(addr));
}

bool in_shared_ram(uint32_t addr, uint32_t size) {
  return addr >= SOC_MODEM_SHMEM_BASE && size <= SOC_MODEM_SHMEM_END - addr;
}

void core::attach() {
  {
    std::lock_guard<std::mutex> g(qm);
    if (!started_thread) {
      started_thread = true;
      th = std::thread([this] { thread_main(); });
      th.detach();
    }
  }
  soc_power_set_modem_observer(&kPowerObserver);
  soc_ipc_set_observer(&kIpcObserver);
}

void core::detach() {
  soc_power_set_modem_observer(nullptr);
  soc_ipc_set_observer(nullptr);
}

void core::reset() {
  std::lock_guard<std::recursive_mutex> g(m);
  gen++;
  forget_run();
  state = SIM_MODEM_OFF;
  stats = {};
  services.clear();
  start_hook = nullptr;
  bl_hooks = {};
  scenario = {};
  start_attempt = 0;
  soc_power_modem_powerstatus_set(false);
}

/* Every job holds the kernel's outside-busy count from its posting until
 * it ran, so virtual time waits for its answer. */
void core::post(std::function<void()> fn) {
  sim_modem_outside_busy();
  std::lock_guard<std::mutex> g(qm);
  jobs.push_back({gen, std::move(fn)});
  qcv.notify_one();
}

void core::sync() {
  std::promise<void> done;
  auto f = done.get_future();
  {
    sim_modem_outside_busy();
    std::lock_guard<std::mutex> g(qm);
    jobs.push_back({0, [&done] { done.set_value(); }});
    qcv.notify_one();
  }
  f.wait();
}

void core::thread_main() {
  for (;;) {
    job j;
    bool have = false;
    {
      std::unique_lock<std::mutex> lk(qm);
      auto ready = [this] { return !jobs.empty(); };
      if (ctrl_waiting || start_due != 0) {
        qcv.wait_for(lk, std::chrono::milliseconds(1), ready);
      } else {
        qcv.wait(lk, ready);
      }
      if (!jobs.empty()) {
        j = std::move(jobs.front());
        jobs.pop_front();
        have = true;
      }
    }
    {
      std::lock_guard<std::recursive_mutex> g(m);
      /* Jobs of a run that FORCEOFF ended are dropped (sync jobs: gen 0). */
      bool run = have && (j.gen == 0 || j.gen == gen);
      if (run) {
        j.fn();
      }
      give_back_ctrl_entries();
      finish_delayed_start();
      if ((run || !have) && state == SIM_MODEM_RUNNING) {
        flush();
      }
    }
    if (have) {
      sim_modem_outside_idle();
    }
  }
}

/* Gives back the held library control entries whose time has come (all
 * of them once neither hold nor delay is set). Modem thread. */
void core::give_back_ctrl_entries() {
  if (ctrl_held.empty()) {
    return;
  }
  const bool hold = scenario.hold_lib_ctrl;
  const bool delayed = scenario.lib_ctrl_delay_ms != 0;
  const int64_t now = k_uptime_ticks();
  int64_t next = INT64_MAX;
  std::erase_if(ctrl_held, [&](const held_entry &h) {
    if (hold || (delayed && h.due > now)) {
      next = std::min(next, h.due);
      return false;
    }
    set_state(h.e, kStateFree);
    return true;
  });
  stats.lib_ctrl_held = static_cast<uint32_t>(ctrl_held.size());
  ctrl_waiting = !ctrl_held.empty();
  if (!hold && next != INT64_MAX) {
    /* Virtual time stops at the next one; the alarm only wakes this thread. */
    (void)rtos_outside_alarm_set([](void *) { sim_modem_post([] {}); }, this, next);
  }
}

void core::on_startn(uint32_t value) {
  if (value == 0) {
    post([this] { boot(); });
  }
}

/* FORCEOFF kills the core at once: waits only for the job in hand. */
void core::on_forceoff(uint32_t value) {
  if (value == 0) {
    return;
  }
  std::lock_guard<std::recursive_mutex> g(m);
  gen++;
  stats.forceoffs++;
  stats.rx_dropped_at_off += static_cast<uint32_t>(rx_out.size());
  forget_run();
  state = SIM_MODEM_OFF;
  soc_power_modem_powerstatus_set(false);
}

void core::on_send(uint32_t channels) {
  if (channels & (kChLibCtrl | kChLibData)) {
    post([this] { process_library_lists(); });
  }
  if (bl_run) {
    post([this, channels] {
      if (bl_run && bl_hooks.task) {
        bl_hooks.task(channels);
      }
    });
  }
}

void core::forget_run() {
  lib_ctrl = lib_data = modem_ctrl = modem_data = nullptr;
  lib_expected = modem_seq = 0;
  rx_base = rx_size = 0;
  rx_out.clear();
  rx_out_bytes = 0;
  outq.clear();
  key_bytes.clear();
  queued_bytes = 0;
  ctrl_held.clear();
  ctrl_waiting = false;
  start_due = 0;
  stats.lib_ctrl_held = 0;
  run_data_msgs = 0;
  bl_run = false;
  stats.rx_outstanding = 0;
  stats.queued = 0;
}

/* STARTN 0: read the control region, set up the modem's lists and give
 * the scenario's start outcome. Modem thread. */
void core::boot() {
  stats.starts++;
  run_id++;
  forget_run();
  sim_modem_sock_modem_started();
  sim_modem_start_outcome outcome;
  if (!scenario.starts.empty()) {
    outcome = scenario.starts[std::min<size_t>(start_attempt, scenario.starts.size() - 1)];
  }
  start_attempt++;
  soc_power_modem_powerstatus_set(true);
  state = SIM_MODEM_STARTING;

  uint32_t base = soc_ipc_gpmem_read(0);
  if (base & kBootloaderModeBit) {
    /* Without a bootloader service the modem stays silent. */
    if (bl_hooks.start) {
      bl_run = true;
      bl_hooks.start(base & ~kBootloaderModeBit);
    }
    return;
  }
  auto *region = host<uint8_t>(base);
  if (!region || !in_shared_ram(base, kCtrlRegionSize) || region[0] != 0 || region[1] != 0 || region[2] != 1 ||
      region[3] != 0) {
    stats.protocol_errors++;
    return;
  }
  auto word = [region](uint32_t off) {
    uint32_t v;
    std::memcpy(&v, region + off, 4);
    return v;
  };
  rx_base = word(kOffRxBase);
  rx_size = word(kOffRxSize);
  lib_ctrl = host<list>(word(kOffLibCtrlList));
  lib_data = host<list>(word(kOffLibDataList));
  auto *desc = host<uint32_t>(word(kOffModemDesc));
  if (!lib_ctrl || !lib_data || !desc || !in_shared_ram(rx_base, rx_size) || !host<uint8_t>(rx_base)) {
    stats.protocol_errors++;
    return;
  }

  modem_ctrl = host<list>(kModemCtrlList);
  modem_data = host<list>(kModemDataList);
  for (auto [lst, msgs] : {std::pair{modem_ctrl, kModemCtrlMsgs}, std::pair{modem_data, kModemDataMsgs}}) {
    std::memset(lst, 0, sizeof(*lst));
    lst->count = kListEntries;
    for (uint32_t i = 0; i < kListEntries; i++) {
      lst->entries[i].msg = msgs + i * kMsgSize;
      lst->entries[i].preamble = kStateFree;
    }
  }
  desc[kModemDescCtrlList / 4] = kModemCtrlList;
  desc[kModemDescDataList / 4] = kModemDataList;
  if (start_hook) {
    start_hook(&outcome);
  }
  if (bl_hooks.normal_start) {
    bl_hooks.normal_start(&outcome);
  }

  switch (outcome.kind) {
    case sim_modem_start_outcome::NORMAL:
      if (outcome.delay_ms != 0) {
        start_due = k_uptime_ticks() + (int64_t{outcome.delay_ms} * kTicksPerSecond + 999) / 1000;
        break;
      }
      state = SIM_MODEM_RUNNING;
      soc_ipc_signal(kChCtrl);
      break;
    case sim_modem_start_outcome::SILENCE:
      break;
    case sim_modem_start_outcome::RESULT:
      soc_ipc_gpmem_write(1, outcome.result);
      soc_ipc_gpmem_write(2, scenario.fault_pc);
      state = SIM_MODEM_DEAD;
      soc_ipc_signal(kChFault);
      break;
  }
}

/* Completes a delayed normal start whose time has come. Modem thread. */
void core::finish_delayed_start() {
  if (start_due == 0 || k_uptime_ticks() < start_due) {
    return;
  }
  start_due = 0;
  if (state == SIM_MODEM_STARTING) {
    state = SIM_MODEM_RUNNING;
    soc_ipc_signal(kChCtrl);
  }
}

/* Takes ready library entries in the library's sequence order, across
 * both lists. Modem thread. */
void core::process_library_lists() {
  bool progress = true;
  while (progress && state == SIM_MODEM_RUNNING) {
    progress = false;
    for (list *lst : {lib_ctrl, lib_data}) {
      for (uint32_t i = 0; i < kListEntries && state == SIM_MODEM_RUNNING; i++) {
        entry *e = &lst->entries[i];
        if (sim_modem_proto::state(e) != kStateReady || seq(e) != lib_expected) {
          continue;
        }
        auto *mm = host<msg>(e->msg);
        stats.lib_messages++;
        if (!mm) {
          stats.protocol_errors++;
        } else if (lst == lib_ctrl) {
          handle_library_ctrl(mm);
        } else {
          handle_library_data(mm);
        }
        if (lst == lib_ctrl && (scenario.hold_lib_ctrl || scenario.lib_ctrl_delay_ms)) {
          /* Taken but kept in use: neither side claims or takes it. */
          set_state(e, kStateAllocated);
          int64_t delay = (int64_t{scenario.lib_ctrl_delay_ms} * kTicksPerSecond + 999) / 1000;
          ctrl_held.push_back({e, k_uptime_ticks() + delay});
          stats.lib_ctrl_held = static_cast<uint32_t>(ctrl_held.size());
          ctrl_waiting = true;
        } else {
          set_state(e, kStateFree);
        }
        lib_expected++;
        progress = true;
      }
    }
  }
}

void core::handle_library_ctrl(msg *mm) {
  if (mm->channel != 1) {
    stats.protocol_errors++;
  }
  if (mm->msg_word == kCtrlRxFree) {
    rx_release(mm->data);
  } else if (mm->msg_word == kCtrlStop) {
    stop();
  } else {
    stats.protocol_errors++;
  }
}

void core::handle_library_data(msg *mm) {
  if (mm->channel != 2 || mm->param_len > kParamSize) {
    stats.protocol_errors++;
  }
  sim_modem_request req{};
  req.client_id = static_cast<uint16_t>(mm->msg_word & 0xFFFF);
  req.msg_id = static_cast<uint16_t>(mm->msg_word >> 16);
  req.params = std::span<const uint8_t>(mm->param, std::min(mm->param_len, kParamSize));
  req.data_addr = mm->data;
  req.data_len_field = &mm->data_len;
  if (mm->data) {
    auto *d = host<uint8_t>(mm->data);
    if (!d || !in_shared_ram(mm->data, mm->data_len)) {
      stats.protocol_errors++;
    } else {
      req.data = std::span<uint8_t>(d, mm->data_len);
    }
  }
  run_data_msgs++;

  if (scenario.fault_at_client_start && req.client_id == kClientAt && req.msg_id == kAtClientStart) {
    fault(scenario.fault_reason, scenario.fault_pc);
    return;
  }
  /* The payload is consumed once the service returns: its buffer goes
   * back ahead of whatever the service answers. */
  size_t before = outq.size();
  auto it = services.find(req.client_id);
  if (it != services.end() && it->second) {
    it->second(req);
  } else if (req.client_id == kClientAt && req.msg_id == kAtClientStart) {
    const uint32_t w = kAtParam;
    send(false, kClientAt | (uint32_t{kAtAck} << 16), {reinterpret_cast<const uint8_t *>(&w), 4}, {});
  }
  if (mm->data && !req.keep_buffer && state == SIM_MODEM_RUNNING) {
    outgoing o{true, uint32_t{kModemTxFree} << 16, {}, {}, mm->data};
    outq.insert(outq.begin() + static_cast<std::ptrdiff_t>(std::min(before, outq.size())), std::move(o));
    stats.tx_returned++;
  }
  if (scenario.fault_after_messages && run_data_msgs == scenario.fault_after_messages) {
    fault(scenario.fault_reason, scenario.fault_pc);
  }
}

void core::stop() {
  stats.stops++;
  stats.rx_leaked_at_stop += static_cast<uint32_t>(rx_out.size());
  state = SIM_MODEM_STOPPED;
  drop_queued_data(UINT32_MAX);
  outq.clear();
  if (scenario.stop_ack) {
    soc_power_modem_powerstatus_set(false);
    soc_ipc_signal(kChStopped);
  }
}

void core::fault(uint32_t reason, uint32_t pc) {
  if (state != SIM_MODEM_RUNNING && state != SIM_MODEM_STARTING) {
    return;
  }
  stats.faults++;
  state = SIM_MODEM_DEAD;
  drop_queued_data(UINT32_MAX);
  outq.clear();
  soc_ipc_gpmem_write(1, reason);
  soc_ipc_gpmem_write(2, pc);
  soc_ipc_signal(kChFault);
}

void core::send(bool ctrl, uint32_t msg_word, std::span<const uint8_t> params, std::span<const uint8_t> data,
                uint32_t data_addr, uint32_t key) {
  outq.push_back({ctrl, msg_word, {params.begin(), params.end()}, {data.begin(), data.end()}, data_addr, key});
  if (!data.empty()) {
    queued_bytes += rx_need(data.size());
    key_bytes_add(key, rx_need(data.size()));
  }
  stats.queued = static_cast<uint32_t>(outq.size());
}

void core::key_bytes_add(uint32_t key, int64_t n) {
  int64_t v = int64_t{key_bytes[key]} + n;
  if (v <= 0) {
    key_bytes.erase(key);
  } else {
    key_bytes[key] = static_cast<uint32_t>(v);
  }
}

/* Drops the queued messages with data of a key (every key: UINT32_MAX):
 * what a closed socket had not delivered yet. */
void core::drop_queued_data(uint32_t key) {
  std::erase_if(outq, [&](const outgoing &o) {
    if (o.data.empty() || (key != UINT32_MAX && o.key != key)) {
      return false;
    }
    queued_bytes -= rx_need(o.data.size());
    key_bytes_add(o.key, -int64_t{rx_need(o.data.size())});
    return true;
  });
  stats.queued = static_cast<uint32_t>(outq.size());
}

sim_modem_rx_usage core::rx_usage() {
  sim_modem_rx_usage u;
  u.size = rx_size;
  u.used = queued_bytes;
  for (auto &[a, b] : rx_out) {
    u.used += b.size;
  }
  u.by_key = key_bytes;
  u.peak = rx_peak;
  u.peak_region = rx_peak_region;
  return u;
}

/* First fit in the receive region, 8-byte aligned. */
bool core::rx_alloc(uint32_t size, uint32_t key, uint32_t *addr) {
  uint32_t need = rx_need(size);
  uint32_t at = rx_base;
  for (auto [a, b] : rx_out) {
    if (a - at >= need) {
      break;
    }
    at = a + b.size;
  }
  if (rx_base + rx_size - at < need) {
    return false;
  }
  rx_out[at] = {need, key};
  rx_out_bytes += need;
  if (rx_out_bytes > rx_peak) {
    rx_peak = rx_out_bytes;
    rx_peak_region = rx_size;
  }
  *addr = at;
  return true;
}

void core::rx_release(uint32_t addr) {
  auto it = rx_out.find(addr);
  if (it == rx_out.end()) {
    stats.rx_bad_release++;
    return;
  }
  key_bytes_add(it->second.key, -int64_t{it->second.size});
  rx_out_bytes -= it->second.size;
  rx_out.erase(it);
  stats.rx_released++;
  stats.rx_outstanding = static_cast<uint32_t>(rx_out.size());
}

/* Whether the message's data can be placed once the library releases
 * what it holds of the message's own key: the region beside what other
 * keys hold. Other keys' buffers come back only when their consumers read
 * them, which may wait for this very key (a host that reads a socket only
 * after the modem answered), so a message larger than that room would
 * hold its key for good. */
bool core::placeable(const outgoing &o) const {
  const uint32_t others = rx_held_by_others(o.key);
  return rx_need(o.data.size()) <= (rx_size > others ? rx_size - others : 0);
}

/* Receive-region bytes handed to the library under keys other than key. */
uint32_t core::rx_held_by_others(uint32_t key) const {
  uint32_t others = 0;
  for (const auto &[a, b] : rx_out) {
    if (b.key != key) {
      others += b.size;
    }
  }
  return others;
}

/* Drops a queued message that can never be placed, with a log line. */
void core::drop_unplaceable(const outgoing &o) {
  const uint32_t need = rx_need(o.data.size());
  queued_bytes -= need;
  key_bytes_add(o.key, -int64_t{need});
  stats.rx_dropped_no_room++;
  std::fprintf(stderr,
               "sim modem: dropped message 0x%08x of %zu bytes: the receive region (%u bytes) cannot take it beside "
               "the %u bytes other streams hold\n",
               static_cast<unsigned>(o.msg_word), o.data.size(), static_cast<unsigned>(rx_size),
               static_cast<unsigned>(rx_held_by_others(o.key)));
}

/* Publishes queued messages while list entries and region space last, in
 * queue order per key: a message that waits for an entry or for room holds
 * back the later ones of its key, not those of other keys (one socket's
 * data waiting for room stops neither another socket's data that fits nor
 * a response without data); a waiting transport message holds back all.
 * A message that can never be placed (placeable) is dropped, and its key
 * goes on.
 * Numbers them in publication order and raises one event per list. Modem
 * thread, or a caller holding the lock. */
void core::flush() {
  std::vector<published> batch;
  std::vector<uint32_t> blocked;
  bool list_full[2] = {false, false};
  for (auto it = outq.begin(); it != outq.end();) {
    outgoing &o = *it;
    auto wait = [&] {
      blocked.push_back(o.key);
      ++it;
      return o.key != kKeyTransport;
    };
    if (list_full[o.ctrl] || std::find(blocked.begin(), blocked.end(), o.key) != blocked.end()) {
      if (!wait()) {
        break;
      }
      continue;
    }
    list *lst = o.ctrl ? modem_ctrl : modem_data;
    entry *e = nullptr;
    for (auto &cand : lst->entries) {
      if (claim(&cand)) {
        e = &cand;
        break;
      }
    }
    if (!e) {
      list_full[o.ctrl] = true;
      if (!wait()) {
        break;
      }
      continue;
    }
    uint32_t data_addr = o.data_addr;
    if (!o.data.empty()) {
      if (!rx_alloc(static_cast<uint32_t>(o.data.size()), o.key, &data_addr)) {
        set_state(e, kStateFree);
        if (!placeable(o)) {
          drop_unplaceable(o);
          it = outq.erase(it);
          continue;
        }
        if (!wait()) {
          break;
        }
        continue;
      }
      queued_bytes -= rx_need(o.data.size());
      std::memcpy(host<uint8_t>(data_addr), o.data.data(), o.data.size());
      stats.rx_sent++;
      stats.rx_outstanding = static_cast<uint32_t>(rx_out.size());
    }
    auto *mm = host<msg>(e->msg);
    std::memset(mm, 0, sizeof(*mm));
    mm->msg_word = o.msg_word;
    mm->channel = o.ctrl ? 1 : 2;
    mm->data = data_addr;
    mm->data_len = o.data.empty() ? 0 : static_cast<uint32_t>(o.data.size());
    mm->param_len = static_cast<uint32_t>(std::min<size_t>(o.params.size(), kParamSize));
    if (mm->param_len) {
      std::memcpy(mm->param, o.params.data(), mm->param_len);
    }
    set_seq(e, modem_seq++);
    batch.push_back({e, o.ctrl ? kChCtrl : kChData});
    it = outq.erase(it);
  }
  stats.queued = static_cast<uint32_t>(outq.size());
  if (batch.empty()) {
    return;
  }
  if (scenario.publish_reversed) {
    std::reverse(batch.begin(), batch.end());
  }
  uint32_t channels = 0;
  for (auto &p : batch) {
    set_state(p.e, kStateReady);
    channels |= p.channel;
  }
  soc_ipc_signal(channels);
}

}  // namespace

uint32_t sim_modem_request::param_word(size_t i) const {
  uint32_t v = 0;
  if ((i + 1) * 4 <= params.size()) {
    std::memcpy(&v, params.data() + i * 4, 4);
  }
  return v;
}

void sim_modem_service_register(uint16_t client_id, sim_modem_service service) {
  std::lock_guard<std::recursive_mutex> g(g_core.m);
  if (service) {
    g_core.services[client_id] = std::move(service);
  } else {
    g_core.services.erase(client_id);
  }
}

void sim_modem_send_keyed(uint32_t key, uint16_t client_id, uint16_t msg_id, std::span<const uint8_t> params,
                          std::span<const uint8_t> data) {
  {
    std::lock_guard<std::recursive_mutex> g(g_core.m);
    g_core.send(false, client_id | (uint32_t{msg_id} << 16), params, data, 0, key);
  }
  /* From another thread the flush runs as a job of its own. */
  g_core.post([] {});
}

void sim_modem_send(uint16_t client_id, uint16_t msg_id, std::span<const uint8_t> params,
                    std::span<const uint8_t> data) {
  sim_modem_send_keyed(sim_modem_client_key(client_id), client_id, msg_id, params, data);
}

void sim_modem_drop_queued_data(uint32_t key) {
  std::lock_guard<std::recursive_mutex> g(g_core.m);
  g_core.drop_queued_data(key);
}

sim_modem_rx_usage sim_modem_rx_usage_get(void) {
  std::lock_guard<std::recursive_mutex> g(g_core.m);
  return g_core.rx_usage();
}

void sim_modem_send_words(uint16_t client_id, uint16_t msg_id, std::initializer_list<uint32_t> words,
                          std::span<const uint8_t> data) {
  std::vector<uint8_t> params(words.size() * 4);
  std::memcpy(params.data(), std::data(words), params.size());
  sim_modem_send(client_id, msg_id, params, data);
}

void sim_modem_post(std::function<void()> fn) { g_core.post(std::move(fn)); }

void sim_modem_locked(const std::function<void()> &fn) {
  std::lock_guard<std::recursive_mutex> g(g_core.m);
  fn();
}

void sim_modem_start_hook_set(sim_modem_start_hook hook) {
  std::lock_guard<std::recursive_mutex> g(g_core.m);
  g_core.start_hook = std::move(hook);
}

void sim_modem_bootloader_hooks_set(sim_modem_bootloader_hooks hooks) {
  std::lock_guard<std::recursive_mutex> g(g_core.m);
  g_core.bl_hooks = std::move(hooks);
}

void sim_modem_fault(uint32_t reason, uint32_t program_counter) {
  g_core.post([reason, program_counter] { g_core.fault(reason, program_counter); });
}

void sim_modem_scenario_set(const sim_modem_scenario &scenario) {
  {
    std::lock_guard<std::recursive_mutex> g(g_core.m);
    g_core.scenario = scenario;
  }
  /* Held entries a lifted hold gives back. */
  g_core.post([] {});
}

sim_modem_scenario sim_modem_scenario_get(void) {
  std::lock_guard<std::recursive_mutex> g(g_core.m);
  return g_core.scenario;
}

/* The AT service comes with the core: a module run answers AT commands. */
void sim_modem_attach(void) {
  g_core.attach();
  sim_modem_at_service_install();
}
void sim_modem_detach(void) { g_core.detach(); }
void sim_modem_reset(void) { g_core.reset(); }

sim_modem_stats sim_modem_stats_get(void) {
  std::lock_guard<std::recursive_mutex> g(g_core.m);
  return g_core.stats;
}

uint32_t sim_modem_run_id(void) { return g_core.run_id.load(); }

sim_modem_run_state sim_modem_state_get(void) {
  std::lock_guard<std::recursive_mutex> g(g_core.m);
  return g_core.state;
}

void sim_modem_sync(void) { g_core.sync(); }
