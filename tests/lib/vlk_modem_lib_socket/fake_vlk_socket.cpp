// The fake modem-library socket calls (see fake_vlk_socket.h).
#include "fake_vlk_socket.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "rtos/errno.h"
#include "vlk_modem_os.h"

namespace fake_vlk {

// Keeps simulated sockets in memory, in one global table keyed by handle, and answers the vlk_
// socket calls from it. Each call looks its handle up with find and reports failure through fail,
// as errno plus -1. Tests feed received packets with inject, which wakes a blocked vlk_recvfrom
// and then evaluates the poll callback, and they report finished sends with send_done. Sends,
// option calls and closes are logged in the same state for inspection, and reset drops everything.
state g;

void reset() { g = state{}; }

// Closed sockets stay in the table with open cleared. They count as missing here, so later calls
// on them fail with EBADF.
sock *find(int handle) {
  auto it = g.socks.find(handle);
  return it == g.socks.end() || !it->second.open ? nullptr : &it->second;
}

namespace {

int fail(int err) {
  errno = err;
  return -1;
}

// A null pointer gives an empty vector whatever the length says.
std::vector<uint8_t> bytes_of(const void *p, size_t n) {
  auto *b = static_cast<const uint8_t *>(p);
  return p == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(b, b + n);
}

// Evaluates the poll callback as the library does after every event.
void eval_pollcb(sock &s) {
  if (!s.pollcb) {
    return;
  }
  vlk_pollfd pfd{s.handle, s.pollcb->events, 0};
  if ((pfd.events & 0x01) && !s.rx.empty()) {
    pfd.revents |= 0x01;
  }
  if ((pfd.events & 0x04) && s.open) {
    pfd.revents |= 0x04;
  }
  if (pfd.revents == 0) {
    return;
  }
  // The callback is copied first because a one-shot entry is destroyed before the call. Disarming
  // before calling also means that a callback which arms a new one does not lose it.
  auto cb = s.pollcb->callback;
  if (s.pollcb->oneshot) {
    s.pollcb.reset();
  }
  cb(&pfd);
}

k_timeout_t to_timeout(const vlk_timeval &tv) {
  // A zero timeout means waiting without limit, not returning at once.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) {
    return K_FOREVER;
  }
  // The 64-bit cast keeps the product from overflowing: 3000 s are already 3000000000 us, more
  // than 32 signed bits hold.
  return K_USEC(static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec);
}

}  // namespace

void inject(int handle, std::vector<uint8_t> data, std::vector<uint8_t> src) {
  sock *s = find(handle);
  if (s == nullptr) {
    return;
  }
  // The packet is queued before the semaphore is given, so a woken reader finds it. Each packet
  // gives one count.
  s->rx.push_back({std::move(data), std::move(src)});
  k_sem_give(&s->rx_sem);
  eval_pollcb(*s);
}

void send_done(int handle, int status, size_t bytes) {
  sock *s = find(handle);
  if (s != nullptr && s->sendcb != nullptr) {
    vlk_modem_sendcb_params p{handle, status, bytes};
    s->sendcb(&p);
  }
}

}  // namespace fake_vlk

using namespace fake_vlk;

void vlk_modem_os_errno_set(int errno_val) {
  // Zero and negative values leave errno as it was.
  if (errno_val > 0) {
    errno = errno_val;
  }
}

int vlk_socket(int family, int type, int protocol) {
  // Only open sockets count towards the limit, as closed ones are still in the table.
  size_t open = std::count_if(g.socks.begin(), g.socks.end(), [](auto &kv) { return kv.second.open; });
  if (open >= g.max_sockets) {
    return fail(ENFILE);
  }
  int h = g.next_handle++;
  if (g.reuse_handles) {
    // Searches upwards from the first handle for one that is not open, so a closed handle comes
    // back at once for the next socket.
    for (h = kFirstHandle; find(h); h++) {
    }
  }
  sock &s = g.socks[h];
  // A reused handle still has the entry of its closed predecessor, whose queue, options and
  // callbacks must go.
  s = sock{};
  s.handle = h;
  s.family = family;
  s.type = type;
  s.protocol = protocol;
  k_sem_init(&s.rx_sem, 0, 100);
  g.sockets_created++;
  return h;
}

int vlk_close(int fd) {
  sock *s = find(fd);
  if (s == nullptr) {
    return fail(EBADF);
  }
  s->open = false;
  g.closed.push_back(fd);
  // The socket is closed and logged even when an error is set to be returned.
  return g.close_errno ? fail(g.close_errno) : 0;
}

int vlk_connect(int fd, const vlk_sockaddr *address, vlk_socklen_t address_len) {
  sock *s = find(fd);
  if (s == nullptr) {
    return fail(EBADF);
  }
  s->connected_to = bytes_of(address, address_len);
  return 0;
}

int vlk_bind(int fd, const vlk_sockaddr *address, vlk_socklen_t address_len) {
  sock *s = find(fd);
  if (s == nullptr) {
    return fail(EBADF);
  }
  s->bound_to = bytes_of(address, address_len);
  return 0;
}

