/*
 * The descriptor table: small integers that name kernel objects (sockets,
 * event descriptors) and the operations table each object is reached
 * through. Every call on a descriptor runs with the descriptor's lock held;
 * the object gets that lock once (ioctl ZFD_IOCTL_SET_LOCK) so it can drop it
 * around blocking waits.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <sys/types.h>

#include "rtos/kernel.h"

/* Open descriptors at once. */
inline constexpr int CONFIG_ZVFS_OPEN_MAX = 16;

/* Descriptor modes. */
inline constexpr unsigned int ZVFS_MODE_UNSPEC = 0;
inline constexpr unsigned int ZVFS_MODE_IFSOCK = 0x1;

/* fcntl commands and the one file flag. */
inline constexpr int ZVFS_F_GETFL = 3;
inline constexpr int ZVFS_F_SETFL = 4;
inline constexpr int ZVFS_O_NONBLOCK = 0x4000;

/* ioctl requests of the poll protocol and the lock hand-over.
 * PREPARE (zsock_pollfd *pfd, k_poll_event **cursor, k_poll_event *end):
 *   adds the descriptor's events at *cursor and advances it; 0, -EALREADY
 *   when already ready, -ENOMEM when no event is left, -EXDEV when the
 *   object polls by itself (unsupported here).
 * UPDATE (zsock_pollfd *pfd, k_poll_event **cursor): sets pfd->revents from
 *   the events it added and advances the cursor past them.
 * OFFLOAD: an object that polls on its own (answered -EOPNOTSUPP here).
 * SET_LOCK (k_mutex *lock): the descriptor's lock. */
inline constexpr unsigned int ZFD_IOCTL_POLL_PREPARE = 258;
inline constexpr unsigned int ZFD_IOCTL_POLL_UPDATE = 259;
inline constexpr unsigned int ZFD_IOCTL_POLL_OFFLOAD = 260;
inline constexpr unsigned int ZFD_IOCTL_SET_LOCK = 261;

/* Operations every descriptor object offers. Unset slots answer
 * EOPNOTSUPP. Functions return -1 and set errno on failure (ioctl poll
 * requests return a negative errno as stated above). */
struct fd_op_vtable {
  ssize_t (*read)(void *obj, void *buf, size_t sz);
  ssize_t (*write)(void *obj, const void *buf, size_t sz);
  int (*close)(void *obj);
  int (*ioctl)(void *obj, unsigned int request, va_list args);
};

/* Reserves a free descriptor; -1 with errno ENFILE when the table is full. */
int zvfs_reserve_fd(void);
/* The same from the top of the table: internal descriptors (event
 * descriptors) keep the low numbers, which hosts see as socket handles,
 * free. */
int zvfs_reserve_fd_high(void);
/* Binds a reserved descriptor to its object and operations, hands the
 * object the descriptor's lock and makes it usable. */
void zvfs_finalize_typed_fd(int fd, void *obj, const fd_op_vtable *vtable, unsigned int mode);
void zvfs_finalize_fd(int fd, void *obj, const fd_op_vtable *vtable);
/* Releases a descriptor (reserved or open). */
void zvfs_free_fd(int fd);
/* The object of an open descriptor, when its table is vtable (any when
 * null); null with errno EBADF otherwise. */
void *zvfs_get_fd_obj(int fd, const fd_op_vtable *vtable, int err);
/* The object, its table and its lock; null with errno EBADF. */
void *zvfs_get_fd_obj_and_vtable(int fd, const fd_op_vtable **vtable, k_mutex **lock);
/* True when the descriptor is open with the given mode. */
bool zvfs_fd_is_mode(int fd, unsigned int mode);

/* Calls the object's ioctl with variadic arguments. */
int zvfs_fdtable_call_ioctl(const fd_op_vtable *vtable, void *obj, unsigned int request, ...);

/* Descriptor calls: read, write, close, ioctl, fcntl. */
ssize_t zvfs_read(int fd, void *buf, size_t sz);
ssize_t zvfs_write(int fd, const void *buf, size_t sz);
int zvfs_close(int fd);
int zvfs_fcntl(int fd, int cmd, va_list args);
