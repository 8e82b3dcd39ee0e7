// The modem socket offload through the RTOS socket calls, over a fake of
// the modem library's socket functions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "fake_vlk_socket.h"
#include "kernel_run_end.h"
#include "net/net_if.h"
#include "net/socket.h"
#include "net/socket_offload.h"
#include "rtos/kernel.h"
#include "zt4x_sockets.h"

namespace {

// The entry lambda given to rtos_kernel_run captures nothing, so the test body reaches it through
// this global. run() sets it anew before each start.
std::function<void()> g_body;

// Resets the fake before the kernel starts, so each test can count handles from kFirstHandle.
// Nothing else is reset here: the recorded callback calls, the native counters and g_read_result
// keep their values from one test to the next, and a test that needs them empty clears them
// itself. The default argument is evaluated at the call, so `where` names the line of the test and
// not this helper.
test_kernel::run_end run(std::function<void()> body,
                         const std::source_location &where = std::source_location::current()) {
  fake_vlk::reset();
  g_body = std::move(body);
  // Virtual time lets tests compare uptime exactly and wait for seconds without really waiting.
  const int code = rtos_kernel_run(
      [] {
        g_body();
        return 0;
      },
      RTOS_TIME_VIRTUAL);
  return {code, where};
}

// The platform's own stack, for native socket requests.
int g_native_created;
// Kept to show which type bits arrive, since the native request flags must be gone by then.
int g_native_last_type;
// Counts the call, then refuses it. EPFNOSUPPORT tells a test that the refusal came from here.
int native_create(int, int type, int) {
  g_native_created++;
  g_native_last_type = type;
  errno = EPFNOSUPPORT;  // nothing behind it in this test
  return -1;
}
// Registered under the unspecified family, so it gets both the packet and the IPv4 request of the
// native test.
NET_SOCKET_REGISTER(test_native, 100, NET_AF_UNSPEC, nullptr, native_create);

// A successful call uses up the next modem handle, and so does one that fails later for want of a
// context. Tests derive handles by counting these calls.
int tcp() { return zsock_socket(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP); }

// The modem handle behind a descriptor: handles are handed out in order.
int handle_of_nth(int n) { return fake_vlk::kFirstHandle + n; }

// Looks at what start-up leaves behind before any socket call: the modem interface is the default
// one but stays down until someone brings it up.
TEST(Zt4xSockets, InterfaceAndProviderComeUpAtStart) {
  run([] {
    net_if *iface = zt4x_socket_iface_get();
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(net_if_get_default(), iface);
    EXPECT_TRUE(net_if_flag_is_set(iface, NET_IF_NO_AUTO_START));
    EXPECT_FALSE(net_if_is_up(iface));
    EXPECT_NE(iface->socket_offload, nullptr);
    EXPECT_TRUE(socket_offload_dns_is_registered());
    EXPECT_EQ(net_if_up(iface), 0);  // enable does nothing but succeed
  });
}

// The fake allows 16 sockets, so the limit of eight met here is the offload's own and not the
// library's. The ninth request gets as far as a modem socket before it finds no context, and that
// socket has to be closed again or the modem would leak it.
TEST(Zt4xSockets, ContextsRunOutAtEightAndTheModemSocketIsClosed) {
  run([] {
    std::vector<int> fds;
    for (int i = 0; i < 8; i++) {
      int fd = tcp();
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    errno = 0;
    EXPECT_EQ(tcp(), -1);
    EXPECT_EQ(errno, ENOMEM);
    // Compares the whole list, so exactly one close has happened so far: the ninth socket's, with
    // handle 100 + 8 = 108.
    EXPECT_EQ(fake_vlk::g.closed, std::vector<int>{handle_of_nth(8)});
    // The descriptor was given back: eight more can be reserved.
    for (int i = 0; i < CONFIG_ZVFS_OPEN_MAX - 8; i++) {
      ASSERT_GE(zvfs_reserve_fd(), 0);
    }
    // The table is full at this point. Had the failed ninth socket kept its descriptor, the loop
    // above would have run out one step early.
    EXPECT_EQ(zvfs_reserve_fd(), -1);

    // Closing frees the context for the next socket.
    EXPECT_EQ(zsock_close(fds[3]), 0);
    EXPECT_EQ(fake_vlk::g.closed.back(), handle_of_nth(3));
    // Gives back the descriptors reserved by the loop above, numbers 8 and up. The check for
    // descriptor 8 at the end of the test depends on it.
    for (int i = 8; i < CONFIG_ZVFS_OPEN_MAX; i++) {
      zvfs_free_fd(i);
    }
    EXPECT_GE(tcp(), 0);

    // A library refusal reaches the caller and leaves no descriptor.
    fake_vlk::g.max_sockets = 0;
    // The socket just opened filled the eighth context again, so ENFILE instead of ENOMEM also
    // shows that the library is asked before a context is looked for.
    errno = 0;
    EXPECT_EQ(tcp(), -1);
    EXPECT_EQ(errno, ENFILE);
    int fd = zvfs_reserve_fd();
    // Sockets hold descriptors 0 to 7, because the last successful one took the place of fds[3].
    // Getting 8 shows that the refused request kept nothing.
    EXPECT_EQ(fd, 8);
  });
}

// The native counter is not cleared, so the expected 1 and 2 count from the start of the process.
// Another test that makes native requests earlier would shift them.
TEST(Zt4xSockets, NativeRequestsBypassTheModem) {
  run([] {
    errno = 0;
    EXPECT_EQ(zsock_socket(NET_AF_PACKET, NET_SOCK_RAW | SOCK_NATIVE, 0), -1);
    EXPECT_EQ(errno, EPFNOSUPPORT);
    EXPECT_EQ(g_native_created, 1);
    // The exact match proves that SOCK_NATIVE was removed before the request was handed on.
    EXPECT_EQ(g_native_last_type, NET_SOCK_RAW);
    EXPECT_EQ(zsock_socket(NET_AF_INET, NET_SOCK_STREAM | SOCK_NATIVE_TLS, NET_IPPROTO_TLS_1_2), -1);
    EXPECT_EQ(g_native_created, 2);
    EXPECT_EQ(g_native_last_type, NET_SOCK_STREAM);
    EXPECT_EQ(fake_vlk::g.sockets_created, 0);
    // Only the TLS protocols step aside for native TLS.
    EXPECT_GE(zsock_socket(NET_AF_INET, NET_SOCK_STREAM | SOCK_NATIVE_TLS, NET_IPPROTO_TCP), 0);
    EXPECT_EQ(fake_vlk::g.sockets_created, 1);
    // Afterwards the offload serves sockets again.
    EXPECT_GE(tcp(), 0);
    EXPECT_EQ(fake_vlk::g.sockets_created, 2);
  });
}

// `level` goes through unchanged. `rtos_opt` is what the application passes, and `lib_opt` is the
// number that has to arrive in the fake.
struct opt_case {
  int level, rtos_opt, lib_opt;
};
// No single offset covers the table: 1033 becomes 33, but 1018 becomes 14 while 14 itself becomes
// 15. A number can therefore stand for different options on the two sides, and a new row needs
// both numbers looked up.
constexpr opt_case kOptCases[] = {
    {1, 2, 2},       {1, 1033, 33},   {1, 1034, 34},   {1, 1040, 40},   {1, 1061, 61},   {0, 1031, 31},
    {6, 1055, 55},   {41, 1032, 32},  {41, 1062, 62},  {282, 1, 1},     {282, 2, 2},     {282, 3, 3},
    {282, 5, 5},     {282, 6, 6},     {282, 13, 13},   {282, 14, 15},   {282, 1018, 14}, {282, 1019, 17},
    {282, 1020, 18}, {282, 1021, 19}, {282, 1022, 20}, {512, 1030, 30},
};

TEST(Zt4xSockets, OptionsAreTranslatedToTheLibraryNumbering) {
  run([] {
    int fd = tcp();
    for (const auto &c : kOptCases) {
      // Setting 7 and reading it back with the same RTOS number checks that the get path
      // translates as the set path does. Had they differed, the value would not be found under the
      // option it was stored at.
      int32_t v = 7;
      ASSERT_EQ(zsock_setsockopt(fd, c.level, c.rtos_opt, &v, sizeof(v)), 0) << c.rtos_opt;
      const auto &call = fake_vlk::g.setopts.back();
      EXPECT_EQ(call.level, c.level);
      EXPECT_EQ(call.option, c.lib_opt) << c.level << "/" << c.rtos_opt;
      int32_t back = 0;
      net_socklen_t len = sizeof(back);
      EXPECT_EQ(zsock_getsockopt(fd, c.level, c.rtos_opt, &back, &len), 0);
      EXPECT_EQ(back, 7);
    }
    // Remembers how many calls the library has seen, so that the refusals below can be shown to
    // stop in the offload.
    size_t calls = fake_vlk::g.setopts.size();
    // Some of these are library numbers, such as 1/33 and 6/55, whose RTOS forms are 1033 and
    // 1055. They must be refused, or the two numberings would mix. 1/60 matters most: 60 is the
    // number a poll callback is registered under in the library, and an application must not reach
    // it directly.
    for (auto [level, opt] : {std::pair{1, 33}, {282, 16}, {6, 55}, {7, 2}, {1, 60}}) {
      int32_t v = 1;
      errno = 0;
      EXPECT_EQ(zsock_setsockopt(fd, level, opt, &v, sizeof(v)), -1);
      EXPECT_EQ(errno, ENOPROTOOPT) << level << "/" << opt;
      net_socklen_t len = sizeof(v);
      errno = 0;
      EXPECT_EQ(zsock_getsockopt(fd, level, opt, &v, &len), -1);
      EXPECT_EQ(errno, ENOPROTOOPT);
    }
    int32_t v = 1;
    errno = 0;
    EXPECT_EQ(zsock_setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &v, sizeof(v)), -1);
    // A different error from the pairs above: this option is known by name but not supported,
    // whereas those have no translation.
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(fake_vlk::g.setopts.size(), calls);  // none reached the library

    // The session cache goes out as 4 bytes even from a 1-byte value.
    uint8_t one = 1;
    EXPECT_EQ(zsock_setsockopt(fd, SOL_TLS, TLS_SESSION_CACHE, &one, 1), 0);
    EXPECT_EQ(fake_vlk::g.setopts.back().len, 4u);
    // The single byte 1 is widened to a 32-bit value, lowest byte first. Passing the caller's
    // pointer with a length of 4 would read three bytes beyond the variable.
    EXPECT_EQ(fake_vlk::g.setopts.back().value, (std::vector<uint8_t>{1, 0, 0, 0}));
  });
}

// The RTOS and library time structs differ in size, so these options are converted field by field
// in both directions and not just renumbered.
TEST(Zt4xSockets, TimeOutsAndTheErrorOption) {
  run([] {
    int fd = tcp();
    zsock_timeval tv{3, 250000};
    EXPECT_EQ(zsock_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
    auto *s = fake_vlk::find(handle_of_nth(0));
    EXPECT_EQ(s->rcvtimeo.tv_sec, 3);
    EXPECT_EQ(s->rcvtimeo.tv_usec, 250000);
    // The library's struct is 8 bytes. The same length is refused from the application in the next
    // call, because it is too short for a zsock_timeval.
    EXPECT_EQ(fake_vlk::g.setopts.back().len, 8u);
    errno = 0;
    EXPECT_EQ(zsock_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, 8), -1);  // not a time value
    EXPECT_EQ(errno, EINVAL);

    zsock_timeval out{};
    net_socklen_t len = sizeof(out);
    EXPECT_EQ(zsock_getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &out, &len), 0);
    EXPECT_EQ(len, sizeof(zsock_timeval));
    EXPECT_EQ(out.tv_sec, 3);
    EXPECT_EQ(out.tv_usec, 250000);
    // A buffer smaller than the struct gets as much as fits, and `len` reports that size. Eight
    // bytes hold just the seconds, hence 3 without the microseconds.
    int64_t secs = 0;
    len = sizeof(secs);
    EXPECT_EQ(zsock_getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &secs, &len), 0);
    EXPECT_EQ(len, sizeof(secs));
    EXPECT_EQ(secs, 3);

    // A pending error reads once, then 0.
    s->error = ECONNRESET;
    int err = 0;
    len = sizeof(err);
    EXPECT_EQ(zsock_getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, ECONNRESET);
    EXPECT_EQ(zsock_getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, 0);
  });
}

