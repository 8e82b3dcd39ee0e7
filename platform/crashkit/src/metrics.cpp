/*
 * The crash kit's heartbeat metrics: the current heartbeat's values with
 * their kinds, timers measured in uptime milliseconds, the connectivity
 * state with its connected-time timer, the heartbeat period on the system
 * work queue, and the last heartbeat taken.
 */
#include "crashkit/metrics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "event_store.h"
#include "rtos/kernel.h"

namespace {

// Decides which calls accept an id; none marks the unassigned ids, which setters and reads refuse.
enum class kind : uint8_t { none, signed_int, unsigned_int, string, timer, counter };

// Indexed by metric id, so the order must follow MfltMetricsIndex; the fourteen none entries fill
// ids 3 to 16.
constexpr kind kinds[kMfltMetricsIndex_Count] = {
    kind::counter,      /* 0 sync successful */
    kind::counter,      /* 1 sync failure */
    kind::timer,        /* 2 connected time */
    kind::none,         kind::none, kind::none, kind::none, kind::none, kind::none, kind::none,
    kind::none,         kind::none, kind::none, kind::none, kind::none, kind::none, kind::none,
    kind::string,       /* 17 modem firmware version */
    kind::string,       /* 18 operator */
    kind::signed_int,   /* 19 SNR */
    kind::signed_int,   /* 20 RSRP */
    kind::unsigned_int, /* 21 tx kB */
    kind::unsigned_int, /* 22 rx kB */
    kind::unsigned_int, /* 23 band */
    kind::signed_int,   /* 24 cell id */
    kind::signed_int,   /* 25 TAC */
    kind::unsigned_int, /* 26 mode */
    kind::signed_int,   /* 27 TAU */
    kind::signed_int,   /* 28 active time */
    kind::unsigned_int, /* 29 eDRX interval */
    kind::unsigned_int, /* 30 paging window */
    kind::timer,        /* 31 time to connect */
    kind::counter,      /* 32 connection losses */
    kind::timer,        /* 33 LTE on time */
};

// For a timer, v.number holds only the stretches already closed; the open one lies between
// started_ms and now. Both timer fields sit outside v, so clearing v for a new heartbeat leaves
// the timer running.
struct slot {
  memfault_metrics_value v;
  bool running;
  int64_t started_ms;
};

slot g_current[kMfltMetricsIndex_Count];
memfault_metrics_value g_last[kMfltMetricsIndex_Count];
uint32_t g_heartbeats;
eMemfaultMetricsConnectivityState g_conn_state;

void heartbeat_work_fn(k_work *work);
K_WORK_DELAYABLE_DEFINE(g_heartbeat_work, heartbeat_work_fn);

// The range test comes first, so an unknown id never indexes kinds.
bool valid(MfltMetricsIndex id, kind k) { return id < kMfltMetricsIndex_Count && kinds[id] == k; }

/* Closes a running timer at now and restarts it there. Invoked with
 * interrupts locked. */
void timer_close_locked(slot &s, int64_t now) {
  if (s.running) {
    // Started at 1000 and closed at 4000, a timer gains 3000; closed again at 9000 it gains 5000
    // more, with no millisecond lost or counted twice.
    s.v.number += now - s.started_ms;
    s.v.set = true;
    s.started_ms = now;
  }
}

/* Serializes the last heartbeat as an event: "id=value" items. */
void heartbeat_event_put() {
  char text[768];
  size_t n = 0;
  for (int id = 0; id < kMfltMetricsIndex_Count && n < sizeof(text); id++) {
    const memfault_metrics_value &v = g_last[id];
    if (!v.set) {
      continue;
    }
    int w = kinds[id] == kind::string ? std::snprintf(text + n, sizeof(text) - n, "%d=\"%s\";", id, v.text)
                                      : std::snprintf(text + n, sizeof(text) - n, "%d=%lld;", id,
                                                      static_cast<long long>(v.number));
    // A result equal to the room left is also cut, since the NUL needs a byte. With 8 bytes left,
    // a 9-character item ends the loop: n stays put, so the partial item is not queued, nor are
    // the ids after it.
    if (w < 0 || static_cast<size_t>(w) >= sizeof(text) - n) {
      break;
    }
    n += static_cast<size_t>(w);
  }
  (void)crashkit_event_store_put(CRASHKIT_EVENT_HEARTBEAT, text, n);
}

/* Takes a heartbeat. May sleep (the collection hook). */
void heartbeat_take() {
  // Runs before the lock because it may sleep; values it sets still land in the heartbeat being
  // taken.
  memfault_metrics_heartbeat_collect_data();
  unsigned int key = irq_lock();
  // One timestamp closes all timers, so they end this heartbeat and begin the next at the same
  // moment.
  const int64_t now = k_uptime_get();
  for (int id = 0; id < kMfltMetricsIndex_Count; id++) {
    slot &s = g_current[id];
    if (kinds[id] == kind::timer) {
      timer_close_locked(s, now);
    }
    g_last[id] = s.v;
    s.v = {};
  }
  g_heartbeats++;
  irq_unlock(key);
  heartbeat_event_put();
}

void heartbeat_work_fn(k_work *) {
  // The next period starts only after this heartbeat is done: a collection lasting 5 s puts two
  // starts about 3605 s apart.
  heartbeat_take();
  (void)k_work_schedule(&g_heartbeat_work, K_SECONDS(CONFIG_MEMFAULT_METRICS_HEARTBEAT_INTERVAL_SECS));
}

int set_number(MfltMetricsIndex id, kind k, int64_t value) {
  if (!valid(id, k)) {
    return -EINVAL;
  }
  unsigned int key = irq_lock();
  // 64 bits hold the full int32_t and uint32_t ranges, so both setters share this path unchanged.
  g_current[id].v.number = value;
  g_current[id].v.set = true;
  irq_unlock(key);
  return 0;
}

int timer_switch(MfltMetricsIndex id, bool start) {
  if (!valid(id, kind::timer)) {
    return -EINVAL;
  }
  unsigned int key = irq_lock();
  slot &s = g_current[id];
  if (s.running == start) {
    irq_unlock(key);
    return -EALREADY;
  }
  const int64_t now = k_uptime_get();
  if (start) {
    s.running = true;
    s.started_ms = now;
  } else {
    // Must come before running is cleared, because closing skips a stopped timer and the last
    // stretch would be lost.
    timer_close_locked(s, now);
    s.running = false;
  }
  irq_unlock(key);
  return 0;
}

}  // namespace

