/*
 * The modem socket offload: owns the offload contexts that tie each RTOS
 * socket descriptor to its modem socket, the socket family provider, the
 * offloaded interface "zt4x_socket" and its DNS offload. Converts
 * addresses, time-outs and option numbers between the two numberings,
 * implements poll through the poll ioctl protocol, gathers scatter-gather
 * sends, and carries the application's poll and send callbacks through
 * trampolines that run in the IPC interrupt.
 */
#include "zt4x_sockets.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <span>

#include "net/fdtable.h"
#include "net/socket_offload.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/sys_heap.h"
#include "vlk_modem_lib.h"
#include "vlk_modem_os.h"

namespace {

constexpr int kCtxCount = 8;
constexpr size_t kGatherBufSize = 128;
constexpr int kDeviceInitPrio = 50;
constexpr int kNativeTypeMask = 0x3FFFFFFF;
constexpr int kIfaceMtu = 1280;

/* The handle of a context whose modem socket a shutdown closed: matches no
 * modem socket, and the context stays taken until its descriptor closes. */
constexpr int kShutFd = -2;

struct vlk_sock_ctx {
  int vlk_fd; /* -1: free, kShutFd: shut down */
  int zvfs_fd;
  k_mutex *lock;
  k_poll_signal poll;
  socket_hdk_pollcb pollcb;
  socket_hdk_sendcb sendcb;
  /* Datagram or raw socket: a gathered message goes out as one send. */
  bool message;
};

std::array<vlk_sock_ctx, kCtxCount> offload_ctx;
K_MUTEX_DEFINE(ctx_lock);

/* Set only while a native socket is being created. */
bool offload_disabled;
bool tls_offload_disabled;

uint8_t gather_buf[kGatherBufSize];
K_MUTEX_DEFINE(gather_lock);

net_if *zt4x_iface;

/* RTOS (level, option) -> library option; levels keep their numbers. */
struct opt_map_entry {
  int level;
  int rtos_opt;
  int lib_opt;
};
constexpr opt_map_entry kOptMap[] = {
    {1, 2, 2},         {1, 4, 4},         {1, 20, 20},       {1, 21, 21},       {1, 1033, 33},
    {1, 1034, 34},     {1, 1040, 40},     {1, 1061, 61},     {1, 1063, 63},     {1, 1064, 60},
    {0, 1031, 31},     {6, 1055, 55},     {41, 1032, 32},    {41, 1062, 62},    {282, 1, 1},
    {282, 2, 2},       {282, 3, 3},       {282, 4, 4},       {282, 5, 5},       {282, 6, 6},
    {282, 12, 12},     {282, 13, 13},     {282, 14, 15},     {282, 15, 16},     {282, 1018, 14},
    {282, 1019, 17},   {282, 1020, 18},   {282, 1021, 19},   {282, 1022, 20},   {512, 1030, 30},
};

/* The library option, or -1 when the pair has none. */
int map_option(int level, int optname) {
  for (const auto &e : kOptMap) {
    if (e.level == level && e.rtos_opt == optname) {
      return e.lib_opt;
    }
  }
  return -1;
}

int fail(int err) {
  errno = err;
  return -1;
}

/* Drops the RTOS socket lock (when one was handed over) for the scope of a
 * library call that may block, and takes it again (forever) afterwards. */
class unlocked_scope {
 public:
  explicit unlocked_scope(const vlk_sock_ctx *ctx)
      : lock_(ctx->lock != nullptr && k_mutex_unlock(ctx->lock) == 0 ? ctx->lock : nullptr) {}
  ~unlocked_scope() {
    if (lock_ != nullptr) {
      int saved = errno;
      k_mutex_lock(lock_, K_FOREVER);
      errno = saved;
    }
  }
  unlocked_scope(const unlocked_scope &) = delete;
  unlocked_scope &operator=(const unlocked_scope &) = delete;