int vlk_listen(int fd, int) { return find(fd) != nullptr ? 0 : fail(EBADF); }

int vlk_accept(int fd, vlk_sockaddr *address, vlk_socklen_t *address_len) {
  sock *s = find(fd);
  if (s == nullptr) {
    return fail(EBADF);
  }
  // Copied before vlk_socket runs, because that call changes the table s points into.
  std::vector<uint8_t> peer = s->peer;
  int h = vlk_socket(s->family, s->type, s->protocol);
  if (h < 0) {
    // errno was already set by vlk_socket, for example to ENFILE when the new connection exceeds
    // the limit.
    return -1;
  }
  if (address != nullptr) {
    size_t n = std::min<size_t>(*address_len, peer.size());
    std::memcpy(address, peer.data(), n);
    *address_len = static_cast<vlk_socklen_t>(n);
  }
  return h;
}

ssize_t vlk_sendto(int fd, const void *message, size_t length, int flags, const vlk_sockaddr *dest_addr,
                   vlk_socklen_t dest_len) {
  sock *s = find(fd);
  if (s == nullptr) {
    return fail(EBADF);
  }
  // Calls are counted from 0 and the failing one counts too, so exactly one send fails and a
  // repeat goes through.
  if (g.send_calls++ == g.fail_send_call) {
    return fail(g.fail_send_errno);
  }
  // Simulates partial sends: with a limit of 100, a 250-byte message is logged and returned as
  // 100.
  size_t n = std::min(length, g.max_per_send);
  g.sends.push_back({bytes_of(message, n), flags, bytes_of(dest_addr, dest_len), dest_len});
  return static_cast<ssize_t>(n);
}

ssize_t vlk_recvfrom(int fd, void *buffer, size_t length, int flags, vlk_sockaddr *address,
                     vlk_socklen_t *address_len) {
  sock *s = find(fd);
  if (s == nullptr) {
    return fail(EBADF);
  }
  if (s->rx.empty()) {
    // Either the flag of this call or the stored file flag makes an empty queue fail at once
    // instead of waiting.
    if ((flags & 0x40) || (s->file_flags & 1)) {
      return fail(EAGAIN);
    }
    if (k_sem_take(&s->rx_sem, to_timeout(s->rcvtimeo)) != 0) {
      return fail(EAGAIN);
    }
    // Another thread may have closed the socket or taken the packet during the wait, so the handle
    // is looked up again.
    s = find(fd);
    if (s == nullptr || s->rx.empty()) {
      return fail(EBADF);
    }
  } else {
    // Takes the count that belongs to the queued packet. Otherwise a later call on an empty queue
    // would not wait and would end in EBADF.
    k_sem_take(&s->rx_sem, K_NO_WAIT);
  }
  packet p = s->rx.front();
  s->rx.erase(s->rx.begin());
  // One call consumes one whole packet: reading 100 bytes into a 40-byte buffer returns 40 and
  // drops the other 60.
  size_t n = std::min(length, p.data.size());
  if (n > 0) {
    std::memcpy(buffer, p.data.data(), n);
  }
  if (address != nullptr && address_len != nullptr) {
    // The copy is cut to the caller's buffer, but the length handed back is the full size of the
    // source address.
    size_t a = std::min<size_t>(*address_len, p.src.size());
    if (a > 0) {
      std::memcpy(address, p.src.data(), a);
    }
    *address_len = static_cast<vlk_socklen_t>(p.src.size());
  }
  return static_cast<ssize_t>(n);
}

int vlk_fcntl(int fd, int cmd, int flags) {
  sock *s = find(fd);
  if (s == nullptr) {
    return fail(EBADF);
  }
  // Logged before the command is checked, so refused commands are recorded as well.
  g.fcntls.emplace_back(cmd, flags);
  if (cmd == 3) {
    return s->file_flags;
  }
  if (cmd == 4 && (flags == 0 || flags == 1)) {
    s->file_flags = flags;
    return 0;
  }
  return fail(EINVAL);
}

int vlk_poll_one(vlk_pollfd *fd) {
  fd->revents = 0x20;
  return 1;
}

