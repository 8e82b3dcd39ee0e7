/*
 * The BSD socket layer: owns the list of socket family providers and the
 * registered DNS offload. Socket calls find the descriptor's object and
 * call its operations with the descriptor's lock held; poll gathers every
 * descriptor's kernel poll events through the poll ioctl protocol and
 * waits on them with k_poll.
 */
#include "net/socket.h"

#include <array>
#include <cstdarg>

#include "net/socket_offload.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"

namespace {

/* Kernel poll events one zsock_poll call can wait on. */
constexpr size_t kPollEventsMax = 16;

// The nodes are the callers' own net_socket_register objects, linked through next.
// socket_layer_reset leaves this list as it is.
net_socket_register *providers; /* sorted by priority */
const socket_dns_offload *dns_offload;

// Drops only the DNS offload. This runs at PRE_KERNEL_1, so an offload registered before then is
// lost and has to register later.
int socket_layer_reset(void) {
  dns_offload = nullptr;
  return 0;
}

int fail(int err) {
  errno = err;
  return -1;
}

/* Runs op on a socket descriptor with its lock held: -1 with errno EBADF
 * (no such descriptor) or ENOTSOCK (not a socket). May sleep. */
template <typename Fn>
auto sock_call(int sock, Fn &&op)
    -> decltype(op(static_cast<void *>(nullptr), static_cast<const socket_op_vtable *>(nullptr))) {
  const fd_op_vtable *vtable = nullptr;
  k_mutex *lock = nullptr;
  void *obj = zvfs_get_fd_obj_and_vtable(sock, &vtable, &lock);
  if (obj == nullptr) {
    return -1;
  }
  // Must come before the cast below: only a socket's fd vtable is the first member of a
  // socket_op_vtable, as in ps_vtable, so any other object would be read past its end.
  if (!zvfs_fd_is_mode(sock, ZVFS_MODE_IFSOCK)) {
    return fail(ENOTSOCK);
  }
  // Held for the whole operation, so one that blocks has to release the lock itself while it
  // sleeps, as ps_recvfrom does, or it keeps other calls on the descriptor out.
  k_mutex_lock(lock, K_FOREVER);
  auto res = op(obj, reinterpret_cast<const socket_op_vtable *>(vtable));
  k_mutex_unlock(lock);
  return res;
}

/* Calls a socket operation slot, EOPNOTSUPP when the object has none. */
#define SOCK_OP(sock, slot, ...)                                   \
  sock_call((sock), [&](void *obj, const socket_op_vtable *vt) {   \
    using ret_t = decltype(vt->slot(obj, __VA_ARGS__));            \
    if (vt->slot == nullptr) {                                     \
      return static_cast<ret_t>(fail(EOPNOTSUPP));                 \
    }                                                              \
    return vt->slot(obj, __VA_ARGS__);                             \
  })

/* One poll ioctl on a descriptor, with its lock held. Returns the
 * object's answer, or 1 when the descriptor is not open. May sleep. */
int poll_ioctl(int fd, unsigned int request, zsock_pollfd *pfd, k_poll_event **cursor, k_poll_event *end) {
  const fd_op_vtable *vtable = nullptr;
  k_mutex *lock = nullptr;
  void *obj = zvfs_get_fd_obj_and_vtable(fd, &vtable, &lock);
  if (obj == nullptr) {
    // Cannot be confused with an object's answer, which is 0, -1 or a negative errno value. The
    // socket mode is not checked, so any descriptor whose ioctl knows the poll requests can be
    // polled.
    return 1;
  }
  k_mutex_lock(lock, K_FOREVER);
  // The argument lists differ because the object reads them with va_arg: prepare takes three, with
  // end as the limit for new events, while update takes two.
  int res = request == ZFD_IOCTL_POLL_PREPARE
                ? zvfs_fdtable_call_ioctl(vtable, obj, request, pfd, cursor, end)
                : zvfs_fdtable_call_ioctl(vtable, obj, request, pfd, cursor);
  k_mutex_unlock(lock);
  return res;
}

/* A poll ioctl failure as -1 with errno. */
int poll_fail(int res) { return res == -1 ? -1 : fail(-res); }

}  // namespace

SYS_INIT_NAMED(zsock_layer_reset, socket_layer_reset, PRE_KERNEL_1, 0);

// Keeps the list in ascending prio, with equal ones in order of arrival: adding 50 to 40, 50, 60
// puts it after the existing 50. Walking the links rather than the nodes makes an empty list and a
// new head ordinary cases. reg becomes a node, so it must stay valid and be added only once.
void net_socket_provider_add(net_socket_register *reg) {
  net_socket_register **at = &providers;
  while (*at != nullptr && (*at)->prio <= reg->prio) {
    at = &(*at)->next;
  }
  reg->next = *at;
  *at = reg;
}

