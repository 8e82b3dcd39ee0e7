/*
 * Native packet sockets: owns a small pool of sockets, each with a fixed
 * queue of received packets (no allocation), and the family provider that
 * serves the packet family when the offload steps aside. Emptied at the
 * start of every kernel run.
 *
 * A link layer handing in a packet while a socket's queue is full waits for
 * the reader to make room (up to CONFIG_NET_PACKET_RX_WAIT_MS), so that a
 * burst the link carries is held back on the link, not lost here. Each
 * socket's queue and semaphores belong to the pool; the slot's user (the
 * descriptor) reads and closes it, link layers only fill it.
 */
#include "net/packet_socket.h"

#include <array>
#include <cstring>

#include "net/socket.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"

namespace {

struct rx_slot {
  uint16_t len;
  uint8_t data[CONFIG_NET_PACKET_SIZE_MAX];
};

struct psock {
  bool used;
  int type;
  int ifindex; /* 0: not bound */
  bool nonblock;
  k_mutex *lock;
  k_poll_signal sig;
  k_sem rx_sem;
  /* Given when the reader takes a packet or closes the socket. */
  k_sem room_sem;
  size_t head, count;
  std::array<rx_slot, CONFIG_NET_PACKET_RX_QUEUE> rx;
};

std::array<psock, CONFIG_NET_PACKET_SOCKETS_MAX> pool;

/* Short queue sections exclude every other context (one CPU). */
struct queue_guard {
  unsigned int key = irq_lock();
  ~queue_guard() { irq_unlock(key); }
};

int pool_reset(void) {
  for (auto &s : pool) {
    s.used = false;
    s.count = 0;
    k_sem_init(&s.room_sem, 0, 1);
  }
  return 0;
}

int fail(int err) {
  errno = err;
  return -1;
}

int ps_close(void *obj) {
  auto *s = static_cast<psock *>(obj);
  {
    queue_guard g;
    s->used = false;
    s->count = 0;
  }
  k_sem_give(&s->room_sem);
  return 0;
}

int ps_bind(void *obj, const net_sockaddr *addr, net_socklen_t addrlen) {
  auto *s = static_cast<psock *>(obj);
  if (addr == nullptr || addrlen < sizeof(net_sockaddr_ll) || addr->sa_family != NET_AF_PACKET) {
    return fail(EINVAL);
  }
  const auto *ll = reinterpret_cast<const net_sockaddr_ll *>(addr);
  if (net_if_get_by_index(ll->sll_ifindex) == nullptr) {
    return fail(ENODEV);
  }
  s->ifindex = ll->sll_ifindex;
  return 0;
}

ssize_t ps_sendto(void *obj, const void *buf, size_t len, int, const net_sockaddr *dest, net_socklen_t destlen) {
  auto *s = static_cast<psock *>(obj);
  int ifindex = s->ifindex;
  if (dest != nullptr) {
    if (destlen < sizeof(net_sockaddr_ll) || dest->sa_family != NET_AF_PACKET) {
      return fail(EINVAL);
    }
    const auto *ll = reinterpret_cast<const net_sockaddr_ll *>(dest);
    if (ll->sll_ifindex != 0) {
      ifindex = ll->sll_ifindex;
    }
  }
  net_if *iface = net_if_get_by_index(ifindex);
  if (iface == nullptr) {
    return fail(EDESTADDRREQ);
  }
  if (len > CONFIG_NET_PACKET_SIZE_MAX) {
    return fail(EMSGSIZE);
  }
  if (iface->l2 == nullptr || iface->l2->send == nullptr || !net_if_is_running(iface)) {
    return fail(ENETDOWN);
  }
  int res = iface->l2->send(iface, static_cast<const uint8_t *>(buf), len);
  return res < 0 ? fail(-res) : res;
}

ssize_t ps_recvfrom(void *obj, void *buf, size_t max_len, int flags, net_sockaddr *src, net_socklen_t *srclen) {
  auto *s = static_cast<psock *>(obj);
  for (;;) {
    bool got = false, taken = false;
    ssize_t result = 0;
    {
      queue_guard g;
      if (s->count > 0) {
        got = true;
        rx_slot &slot = s->rx[s->head];
        size_t n = slot.len < max_len ? slot.len : max_len;
        std::memcpy(buf, slot.data, n);
        if (!(flags & ZSOCK_MSG_PEEK)) {
          s->head = (s->head + 1) % s->rx.size();
          if (--s->count == 0) {
            k_poll_signal_reset(&s->sig);
          }
          taken = true;
        }
        if (src != nullptr && srclen != nullptr && *srclen >= sizeof(net_sockaddr_ll)) {
          net_sockaddr_ll ll{};
          ll.sll_family = NET_AF_PACKET;
          ll.sll_ifindex = s->ifindex;
          std::memcpy(src, &ll, sizeof(ll));
          *srclen = sizeof(ll);
        }
        result = static_cast<ssize_t>(n);
      }
    }
    if (taken) {
      k_sem_give(&s->room_sem);
    }
    if (got) {
      return result;
    }
    if (s->nonblock || (flags & ZSOCK_MSG_DONTWAIT)) {
      return fail(EAGAIN);
    }
    if (s->lock != nullptr) {
      k_mutex_unlock(s->lock);
    }
    (void)k_sem_take(&s->rx_sem, K_FOREVER);
    if (s->lock != nullptr) {
      k_mutex_lock(s->lock, K_FOREVER);
    }
  }
}

ssize_t ps_read(void *obj, void *buf, size_t sz) { return ps_recvfrom(obj, buf, sz, 0, nullptr, nullptr); }
ssize_t ps_write(void *obj, const void *buf, size_t sz) { return ps_sendto(obj, buf, sz, 0, nullptr, 0); }

int ps_ioctl(void *obj, unsigned int request, va_list args) {
  auto *s = static_cast<psock *>(obj);
  switch (request) {
    case ZFD_IOCTL_POLL_PREPARE: {
      auto *pfd = va_arg(args, zsock_pollfd *);
      auto **pev = va_arg(args, k_poll_event **);
      auto *end = va_arg(args, k_poll_event *);
      if (*pev == end) {
        return -ENOMEM;
      }
      k_poll_event_init(*pev, K_POLL_TYPE_SIGNAL, K_POLL_MODE_NOTIFY_ONLY, &s->sig);
      (*pev)++;
      return ((pfd->events & ZSOCK_POLLIN) && s->count > 0) || (pfd->events & ZSOCK_POLLOUT) ? -EALREADY : 0;
    }
    case ZFD_IOCTL_POLL_UPDATE: {
      auto *pfd = va_arg(args, zsock_pollfd *);
      auto **pev = va_arg(args, k_poll_event **);
      (*pev)++;
      short ev = ZSOCK_POLLOUT;
      if (s->count > 0) {
        ev |= ZSOCK_POLLIN;
      }
      pfd->revents = static_cast<short>(ev & pfd->events);
      return 0;
    }
    case ZFD_IOCTL_SET_LOCK:
      s->lock = va_arg(args, k_mutex *);
      return 0;
    case ZVFS_F_GETFL:
      return s->nonblock ? ZVFS_O_NONBLOCK : 0;
    case ZVFS_F_SETFL:
      s->nonblock = (va_arg(args, int) & ZVFS_O_NONBLOCK) != 0;
      return 0;
    default:
      errno = EINVAL;
      return -1;
  }
}

const socket_op_vtable ps_vtable = {
    {ps_read, ps_write, ps_close, ps_ioctl},
    nullptr, /* shutdown */
    ps_bind,
    nullptr, /* connect */
    nullptr, /* listen */
    nullptr, /* accept */
    ps_sendto,
    ps_recvfrom,
    nullptr, /* getsockopt */
    nullptr, /* setsockopt */
    nullptr, /* sendmsg */
    nullptr, /* recvmsg */
    nullptr, /* getpeername */
    nullptr, /* getsockname */
};

bool ps_is_supported(int family, int type, int) {
  return family == NET_AF_PACKET && (type == NET_SOCK_DGRAM || type == NET_SOCK_RAW);
}

int ps_create(int, int type, int) {
  psock *s = nullptr;
  {
    queue_guard g;
    for (auto &slot : pool) {
      if (!slot.used) {
        slot.used = true;
        s = &slot;
        break;
      }
    }
  }
  if (s == nullptr) {
    return fail(ENOMEM);
  }
  int fd = zvfs_reserve_fd();
  if (fd < 0) {
    s->used = false;
    return -1;
  }
  s->type = type;
  s->ifindex = 0;
  s->nonblock = false;
  s->lock = nullptr;
  s->head = s->count = 0;
  k_poll_signal_init(&s->sig);
  k_sem_init(&s->rx_sem, 0, 1);
  k_sem_reset(&s->room_sem);
  zvfs_finalize_typed_fd(fd, s, &ps_vtable.fd_vtable, ZVFS_MODE_IFSOCK);
  return fd;
}

}  // namespace

