/*
 * The hold count and end mark of an object commands of different channels
 * share (see cv_at_shared.h).
 */
#include "cv_at_shared.h"

#include "net/socket.h"
#include "rtos/kernel.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_shared, LOG_LEVEL_INF);

namespace {

constexpr uint32_t kEnded = 1u << 31;
/* An end is shutting the socket down: no holder goes past its release or
 * seal meanwhile, so the socket is not closed under the shutdown. */
constexpr uint32_t kWaking = 1u << 30;
/* The holder closes its socket: an end no longer shuts it down. */
constexpr uint32_t kSealed = 1u << 29;
constexpr uint32_t kCount = kSealed - 1;

/* How long a holder waits at most for an end's shutdown to reach the
 * modem (a socket request, whose answer the modem library bounds at 30 s),
 * and how often it looks meanwhile. */
constexpr int64_t kWakeWaitMaxMs = 32000;
constexpr int32_t kWakeLookMs = 1;

/* Waits, sleeping, while an end shuts the socket down; past the bound the
 * holder goes on (logged): the shutdown has then failed to come back. */
void wait_woken(const cv_shared *s) {
  if (!(s->state.load() & kWaking)) {
    return;
  }
  const int64_t end = k_uptime_get() + kWakeWaitMaxMs;
  while (s->state.load() & kWaking) {
    if (k_uptime_get() >= end) {
      LOG_WRN("Shutdown of a shared object's socket still under way after %d ms", static_cast<int>(kWakeWaitMaxMs));
      return;
    }
    k_msleep(kWakeLookMs);
  }
}

}  // namespace

bool cv_shared_hold(cv_shared *s) {
  uint32_t v = s->state.load();
  uint32_t next;
  do {
    if (v & kEnded) {
      return false;
    }
    /* The first holder starts anew: its socket may be shut down. */
    next = ((v & kCount) == 0 ? v & ~kSealed : v) + 1;
  } while (!s->state.compare_exchange_weak(v, next));
  return true;
}

bool cv_shared_release(cv_shared *s) {
  wait_woken(s);
  const uint32_t before = s->state.fetch_sub(1);
  return (before & kEnded) && (before & kCount) == 1;
}

void cv_shared_seal(cv_shared *s) {
  wait_woken(s);
  (void)s->state.fetch_or(kSealed);
}

bool cv_shared_end_with(cv_shared *s, int (*wake_fd)(void *), void *arg) {
  uint32_t v = s->state.load();
  uint32_t next;
  do {
    if ((v & kCount) == 0) {
      return false;
    }
    next = v | kEnded;
    if (!(v & (kEnded | kSealed)) && wake_fd) {
      next |= kWaking;
    }
  } while (!s->state.compare_exchange_weak(v, next));
  if (next & kWaking) {
    /* Read here: a holder keeps its socket while the mark stands. */
    const int fd = wake_fd(arg);
    if (fd >= 0) {
      (void)zsock_shutdown(fd, ZSOCK_SHUT_RDWR);
    }
    (void)s->state.fetch_and(~kWaking);
  }
  return true;
}

bool cv_shared_end(cv_shared *s, int wake_fd) {
  if (wake_fd < 0) {
    return cv_shared_end_with(s, nullptr, nullptr);
  }
  return cv_shared_end_with(
      s, [](void *arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); },
      reinterpret_cast<void *>(static_cast<intptr_t>(wake_fd)));
}

bool cv_shared_ended(const cv_shared *s) { return (s->state.load() & kEnded) != 0; }

void cv_shared_reset(cv_shared *s) { s->state.store(0); }