void socket_offload_dns_register(const socket_dns_offload *ops) { dns_offload = ops; }

bool socket_offload_dns_is_registered(void) { return dns_offload != nullptr; }

// The first provider that matches decides. One that declines through is_supported passes the
// request on to the next, but once a handler runs its result is final, even a failure.
// NET_AF_UNSPEC matches every family, and a null is_supported accepts every type and protocol.
int zsock_socket(int family, int type, int proto) {
  for (net_socket_register *reg = providers; reg != nullptr; reg = reg->next) {
    if (reg->family != NET_AF_UNSPEC && reg->family != family) {
      continue;
    }
    if (reg->is_supported != nullptr && !reg->is_supported(family, type, proto)) {
      continue;
    }
    return reg->handler(family, type, proto);
  }
  return fail(EAFNOSUPPORT);
}

// Does not go through sock_call, so no descriptor lock is taken here. The mode check keeps this
// call from closing a descriptor that is not a socket.
int zsock_close(int sock) {
  if (zvfs_get_fd_obj_and_vtable(sock, nullptr, nullptr) == nullptr) {
    return -1;
  }
  if (!zvfs_fd_is_mode(sock, ZVFS_MODE_IFSOCK)) {
    return fail(ENOTSOCK);
  }
  return zvfs_close(sock);
}

int zsock_shutdown(int sock, int how) { return SOCK_OP(sock, shutdown, how); }

int zsock_bind(int sock, const net_sockaddr *addr, net_socklen_t addrlen) {
  return SOCK_OP(sock, bind, addr, addrlen);
}

int zsock_connect(int sock, const net_sockaddr *addr, net_socklen_t addrlen) {
  return SOCK_OP(sock, connect, addr, addrlen);
}

int zsock_listen(int sock, int backlog) { return SOCK_OP(sock, listen, backlog); }

int zsock_accept(int sock, net_sockaddr *addr, net_socklen_t *addrlen) {
  return SOCK_OP(sock, accept, addr, addrlen);
}

ssize_t zsock_sendto(int sock, const void *buf, size_t len, int flags, const net_sockaddr *dest_addr,
                     net_socklen_t addrlen) {
  return SOCK_OP(sock, sendto, buf, len, flags, dest_addr, addrlen);
}

// The null destination leaves the choice to the object; a packet socket then sends on the
// interface it is bound to.
ssize_t zsock_send(int sock, const void *buf, size_t len, int flags) {
  return zsock_sendto(sock, buf, len, flags, nullptr, 0);
}

ssize_t zsock_sendmsg(int sock, const net_msghdr *msg, int flags) { return SOCK_OP(sock, sendmsg, msg, flags); }

ssize_t zsock_recvfrom(int sock, void *buf, size_t max_len, int flags, net_sockaddr *src_addr,
                       net_socklen_t *addrlen) {
  return SOCK_OP(sock, recvfrom, buf, max_len, flags, src_addr, addrlen);
}

ssize_t zsock_recv(int sock, void *buf, size_t max_len, int flags) {
  return zsock_recvfrom(sock, buf, max_len, flags, nullptr, nullptr);
}

int zsock_getsockopt(int sock, int level, int optname, void *optval, net_socklen_t *optlen) {
  return SOCK_OP(sock, getsockopt, level, optname, optval, optlen);
}

int zsock_setsockopt(int sock, int level, int optname, const void *optval, net_socklen_t optlen) {
  return SOCK_OP(sock, setsockopt, level, optname, optval, optlen);
}

int zsock_getpeername(int sock, net_sockaddr *addr, net_socklen_t *addrlen) {
  return SOCK_OP(sock, getpeername, addr, addrlen);
}

int zsock_getsockname(int sock, net_sockaddr *addr, net_socklen_t *addrlen) {
  return SOCK_OP(sock, getsockname, addr, addrlen);
}

// Takes neither the lock nor a socket check here; args stays valid until zvfs_fcntl has returned.
int zsock_fcntl(int sock, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  int res = zvfs_fcntl(sock, cmd, args);
  va_end(args);
  return res;
}