std::vector<socket_hdk_pollcb_params> g_poll_calls;
// Stores a copy of the parameters, so the checks can be made after the callback has returned.
void app_pollcb(socket_hdk_pollcb_params *p) { g_poll_calls.push_back(*p); }
std::vector<socket_hdk_sendcb_params> g_send_calls;
void app_sendcb(const socket_hdk_sendcb_params *p) { g_send_calls.push_back(*p); }

// Follows both callbacks from registration to removal. The library knows handles and the
// application knows descriptors, so the offload has to put the right descriptor into every report.
TEST(Zt4xSockets, PollAndSendCallbacksReachTheApplicationWithItsDescriptor) {
  g_poll_calls.clear();
  g_send_calls.clear();
  run([] {
    // A spare socket comes first, so the one under test has handle 101 and is not the first
    // descriptor. A report that carried the handle, or simply the first socket, would fail the
    // checks below.
    tcp();
    int fd = tcp();
    int h = handle_of_nth(1);
    socket_hdk_pollcb cb{app_pollcb, ZSOCK_POLLIN, true};
    EXPECT_EQ(zsock_setsockopt(fd, SOL_SOCKET, SO_POLLCB, &cb, sizeof(cb)), 0);
    EXPECT_EQ(fake_vlk::g.setopts.back().option, 60);
    fake_vlk::inject(h, {1, 2, 3});
    ASSERT_EQ(g_poll_calls.size(), 1u);
    EXPECT_EQ(g_poll_calls[0].fd, fd);
    EXPECT_EQ(g_poll_calls[0].events, ZSOCK_POLLIN);
    EXPECT_EQ(g_poll_calls[0].revents, ZSOCK_POLLIN);
    // One-shot: re-registered at once it reports the queued data, then
    // nothing until armed again.
    fake_vlk::inject(h, {4});
    // The first packet used up the registration, so the second is queued in silence. Arming again
    // below finds both packets unread and reports at once, which makes two calls.
    EXPECT_EQ(g_poll_calls.size(), 1u);
    EXPECT_EQ(zsock_setsockopt(fd, SOL_SOCKET, SO_POLLCB, &cb, sizeof(cb)), 0);
    EXPECT_EQ(g_poll_calls.size(), 2u);

    // Bad values, and removal.
    socket_hdk_pollcb null_cb{nullptr, ZSOCK_POLLIN, false};
    // One value is shorter than the struct, the other is complete but holds a null function.
    // Neither counts as removal, which is a null value with length 0.
    for (auto [value, len] : {std::pair<const void *, net_socklen_t>{&cb, 4}, {&null_cb, sizeof(null_cb)}}) {
      errno = 0;
      EXPECT_EQ(zsock_setsockopt(fd, SOL_SOCKET, SO_POLLCB, value, len), -1);
      EXPECT_EQ(errno, EINVAL);
    }
    socket_hdk_pollcb persistent{app_pollcb, ZSOCK_POLLIN, false};
    EXPECT_EQ(zsock_setsockopt(fd, SOL_SOCKET, SO_POLLCB, &persistent, sizeof(persistent)), 0);
    // Taken after registering, because the packets still unread can trigger the new callback
    // immediately.
    size_t before = g_poll_calls.size();
    EXPECT_EQ(zsock_setsockopt(fd, SOL_SOCKET, SO_POLLCB, nullptr, 0), 0);
    // The registration has to be gone from the library too, not just forgotten by the offload.
    EXPECT_FALSE(fake_vlk::find(h)->pollcb.has_value());
    fake_vlk::inject(h, {5});
    EXPECT_EQ(g_poll_calls.size(), before);

    socket_hdk_sendcb scb{app_sendcb};
    EXPECT_EQ(zsock_setsockopt(fd, SOL_SOCKET, SO_SENDCB, &scb, sizeof(scb)), 0);
    EXPECT_EQ(fake_vlk::g.setopts.back().option, 63);
    EXPECT_EQ(fake_vlk::g.setopts.back().len, 4u);
    fake_vlk::send_done(h, 0, 100);
    fake_vlk::send_done(h, ECONNRESET, 20);
    ASSERT_EQ(g_send_calls.size(), 2u);
    EXPECT_EQ(g_send_calls[0].fd, fd);
    EXPECT_EQ(g_send_calls[0].status, 0);
    EXPECT_EQ(g_send_calls[0].bytes_sent, 100u);
    // The library reported ECONNRESET. The application is given EAGAIN for the failed send, not
    // the library's code.
    EXPECT_EQ(g_send_calls[1].status, EAGAIN);
    EXPECT_EQ(zsock_setsockopt(fd, SOL_SOCKET, SO_SENDCB, nullptr, 0), 0);
    fake_vlk::send_done(h, 0, 1);
    EXPECT_EQ(g_send_calls.size(), 2u);
  });
}