 private:
  k_mutex *lock_;
};

/* ------------------------------------------------------------ contexts */

/* Takes a free context; null when all are used. May sleep. */
vlk_sock_ctx *ctx_alloc(int vlk_fd, int zvfs_fd) {
  k_mutex_lock(&ctx_lock, K_FOREVER);
  vlk_sock_ctx *found = nullptr;
  for (auto &ctx : offload_ctx) {
    if (ctx.vlk_fd == -1) {
      ctx = vlk_sock_ctx{};
      ctx.vlk_fd = vlk_fd;
      ctx.zvfs_fd = zvfs_fd;
      found = &ctx;
      break;
    }
  }
  k_mutex_unlock(&ctx_lock);
  return found;
}

/* Clears a context and marks it free. May sleep. */
void ctx_release(vlk_sock_ctx *ctx) {
  k_mutex_lock(&ctx_lock, K_FOREVER);
  unsigned int key = irq_lock(); /* the trampolines read contexts */
  *ctx = vlk_sock_ctx{};
  ctx->vlk_fd = -1;
  irq_unlock(key);
  k_mutex_unlock(&ctx_lock);
}

/* The context of a modem handle; null when none. Callable from an
 * interrupt. */
vlk_sock_ctx *ctx_find(int vlk_fd) {
  if (vlk_fd < 0) {
    return nullptr;
  }
  for (auto &ctx : offload_ctx) {
    if (ctx.vlk_fd == vlk_fd) {
      return &ctx;
    }
  }
  return nullptr;
}

/* ----------------------------------------------------------- addresses */

union vlk_addr {
  vlk_sockaddr_in in;
  vlk_sockaddr_in6 in6;
};

constexpr net_socklen_t kNetIn6MinLen = offsetof(net_sockaddr_in6, sin6_scope_id) + 1;

/* Converts an IPv4 or IPv6 platform address into the library's form.
 * Returns the library length, 0 for another family, or -1 (errno EINVAL)
 * when the given length is too short for its family. */
int to_vlk_addr(const net_sockaddr *addr, net_socklen_t addrlen, vlk_addr *out) {
  if (addr->sa_family == NET_AF_INET) {
    if (addrlen < sizeof(net_sockaddr_in)) {
      return fail(EINVAL);
    }
    const auto *in = reinterpret_cast<const net_sockaddr_in *>(addr);
    out->in = vlk_sockaddr_in{VLK_AF_INET, in->sin_port, {}};
    std::memcpy(out->in.sin_addr, in->sin_addr.s4_addr, 4);
    return sizeof(vlk_sockaddr_in);
  }
  if (addr->sa_family == NET_AF_INET6) {
    if (addrlen < kNetIn6MinLen) {
      return fail(EINVAL);
    }
    const auto *in6 = reinterpret_cast<const net_sockaddr_in6 *>(addr);
    out->in6 = vlk_sockaddr_in6{VLK_AF_INET6, in6->sin6_port, {}, in6->sin6_scope_id};
    std::memcpy(out->in6.sin6_addr, in6->sin6_addr.s6_addr, 16);
    return sizeof(vlk_sockaddr_in6);
  }
  return 0;
}

/* Writes an IPv4 or IPv6 library address as the platform's, cut to the
 * caller's room; *addrlen becomes the full length. */
void from_vlk_in(const vlk_sockaddr_in &in, net_sockaddr *addr, net_socklen_t *addrlen) {
  net_sockaddr_in out{NET_AF_INET, in.sin_port, {}};
  std::memcpy(out.sin_addr.s4_addr, in.sin_addr, 4);
  std::memcpy(addr, &out, std::min<net_socklen_t>(*addrlen, sizeof(out)));
  *addrlen = sizeof(out);
}

void from_vlk_in6(const vlk_sockaddr_in6 &in6, net_sockaddr *addr, net_socklen_t *addrlen) {
  net_sockaddr_in6 out{};
  out.sin6_family = NET_AF_INET6;
  out.sin6_port = in6.sin6_port;
  std::memcpy(out.sin6_addr.s6_addr, in6.sin6_addr, 16);
  out.sin6_scope_id = in6.sin6_scope_id;
  std::memcpy(addr, &out, std::min<net_socklen_t>(*addrlen, sizeof(out)));
  *addrlen = sizeof(out);
}

/* ---------------------------------------------------------- trampolines */

/* The application's poll callback for a modem poll event. Callable from an
 * interrupt. */
void pollcb(vlk_pollfd *pollfd) {
  vlk_sock_ctx *ctx = ctx_find(pollfd->fd);
  if (ctx == nullptr || ctx->pollcb.callback == nullptr) {
    return;
  }
  socket_hdk_pollcb_params params{ctx->zvfs_fd, ctx->pollcb.events, pollfd->revents};
  auto callback = ctx->pollcb.callback;
  if (ctx->pollcb.oneshot) {
    ctx->pollcb = {};
  }
  callback(&params);
}

/* The application's send callback; every failure is reported as EAGAIN.
 * Callable from an interrupt. */
void sendcb(const vlk_modem_sendcb_params *p) {
  vlk_sock_ctx *ctx = ctx_find(p->fd);
  if (ctx == nullptr || ctx->sendcb.callback == nullptr) {
    return;
  }
  socket_hdk_sendcb_params params{ctx->zvfs_fd, p->status == 0 ? 0 : EAGAIN, p->bytes_sent};
  ctx->sendcb.callback(&params);
}

/* Raises the context's poll signal for zsock_poll. Callable from an
 * interrupt. */
void pollcb_internal(vlk_pollfd *pollfd) {
  vlk_sock_ctx *ctx = ctx_find(pollfd->fd);
  if (ctx != nullptr) {
    k_poll_signal_raise(&ctx->poll, pollfd->revents);
  }
}

constexpr vlk_modem_sendcb offload_sendcb{sendcb};

/* ---------------------------------------------------- socket operations */

extern const socket_op_vtable zt4x_socket_fd_op_vtable;

vlk_sock_ctx *as_ctx(void *obj) { return static_cast<vlk_sock_ctx *>(obj); }

ssize_t zt4x_socket_offload_sendto(void *obj, const void *buf, size_t len, int flags, const net_sockaddr *to,
                                   net_socklen_t tolen) {
  vlk_sock_ctx *ctx = as_ctx(obj);
  vlk_addr addr{};
  const vlk_sockaddr *vto = reinterpret_cast<const vlk_sockaddr *>(to);
  vlk_socklen_t vlen = tolen;
  if (to != nullptr) {
    int n = to_vlk_addr(to, tolen, &addr);
    if (n < 0) {
      return -1;
    }
    if (n > 0) {
      vto = reinterpret_cast<const vlk_sockaddr *>(&addr);
      vlen = static_cast<vlk_socklen_t>(n);
    }
  }
  unlocked_scope unlocked(ctx);
  return vlk_sendto(ctx->vlk_fd, buf, len, flags, vto, vlen);
}

ssize_t zt4x_socket_offload_recvfrom(void *obj, void *buf, size_t len, int flags, net_sockaddr *from,
                                     net_socklen_t *fromlen) {
  vlk_sock_ctx *ctx = as_ctx(obj);
  const bool want_addr = from != nullptr && fromlen != nullptr;
  vlk_addr addr{};
  vlk_socklen_t vlen = sizeof(vlk_sockaddr_in6);
  /* Read under the socket lock: a shutdown may change it meanwhile. */
  const int vlk_fd = ctx->vlk_fd;
  ssize_t ret;
  {
    unlocked_scope unlocked(ctx);
    ret = vlk_recvfrom(vlk_fd, buf, len, flags, want_addr ? reinterpret_cast<vlk_sockaddr *>(&addr) : nullptr,
                       want_addr ? &vlen : nullptr);
  }
  if (ret < 0 || !want_addr) {
    return ret;
  }
  if (vlen == sizeof(vlk_sockaddr_in)) {
    from_vlk_in(addr.in, from, fromlen);
  } else if (vlen == sizeof(vlk_sockaddr_in6)) {
    from_vlk_in6(addr.in6, from, fromlen);
  } else {
    *fromlen = 0;
  }
  return ret;
}

ssize_t zt4x_socket_offload_read(void *obj, void *buf, size_t sz) {
  return zt4x_socket_offload_recvfrom(obj, buf, sz, 0, nullptr, nullptr);
}

ssize_t zt4x_socket_offload_write(void *obj, const void *buf, size_t sz) {
  return zt4x_socket_offload_sendto(obj, buf, sz, 0, nullptr, 0);
}

int zt4x_socket_offload_close(void *obj) {
  vlk_sock_ctx *ctx = as_ctx(obj);
  /* A socket shut down, or taken away by a library stop, has no modem
   * socket left to close. */
  int ret = ctx->vlk_fd == kShutFd ? 0 : vlk_close(ctx->vlk_fd);
  /* The socket layer frees the descriptor whatever the result, so the
   * context goes with it: kept, its handle could match a new socket's. */
  ctx_release(ctx);
  return ret;
}

/* Both directions at once: the modem has no half-close, so its socket is
 * closed while the descriptor stays (closed later as usual). A call that
 * waits on the socket in another thread returns at once; every later one
 * fails with EBADF. Invoked with the socket lock held; may sleep. */
int zt4x_socket_offload_shutdown(void *obj, int how) {
  if (how != ZSOCK_SHUT_RDWR) {
    errno = EOPNOTSUPP;
    return -1;
  }
  vlk_sock_ctx *ctx = as_ctx(obj);
  const int vlk_fd = ctx->vlk_fd;
  if (vlk_fd < 0) {
    return 0; /* shut down already */
  }
  {
    unsigned int key = irq_lock(); /* the trampolines read contexts */
    ctx->vlk_fd = kShutFd;
    irq_unlock(key);
  }
  return vlk_close(vlk_fd);
}

/* Poll prepare: arms the library's poll callback on the context's signal.
 * Invoked with the socket lock held. */
int poll_prepare(vlk_sock_ctx *ctx, zsock_pollfd *pfd, k_poll_event **pev, k_poll_event *pev_end) {
  if (*pev == pev_end) {
    return -ENOMEM;
  }
  k_poll_signal_init(&ctx->poll);
  k_poll_event_init(*pev, K_POLL_TYPE_SIGNAL, K_POLL_MODE_NOTIFY_ONLY, &ctx->poll);
  {
    unsigned int key = irq_lock();
    ctx->pollcb = {}; /* the poll takes the library's one callback */
    irq_unlock(key);
  }
  vlk_modem_pollcb cb{pollcb_internal, pfd->events, true};
  if (vlk_setsockopt(ctx->vlk_fd, VLK_SOL_SOCKET, VLK_SO_POLLCB, &cb, sizeof(cb)) < 0) {
    return -1;
  }
  (*pev)++;
  unsigned int signaled = 0;
  int result = 0;
  k_poll_signal_check(&ctx->poll, &signaled, &result);
  return signaled ? -EALREADY : 0;
}

/* Poll update: reports what the signal carries. Invoked with the socket
 * lock held. */
int poll_update(vlk_sock_ctx *ctx, zsock_pollfd *pfd, k_poll_event **pev) {
  (*pev)++;
  unsigned int signaled = 0;
  int result = 0;
  k_poll_signal_check(&ctx->poll, &signaled, &result);
  if (signaled) {
    pfd->revents = static_cast<short>(result);
  }
  return 0;
}

int zt4x_socket_offload_ioctl(void *obj, unsigned int request, va_list args) {
  vlk_sock_ctx *ctx = as_ctx(obj);
  switch (request) {
    case ZFD_IOCTL_POLL_PREPARE: {
      auto *pfd = va_arg(args, zsock_pollfd *);
      auto **pev = va_arg(args, k_poll_event **);
      auto *pev_end = va_arg(args, k_poll_event *);
      return poll_prepare(ctx, pfd, pev, pev_end);
    }
    case ZFD_IOCTL_POLL_UPDATE: {
      auto *pfd = va_arg(args, zsock_pollfd *);
      auto **pev = va_arg(args, k_poll_event **);
      return poll_update(ctx, pfd, pev);
    }
    case ZFD_IOCTL_POLL_OFFLOAD:
      return -EOPNOTSUPP;
    case ZFD_IOCTL_SET_LOCK:
      ctx->lock = va_arg(args, k_mutex *);
      return 0;
    case ZVFS_F_GETFL: {
      int flags = vlk_fcntl(ctx->vlk_fd, VLK_F_GETFL, 0);
      if (flags < 0) {
        return -1;
      }
      return (flags & VLK_O_NONBLOCK) ? ZVFS_O_NONBLOCK : 0;
    }
    case ZVFS_F_SETFL: {
      int flags = va_arg(args, int);
      /* Only the non-blocking flag exists: refuse others, change nothing. */
      if ((flags & ~ZVFS_O_NONBLOCK) != 0) {
        return fail(EINVAL);
      }
      return vlk_fcntl(ctx->vlk_fd, VLK_F_SETFL, (flags & ZVFS_O_NONBLOCK) ? VLK_O_NONBLOCK : 0);
    }
    default:
      return fail(EINVAL);
  }
}

int zt4x_socket_offload_bind(void *obj, const net_sockaddr *addr, net_socklen_t addrlen) {
  vlk_sock_ctx *ctx = as_ctx(obj);
  if (addr == nullptr) {
    return vlk_bind(ctx->vlk_fd, nullptr, addrlen);
  }
  vlk_addr vaddr{};
  int n = to_vlk_addr(addr, addrlen, &vaddr);
  if (n < 0) {
    return -1;
  }
  if (n == 0) {
    return fail(EAFNOSUPPORT);
  }
  return vlk_bind(ctx->vlk_fd, reinterpret_cast<const vlk_sockaddr *>(&vaddr), static_cast<vlk_socklen_t>(n));
}

int zt4x_socket_offload_connect(void *obj, const net_sockaddr *addr, net_socklen_t addrlen) {
  vlk_sock_ctx *ctx = as_ctx(obj);
  vlk_addr vaddr{};
  const vlk_sockaddr *vto = reinterpret_cast<const vlk_sockaddr *>(addr);
  vlk_socklen_t vlen = addrlen;
  if (addr != nullptr) {
    int n = to_vlk_addr(addr, addrlen, &vaddr);
    if (n < 0) {
      return -1;
    }
    if (n > 0) {
      vto = reinterpret_cast<const vlk_sockaddr *>(&vaddr);
      vlen = static_cast<vlk_socklen_t>(n);
    }
  }
  unlocked_scope unlocked(ctx);
  return vlk_connect(ctx->vlk_fd, vto, vlen);
}

int zt4x_socket_offload_listen(void *obj, int backlog) { return vlk_listen(as_ctx(obj)->vlk_fd, backlog); }

int zt4x_socket_offload_accept(void *obj, net_sockaddr *addr, net_socklen_t *addrlen) {
  vlk_sock_ctx *ctx = as_ctx(obj);
  const bool want_addr = addr != nullptr && addrlen != nullptr;
  int fd = zvfs_reserve_fd();
  if (fd < 0) {
    return -1;
  }
  vlk_addr peer{};
  vlk_socklen_t vlen = (want_addr && *addrlen == sizeof(vlk_sockaddr_in)) ? sizeof(vlk_sockaddr_in)
                                                                         : sizeof(vlk_sockaddr_in6);
  int new_vlk_fd;
  {
    unlocked_scope unlocked(ctx);
    new_vlk_fd = vlk_accept(ctx->vlk_fd, want_addr ? reinterpret_cast<vlk_sockaddr *>(&peer) : nullptr,
                            want_addr ? &vlen : nullptr);
  }
  if (new_vlk_fd < 0) {
    zvfs_free_fd(fd);
    return -1;
  }
  vlk_sock_ctx *new_ctx = ctx_alloc(new_vlk_fd, fd);
  if (new_ctx == nullptr) {
    vlk_close(new_vlk_fd);
    zvfs_free_fd(fd);
    return fail(ENOMEM);
  }
  if (want_addr) {
    if (peer.in.sin_family == VLK_AF_INET) {
      from_vlk_in(peer.in, addr, addrlen);
    } else if (peer.in.sin_family == VLK_AF_INET6) {
      from_vlk_in6(peer.in6, addr, addrlen);
    } else {
      vlk_close(new_vlk_fd);
      ctx_release(new_ctx);
      zvfs_free_fd(fd);
      return fail(ENOTSUP);
    }
  }
  zvfs_finalize_typed_fd(fd, new_ctx, &zt4x_socket_fd_op_vtable.fd_vtable, ZVFS_MODE_IFSOCK);
  return fd;
}

int zt4x_socket_offload_getsockopt(void *obj, int level, int optname, void *optval, net_socklen_t *optlen) {
  vlk_sock_ctx *ctx = as_ctx(obj);
  int lib_opt = map_option(level, optname);
  if (lib_opt < 0) {
    return fail(ENOPROTOOPT);
  }
  if (optval == nullptr || optlen == nullptr) {
    return fail(EFAULT);
  }
  if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
    vlk_timeval tv{};
    vlk_socklen_t len = sizeof(tv);
    if (vlk_getsockopt(ctx->vlk_fd, level, lib_opt, &tv, &len) < 0) {
      return -1;
    }
    zsock_timeval out{tv.tv_sec, tv.tv_usec};
    *optlen = std::min<net_socklen_t>(*optlen, sizeof(out));
    std::memcpy(optval, &out, *optlen);
    return 0;
  }
  if (level == SOL_SOCKET && optname == SO_ERROR) {
    int err = 0;
    vlk_socklen_t len = sizeof(err);
    if (vlk_getsockopt(ctx->vlk_fd, level, lib_opt, &err, &len) < 0) {
      return -1;
    }
    if (err != 0) {
      vlk_modem_os_errno_set(err);
      err = errno;
    }
    *optlen = std::min<net_socklen_t>(*optlen, sizeof(err));
    std::memcpy(optval, &err, *optlen);
    return 0;
  }
  return vlk_getsockopt(ctx->vlk_fd, level, lib_opt, optval, optlen);
}