int vlk_setsockopt(int fd, int level, int option_name, const void *option_value, vlk_socklen_t option_len) {
  sock *s = find(fd);
  if (s == nullptr) {
    return fail(EBADF);
  }
  // The null flag is kept separately because a null value and an empty one both give an empty
  // vector.
  g.setopts.push_back({level, option_name, bytes_of(option_value, option_len), option_value == nullptr, option_len});
  if (level == 1 && option_name == VLK_SO_POLLCB) {
    if (option_value == nullptr) {
      s->pollcb.reset();
      return 0;
    }
    if (option_len != sizeof(vlk_modem_pollcb)) {
      return fail(EINVAL);
    }
    vlk_modem_pollcb cb;
    std::memcpy(&cb, option_value, sizeof(cb));
    s->pollcb = cb;
    // Evaluated on arming, so data that arrived earlier triggers the callback without a new
    // packet.
    eval_pollcb(*s);
    return 0;
  }
  if (level == 1 && option_name == VLK_SO_SENDCB) {
    if (option_value == nullptr) {
      s->sendcb = nullptr;
      return 0;
    }
    // The option value points to a variable holding the function pointer, so the pointer itself is
    // copied.
    std::memcpy(&s->sendcb, option_value, sizeof(s->sendcb));
    return 0;
  }
  if (level == 1 && (option_name == 20 || option_name == 21)) {
    vlk_timeval tv{};
    std::memcpy(&tv, option_value, std::min<size_t>(option_len, sizeof(tv)));
    (option_name == 20 ? s->rcvtimeo : s->sndtimeo) = tv;
    return 0;
  }
  if (level == 1 && option_name == 4) {
    return fail(ENOPROTOOPT);
  }
  s->options[{level, option_name}] = bytes_of(option_value, option_len);
  return 0;
}

int vlk_getsockopt(int fd, int level, int option_name, void *option_value, vlk_socklen_t *option_len) {
  sock *s = find(fd);
  if (s == nullptr) {
    return fail(EBADF);
  }
  std::vector<uint8_t> v;
  if (level == 1 && option_name == 4) {
    v = bytes_of(&s->error, sizeof(s->error));
    // Reading the error clears it, after the copy is made: a second read gives 0. Setting this
    // option is refused.
    s->error = 0;
  } else if (level == 1 && (option_name == 20 || option_name == 21)) {
    v = bytes_of(option_name == 20 ? &s->rcvtimeo : &s->sndtimeo, sizeof(vlk_timeval));
  } else {
    auto it = s->options.find({level, option_name});
    if (it == s->options.end()) {
      return fail(ENOPROTOOPT);
    }
    v = it->second;
  }
  // A short buffer receives a truncated value, and the length is set to what was copied.
  size_t n = std::min<size_t>(*option_len, v.size());
  std::memcpy(option_value, v.data(), n);
  *option_len = static_cast<vlk_socklen_t>(n);
  return 0;
}

namespace {

vlk_addrinfo *make_record(int family, uint16_t port, const uint8_t *addr) {
  auto *r = new vlk_addrinfo{};
  r->ai_family = family;
  if (family == VLK_AF_INET6) {
    auto *a = new vlk_sockaddr_in6{VLK_AF_INET6, port, {}, 3};
    std::memcpy(a->sin6_addr, addr, 16);
    r->ai_addr = reinterpret_cast<vlk_sockaddr *>(a);
    r->ai_addrlen = sizeof(*a);
  } else {
    // Every family other than IPv6 gets this layout, and vlk_freeaddrinfo makes the same split to
    // delete the right type.
    auto *a = new vlk_sockaddr_in{static_cast<uint16_t>(family), port, {}};
    std::memcpy(a->sin_addr, addr, 4);
    r->ai_addr = reinterpret_cast<vlk_sockaddr *>(a);
    r->ai_addrlen = sizeof(*a);
  }
  // Counts records handed out and not yet freed, so a test can detect a leaked list.
  g.live_addrinfo++;
  return r;
}

}  // namespace

int vlk_getaddrinfo(const char *nodename, const char *, const vlk_addrinfo *hints, vlk_addrinfo **res) {
  std::string_view node(nodename != nullptr ? nodename : "");
  static constexpr uint8_t kV4[4] = {127, 0, 0, 1};
  static constexpr uint8_t kV6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint16_t port = 0x5000;  // 80, network order
  if (node == "two.test") {
    *res = make_record(VLK_AF_INET, port, kV4);
    (*res)->ai_next = make_record(VLK_AF_INET6, port, kV6);
  } else if (node == "packet.test") {
    *res = make_record(VLK_AF_INET, port, kV4);
    (*res)->ai_next = make_record(VLK_AF_PACKET, port, kV4);
  } else if (node == "busy.test") {
    return -3;
  } else {
    return -2;
  }
  // The hints are copied into the records and do not filter them: both records of a pair are
  // returned whatever was asked for.
  for (vlk_addrinfo *r = *res; r != nullptr; r = r->ai_next) {
    if (hints != nullptr) {
      r->ai_socktype = hints->ai_socktype;
      r->ai_protocol = hints->ai_protocol;
      r->ai_flags = hints->ai_flags;
    }
  }
  return 0;
}

void vlk_freeaddrinfo(vlk_addrinfo *res) {
  while (res != nullptr) {
    // Read before the record is deleted, as the link is gone afterwards.
    vlk_addrinfo *next = res->ai_next;
    if (res->ai_family == VLK_AF_INET6) {
      delete reinterpret_cast<vlk_sockaddr_in6 *>(res->ai_addr);
    } else {
      delete reinterpret_cast<vlk_sockaddr_in *>(res->ai_addr);
    }
    delete res;
    g.live_addrinfo--;
    res = next;
  }
}