// A close the modem fails still ends the descriptor, so its context goes
// too: eight failed closes leave room for eight new sockets, and a new
// socket that gets an old handle is not mistaken for the closed one.
TEST(Zt4xSockets, FailedClosesFreeTheirContexts) {
  run([] {
    // Without reuse the second set of sockets would get handles from 108 on, and a context left
    // over from handle 100 would go unnoticed.
    fake_vlk::g.reuse_handles = true;
    std::vector<int> fds;
    for (int i = 0; i < 8; i++) {
      fds.push_back(tcp());
      ASSERT_GE(fds.back(), 0);
    }
    // The fake releases the socket despite the error, so the handles are free for the second
    // round.
    fake_vlk::g.close_errno = EIO;
    for (int fd : fds) {
      errno = 0;
      EXPECT_EQ(zsock_close(fd), -1);
      EXPECT_EQ(errno, EIO);
    }
    fake_vlk::g.close_errno = 0;
    fds.clear();
    for (int i = 0; i < 8; i++) {
      int fd = tcp();
      ASSERT_GE(fd, 0) << "socket " << i << ", errno " << errno;
      fds.push_back(fd);
    }
    for (int i = 0; i < 8; i++) {
      SCOPED_TRACE(i);
      // The handles were all free, so the lowest went out first and fds[i] belongs to handle 100 +
      // i again. A stale context found first would report the wrong descriptor.
      int h = handle_of_nth(i);
      g_poll_calls.clear();
      socket_hdk_pollcb cb{app_pollcb, ZSOCK_POLLIN, true};
      ASSERT_EQ(zsock_setsockopt(fds[i], SOL_SOCKET, SO_POLLCB, &cb, sizeof(cb)), 0);
      fake_vlk::inject(h, {static_cast<uint8_t>(i)});
      ASSERT_EQ(g_poll_calls.size(), 1u);
      EXPECT_EQ(g_poll_calls[0].fd, fds[i]);
      // Starts at a value that no index here takes, so a receive that writes nothing is noticed.
      uint8_t b = 0xFF;
      EXPECT_EQ(zsock_recv(fds[i], &b, 1, 0), 1);
      EXPECT_EQ(b, i);
    }
    for (int fd : fds) {
      EXPECT_EQ(zsock_close(fd), 0);
    }
  });
}

