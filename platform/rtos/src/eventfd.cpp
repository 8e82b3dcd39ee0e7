/*
 * Event descriptors: owns a small pool of counters, each reached through
 * the descriptor table and its poll protocol. Emptied at the start of
 * every kernel run.
 */
#include "net/eventfd.h"

#include <array>
#include <cstring>

#include "net/socket.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"

namespace {

// Implements counters behind file descriptors: a write adds to the count and a read takes from it,
// blocking at zero unless the descriptor is non-blocking. zvfs_eventfd claims a pool slot and
// binds it to a descriptor with the operation table, through which later reads, writes, polls and
// closes arrive. The poll signal mirrors whether the count is above zero, while the semaphore only
// wakes blocked readers, who check the count again.
constexpr eventfd_t kCountMax = UINT64_MAX - 1;

struct efd {
  bool used;
  int flags;
  eventfd_t count;
  k_poll_signal sig;
  k_sem wake;    /* blocking readers */
  k_mutex *lock; /* the descriptor's, dropped while a reader waits */
};

std::array<efd, CONFIG_ZVFS_EVENTFD_MAX> pool;

int pool_reset(void) {
  for (auto &e : pool) {
    e.used = false;
    e.count = 0;
    k_poll_signal_init(&e.sig);
    k_sem_init(&e.wake, 0, 1);
  }
  return 0;
}

/* Reads into buf (8 bytes). Invoked with the descriptor's lock held. */
ssize_t efd_read(void *obj, void *buf, size_t sz) {
  auto *e = static_cast<efd *>(obj);
  if (sz < sizeof(eventfd_t)) {
    errno = EINVAL;
    return -1;
  }
  // Loops because a wake-up does not prove there is a count: a write gives the semaphore even when
  // nobody waits, and a read that finds a count takes it without taking the semaphore.
  while (e->count == 0) {
    if (e->flags & EFD_NONBLOCK) {
      errno = EAGAIN;
      return -1;
    }
    // Sleeping with the lock held would shut out a writer that needs the same lock to raise the
    // count.
    if (e->lock != nullptr) {
      k_mutex_unlock(e->lock);
    }
    (void)k_sem_take(&e->wake, K_FOREVER);
    if (e->lock != nullptr) {
      k_mutex_lock(e->lock, K_FOREVER);
    }
  }
  // With a count of 3, semaphore mode returns 1 and leaves 2, so the poll signal stays raised;
  // otherwise the read returns 3 and leaves 0.
  eventfd_t v = (e->flags & EFD_SEMAPHORE) ? 1 : e->count;
  e->count -= v;
  if (e->count == 0) {
    k_poll_signal_reset(&e->sig);
  }
  std::memcpy(buf, &v, sizeof(v));
  return sizeof(v);
}

ssize_t efd_write(void *obj, const void *buf, size_t sz) {
  auto *e = static_cast<efd *>(obj);
  eventfd_t v;
  if (sz < sizeof(v)) {
    errno = EINVAL;
    return -1;
  }
  std::memcpy(&v, buf, sizeof(v));
  // Subtracts rather than adds so that the test cannot overflow; the first comparison keeps
  // kCountMax - v from wrapping. An addition that would pass the maximum is refused and leaves the
  // count unchanged.
  if (v > kCountMax || kCountMax - v < e->count) {
    errno = EINVAL;
    return -1;
  }
  e->count += v;
  // Writing 0 to a zero counter is valid but wakes nobody.
  if (e->count > 0) {
    k_sem_give(&e->wake);
    (void)k_poll_signal_raise(&e->sig, 0);
  }
  return sizeof(v);
}

int efd_close(void *obj) {
  auto *e = static_cast<efd *>(obj);
  e->used = false;
  return 0;
}

int efd_ioctl(void *obj, unsigned int request, va_list args) {
  auto *e = static_cast<efd *>(obj);
  switch (request) {
    case ZFD_IOCTL_POLL_PREPARE: {
      auto *pfd = va_arg(args, zsock_pollfd *);
      auto **pev = va_arg(args, k_poll_event **);
      auto *end = va_arg(args, k_poll_event *);
      if (*pev == end) {
        return -ENOMEM;
      }
      k_poll_event_init(*pev, K_POLL_TYPE_SIGNAL, K_POLL_MODE_NOTIFY_ONLY, &e->sig);
      (*pev)++;
      // -EALREADY reports that a requested condition already holds. Writing is always reported as
      // possible, so asking for ZSOCK_POLLOUT is enough.
      return (e->count > 0 && (pfd->events & ZSOCK_POLLIN)) || (pfd->events & ZSOCK_POLLOUT) ? -EALREADY : 0;
    }
    case ZFD_IOCTL_POLL_UPDATE: {
      auto *pfd = va_arg(args, zsock_pollfd *);
      // Steps over the one event that the prepare request added, keeping the caller's cursor in
      // step for the next descriptor.
      auto **pev = va_arg(args, k_poll_event **);
      (*pev)++;
      short ev = ZSOCK_POLLOUT;
      if (e->count > 0) {
        ev |= ZSOCK_POLLIN;
      }
      pfd->revents = static_cast<short>(ev & pfd->events);
      return 0;
    }
    case ZFD_IOCTL_SET_LOCK:
      e->lock = va_arg(args, k_mutex *);
      return 0;
    case ZVFS_F_GETFL:
      return e->flags & EFD_NONBLOCK;
    case ZVFS_F_SETFL:
      // Only EFD_NONBLOCK can change here; semaphore mode stays as chosen at creation.
      e->flags = (e->flags & ~EFD_NONBLOCK) | (va_arg(args, int) & EFD_NONBLOCK);
      return 0;
    default:
      errno = EINVAL;
      return -1;
  }
}

const fd_op_vtable efd_vtable = {efd_read, efd_write, efd_close, efd_ioctl};

}  // namespace

