/*
 * The descriptor table: owns the descriptor slots, each with its object,
 * operations table, mode and lock. Emptied at the start of every kernel
 * run.
 */
#include "net/fdtable.h"

#include <array>

#include "rtos/errno.h"
#include "rtos/kernel.h"

namespace {

// Maps small integers to objects and their operation tables. A slot moves from free to reserved to
// open and back to free: a creator reserves a number, sets up its object, then finalizes the slot,
// and only from then on do lookups find it. Read, write, close and the supported fcntl commands
// look up the slot in a short section with interrupts locked, then run the object's operation
// under the slot's mutex. The interrupt lock covers the table's fields; the mutex covers calls
// into the object, which may sleep.
enum class slot_state : uint8_t { kFree, kReserved, kOpen };

struct fd_entry {
  void *obj;
  const fd_op_vtable *vtable;
  unsigned int mode;
  slot_state state;
  // Belongs to the slot, not the object: freeing a descriptor leaves it initialised for the next
  // user of the number.
  k_mutex lock;
};

std::array<fd_entry, CONFIG_ZVFS_OPEN_MAX> fdtable;

/* Short table sections exclude every other context (one CPU). */
struct table_guard {
  // The key restores the interrupt state found on entry, so a guard taken with interrupts already
  // locked does not enable them on leaving.
  unsigned int key = irq_lock();
  ~table_guard() { irq_unlock(key); }
};

bool fd_valid(int fd) { return fd >= 0 && fd < CONFIG_ZVFS_OPEN_MAX; }

/* Runs op on an open descriptor with its lock held; -1 with errno EBADF for
 * a bad descriptor, EOPNOTSUPP when the object lacks the operation. May
 * sleep. */
template <typename Fn>
auto call_locked(int fd, Fn &&op) -> decltype(op(static_cast<void *>(nullptr), static_cast<const fd_op_vtable *>(nullptr))) {
  const fd_op_vtable *vtable = nullptr;
  k_mutex *lock = nullptr;
  // The lookup has released the table guard by the time it returns, which matters because the
  // mutex below may sleep. On failure it has already set errno.
  void *obj = zvfs_get_fd_obj_and_vtable(fd, &vtable, &lock);
  if (obj == nullptr) {
    return -1;
  }
  k_mutex_lock(lock, K_FOREVER);
  auto res = op(obj, vtable);
  k_mutex_unlock(lock);
  return res;
}

int fdtable_reset(void) {
  for (auto &e : fdtable) {
    // The empty entry is kFree, the enumerator with value 0. The assignment also wipes the mutex,
    // hence the new initialisation after it.
    e = fd_entry{};
    k_mutex_init(&e.lock);
  }
  return 0;
}

}  // namespace

SYS_INIT_NAMED(zvfs_fdtable_reset, fdtable_reset, PRE_KERNEL_1, 0);

// Claims the lowest free number, or fails with ENFILE. Until it is finalized the number answers
// EBADF; a creator that fails midway gives it back with zvfs_free_fd.
int zvfs_reserve_fd(void) {
  table_guard guard;
  for (int fd = 0; fd < CONFIG_ZVFS_OPEN_MAX; fd++) {
    if (fdtable[fd].state == slot_state::kFree) {
      fdtable[fd].state = slot_state::kReserved;
      fdtable[fd].obj = nullptr;
      fdtable[fd].vtable = nullptr;
      fdtable[fd].mode = ZVFS_MODE_UNSPEC;
      return fd;
    }
  }
  errno = ENFILE;
  return -1;
}

// Like zvfs_reserve_fd, but searches downwards, so an empty table yields CONFIG_ZVFS_OPEN_MAX - 1.
int zvfs_reserve_fd_high(void) {
  table_guard guard;
  for (int fd = CONFIG_ZVFS_OPEN_MAX - 1; fd >= 0; fd--) {
    if (fdtable[fd].state == slot_state::kFree) {
      fdtable[fd].state = slot_state::kReserved;
      fdtable[fd].obj = nullptr;
      fdtable[fd].vtable = nullptr;
      fdtable[fd].mode = ZVFS_MODE_UNSPEC;
      return fd;
    }
  }
  errno = ENFILE;
  return -1;
}

void zvfs_finalize_typed_fd(int fd, void *obj, const fd_op_vtable *vtable, unsigned int mode) {
  if (!fd_valid(fd)) {
    return;
  }
  {
    // The fields and kOpen change in one section, so no lookup sees an open slot with a stale
    // object. The section ends before the ioctl below, keeping the object's code out of the
    // interrupt lock.
    table_guard guard;
    fd_entry &e = fdtable[fd];
    e.obj = obj;
    e.vtable = vtable;
    e.mode = mode;
    e.state = slot_state::kOpen;
  }
  /* The object learns the lock that guards calls on it. */
  if (vtable != nullptr && vtable->ioctl != nullptr) {
    (void)zvfs_fdtable_call_ioctl(vtable, obj, ZFD_IOCTL_SET_LOCK, &fdtable[fd].lock);
  }
}