/* The poll-callback option: the context keeps the application's callback
 * and the library calls the trampoline. Invoked with the socket lock held. */
int set_pollcb(vlk_sock_ctx *ctx, const void *optval, net_socklen_t optlen) {
  if (optval == nullptr) {
    unsigned int key = irq_lock();
    ctx->pollcb = {};
    irq_unlock(key);
    return vlk_setsockopt(ctx->vlk_fd, VLK_SOL_SOCKET, VLK_SO_POLLCB, nullptr, 0);
  }
  socket_hdk_pollcb value{};
  if (optlen != sizeof(value)) {
    return fail(EINVAL);
  }
  std::memcpy(&value, optval, sizeof(value));
  if (value.callback == nullptr) {
    return fail(EINVAL);
  }
  {
    /* Set before the library sees it: a ready socket calls back at once. */
    unsigned int key = irq_lock();
    ctx->pollcb = value;
    irq_unlock(key);
  }
  vlk_modem_pollcb offload_pollcb{pollcb, value.events, value.oneshot};
  if (vlk_setsockopt(ctx->vlk_fd, VLK_SOL_SOCKET, VLK_SO_POLLCB, &offload_pollcb,
                     sizeof(offload_pollcb)) < 0) {
    unsigned int key = irq_lock();
    ctx->pollcb = {};
    irq_unlock(key);
    return -1;
  }
  return 0;
}