// Each pass has three steps: prepare collects kernel events from the descriptors, k_poll waits on
// them with no descriptor lock held, and update turns the outcome into revents. Passes repeat
// until something is ready or the time is up.
int zsock_poll(zsock_pollfd *fds, int nfds, int timeout) {
  if (nfds < 0 || (nfds > 0 && fds == nullptr)) {
    return fail(EINVAL);
  }
  const bool forever = timeout < 0;
  // An absolute deadline, so repeated passes do not extend the time-out: with 100 ms given and a
  // stale wake-up after 30, the next pass waits about 70. Unused when forever is set.
  const int64_t deadline = k_uptime_ticks() + (forever ? 0 : k_ms_to_ticks_ceil64(timeout));
  // Shared by all descriptors of the call. A packet socket takes one event whatever it is polled
  // for, so a seventeenth finds the array full and the call fails with ENOMEM.
  std::array<k_poll_event, kPollEventsMax> events{};
  k_poll_event *const end = events.data() + events.size();

  for (;;) {
    k_poll_event *cursor = events.data();
    bool ready_now = false;
    for (int i = 0; i < nfds; i++) {
      fds[i].revents = 0;
      // A negative fd is skipped in both loops and keeps revents 0.
      if (fds[i].fd < 0) {
        continue;
      }
      int res = poll_ioctl(fds[i].fd, ZFD_IOCTL_POLL_PREPARE, &fds[i], &cursor, end);
      if (res == 1) {
        // Counts as a result, so the call does not sleep. The entry added no events, and the
        // update loop must not query it.
        fds[i].revents = ZSOCK_POLLNVAL;
        ready_now = true;
      } else if (res == -EALREADY) {
        // No early exit: the remaining descriptors are still prepared, so that this call reports
        // them too.
        ready_now = true;
      } else if (res != 0) {
        return poll_fail(res);
      }
    }

    k_timeout_t wait = K_NO_WAIT;
    if (!ready_now) {
      if (forever) {
        wait = K_FOREVER;
      } else {
        int64_t left = deadline - k_uptime_ticks();
        wait = K_TICKS(left > 0 ? left : 0);
      }
    }
    const int count = static_cast<int>(cursor - events.data());
    // k_poll runs even with K_NO_WAIT, to refresh the event states before the update. With no
    // events, as for nfds 0 or only negative descriptors, the call is a plain sleep.
    if (count > 0) {
      (void)k_poll(events.data(), count, wait); /* -EAGAIN: time-out; the update tells */
    } else if (!K_TIMEOUT_EQ(wait, K_NO_WAIT)) {
      k_sleep(wait);
    }

    // Update walks the events in the order prepare added them, so each object must advance the
    // cursor by as many as it added.
    cursor = events.data();
    int ready = 0;
    for (int i = 0; i < nfds; i++) {
      if (fds[i].fd < 0) {
        continue;
      }
      if (fds[i].revents != ZSOCK_POLLNVAL) {
        int res = poll_ioctl(fds[i].fd, ZFD_IOCTL_POLL_UPDATE, &fds[i], &cursor, nullptr);
        if (res == 1) {
          fds[i].revents = ZSOCK_POLLNVAL; /* closed meanwhile */
        } else if (res != 0) {
          return poll_fail(res);
        }
      }
      // Counts descriptors, not event bits, and includes those marked ZSOCK_POLLNVAL.
      if (fds[i].revents != 0) {
        ready++;
      }
    }
    if (ready > 0 || K_TIMEOUT_EQ(wait, K_NO_WAIT) || (!forever && k_uptime_ticks() >= deadline)) {
      return ready;
    }
    /* Woken without a ready descriptor (a stale signal): wait on. */
  }
}

int zsock_getaddrinfo(const char *host, const char *service, const zsock_addrinfo *hints,
                      zsock_addrinfo **res) {
  // Without res there is nowhere to put a list. Errors are returned as DNS_EAI codes, and errno is
  // set here only along with DNS_EAI_SYSTEM.
  if (res == nullptr) {
    errno = EINVAL;
    return DNS_EAI_SYSTEM;
  }
  *res = nullptr;
  if (dns_offload == nullptr || dns_offload->getaddrinfo == nullptr) {
    return DNS_EAI_FAIL;
  }
  return dns_offload->getaddrinfo(host, service, hints, res);
}

// The list goes to the offload registered now, so it has to be freed while the one that made it is
// still registered.
void zsock_freeaddrinfo(zsock_addrinfo *ai) {
  if (ai != nullptr && dns_offload != nullptr && dns_offload->freeaddrinfo != nullptr) {
    dns_offload->freeaddrinfo(ai);
  }
}

// Returns string literals, which the caller must not free or change.
const char *zsock_gai_strerror(int errcode) {
  switch (errcode) {
    case 0:
      return "Success";
    case DNS_EAI_BADFLAGS:
      return "Invalid value for hints";
    case DNS_EAI_NONAME:
      return "Name or service not known";
    case DNS_EAI_AGAIN:
      return "Try again";
    case DNS_EAI_FAIL:
      return "Non-recoverable failure";
    case DNS_EAI_NODATA:
      return "No address associated with hostname";
    case DNS_EAI_FAMILY:
      return "Address family not supported";
    case DNS_EAI_SOCKTYPE:
      return "Socket type not supported";
    case DNS_EAI_SERVICE:
      return "Invalid service";
    case DNS_EAI_ADDRFAMILY:
      return "Address family for hostname not supported";
    case DNS_EAI_MEMORY:
      return "Out of memory";
    case DNS_EAI_SYSTEM:
      return "System error";
    default:
      return "Unknown error";
  }
}
