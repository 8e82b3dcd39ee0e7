/*
 * The real-time clock: an offset in nanoseconds on the kernel's uptime.
 */
#include "rtos/sys_clock.h"

#include <atomic>
#include <cstdint>

#include "rtos/errno.h"
#include "rtos/kernel.h"

namespace {

constexpr int64_t kNsPerSec = 1000000000;

// Real time minus uptime; while it is 0, the clock reads the plain uptime.
std::atomic<int64_t> g_offset_ns{0};
std::atomic<int> g_set_error{0};

int64_t uptime_ns() {
  const int64_t ticks = k_uptime_ticks();
  // Whole seconds and leftover ticks are scaled separately so that ticks * kNsPerSec cannot
  // overflow on long uptimes. At 100 ticks per second, 250 ticks give 2 s plus 50 * kNsPerSec /
  // 100, or 2.5 s.
  return ticks / CONFIG_SYS_CLOCK_TICKS_PER_SEC * kNsPerSec +
         ticks % CONFIG_SYS_CLOCK_TICKS_PER_SEC * kNsPerSec / CONFIG_SYS_CLOCK_TICKS_PER_SEC;
}

}  // namespace

int sys_clock_gettime(int clock_id, struct timespec *ts) {
  if (clock_id != SYS_CLOCK_REALTIME || ts == nullptr) {
    return -EINVAL;
  }
  const int64_t now = g_offset_ns.load() + uptime_ns();
  ts->tv_sec = static_cast<time_t>(now / kNsPerSec);
  ts->tv_nsec = static_cast<long>(now % kNsPerSec);
  return 0;
}

int sys_clock_settime(int clock_id, const struct timespec *ts) {
  if (clock_id != SYS_CLOCK_REALTIME || ts == nullptr || ts->tv_nsec < 0 || ts->tv_nsec >= kNsPerSec) {
    return -EINVAL;
  }
  // Bad arguments are reported ahead of this stored error, which leaves the offset unchanged.
  if (const int err = g_set_error.load()) {
    return err;
  }
  // Uptime is taken off here because sys_clock_gettime adds it back.
  g_offset_ns = static_cast<int64_t>(ts->tv_sec) * kNsPerSec + ts->tv_nsec - uptime_ns();
  return 0;
}

void sys_clock_settime_fail_set(int err) { g_set_error = err; }