/* The send-callback option. Invoked with the socket lock held. */
int set_sendcb(vlk_sock_ctx *ctx, const void *optval, net_socklen_t optlen) {
  if (optval == nullptr) {
    ctx->sendcb = {};
    return vlk_setsockopt(ctx->vlk_fd, VLK_SOL_SOCKET, VLK_SO_SENDCB, nullptr, 0);
  }
  socket_hdk_sendcb value{};
  if (optlen < sizeof(value)) {
    return fail(EINVAL);
  }
  std::memcpy(&value, optval, sizeof(value));
  if (value.callback == nullptr) {
    return fail(EINVAL);
  }
  ctx->sendcb = value;
  if (vlk_setsockopt(ctx->vlk_fd, VLK_SOL_SOCKET, VLK_SO_SENDCB, &offload_sendcb,
                     sizeof(offload_sendcb)) < 0) {
    ctx->sendcb = {};
    return -1;
  }
  return 0;
}

int zt4x_socket_offload_setsockopt(void *obj, int level, int optname, const void *optval, net_socklen_t optlen) {
  vlk_sock_ctx *ctx = as_ctx(obj);
  if (level == SOL_SOCKET && optname == SO_BINDTODEVICE) {
    return fail(EOPNOTSUPP);
  }
  int lib_opt = map_option(level, optname);
  if (lib_opt < 0) {
    return fail(ENOPROTOOPT);
  }
  if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
    if (optval == nullptr || optlen == 0) {
      return vlk_setsockopt(ctx->vlk_fd, level, lib_opt, nullptr, 0);
    }
    zsock_timeval in{};
    if (optlen < sizeof(in)) {
      return fail(EINVAL);
    }
    std::memcpy(&in, optval, sizeof(in));
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    vlk_timeval tv{static_cast<int32_t>(std::clamp<int64_t>(in.tv_sec, 0, kMax)),
                   static_cast<int32_t>(std::clamp<int64_t>(in.tv_usec, 0, 999999))};
    return vlk_setsockopt(ctx->vlk_fd, level, lib_opt, &tv, sizeof(tv));
  }
  if (level == SOL_TLS && optname == TLS_SESSION_CACHE) {
    /* Sent as a 4-byte value whatever the caller's length. */
    int32_t value = 0;
    if (optval != nullptr) {
      std::memcpy(&value, optval, std::min<net_socklen_t>(optlen, sizeof(value)));
    }
    return vlk_setsockopt(ctx->vlk_fd, level, lib_opt, optval != nullptr ? &value : nullptr, sizeof(value));
  }
  if (level == SOL_SOCKET && optname == SO_POLLCB) {
    return set_pollcb(ctx, optval, optlen);
  }
  if (level == SOL_SOCKET && optname == SO_SENDCB) {
    return set_sendcb(ctx, optval, optlen);
  }
  return vlk_setsockopt(ctx->vlk_fd, level, lib_opt, optval, optlen);
}

