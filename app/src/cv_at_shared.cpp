/*
 * The hold count and end mark of an object commands of different channels
 * share (see cv_at_shared.h).
 */
#include "cv_at_shared.h"

#include "net/socket.h"

namespace {

constexpr uint32_t kEnded = 1u << 31;

}  // namespace

bool cv_shared_hold(cv_shared *s) {
  uint32_t v = s->state.load();
  do {
    if (v & kEnded) {
      return false;
    }
  } while (!s->state.compare_exchange_weak(v, v + 1));
  return true;
}

bool cv_shared_release(cv_shared *s) {
  const uint32_t before = s->state.fetch_sub(1);
  return before == (kEnded | 1u);
}

bool cv_shared_end(cv_shared *s, int wake_fd) {
  const uint32_t before = s->state.fetch_or(kEnded);
  if ((before & ~kEnded) == 0) {
    return false;
  }
  if (wake_fd >= 0 && (before & kEnded) == 0) {
    (void)zsock_shutdown(wake_fd, ZSOCK_SHUT_RDWR);
  }
  return true;
}

bool cv_shared_ended(const cv_shared *s) { return (s->state.load() & kEnded) != 0; }

void cv_shared_reset(cv_shared *s) { s->state.store(0); }