// The timer and its handle are globals because the expiry function captures nothing, and the timer
// must stay alive until it fires.
k_timer g_timer;
int g_timer_handle;

// Covers the wait itself: time-out, wake-up by data, data that was there before, and what polling
// does to a callback the application had set.
TEST(Zt4xSockets, PollThroughTheIoctlProtocol) {
  g_poll_calls.clear();
  run([] {
    int a = tcp(), b = tcp(), c = tcp();
    zsock_pollfd pfd[3] = {{a, ZSOCK_POLLIN, 0}, {b, ZSOCK_POLLIN, 0}, {c, ZSOCK_POLLIN, 0}};

    // Nothing arrives: the time-out passes in virtual time.
    int64_t t0 = k_uptime_get();
    EXPECT_EQ(zsock_poll(pfd, 3, 2000), 0);
    EXPECT_EQ(k_uptime_get() - t0, 2000);

    // Data for b after 150 ms of a 10 s wait.
    g_timer_handle = handle_of_nth(1);
    // Runs in interrupt context while the test thread is blocked in zsock_poll, so this also
    // exercises waking the poller from an interrupt.
    k_timer_init(&g_timer, [](k_timer *) { fake_vlk::inject(g_timer_handle, {9}); }, nullptr);
    k_timer_start(&g_timer, K_MSEC(150), K_NO_WAIT);
    t0 = k_uptime_get();
    EXPECT_EQ(zsock_poll(pfd, 3, 10000), 1);
    // The wait ends at the packet, 150 ms in, and not at the 10 s limit.
    EXPECT_EQ(k_uptime_get() - t0, 150);
    EXPECT_EQ(pfd[0].revents, 0);
    EXPECT_EQ(pfd[1].revents, ZSOCK_POLLIN);
    EXPECT_EQ(pfd[2].revents, 0);

    // Data already queued: ready at once, forever or not.
    t0 = k_uptime_get();
    // The packet for b was not read, so it must count again. With no time limit, a poll that
    // looked just for new arrivals would never return.
    EXPECT_EQ(zsock_poll(pfd, 3, -1), 1);
    EXPECT_EQ(k_uptime_get(), t0);
    EXPECT_EQ(pfd[1].revents, ZSOCK_POLLIN);
    uint8_t buf[4];
    EXPECT_EQ(zsock_recv(b, buf, sizeof(buf), 0), 1);

    // Polling takes over the library's callback: the application's one
    // registered on the socket is gone.
    socket_hdk_pollcb cb{app_pollcb, ZSOCK_POLLIN, false};
    EXPECT_EQ(zsock_setsockopt(a, SOL_SOCKET, SO_POLLCB, &cb, sizeof(cb)), 0);
    EXPECT_EQ(zsock_poll(pfd, 1, 0), 0);
    fake_vlk::inject(handle_of_nth(0), {1});
    EXPECT_TRUE(g_poll_calls.empty());
    // The packet is still there for the next poll: what was lost is the application's callback,
    // not the data.
    EXPECT_EQ(zsock_poll(pfd, 1, 0), 1);
  });
}

