// The socket layer over fake socket families: providers, the descriptor
// table, the poll ioctl protocol in virtual time, fcntl and the DNS offload.
#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <vector>

#include "kernel_run_end.h"
#include "net/socket.h"
#include "net/socket_offload.h"
#include "rtos/kernel.h"

namespace {

// Checks the socket layer against two fake providers whose sockets are plain heap objects, so a
// test can set readiness and read back locks and flags directly. Each body runs as the main thread
// of a kernel run in virtual time, which lets waits be compared to the millisecond. Sockets are
// listed in g_socks from creation until the close callback frees them, and the tests that open
// some close them before their run ends. Incoming data is played by a timer that raises a socket's
// poll signal, and name look-ups go to a registered pair of functions.
std::function<void()> g_body;

// The entry lambda captures nothing, so the body travels through g_body. The default argument is
// evaluated at the call, which makes where name the calling test and not this helper.
test_kernel::run_end run(std::function<void()> body,
                         const std::source_location &where = std::source_location::current()) {
  g_body = std::move(body);
  const int code = rtos_kernel_run(
      [] {
        g_body();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  return {code, where};
}

// A fake socket: readiness bits raised by the test, a signal for poll.
struct fake_sock {
  int family = 0;
  bool native = false;
  // Level, not edge: polling does not consume these bits, they stay until a test clears them.
  short ready = 0;
  k_poll_signal sig;
  k_mutex *lock = nullptr;
  // Written by fake_listen, read by the lock test after the call has returned.
  bool lock_held_in_call = false;
  int nonblock = 0;
};

std::vector<fake_sock *> g_socks;

// The bits are set before the raise because a woken poll takes its answer from ready, not from the
// signal's result.
void make_ready(fake_sock *s, short bits) {
  s->ready |= bits;
  k_poll_signal_raise(&s->sig, s->ready);
}

// The table hands the object back here for good, so it leaves g_socks before it is freed and the
// list holds no dangling pointer.
int fake_close(void *obj) {
  auto *s = static_cast<fake_sock *>(obj);
  std::erase(g_socks, s);
  delete s;
  return 0;
}

// Polling comes here twice per descriptor: prepare fills one event slot, update later walks the
// same slots again. Both must advance *pev by exactly one, or the descriptors that follow would
// look at the wrong slot.
int fake_ioctl(void *obj, unsigned int request, va_list args) {
  auto *s = static_cast<fake_sock *>(obj);
  switch (request) {
    case ZFD_IOCTL_SET_LOCK:
      s->lock = va_arg(args, k_mutex *);
      return 0;
    case ZFD_IOCTL_POLL_PREPARE: {
      auto *pfd = va_arg(args, zsock_pollfd *);
      auto **pev = va_arg(args, k_poll_event **);
      auto *end = va_arg(args, k_poll_event *);
      // end is one past the last slot; a full array is reported before anything is written to it.
      if (*pev == end) {
        return -ENOMEM;
      }
      // This drops an earlier raise, so a socket that is already ready has to be found through its
      // bits below, or poll would sleep on a signal that has been cleared.
      k_poll_signal_init(&s->sig);
      k_poll_event_init(*pev, K_POLL_TYPE_SIGNAL, K_POLL_MODE_NOTIFY_ONLY, &s->sig);
      (*pev)++;
      // Error and hang-up count even when not asked for. With ready at POLLOUT and events at
      // POLLIN the mask leaves 0 and poll waits; with POLLIN ready, -EALREADY tells it not to.
      return (s->ready & (pfd->events | ZSOCK_POLLERR | ZSOCK_POLLHUP)) ? -EALREADY : 0;
    }
    case ZFD_IOCTL_POLL_UPDATE: {
      auto *pfd = va_arg(args, zsock_pollfd *);
      auto **pev = va_arg(args, k_poll_event **);
      (*pev)++;
      pfd->revents = static_cast<short>(s->ready & (pfd->events | ZSOCK_POLLERR | ZSOCK_POLLHUP));
      return 0;
    }
    case ZVFS_F_GETFL:
      return s->nonblock;
    case ZVFS_F_SETFL:
      s->nonblock = va_arg(args, int);
      return 0;
    default:
      errno = EINVAL;
      return -1;
  }
}

int fake_listen(void *obj, int) {
  auto *s = static_cast<fake_sock *>(obj);
  // Comparing the owner with the running thread proves that the caller itself holds the lock, not
  // just that somebody does.
  s->lock_held_in_call = s->lock != nullptr && s->lock->owner == k_current_get();
  return 0;
}

// Slots left out are null. The descriptor test relies on that for send, which must answer
// EOPNOTSUPP.
const socket_op_vtable fake_vtable = {
    {nullptr, nullptr, fake_close, fake_ioctl}, nullptr, nullptr, nullptr, fake_listen,
};

// The descriptor is reserved first, so a full table returns -1 before an object exists that would
// have to be freed. Finalizing ties the object to the descriptor and marks it as a socket.
int create(int family, bool native) {
  int fd = zvfs_reserve_fd();
  if (fd < 0) {
    return -1;
  }
  auto *s = new fake_sock;
  s->family = family;
  s->native = native;
  k_poll_signal_init(&s->sig);
  g_socks.push_back(s);
  zvfs_finalize_typed_fd(fd, s, &fake_vtable.fd_vtable, ZVFS_MODE_IFSOCK);
  return fd;
}

// Gives null for a slot without such an object, which close_all uses to pass over free
// descriptors.
fake_sock *sock_of(int fd) { return static_cast<fake_sock *>(zvfs_get_fd_obj(fd, &fake_vtable.fd_vtable, EBADF)); }

// The "offload": IPv4 only, and declines datagrams (to test fall-through).
bool offload_supported(int family, int type, int) { return family == NET_AF_INET && type != NET_SOCK_DGRAM; }
int offload_create(int family, int, int) { return create(family, false); }
// The platform's own stack: any of the three families.
bool native_supported(int family, int, int) { return family >= NET_AF_INET && family <= NET_AF_PACKET; }
int native_create(int family, int, int) { return create(family, true); }

// The lower number is asked first: an IPv4 stream goes to the offload at 40, while a datagram is
// declined there and falls through to the native stack at 100.
NET_SOCKET_REGISTER(fake_native, 100, NET_AF_UNSPEC, native_supported, native_create);
NET_SOCKET_REGISTER(fake_offload, 40, NET_AF_UNSPEC, offload_supported, offload_create);

void close_all() {
  for (int fd = 0; fd < CONFIG_ZVFS_OPEN_MAX; fd++) {
    if (sock_of(fd) != nullptr) {
      zsock_close(fd);
    }
  }
}

TEST(NetSocket, ProvidersAreAskedInPriorityOrder) {
  run([] {
    int a = zsock_socket(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
    int b = zsock_socket(NET_AF_INET, NET_SOCK_DGRAM, NET_IPPROTO_UDP);
    int c = zsock_socket(NET_AF_PACKET, NET_SOCK_RAW, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    EXPECT_FALSE(sock_of(a)->native);
    EXPECT_TRUE(sock_of(b)->native);  // the offload declined
    EXPECT_TRUE(sock_of(c)->native);
    errno = 0;
    // Neither provider supports this family, so no create function is called.
    EXPECT_EQ(zsock_socket(9, NET_SOCK_STREAM, 0), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    close_all();
  });
}

TEST(NetSocket, DescriptorTableLimitsAndBadDescriptors) {
  run([] {
    std::vector<int> fds;
    // Descriptors are expected to count up from 0, which needs a table that is empty when the run
    // starts.
    for (int i = 0; i < CONFIG_ZVFS_OPEN_MAX; i++) {
      int fd = zsock_socket(NET_AF_INET, NET_SOCK_STREAM, 0);
      ASSERT_EQ(fd, i);
      fds.push_back(fd);
    }
    errno = 0;
    EXPECT_EQ(zsock_socket(NET_AF_INET, NET_SOCK_STREAM, 0), -1);
    EXPECT_EQ(errno, ENFILE);

    // A freed slot is the next one handed out.
    EXPECT_EQ(zsock_close(5), 0);
    EXPECT_EQ(zsock_socket(NET_AF_INET, NET_SOCK_STREAM, 0), 5);

    EXPECT_EQ(zsock_close(3), 0);
    errno = 0;
    EXPECT_EQ(zsock_close(3), -1);
    EXPECT_EQ(errno, EBADF);
    // One below the range, one closed just now, one just past the end and one far beyond it.
    for (int bad : {-1, 3, CONFIG_ZVFS_OPEN_MAX, 1000}) {
      errno = 0;
      EXPECT_EQ(zsock_listen(bad, 1), -1) << bad;
      EXPECT_EQ(errno, EBADF) << bad;
    }
    // A slot the object does not fill answers EOPNOTSUPP.
    errno = 0;
    EXPECT_EQ(zsock_send(0, "x", 1, 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    close_all();

    // A descriptor that is not a socket.
    int fd = zvfs_reserve_fd();
    auto *s = new fake_sock;
    g_socks.push_back(s);
    // Same vtable as a socket but finalized without the socket mode, so only the recorded type can
    // cause ENOTSOCK.
    zvfs_finalize_fd(fd, s, &fake_vtable.fd_vtable);
    errno = 0;
    EXPECT_EQ(zsock_listen(fd, 1), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    EXPECT_EQ(zvfs_close(fd), 0);
    EXPECT_TRUE(g_socks.empty());
  });
}

TEST(NetSocket, CallsRunWithTheDescriptorLockThatWasHandedOver) {
  run([] {
    int fd = zsock_socket(NET_AF_INET, NET_SOCK_STREAM, 0);
    ASSERT_NE(sock_of(fd)->lock, nullptr);
    EXPECT_EQ(zsock_listen(fd, 1), 0);
    EXPECT_TRUE(sock_of(fd)->lock_held_in_call);
    EXPECT_EQ(sock_of(fd)->lock->owner, nullptr);  // released after the call
    close_all();
  });
}

TEST(NetSocket, FcntlReachesTheObjectsIoctl) {
  run([] {
    int fd = zsock_socket(NET_AF_INET, NET_SOCK_STREAM, 0);
    EXPECT_EQ(zsock_fcntl(fd, ZVFS_F_SETFL, ZVFS_O_NONBLOCK), 0);
    EXPECT_EQ(zsock_fcntl(fd, ZVFS_F_GETFL, 0), ZVFS_O_NONBLOCK);
    errno = 0;
    // Request 7 is passed down to the default branch of fake_ioctl, whose errno must reach the
    // caller.
    EXPECT_EQ(zsock_fcntl(fd, 7, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(zsock_fcntl(42, ZVFS_F_GETFL, 0), -1);
    EXPECT_EQ(errno, EBADF);
    close_all();
  });
}

k_timer g_timer;
fake_sock *g_timer_sock;

// The expiry function receives only the timer, so the socket goes through g_timer_sock. That
// allows one pending wake-up at a time, and the timer is global because it outlives this call.
void ready_later(fake_sock *s, int ms) {
  g_timer_sock = s;
  k_timer_init(&g_timer, [](k_timer *) { make_ready(g_timer_sock, ZSOCK_POLLIN); }, nullptr);
  k_timer_start(&g_timer, K_MSEC(ms), K_NO_WAIT);
}

TEST(NetSocket, PollWaitsAcrossDescriptorsInVirtualTime) {
  run([] {
    int fds[3];
    for (int &fd : fds) {
      fd = zsock_socket(NET_AF_INET, NET_SOCK_STREAM, 0);
    }
    zsock_pollfd pfd[3] = {{fds[0], ZSOCK_POLLIN, 0}, {fds[1], ZSOCK_POLLIN, 0}, {fds[2], ZSOCK_POLLIN, 0}};

    // Nothing ready: the whole time-out passes.
    int64_t t0 = k_uptime_get();
    EXPECT_EQ(zsock_poll(pfd, 3, 500), 0);
    EXPECT_EQ(k_uptime_get() - t0, 500);
    for (const auto &p : pfd) {
      EXPECT_EQ(p.revents, 0);
    }

    // One becomes readable after 100 ms of a 5 s wait.
    ready_later(sock_of(fds[1]), 100);
    t0 = k_uptime_get();
    EXPECT_EQ(zsock_poll(pfd, 3, 5000), 1);
    // At 32768 ticks a second 100 ms is rounded up to 3277 ticks, and converting down to
    // milliseconds still gives 100.
    EXPECT_EQ(k_uptime_get() - t0, 100);
    EXPECT_EQ(pfd[0].revents, 0);
    EXPECT_EQ(pfd[1].revents, ZSOCK_POLLIN);
    EXPECT_EQ(pfd[2].revents, 0);

    // Ready at once: no wait, even when forever is asked; readiness the
    // caller did not ask for is not reported.
    make_ready(sock_of(fds[2]), ZSOCK_POLLOUT);
    t0 = k_uptime_get();
    // fds[1] is still readable from the step before, which is what ends this endless wait at once.
    EXPECT_EQ(zsock_poll(pfd, 3, -1), 1);
    EXPECT_EQ(k_uptime_get(), t0);
    EXPECT_EQ(pfd[2].revents, 0);
    EXPECT_EQ(pfd[1].revents, ZSOCK_POLLIN);

    // Forever without any ready descriptor ends when one becomes ready.
    sock_of(fds[1])->ready = 0;
    ready_later(sock_of(fds[0]), 3000);
    t0 = k_uptime_get();
    EXPECT_EQ(zsock_poll(pfd, 3, -1), 1);
    EXPECT_EQ(k_uptime_get() - t0, 3000);
    EXPECT_EQ(pfd[0].revents, ZSOCK_POLLIN);
    close_all();
  });
}

TEST(NetSocket, PollReportsBadDescriptorsAndSkipsNegativeOnes) {
  run([] {
    int fd = zsock_socket(NET_AF_INET, NET_SOCK_STREAM, 0);
    // The 7 in the first entry shows that revents is cleared even for a skipped descriptor. Number
    // 12 is not open; its POLLNVAL counts as a result, so poll returns 1 without waiting.
    zsock_pollfd pfd[3] = {{-1, ZSOCK_POLLIN, 7}, {fd, ZSOCK_POLLIN, 0}, {12, ZSOCK_POLLIN, 0}};
    int64_t t0 = k_uptime_get();
    EXPECT_EQ(zsock_poll(pfd, 3, 1000), 1);
    EXPECT_EQ(k_uptime_get(), t0);
    EXPECT_EQ(pfd[0].revents, 0);
    EXPECT_EQ(pfd[1].revents, 0);
    EXPECT_EQ(pfd[2].revents, ZSOCK_POLLNVAL);

    // No descriptors at all: a plain sleep.
    EXPECT_EQ(zsock_poll(nullptr, 0, 250), 0);
    // t0 still fits, as the poll before took no virtual time.
    EXPECT_EQ(k_uptime_get() - t0, 250);
    errno = 0;
    EXPECT_EQ(zsock_poll(nullptr, 2, 0), -1);
    EXPECT_EQ(errno, EINVAL);

    // More events than the poll can hold.
    std::vector<zsock_pollfd> many(17, zsock_pollfd{fd, ZSOCK_POLLIN, 0});
    errno = 0;
    EXPECT_EQ(zsock_poll(many.data(), static_cast<int>(many.size()), 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    close_all();
  });
}

int g_dns_calls;
int g_dns_frees;

// The result lives in static storage that the next successful look-up overwrites, so freeing it
// only counts. The socket type is copied from the hints, or 0 without them.
int fake_getaddrinfo(const char *node, const char *, const zsock_addrinfo *hints, zsock_addrinfo **res) {
  g_dns_calls++;
  if (std::string_view(node) != "example.test") {
    return DNS_EAI_NONAME;
  }
  static zsock_addrinfo rec;
  static net_sockaddr_in addr;
  addr = {NET_AF_INET, net_htons(80), {}};
  addr.sin_addr.s4_addr[0] = 127;
  addr.sin_addr.s4_addr[3] = 1;
  rec = {};
  rec.ai_family = NET_AF_INET;
  rec.ai_socktype = hints != nullptr ? hints->ai_socktype : 0;
  rec.ai_addr = reinterpret_cast<net_sockaddr *>(&addr);
  rec.ai_addrlen = sizeof(addr);
  *res = &rec;
  return 0;
}

void fake_freeaddrinfo(zsock_addrinfo *) { g_dns_frees++; }

constexpr socket_dns_offload fake_dns = {fake_getaddrinfo, fake_freeaddrinfo};

TEST(NetSocket, NameLookUpGoesToTheRegisteredOffload) {
  run([] {
    // A non-null start value makes the later null check prove that a failed look-up resets the
    // pointer.
    zsock_addrinfo *res = reinterpret_cast<zsock_addrinfo *>(0x1);
    EXPECT_FALSE(socket_offload_dns_is_registered());
    EXPECT_EQ(zsock_getaddrinfo("example.test", nullptr, nullptr, &res), DNS_EAI_FAIL);
    EXPECT_EQ(res, nullptr);

    socket_offload_dns_register(&fake_dns);
    zsock_addrinfo hints{};
    hints.ai_socktype = NET_SOCK_DGRAM;
    ASSERT_EQ(zsock_getaddrinfo("example.test", "80", &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->ai_socktype, NET_SOCK_DGRAM);
    char text[NET_INET_ADDRSTRLEN];
    EXPECT_STREQ(zsock_inet_ntop(NET_AF_INET, &reinterpret_cast<net_sockaddr_in *>(res->ai_addr)->sin_addr, text,
                                 sizeof(text)),
                 "127.0.0.1");
    zsock_freeaddrinfo(res);
    EXPECT_EQ(g_dns_frees, 1);
    EXPECT_EQ(zsock_getaddrinfo("other.test", nullptr, nullptr, &res), DNS_EAI_NONAME);
    EXPECT_STRNE(zsock_gai_strerror(DNS_EAI_NONAME), zsock_gai_strerror(DNS_EAI_AGAIN));
    // Two calls: the look-up made before registration reached no resolver, and the unknown name
    // still counts.
    EXPECT_EQ(g_dns_calls, 2);
  });
  // A new kernel run starts without a resolver.
  run([] { EXPECT_FALSE(socket_offload_dns_is_registered()); });
}

}  // namespace