/* Sends bytes until all are sent, a send fails or sends nothing. Returns
 * the count sent, or -1 (errno set) when a send failed before any byte
 * went. Invoked with the socket lock dropped; may sleep. */
ssize_t send_all(const vlk_sock_ctx *ctx, std::span<const uint8_t> bytes, int flags, const vlk_sockaddr *to,
                 vlk_socklen_t tolen, bool *failed) {
  size_t sent = 0;
  do {
    ssize_t n = vlk_sendto(ctx->vlk_fd, bytes.data() + sent, bytes.size() - sent, flags, to, tolen);
    if (n < 0) {
      *failed = true;
      break;
    }
    if (n == 0 && !bytes.empty()) {
      *failed = true; /* no progress: stop, report what went */
      break;
    }
    sent += static_cast<size_t>(n);
  } while (sent < bytes.size());
  return static_cast<ssize_t>(sent);
}

/* A datagram larger than the gathering buffer: one send, straight from a
 * lone buffer, else gathered into a buffer of its size from the RTOS heap,
 * since sending the pieces would make several datagrams of one. Invoked
 * with the socket lock dropped; may sleep. */
ssize_t send_message(const vlk_sock_ctx *ctx, std::span<const net_iovec> iovs, size_t total, int flags,
                     const vlk_sockaddr *to, vlk_socklen_t tolen) {
  const net_iovec *only = nullptr;
  for (const auto &iov : iovs) {
    if (iov.iov_len == 0) {
      continue;
    }
    if (only != nullptr) {
      only = nullptr;
      break;
    }
    only = &iov;
  }
  if (only != nullptr && only->iov_len == total) {
    return vlk_sendto(ctx->vlk_fd, only->iov_base, total, flags, to, tolen);
  }
  auto *buf = static_cast<uint8_t *>(k_malloc(total));
  if (buf == nullptr) {
    return fail(ENOMEM);
  }
  size_t off = 0;
  for (const auto &iov : iovs) {
    if (iov.iov_len > 0) {
      std::memcpy(buf + off, iov.iov_base, iov.iov_len);
      off += iov.iov_len;
    }
  }
  const ssize_t sent = vlk_sendto(ctx->vlk_fd, buf, total, flags, to, tolen);
  const int err = errno;
  k_free(buf);
  errno = err;
  return sent;
}