__attribute__((weak)) void memfault_metrics_heartbeat_collect_data(void) {}

int memfault_metrics_heartbeat_set_signed(MfltMetricsIndex id, int32_t value) {
  return set_number(id, kind::signed_int, value);
}

int memfault_metrics_heartbeat_set_unsigned(MfltMetricsIndex id, uint32_t value) {
  return set_number(id, kind::unsigned_int, value);
}

int memfault_metrics_heartbeat_set_string(MfltMetricsIndex id, const char *value) {
  if (!valid(id, kind::string) || !value) {
    return -EINVAL;
  }
  unsigned int key = irq_lock();
  memfault_metrics_value &v = g_current[id].v;
  std::strncpy(v.text, value, MEMFAULT_METRICS_STRING_MAX_LEN);
  // strncpy writes no NUL when the text has 64 characters or more; a 70-character value keeps its
  // first 64.
  v.text[MEMFAULT_METRICS_STRING_MAX_LEN] = '\0';
  v.set = true;
  irq_unlock(key);
  return 0;
}

int memfault_metrics_heartbeat_add(MfltMetricsIndex id, int32_t amount) {
  if (id >= kMfltMetricsIndex_Count ||
      (kinds[id] != kind::counter && kinds[id] != kind::signed_int && kinds[id] != kind::unsigned_int)) {
    return -EINVAL;
  }
  unsigned int key = irq_lock();
  // An unset value starts from 0, as each heartbeat clears it; a value set to 10 and then given -3
  // becomes 7.
  g_current[id].v.number += amount;
  g_current[id].v.set = true;
  irq_unlock(key);
  return 0;
}

int memfault_metrics_heartbeat_timer_start(MfltMetricsIndex id) { return timer_switch(id, true); }

int memfault_metrics_heartbeat_timer_stop(MfltMetricsIndex id) { return timer_switch(id, false); }

// Every state but Connected stops the timer. Repeating a state is harmless: the timer call returns
// -EALREADY, which is ignored, and the open stretch keeps its start.
void memfault_metrics_connectivity_connected_state_change(eMemfaultMetricsConnectivityState state) {
  g_conn_state = state;
  if (state == kMemfaultMetricsConnectivityState_Connected) {
    (void)memfault_metrics_heartbeat_timer_start(kMfltMetricsIndex_connectivity_connected_time_ms);
  } else {
    (void)memfault_metrics_heartbeat_timer_stop(kMfltMetricsIndex_connectivity_connected_time_ms);
  }
}

eMemfaultMetricsConnectivityState memfault_metrics_connectivity_state(void) { return g_conn_state; }

void memfault_metrics_connectivity_sync_success(void) {
  (void)memfault_metrics_heartbeat_add(kMfltMetricsIndex_sync_successful, 1);
}

void memfault_metrics_connectivity_sync_failure(void) {
  (void)memfault_metrics_heartbeat_add(kMfltMetricsIndex_sync_failure, 1);
}

// Leaves the scheduled period as it is, but values start afresh, so the next periodic heartbeat
// covers only the time since this one.
void memfault_metrics_heartbeat_debug_trigger(void) { heartbeat_take(); }

// Points at the live array, indexed by metric id; the next heartbeat overwrites it.
const memfault_metrics_value *memfault_metrics_heartbeat_last(void) { return g_last; }

uint32_t memfault_metrics_heartbeat_count(void) { return g_heartbeats; }

int memfault_metrics_heartbeat_read(MfltMetricsIndex id, memfault_metrics_value *out) {
  if (id >= kMfltMetricsIndex_Count || kinds[id] == kind::none || !out) {
    return -EINVAL;
  }
  unsigned int key = irq_lock();
  slot s = g_current[id];
  irq_unlock(key);
  // Works on the local copy, so no lock is needed and the real timer stays open: 2000 ms closed
  // plus a start at 10000 reads 2500 at 10500. It precedes the unset check because a timer's first
  // stretch is marked set only on closing.
  timer_close_locked(s, k_uptime_get());
  if (!s.v.set) {
    return -ENODATA;
  }
  *out = s.v;
  return 0;
}

void memfault_metrics_boot(void) {
  unsigned int key = irq_lock();
  // Also clears running, so timers started before this call are forgotten.
  std::memset(g_current, 0, sizeof(g_current));
  std::memset(g_last, 0, sizeof(g_last));
  g_heartbeats = 0;
  g_conn_state = kMemfaultMetricsConnectivityState_Stopped;
  irq_unlock(key);
  k_work_init_delayable(&g_heartbeat_work, heartbeat_work_fn);
  (void)k_work_schedule(&g_heartbeat_work, K_SECONDS(CONFIG_MEMFAULT_METRICS_HEARTBEAT_INTERVAL_SECS));
}