SYS_INIT_NAMED(zvfs_eventfd_reset, pool_reset, PRE_KERNEL_1, 0);

int zvfs_eventfd(unsigned int initval, int flags) {
  if (flags & ~(EFD_NONBLOCK | EFD_SEMAPHORE)) {
    errno = EINVAL;
    return -1;
  }
  efd *e = nullptr;
  {
    // Interrupts are locked so that two callers cannot claim the same slot. Once used is set, the
    // rest can run unlocked.
    unsigned int key = irq_lock();
    for (auto &slot : pool) {
      if (!slot.used) {
        slot.used = true;
        e = &slot;
        break;
      }
    }
    irq_unlock(key);
  }
  if (e == nullptr) {
    errno = ENFILE;
    return -1;
  }
  int fd = zvfs_reserve_fd_high();
  if (fd < 0) {
    // Gives the claimed slot back, or it would stay taken with no descriptor to close it.
    e->used = false;
    return -1;
  }
  e->flags = flags;
  e->count = initval;
  k_poll_signal_init(&e->sig);
  // A counter that starts above zero must be readable for poll at once, without waiting for a
  // write.
  if (initval > 0) {
    (void)k_poll_signal_raise(&e->sig, 0);
  }
  k_sem_init(&e->wake, 0, 1);
  e->lock = nullptr;
  // Comes last, so that the slot is fully set up before the descriptor is tied to it.
  zvfs_finalize_fd(fd, e, &efd_vtable);
  return fd;
}

int zvfs_eventfd_read(int fd, eventfd_t *value) {
  ssize_t n = zvfs_read(fd, value, sizeof(*value));
  return n == sizeof(*value) ? 0 : -1;
}

int zvfs_eventfd_write(int fd, eventfd_t value) {
  ssize_t n = zvfs_write(fd, &value, sizeof(value));
  return n == sizeof(value) ? 0 : -1;
}