ssize_t zt4x_socket_offload_sendmsg(void *obj, const net_msghdr *msg, int flags) {
  vlk_sock_ctx *ctx = as_ctx(obj);
  if (msg == nullptr) {
    return fail(EINVAL);
  }
  if (msg->msg_iovlen > 0 && msg->msg_iov == nullptr) {
    return fail(EINVAL);
  }
  std::span<const net_iovec> iovs(msg->msg_iov, msg->msg_iovlen);
  size_t total = 0;
  for (const auto &iov : iovs) {
    if (iov.iov_len > SIZE_MAX - total) {
      return fail(EMSGSIZE);
    }
    total += iov.iov_len;
  }

  vlk_addr addr{};
  const vlk_sockaddr *to = static_cast<const vlk_sockaddr *>(msg->msg_name);
  vlk_socklen_t tolen = msg->msg_namelen;
  if (msg->msg_name != nullptr) {
    int n = to_vlk_addr(static_cast<const net_sockaddr *>(msg->msg_name), msg->msg_namelen, &addr);
    if (n < 0) {
      return -1;
    }
    if (n > 0) {
      to = reinterpret_cast<const vlk_sockaddr *>(&addr);
      tolen = static_cast<vlk_socklen_t>(n);
    }
  }

  unlocked_scope unlocked(ctx);
  bool failed = false;
  if (ctx->message && total > kGatherBufSize) {
    return send_message(ctx, iovs, total, flags, to, tolen);
  }
  if (total <= kGatherBufSize) {
    /* Small payloads go out as one send. */
    k_mutex_lock(&gather_lock, K_FOREVER);
    size_t off = 0;
    for (const auto &iov : iovs) {
      if (iov.iov_len > 0) {
        std::memcpy(gather_buf + off, iov.iov_base, iov.iov_len);
        off += iov.iov_len;
      }
    }
    ssize_t sent = send_all(ctx, std::span<const uint8_t>(gather_buf, total), flags, to, tolen, &failed);
    k_mutex_unlock(&gather_lock);
    return (failed && sent == 0) ? -1 : sent;
  }

  /* A failure after some bytes went reports those bytes: the caller must
   * not send them again. */
  ssize_t sent = 0;
  for (const auto &iov : iovs) {
    if (iov.iov_len == 0) {
      continue;
    }
    sent += send_all(ctx, std::span<const uint8_t>(static_cast<const uint8_t *>(iov.iov_base), iov.iov_len),
                     flags, to, tolen, &failed);
    if (failed) {
      return sent == 0 ? -1 : sent;
    }
  }
  return sent;
}