// The flag has a different value on each side. The library's is 1, which is why file_flags is
// compared with 1 while the application reads back ZVFS_O_NONBLOCK.
TEST(Zt4xSockets, FcntlSetsOnlyTheNonBlockingFlag) {
  run([] {
    int fd = tcp();
    auto *s = fake_vlk::find(handle_of_nth(0));
    EXPECT_EQ(zsock_fcntl(fd, ZVFS_F_GETFL, 0), 0);
    EXPECT_EQ(zsock_fcntl(fd, ZVFS_F_SETFL, ZVFS_O_NONBLOCK), 0);
    EXPECT_EQ(s->file_flags, 1);
    EXPECT_EQ(zsock_fcntl(fd, ZVFS_F_GETFL, 0), ZVFS_O_NONBLOCK);
    // Unknown bits: an error, and nothing changes.
    errno = 0;
    // 1 is the library's own bit for non-blocking, yet as an RTOS flag it is unknown and must not
    // slip through untranslated.
    EXPECT_EQ(zsock_fcntl(fd, ZVFS_F_SETFL, 0x1), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(zsock_fcntl(fd, ZVFS_F_SETFL, ZVFS_O_NONBLOCK | 0x8), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(s->file_flags, 1);
    EXPECT_EQ(zsock_fcntl(fd, ZVFS_F_SETFL, 0), 0);
    EXPECT_EQ(s->file_flags, 0);
  });
}

// Values count up from `base` and wrap at 256, so pattern(100, 200) runs from 200 to 255 and then
// from 0 to 43. Pieces whose base is the sum of the lengths before them join into one unbroken
// run.
std::vector<uint8_t> pattern(size_t n, uint8_t base) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(base + i);
  }
  return v;
}

// The iovecs point into `parts` and copy nothing. The message has no destination, and an empty
// part becomes an iovec of length 0.
ssize_t send_iovs(int fd, std::vector<std::vector<uint8_t>> &parts) {
  std::vector<net_iovec> iov;
  for (auto &p : parts) {
    iov.push_back({p.data(), p.size()});
  }
  net_msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  return zsock_sendmsg(fd, &msg, 0);
}

