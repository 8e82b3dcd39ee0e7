/*
 * Alarms of outside agents (peripheral models, the modem core): kernel
 * time-outs armed from host threads outside the firmware, so that a model
 * that acts on the firmware's clock (a receiver producing a fix every
 * second) is woken exactly then, also in virtual time.
 */
#include <algorithm>

#include "kernel_internal.h"

namespace rtos {
namespace {

constexpr int kMaxAlarms = 8;

struct Alarm {
  _timeout to;
  Kernel *kernel; /* the run whose time-out list holds to, or null */
  rtos_outside_alarm_t fn;
  void *arg;
};
Alarm g_alarms[kMaxAlarms];

/* Time-out expiry: interrupt context, kernel lock not held. */
void alarm_expired(_timeout *t) {
  Alarm *a = CONTAINER_OF(t, Alarm, to);
  rtos_outside_alarm_t fn;
  void *arg;
  {
    std::lock_guard<std::mutex> g(a->kernel->m);
    fn = a->fn;
    arg = a->arg;
  }
  if (fn) {
    fn(arg);
  }
}

/* The alarm's time-out, unlinked from the list of another run (whose
 * kernel state is left behind). Invoked with the lock held. */
void alarm_detach_locked(Kernel &k, Alarm &a) {
  if (a.kernel == &k) {
    (void)abort_timeout_locked(k, &a.to);
  } else {
    a.to = {};
    a.kernel = nullptr;
  }
}

}  // namespace
}  // namespace rtos

using namespace rtos;

int rtos_outside_alarm_set(rtos_outside_alarm_t fn, void *arg, int64_t ticks) {
  Kernel *k = g_kernel;
  if (!k || !fn) {
    return -ENODEV;
  }
  Lock lk(k->m);
  Alarm *slot = nullptr;
  for (Alarm &a : g_alarms) {
    if (a.fn == fn && a.arg == arg) {
      slot = &a;
      break;
    }
  }
  if (!slot && ticks < 0) {
    return 0;
  }
  if (!slot) {
    for (Alarm &a : g_alarms) {
      if (!a.fn) {
        slot = &a;
        break;
      }
    }
  }
  if (!slot) {
    return -ENOSPC;
  }
  alarm_detach_locked(*k, *slot);
  if (ticks < 0) {
    slot->fn = nullptr;
    slot->arg = nullptr;
    return 0;
  }
  slot->fn = fn;
  slot->arg = arg;
  slot->kernel = k;
  add_timeout_locked(*k, &slot->to, alarm_expired, std::max<k_ticks_t>(ticks, now_locked(*k)));
  /* An idle CPU waiting without a deadline re-checks the list. */
  k->kicked = true;
  k->idle_cv.notify_all();
  return 0;
}