constexpr socket_op_vtable zt4x_socket_fd_op_vtable = {
    {zt4x_socket_offload_read, zt4x_socket_offload_write, zt4x_socket_offload_close, zt4x_socket_offload_ioctl},
    zt4x_socket_offload_shutdown,
    zt4x_socket_offload_bind,
    zt4x_socket_offload_connect,
    zt4x_socket_offload_listen,
    zt4x_socket_offload_accept,
    zt4x_socket_offload_sendto,
    zt4x_socket_offload_recvfrom,
    zt4x_socket_offload_getsockopt,
    zt4x_socket_offload_setsockopt,
    zt4x_socket_offload_sendmsg,
    nullptr, /* recvmsg */
    nullptr, /* getpeername */
    nullptr, /* getsockname */
};

/* ----------------------------------------------------- family provider */

bool is_tls_protocol(int proto) { return (proto >= 256 && proto <= 258) || (proto >= 272 && proto <= 273); }

bool zt4x_socket_is_supported(int family, int /*type*/, int proto) {
  if (offload_disabled) {
    return false;
  }
  if (tls_offload_disabled && is_tls_protocol(proto)) {
    return false;
  }
  return family >= NET_AF_INET && family <= NET_AF_PACKET;
}

/* A socket of the platform's own stack, with this provider stepped aside.
 * May sleep. */
int create_native(bool *disable_flag, int family, int type, int proto) {
  k_sched_lock();
  *disable_flag = true;
  int fd = zsock_socket(family, type & kNativeTypeMask, proto);
  *disable_flag = false;
  k_sched_unlock();
  return fd;
}

int zt4x_socket_create(int family, int type, int proto) {
  if (type < 0) {
    return create_native(&offload_disabled, family, type, proto);
  }
  if (type & SOCK_NATIVE_TLS) {
    return create_native(&tls_offload_disabled, family, type, proto);
  }
  int fd = zvfs_reserve_fd();
  if (fd < 0) {
    return -1;
  }
  int vlk_fd = vlk_socket(family, type, proto);
  if (vlk_fd < 0) {
    zvfs_free_fd(fd);
    return -1;
  }
  vlk_sock_ctx *ctx = ctx_alloc(vlk_fd, fd);
  if (ctx == nullptr) {
    vlk_close(vlk_fd);
    zvfs_free_fd(fd);
    return fail(ENOMEM);
  }
  ctx->message = type != NET_SOCK_STREAM;
  zvfs_finalize_typed_fd(fd, ctx, &zt4x_socket_fd_op_vtable.fd_vtable, ZVFS_MODE_IFSOCK);
  return fd;
}

/* -------------------------------------------------------- name look-up */

void zt4x_socket_offload_freeaddrinfo(zsock_addrinfo *res) {
  while (res != nullptr) {
    zsock_addrinfo *next = res->ai_next;
    k_free(res->ai_addr);
    k_free(res);
    res = next;
  }
}

/* One library record as an RTOS record: 0 or a look-up code. */
int convert_addrinfo(const vlk_addrinfo &in, zsock_addrinfo *out) {
  out->ai_flags = in.ai_flags;
  out->ai_family = in.ai_family;
  out->ai_socktype = in.ai_socktype;
  out->ai_protocol = in.ai_protocol;
  if (in.ai_addr == nullptr || (in.ai_family != VLK_AF_INET && in.ai_family != VLK_AF_INET6)) {
    return DNS_EAI_FAMILY;
  }
  /* Room for any address, so users may copy a whole net_sockaddr. */
  out->ai_addr = static_cast<net_sockaddr *>(k_calloc(1, sizeof(net_sockaddr)));
  if (out->ai_addr == nullptr) {
    return DNS_EAI_MEMORY;
  }
  net_socklen_t len = sizeof(net_sockaddr);
  if (in.ai_family == VLK_AF_INET) {
    from_vlk_in(*reinterpret_cast<const vlk_sockaddr_in *>(in.ai_addr), out->ai_addr, &len);
  } else {
    from_vlk_in6(*reinterpret_cast<const vlk_sockaddr_in6 *>(in.ai_addr), out->ai_addr, &len);
  }
  out->ai_addrlen = len;
  return 0;
}