SYS_INIT_NAMED(net_packet_socket_reset, pool_reset, PRE_KERNEL_1, 0);

/* After the offload (40): reached only for native requests. */
NET_SOCKET_REGISTER(packet_socket, 50, NET_AF_PACKET, ps_is_supported, ps_create);

int net_packet_socket_input(net_if *iface, const uint8_t *pkt, size_t len) {
  const int ifindex = net_if_get_by_iface(iface);
  if (len == 0 || len > CONFIG_NET_PACKET_SIZE_MAX || ifindex < 0) {
    return 0;
  }
  int taken = 0;
  for (auto &s : pool) {
    const int64_t deadline = k_uptime_get() + CONFIG_NET_PACKET_RX_WAIT_MS;
    for (;;) {
      bool woke = false;
      {
        queue_guard g;
        if (!s.used || s.ifindex != ifindex) {
          break;
        }
        if (s.count < s.rx.size()) {
          rx_slot &slot = s.rx[(s.head + s.count) % s.rx.size()];
          slot.len = static_cast<uint16_t>(len);
          std::memcpy(slot.data, pkt, len);
          s.count++;
          woke = true;
        }
      }
      if (woke) {
        taken++;
        k_sem_give(&s.rx_sem);
        (void)k_poll_signal_raise(&s.sig, 0);
        break;
      }
      /* Full: the reader makes room, or the wait ends and the packet is
       * lost for this socket. */
      const int64_t left = deadline - k_uptime_get();
      if (left <= 0 || k_sem_take(&s.room_sem, K_MSEC(left)) != 0) {
        break;
      }
    }
  }
  return taken;
}