void zvfs_finalize_fd(int fd, void *obj, const fd_op_vtable *vtable) {
  zvfs_finalize_typed_fd(fd, obj, vtable, ZVFS_MODE_UNSPEC);
}

// Only clears the slot and does not call the object's close; zvfs_close does both. A number out of
// range is ignored.
void zvfs_free_fd(int fd) {
  if (!fd_valid(fd)) {
    return;
  }
  table_guard guard;
  fdtable[fd].obj = nullptr;
  fdtable[fd].vtable = nullptr;
  fdtable[fd].mode = ZVFS_MODE_UNSPEC;
  fdtable[fd].state = slot_state::kFree;
}

// Either output pointer may be null. On failure neither is written.
void *zvfs_get_fd_obj_and_vtable(int fd, const fd_op_vtable **vtable, k_mutex **lock) {
  table_guard guard;
  if (!fd_valid(fd) || fdtable[fd].state != slot_state::kOpen) {
    errno = EBADF;
    return nullptr;
  }
  if (vtable != nullptr) {
    *vtable = fdtable[fd].vtable;
  }
  if (lock != nullptr) {
    *lock = &fdtable[fd].lock;
  }
  return fdtable[fd].obj;
}

// The address of the operations table serves as the object's type: a mismatch fails with the errno
// the caller chose in err, and a null vtable accepts any type.
void *zvfs_get_fd_obj(int fd, const fd_op_vtable *vtable, int err) {
  const fd_op_vtable *actual = nullptr;
  void *obj = zvfs_get_fd_obj_and_vtable(fd, &actual, nullptr);
  if (obj == nullptr) {
    return nullptr;
  }
  if (vtable != nullptr && actual != vtable) {
    errno = err;
    return nullptr;
  }
  return obj;
}

// Answers false for a bad or merely reserved descriptor and leaves errno alone.
bool zvfs_fd_is_mode(int fd, unsigned int mode) {
  table_guard guard;
  return fd_valid(fd) && fdtable[fd].state == slot_state::kOpen && fdtable[fd].mode == mode;
}

// Packs the variable arguments into the va_list that the ioctl operation takes.
int zvfs_fdtable_call_ioctl(const fd_op_vtable *vtable, void *obj, unsigned int request, ...) {
  if (vtable == nullptr || vtable->ioctl == nullptr) {
    errno = EOPNOTSUPP;
    return -1;
  }
  va_list args;
  va_start(args, request);
  int res = vtable->ioctl(obj, request, args);
  va_end(args);
  return res;
}

ssize_t zvfs_read(int fd, void *buf, size_t sz) {
  return call_locked(fd, [&](void *obj, const fd_op_vtable *vt) -> ssize_t {
    if (vt->read == nullptr) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return vt->read(obj, buf, sz);
  });
}

ssize_t zvfs_write(int fd, const void *buf, size_t sz) {
  return call_locked(fd, [&](void *obj, const fd_op_vtable *vt) -> ssize_t {
    if (vt->write == nullptr) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return vt->write(obj, buf, sz);
  });
}

int zvfs_close(int fd) {
  const fd_op_vtable *vtable = nullptr;
  k_mutex *lock = nullptr;
  void *obj = zvfs_get_fd_obj_and_vtable(fd, &vtable, &lock);
  if (obj == nullptr) {
    return -1;
  }
  k_mutex_lock(lock, K_FOREVER);
  // An object without a close operation counts as closed successfully.
  int res = vtable->close != nullptr ? vtable->close(obj) : 0;
  k_mutex_unlock(lock);
  /* The descriptor is gone whatever the object answered. */
  zvfs_free_fd(fd);
  return res;
}

int zvfs_fcntl(int fd, int cmd, va_list args) {
  if (cmd != ZVFS_F_GETFL && cmd != ZVFS_F_SETFL) {
    // For an unsupported command the lookup only picks the error: EINVAL on an open descriptor,
    // otherwise the EBADF it set itself.
    if (zvfs_get_fd_obj_and_vtable(fd, nullptr, nullptr) != nullptr) {
      errno = EINVAL;
    }
    return -1;
  }
  return call_locked(fd, [&](void *obj, const fd_op_vtable *vt) -> int {
    if (vt->ioctl == nullptr) {
      errno = EOPNOTSUPP;
      return -1;
    }
    va_list copy;
    // The operation consumes the copy, so the caller's args is not advanced.
    va_copy(copy, args);
    int res = vt->ioctl(obj, static_cast<unsigned int>(cmd), copy);
    va_end(copy);
    return res;
  });
}