int zt4x_socket_offload_getaddrinfo(const char *node, const char *service, const zsock_addrinfo *hints,
                                    zsock_addrinfo **res) {
  vlk_addrinfo vlk_hints{};
  if (hints != nullptr) {
    vlk_hints.ai_flags = hints->ai_flags;
    vlk_hints.ai_socktype = hints->ai_socktype;
    vlk_hints.ai_family = hints->ai_family;
    vlk_hints.ai_protocol = hints->ai_protocol;
    vlk_hints.ai_canonname = hints->ai_canonname;
  }
  vlk_addrinfo *vlk_res = nullptr;
  int err = vlk_getaddrinfo(node, service, hints != nullptr ? &vlk_hints : nullptr, &vlk_res);
  if (err != 0) {
    return err;
  }
  zsock_addrinfo *head = nullptr;
  zsock_addrinfo **tail = &head;
  for (const vlk_addrinfo *it = vlk_res; it != nullptr && err == 0; it = it->ai_next) {
    auto *rec = static_cast<zsock_addrinfo *>(k_calloc(1, sizeof(zsock_addrinfo)));
    if (rec == nullptr) {
      err = DNS_EAI_MEMORY;
      break;
    }
    *tail = rec;
    tail = &rec->ai_next;
    err = convert_addrinfo(*it, rec);
  }
  vlk_freeaddrinfo(vlk_res);
  if (err != 0) {
    zt4x_socket_offload_freeaddrinfo(head);
    *res = nullptr;
    return err;
  }
  *res = head;
  return 0;
}

constexpr socket_dns_offload zt4x_socket_dns_offload_ops = {
    zt4x_socket_offload_getaddrinfo,
    zt4x_socket_offload_freeaddrinfo,
};

/* ------------------------------------------------ interface and device */

void zt4x_iface_api_init(net_if *iface) {
  zt4x_iface = iface;
  net_if_socket_offload_set(iface, zt4x_socket_create);
  socket_offload_dns_register(&zt4x_socket_dns_offload_ops);
  net_if_flag_set(iface, NET_IF_NO_AUTO_START);
}

int zt4x_iface_enable(const net_if * /*iface*/, bool /*state*/) { return 0; }

constexpr net_if_offload_api zt4x_iface_offload_api = {
    {zt4x_iface_api_init},
    zt4x_iface_enable,
};

/* A library stop takes every modem socket away. Each context then matches
 * no modem socket (the next start gives out the same handles again), and
 * its owner hears of it as of a socket the modem closed: the poll callback
 * and a waiting poll get the invalid event. Before the stop, on its thread. */
void on_modem_lib_shutdown(void * /*context*/) {
  k_mutex_lock(&ctx_lock, K_FOREVER);
  for (auto &ctx : offload_ctx) {
    socket_hdk_pollcb cb{};
    {
      unsigned int key = irq_lock(); /* the trampolines read contexts */
      if (ctx.vlk_fd < 0) {
        irq_unlock(key);
        continue;
      }
      ctx.vlk_fd = kShutFd;
      cb = ctx.pollcb;
      if (cb.oneshot) {
        ctx.pollcb = {};
      }
      irq_unlock(key);
    }
    k_poll_signal_raise(&ctx.poll, VLK_POLLNVAL);
    if (cb.callback != nullptr) {
      socket_hdk_pollcb_params params{ctx.zvfs_fd, cb.events, ZSOCK_POLLNVAL};
      cb.callback(&params);
    }
  }
  k_mutex_unlock(&ctx_lock);
}

int zt4x_socket_offload_init(const device * /*dev*/) {
  k_mutex_init(&ctx_lock);
  k_mutex_init(&gather_lock);
  offload_disabled = false;
  tls_offload_disabled = false;
  zt4x_iface = nullptr;
  for (auto &ctx : offload_ctx) {
    ctx = vlk_sock_ctx{};
    ctx.vlk_fd = -1;
  }
  return 0;
}

}  // namespace

VLK_MODEM_LIB_ON_SHUTDOWN(zt4x_sockets, on_modem_lib_shutdown, nullptr);

NET_SOCKET_OFFLOAD_REGISTER(zt4x_socket, 40, NET_AF_UNSPEC, zt4x_socket_is_supported, zt4x_socket_create);

NET_DEVICE_OFFLOAD_INIT(zt4x_socket, "zt4x_socket", zt4x_socket_offload_init, nullptr, nullptr, nullptr,
                        kDeviceInitPrio, &zt4x_iface_offload_api, kIfaceMtu);

net_if *zt4x_socket_iface_get(void) { return zt4x_iface; }