// On a stream socket the message may be split, so a small one is gathered into a single send and a
// large one goes out piece by piece. The result counts bytes sent, and is -1 only when the failure
// comes before the first byte.
TEST(Zt4xSockets, GatheredSends) {
  run([] {
    int fd = tcp();
    auto &g = fake_vlk::g;
    // Small: one payload.
    std::vector<std::vector<uint8_t>> small = {pattern(40, 0), pattern(40, 40), pattern(40, 80)};
    EXPECT_EQ(send_iovs(fd, small), 120);
    ASSERT_EQ(g.sends.size(), 1u);
    EXPECT_EQ(g.sends[0].data, pattern(120, 0));

    // Large: per iovec, each looped until sent.
    std::vector<std::vector<uint8_t>> large = {pattern(100, 0), pattern(100, 100), pattern(100, 200)};
    g.sends.clear();
    EXPECT_EQ(send_iovs(fd, large), 300);
    ASSERT_EQ(g.sends.size(), 3u);
    g.sends.clear();
    g.max_per_send = 64;
    EXPECT_EQ(send_iovs(fd, large), 300);
    EXPECT_EQ(g.sends.size(), 6u);  // 64 + 36 per iovec

    // A failure partway reports what went.
    g.sends.clear();
    g.max_per_send = SIZE_MAX;
    // fail_send_call is compared with this counter, so it is set back whenever a new failure is
    // armed. Index 2 is then the third iovec, with 100 + 100 bytes already sent.
    g.send_calls = 0;
    g.fail_send_call = 2;
    errno = 0;
    EXPECT_EQ(send_iovs(fd, large), 200);
    EXPECT_EQ(errno, ENOBUFS);
    g.send_calls = 0;
    g.fail_send_call = 0;
    errno = 0;
    EXPECT_EQ(send_iovs(fd, large), -1);
    EXPECT_EQ(errno, ENOBUFS);
    // The same within the gathering buffer.
    g.max_per_send = 50;
    g.send_calls = 0;
    g.fail_send_call = 1;
    // The first send takes 50 of the 120 gathered bytes and the second fails, so 50 is returned.
    EXPECT_EQ(send_iovs(fd, small), 50);
    g.send_calls = 0;
    g.fail_send_call = 0;
    EXPECT_EQ(send_iovs(fd, small), -1);

    errno = 0;
    EXPECT_EQ(zsock_sendmsg(fd, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
  });
}

// A datagram socket's gathered message is one datagram whatever its size
// and its number of pieces; a failure sends nothing twice.
TEST(Zt4xSockets, GatheredDatagramGoesOutAsOneSend) {
  run([] {
    auto &g = fake_vlk::g;
    struct Case {
      const char *name;
      int type, proto;
      std::vector<size_t> parts;
    };
    const Case cases[] = {
        {"UDP, three pieces over the gathering buffer", NET_SOCK_DGRAM, NET_IPPROTO_UDP, {100, 100, 100}},
        {"UDP, 129 bytes in two", NET_SOCK_DGRAM, NET_IPPROTO_UDP, {128, 1}},
        {"UDP, one piece and empty ones", NET_SOCK_DGRAM, NET_IPPROTO_UDP, {0, 1400, 0}},
        {"DTLS, 1200 bytes in four", NET_SOCK_DGRAM, NET_IPPROTO_DTLS_1_2, {300, 300, 300, 300}},
        {"raw, 600 bytes in two", NET_SOCK_RAW, NET_IPPROTO_RAW, {20, 580}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The raw case is opened in the packet family, the others in IPv4.
      const int family = c.type == NET_SOCK_RAW ? NET_AF_PACKET : NET_AF_INET;
      const int fd = zsock_socket(family, c.type, c.proto);
      ASSERT_GE(fd, 0);
      std::vector<std::vector<uint8_t>> parts;
      std::vector<uint8_t> whole;
      for (size_t n : c.parts) {
        // The base is the length so far, wrapped to a byte: after 300 bytes it is 44. A piece that
        // is swapped, dropped or repeated therefore changes the joined data.
        parts.push_back(pattern(n, static_cast<uint8_t>(whole.size())));
        whole.insert(whole.end(), parts.back().begin(), parts.back().end());
      }
      g.sends.clear();
      EXPECT_EQ(send_iovs(fd, parts), static_cast<ssize_t>(whole.size()));
      ASSERT_EQ(g.sends.size(), 1u);
      EXPECT_EQ(g.sends[0].data, whole);

      // Only call 0 fails. A second attempt, whole or in pieces, would succeed and leave an entry
      // in `sends`, so the empty list proves there was none.
      g.send_calls = 0;
      g.fail_send_call = 0;
      g.sends.clear();
      errno = 0;
      EXPECT_EQ(send_iovs(fd, parts), -1);
      EXPECT_EQ(errno, ENOBUFS);
      EXPECT_TRUE(g.sends.empty());
      g.fail_send_call = -1;
      EXPECT_EQ(zsock_close(fd), 0);
    }
  });
}

// Library addresses appear here as raw bytes: family first, port at 2 and 3 in network order,
// address from 4. IPv4 takes 8 bytes. IPv6 takes 22, with the address in 4 to 19 and the scope
// from 20.
TEST(Zt4xSockets, AddressesAreConvertedBothWays) {
  run([] {
    int fd = tcp();
    auto *s = fake_vlk::find(handle_of_nth(0));
    net_sockaddr_in in4{NET_AF_INET, net_htons(8080), {}};
    in4.sin_addr.s4_addr[0] = 10;
    in4.sin_addr.s4_addr[3] = 7;
    EXPECT_EQ(zsock_connect(fd, reinterpret_cast<net_sockaddr *>(&in4), sizeof(in4)), 0);
    // Port 8080 is 0x1F90, so it shows up as 0x1F, 0x90.
    EXPECT_EQ(s->connected_to, (std::vector<uint8_t>{1, 0, 0x1F, 0x90, 10, 0, 0, 7}));

    net_sockaddr_in6 in6{};
    in6.sin6_family = NET_AF_INET6;
    in6.sin6_port = net_htons(443);
    in6.sin6_addr.s6_addr[15] = 1;
    in6.sin6_scope_id = 2;
    EXPECT_EQ(zsock_bind(fd, reinterpret_cast<net_sockaddr *>(&in6), sizeof(in6)), 0);
    ASSERT_EQ(s->bound_to.size(), 22u);
    EXPECT_EQ(s->bound_to[0], 2);
    // Address byte 15 lands at 4 + 15 = 19.
    EXPECT_EQ(s->bound_to[19], 1);
    EXPECT_EQ(s->bound_to[20], 2);

    net_sockaddr_ll ll{};
    ll.sll_family = NET_AF_PACKET;
    errno = 0;
    EXPECT_EQ(zsock_bind(fd, reinterpret_cast<net_sockaddr *>(&ll), sizeof(ll)), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    // The same packet address that bind refused is accepted by connect, which hands it over
    // without conversion.
    EXPECT_EQ(zsock_connect(fd, reinterpret_cast<net_sockaddr *>(&ll), sizeof(ll)), 0);
    EXPECT_EQ(s->connected_to.size(), sizeof(ll));  // passed on as it stands
    errno = 0;
    EXPECT_EQ(zsock_connect(fd, reinterpret_cast<net_sockaddr *>(&in4), 4), -1);
    EXPECT_EQ(errno, EINVAL);

    // Sources of received data.
    fake_vlk::inject(s->handle, {1}, {1, 0, 0, 53, 8, 8, 8, 8});
    std::vector<uint8_t> v6src(22, 0);
    v6src[0] = 2;
    v6src[3] = 53;
    v6src[19] = 9;
    fake_vlk::inject(s->handle, {2}, v6src);
    fake_vlk::inject(s->handle, {3}, {});
    net_sockaddr from{};
    net_socklen_t fromlen = sizeof(from);
    uint8_t b;
    EXPECT_EQ(zsock_recvfrom(fd, &b, 1, 0, &from, &fromlen), 1);
    EXPECT_EQ(fromlen, sizeof(net_sockaddr_in));
    EXPECT_EQ(reinterpret_cast<net_sockaddr_in *>(&from)->sin_addr.s4_addr[0], 8);
    EXPECT_EQ(reinterpret_cast<net_sockaddr_in *>(&from)->sin_port, net_htons(53));
    // The length is both input and output. Left at the IPv4 size from the last call, it would be
    // too small for the IPv6 source that comes next.
    fromlen = sizeof(from);
    EXPECT_EQ(zsock_recvfrom(fd, &b, 1, 0, &from, &fromlen), 1);
    EXPECT_EQ(fromlen, sizeof(net_sockaddr_in6));
    EXPECT_EQ(from.sa_family, NET_AF_INET6);
    EXPECT_EQ(reinterpret_cast<net_sockaddr_in6 *>(&from)->sin6_addr.s6_addr[15], 9);
    fromlen = sizeof(from);
    EXPECT_EQ(zsock_recvfrom(fd, &b, 1, 0, &from, &fromlen), 1);
    // A packet without a source is still received. The length of 0 tells the caller that no
    // address was given.
    EXPECT_EQ(fromlen, 0u);

    // Sends carry their converted destination.
    EXPECT_EQ(zsock_sendto(fd, "x", 1, ZSOCK_MSG_DONTWAIT, reinterpret_cast<net_sockaddr *>(&in4), sizeof(in4)), 1);
    EXPECT_EQ(fake_vlk::g.sends.back().tolen, 8u);
    EXPECT_EQ(fake_vlk::g.sends.back().flags, ZSOCK_MSG_DONTWAIT);
  });
}

// Each accept takes the next handle after the listener's 100: first 101, then 102, then 103 for
// the connection that is refused.
TEST(Zt4xSockets, AcceptGivesADescriptorWithThePeer) {
  run([] {
    int lfd = tcp();
    auto *ls = fake_vlk::find(handle_of_nth(0));
    EXPECT_EQ(zsock_listen(lfd, 2), 0);

    ls->peer = {1, 0, 0x12, 0x34, 192, 0, 2, 1};
    net_sockaddr peer{};
    net_socklen_t len = sizeof(peer);
    int afd = zsock_accept(lfd, &peer, &len);
    ASSERT_GE(afd, 0);
    EXPECT_EQ(len, sizeof(net_sockaddr_in));
    EXPECT_EQ(reinterpret_cast<net_sockaddr_in *>(&peer)->sin_addr.s4_addr[0], 192);
    // The packet goes to handle 101 and is read through the accepted descriptor, which proves that
    // the two belong together.
    fake_vlk::inject(handle_of_nth(1), {42});
    uint8_t b = 0;
    EXPECT_EQ(zsock_recv(afd, &b, 1, 0), 1);
    EXPECT_EQ(b, 42);

    ls->peer.assign(22, 0);
    ls->peer[0] = 2;
    ls->peer[17] = 5;
    len = sizeof(peer);
    ASSERT_GE(zsock_accept(lfd, &peer, &len), 0);
    EXPECT_EQ(len, sizeof(net_sockaddr_in6));
    // Byte 17 of the library's form is address byte 17 - 4 = 13.
    EXPECT_EQ(reinterpret_cast<net_sockaddr_in6 *>(&peer)->sin6_addr.s6_addr[13], 5);

    // A peer of another family: the accepted socket is closed again.
    ls->peer = {3, 0, 0, 0, 0, 0, 0, 0};
    len = sizeof(peer);
    errno = 0;
    EXPECT_EQ(zsock_accept(lfd, &peer, &len), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(fake_vlk::g.closed.back(), handle_of_nth(3));
    // Its context and descriptor were released: five more sockets fit.
    for (int i = 0; i < 5; i++) {
      EXPECT_GE(tcp(), 0) << i;
    }
    // The listener and two accepted sockets hold three contexts and the loop took five, which
    // makes eight. A context kept by the refused connection would have made the loop's last socket
    // fail.
    EXPECT_EQ(tcp(), -1);
  });
}

k_thread g_reader;
k_thread_stack_t g_reader_stack[1] = {{2048}};
// -2 means that the reader has not returned yet. It is neither the error result -1 nor a byte
// count.
ssize_t g_read_result = -2;

TEST(Zt4xSockets, ABlockingReceiveDoesNotHoldTheSocketLock) {
  run([] {
    // Static, so that the thread's entry function can use it without a capture.
    static int fd;
    fd = tcp();
    k_thread_create(
        &g_reader, g_reader_stack, 2048,
        [](void *, void *, void *) {
          uint8_t buf[8];
          g_read_result = zsock_recv(fd, buf, sizeof(buf), 0);
        },
        nullptr, nullptr, nullptr, 5, 0, K_NO_WAIT);
    k_msleep(10);  // the reader now waits in the library
    EXPECT_EQ(g_read_result, -2);
    int32_t v = 1;
    // Runs while the reader is still blocked. If the receive held the socket's lock, this call
    // would wait for the reader, and the reader for a packet that is sent only afterwards.
    EXPECT_EQ(zsock_setsockopt(fd, SOL_SOCKET, SO_KEEPOPEN, &v, sizeof(v)), 0);
    fake_vlk::inject(handle_of_nth(0), {1, 2, 3});
    k_msleep(10);
    EXPECT_EQ(g_read_result, 3);
  });
}

// The offload returns its own copy of the library's records, so the library's list must be freed
// after both success and failure, and the caller frees the copy.
TEST(Zt4xSockets, NameLookUpThroughTheDnsOffload) {
  run([] {
    zsock_addrinfo hints{};
    hints.ai_family = NET_AF_UNSPEC;
    hints.ai_socktype = NET_SOCK_DGRAM;
    zsock_addrinfo *res = nullptr;
    ASSERT_EQ(zsock_getaddrinfo("two.test", "80", &hints, &res), 0);
    EXPECT_EQ(fake_vlk::g.live_addrinfo, 0);  // the library's list is freed
    ASSERT_NE(res, nullptr);
    ASSERT_NE(res->ai_next, nullptr);
    EXPECT_EQ(res->ai_next->ai_next, nullptr);
    EXPECT_EQ(res->ai_family, NET_AF_INET);
    EXPECT_EQ(res->ai_addrlen, sizeof(net_sockaddr_in));
    EXPECT_EQ(res->ai_socktype, NET_SOCK_DGRAM);
    auto *a4 = reinterpret_cast<net_sockaddr_in *>(res->ai_addr);
    EXPECT_EQ(a4->sin_port, net_htons(80));
    EXPECT_EQ(a4->sin_addr.s4_addr[0], 127);
    // Users may copy a whole net_sockaddr from any record.
    net_sockaddr copy;
    // Reads the full net_sockaddr, which is more than ai_addrlen promises for IPv4, so each record
    // needs room for the largest address.
    std::memcpy(&copy, res->ai_addr, sizeof(copy));
    EXPECT_EQ(res->ai_next->ai_family, NET_AF_INET6);
    EXPECT_EQ(res->ai_next->ai_addrlen, sizeof(net_sockaddr_in6));
    auto *a6 = reinterpret_cast<net_sockaddr_in6 *>(res->ai_next->ai_addr);
    EXPECT_EQ(a6->sin6_addr.s6_addr[15], 1);
    EXPECT_EQ(a6->sin6_scope_id, 3);
    zsock_freeaddrinfo(res);

    // Starts from a bogus non-null pointer, so the check for null proves that a failed look-up
    // clears the result.
    res = reinterpret_cast<zsock_addrinfo *>(0x1);
    // The library's look-up gives no address that can be converted, which ends in a family error
    // and not in an empty list.
    EXPECT_EQ(zsock_getaddrinfo("packet.test", nullptr, nullptr, &res), DNS_EAI_FAMILY);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(fake_vlk::g.live_addrinfo, 0);
    EXPECT_EQ(zsock_getaddrinfo("busy.test", nullptr, nullptr, &res), DNS_EAI_AGAIN);
    EXPECT_EQ(zsock_getaddrinfo("nowhere.test", nullptr, nullptr, &res), DNS_EAI_NONAME);
  });
}

}  // namespace
