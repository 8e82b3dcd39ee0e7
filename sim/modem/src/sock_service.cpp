/*
 * The modem core's IP service (client 4): owns the modem sockets and their
 * host sockets, the I/O thread that connects, accepts, handshakes, sends
 * and receives without ever holding the modem thread, the flow control of
 * sends to a full TCP connection, the in-modem ICMP echo of packet
 * sockets, name look-up answers, socket options and the failure injection
 * of tests and scenarios.
 *
 * Lock order: the core's lock (held on the modem thread) before the
 * service's; the I/O thread sends to the library only after dropping the
 * service's lock.
 */
#include <arpa/inet.h>
#include <cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dns_table.h"
#include "ip_gateway.h"
#include "outside.h"
#include "sim_modem/at.h"
#include "sim_modem/modem.h"
#include "sim_modem/sock.h"
#include "tls_session.h"

void sim_modem_cmng_at_register(void);
/* The firmware kernel's clock and alarms (rtos/kernel.h stays out of the
 * modem core for its errno numbering). Callable from any thread. */
int64_t k_uptime_ticks(void);
int rtos_outside_alarm_set(void (*fn)(void *arg), void *arg, int64_t ticks);

namespace {

constexpr uint16_t kClientIp = 4;
constexpr int64_t kTicksPerSecond = 32768;
constexpr size_t kSendRecords = 64;
constexpr size_t kMaxSockets = 16;
constexpr size_t kRxChunk = 2048;
/* Per-socket flow control toward the peers: the modem reads from the
 * network only what the receive region can take beside what the library
 * holds unread and what waits for room, and each socket that reads gets an
 * equal share of the region, so sockets whose data nobody reads never keep
 * another socket from delivering. Stream reads smaller than this wait for
 * more room. */
constexpr size_t kRxMinRead = 256;
/* Region room socket data never takes: AT responses and the other
 * clients' messages still get through while sockets hold unread data. */
constexpr size_t kRxReserve = 1024;
constexpr size_t kLibrarySockets = 8;
/* How long one turn of flow control for a full socket holds every
 * socket's sends back. */
constexpr int64_t kFlowPulseMs = 100;

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/* Modem statuses. */
constexpr uint32_t kOk = 0;
constexpr uint32_t kNoMem = 1;
constexpr uint32_t kNoBufs = 2;
constexpr uint32_t kAgain = 3;
constexpr uint32_t kNetUnreach = 4;
constexpr uint32_t kNotConn = 5;
constexpr uint32_t kInval = 6;
constexpr uint32_t kAddrInUse = 7;
constexpr uint32_t kAlready = 8;
constexpr uint32_t kIsConn = 9;
constexpr uint32_t kConnAborted = 11;
constexpr uint32_t kConnReset = 12;
constexpr uint32_t kTimedOut = 14;
constexpr uint32_t kNetDown = 15;
constexpr uint32_t kMsgSize = 19;
constexpr uint32_t kAccess = 20;
constexpr uint32_t kHostUnreach = 23;
constexpr uint32_t kBadf = 25;
constexpr uint32_t kConnRefused = 100;
constexpr uint32_t kProto = 109;
constexpr uint32_t kOpNotSupp = 112;

uint32_t status_of(int err) {
  switch (err) {
    case 0:
      return kOk;
    case ECONNREFUSED:
      return kConnRefused;
    case ECONNRESET:
    case EPIPE:
      return kConnReset;
    case ETIMEDOUT:
      return kTimedOut;
    case ENETUNREACH:
      return kNetUnreach;
    case EHOSTUNREACH:
      return kHostUnreach;
    case EADDRINUSE:
      return kAddrInUse;
    case EMSGSIZE:
      return kMsgSize;
    case EAGAIN:
      return kAgain;
    case ENOMEM:
      return kNoMem;
    case ENOBUFS:
      return kNoBufs;
    case EACCES:
    case EPERM:
      return kAccess;
    case ENOTCONN:
      return kNotConn;
    case EISCONN:
      return kIsConn;
    case EALREADY:
      return kAlready;
    case ECONNABORTED:
      return kConnAborted;
    case EAFNOSUPPORT:
    case EOPNOTSUPP:
      return kOpNotSupp;
    default:
      return kInval;
  }
}

struct out_msg {
  uint16_t id;
  std::vector<uint8_t> params;
  std::vector<uint8_t> data;
};
using outbox = std::vector<out_msg>;

void put_words(outbox &box, uint16_t id, std::initializer_list<uint32_t> words, std::vector<uint8_t> data = {},
               const uint8_t *tail = nullptr, size_t tail_len = 0) {
  out_msg m{id, std::vector<uint8_t>(words.size() * 4), std::move(data)};
  std::memcpy(m.params.data(), std::data(words), m.params.size());
  m.params.insert(m.params.end(), tail, tail + tail_len);
  box.push_back(std::move(m));
}

uint32_t socket_key(uint32_t handle) { return sim_modem_stream_key(kClientIp, static_cast<uint16_t>(handle)); }

/* Messages of one socket keep their order; look-ups, socket creation and
 * modem status go in the client's own order. */
uint32_t key_of(const out_msg &m) {
  auto word = [&m](size_t i) {
    uint32_t v = 0;
    if ((i + 1) * 4 <= m.params.size()) {
      std::memcpy(&v, m.params.data() + i * 4, 4);
    }
    return v;
  };
  if (m.id == 0x8001 || (m.id >= 0x800D && m.id <= 0x800F) || m.id == 0x9004) {
    return sim_modem_client_key(kClientIp);
  }
  return socket_key(m.id >= 0x9000 ? word(0) : word(1));
}

void flush(outbox &box) {
  for (auto &m : box) {
    sim_modem_send_keyed(key_of(m), kClientIp, m.id, m.params, m.data);
  }
  box.clear();
}

/* Wire address {port, length, 0, address} <-> host socket address. */
bool addr_from_wire(const uint8_t *w, size_t avail, sockaddr_storage *ss, socklen_t *len) {
  if (avail < 8) {
    return false;
  }
  std::memset(ss, 0, sizeof(*ss));
  uint16_t port;
  std::memcpy(&port, w, 2);
  if (w[2] == 4) {
    auto *in = reinterpret_cast<sockaddr_in *>(ss);
    in->sin_family = AF_INET;
    in->sin_port = port;
    std::memcpy(&in->sin_addr, w + 4, 4);
    *len = sizeof(*in);
    return true;
  }
  if (w[2] == 16 && avail >= 20) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = port;
    std::memcpy(&in6->sin6_addr, w + 4, 16);
    *len = sizeof(*in6);
    return true;
  }
  return false;
}

/* Port and address bytes of a host address; returns the address length. */
uint8_t addr_bytes(const sockaddr_storage &ss, uint16_t *port, uint8_t *bytes) {
  if (ss.ss_family == AF_INET) {
    auto &in = reinterpret_cast<const sockaddr_in &>(ss);
    *port = in.sin_port;
    std::memcpy(bytes, &in.sin_addr, 4);
    return 4;
  }
  if (ss.ss_family == AF_INET6) {
    auto &in6 = reinterpret_cast<const sockaddr_in6 &>(ss);
    *port = in6.sin6_port;
    std::memcpy(bytes, &in6.sin6_addr, 16);
    return 16;
  }
  return 0;
}

uint16_t ip_checksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    sum += (uint32_t{p[i]} << 8) | p[i + 1];
  }
  if (n & 1) {
    sum += uint32_t{p[n - 1]} << 8;
  }
  while (sum >> 16) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

/* The echo reply to an IPv6 ICMPv6 echo request, empty for anything else. */
std::vector<uint8_t> icmpv6_echo_reply(std::span<const uint8_t> pkt) {
  if (pkt.size() < 48 || (pkt[0] >> 4) != 6 || pkt[6] != 58 || pkt[40] != 128) {
    return {};
  }
  size_t total = 40 + ((size_t{pkt[4]} << 8) | pkt[5]);
  if (total > pkt.size() || total < 48) {
    return {};
  }
  std::vector<uint8_t> r(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(total));
  std::swap_ranges(r.begin() + 8, r.begin() + 24, r.begin() + 24);
  r[7] = 64;
  r[40] = 129;
  r[42] = r[43] = 0;
  /* Pseudo-header (addresses, length, next header) and the message. */
  std::vector<uint8_t> sum(r.begin() + 8, r.begin() + 40);
  const uint8_t tail[8] = {0, 0, r[4], r[5], 0, 0, 0, 58};
  sum.insert(sum.end(), tail, tail + 8);
  sum.insert(sum.end(), r.begin() + 40, r.end());
  uint16_t cs = ip_checksum(sum.data(), sum.size());
  r[42] = static_cast<uint8_t>(cs >> 8);
  r[43] = static_cast<uint8_t>(cs);
  return r;
}

/* Writes the checksum of the IPv4 header of ihl bytes at the front of r. */
void ipv4_header_checksum_set(std::vector<uint8_t> &r, size_t ihl) {
  r[10] = r[11] = 0;
  const uint16_t hs = ip_checksum(r.data(), ihl);
  r[10] = static_cast<uint8_t>(hs >> 8);
  r[11] = static_cast<uint8_t>(hs);
}

/* The echo reply to an IPv4 ICMP echo request (or an IPv6 one), empty for
 * anything else. */
std::vector<uint8_t> icmp_echo_reply(std::span<const uint8_t> pkt) {
  if (!pkt.empty() && (pkt[0] >> 4) == 6) {
    return icmpv6_echo_reply(pkt);
  }
  if (pkt.size() < 28 || (pkt[0] >> 4) != 4) {
    return {};
  }
  size_t ihl = (pkt[0] & 0x0F) * 4u;
  size_t total = (size_t{pkt[2]} << 8) | pkt[3];
  if (ihl < 20 || total > pkt.size() || total < ihl + 8 || pkt[9] != 1 || pkt[ihl] != 8) {
    return {};
  }
  std::vector<uint8_t> r(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(total));
  std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);
  r[8] = 64;
  ipv4_header_checksum_set(r, ihl);
  r[ihl] = 0;
  r[ihl + 2] = r[ihl + 3] = 0;
  uint16_t cs = ip_checksum(r.data() + ihl, total - ihl);
  r[ihl + 2] = static_cast<uint8_t>(cs >> 8);
  r[ihl + 3] = static_cast<uint8_t>(cs);
  return r;
}

/* An IPv4 reply with words of no-operation options added to its header
 * (lengths and header checksum fixed up); other replies as they are. */
std::vector<uint8_t> with_ip_options(std::vector<uint8_t> r, uint32_t bytes) {
  if (bytes == 0 || r.empty() || (r[0] >> 4) != 4) {
    return r;
  }
  const size_t ihl = (r[0] & 0x0F) * 4u;
  const size_t add = std::min<size_t>((size_t{bytes} + 3) & ~size_t{3}, 60 - std::min<size_t>(ihl, 60));
  if (add == 0 || r.size() < ihl) {
    return r;
  }
  r.insert(r.begin() + static_cast<std::ptrdiff_t>(ihl), add, 0x01);
  r[0] = static_cast<uint8_t>(0x40 | ((ihl + add) / 4));
  r[2] = static_cast<uint8_t>(r.size() >> 8);
  r[3] = static_cast<uint8_t>(r.size());
  ipv4_header_checksum_set(r, ihl + add);
  return r;
}

struct pending_send {
  std::vector<uint8_t> data;
  size_t off = 0;
  uint32_t cookie;
  uint16_t resp;
  bool sendcb;
  bool to_set = false;
  sockaddr_storage to{};
  socklen_t tolen = 0;
};

enum sock_state : uint8_t { IDLE, CONNECTING, CONNECTED, LISTENING, HANDSHAKING };

struct msock {
  int handle;
  /* Tells this socket from a later one with the same handle. */
  uint64_t serial = 0;
  uint32_t family;
  uint32_t type;
  uint32_t proto;
  int fd = -1;
  sock_state st = IDLE;
  uint32_t nb_flag = 0;
  bool in_modem_icmp = false;
  bool eof = false;
  /* Ended by its connection going down: what it does fails so. */
  bool net_down = false;
  /* A send found the host socket full: watched for room, which ends the
   * modem's flow control. */
  bool full = false;
  std::unique_ptr<tls_session> tls;
  bool datagram_tls = false;
  std::deque<pending_send> out;
  std::deque<int> accepted;
  std::map<uint64_t, std::vector<uint8_t>> opts;

  bool stream() const { return type == 1; }
  /* A TCP socket without TLS: its sends are answered with what the host
   * socket takes at once. */
  bool plain_stream() const { return stream() && fd >= 0 && !tls && !in_modem_icmp; }
  /* The PDN id the socket is bound to, -1 for none. */
  int bound_pdn() const {
    auto it = opts.find((uint64_t{8} << 32) | 0x3010);
    int32_t id = -1;
    if (it != opts.end() && it->second.size() >= 4) {
      std::memcpy(&id, it->second.data(), 4);
    }
    return id;
  }
};

class service {
 public:
  void install();
  void close_all();
  void handle(sim_modem_request &req);
  void io_main();
  void wake() {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  bool load_section(const std::string &json, std::string *error);

  /* Look-up answers held back by the scenario's delay, by firmware tick. */
  /* Answers that go out ms of firmware time from now. Invoked with mu held. */
  void delay(outbox &later, uint32_t ms);
  void delayed_flush();
  /* A connection went down (ending its sockets) or came up. Modem thread. */
  void pdn_changed(int pdn_id, bool first, bool up);

  std::mutex mu;
  std::map<int, std::unique_ptr<msock>> socks;
  sim_modem_sock_faults faults;
  sim_modem_sock_faults scenario_faults;
  std::deque<sim_modem_sock_send_record> sends;
  std::multimap<int64_t, out_msg> delayed;
  uint64_t next_serial = 1;
  /* The modem's flow control (all sockets) is on, until flow_until (steady
   * clock, ms) at the latest. */
  bool flow_on = false;
  int64_t flow_until = 0;
  /* The connections that went down, by PDN id, and whether the first
   * context did (the one of sockets bound to none). */
  std::set<int> pdns_down;
  bool first_down = false;
  bool on_down_pdn(const msock *s) const {
    const int pdn = s->bound_pdn();
    return s->net_down || (pdn < 0 ? first_down : pdns_down.count(pdn) != 0);
  }
  /* Rounds of the I/O loop, and those whose wait ran out. */
  std::atomic<uint64_t> io_rounds{0};
  std::atomic<uint64_t> io_idle_rounds{0};

 private:

  /* Invoked with mu held. */
  void close_locked(msock *s, outbox &box);
  void req_socket(sim_modem_request &req, uint32_t cookie, outbox &box);
  void req_connect(msock *s, sim_modem_request &req, outbox &box);
  void req_tls_attach(msock *s, sim_modem_request &req, outbox &box);
  void req_send(msock *s, sim_modem_request &req, uint32_t cookie, outbox &box);
  void req_getaddrinfo(sim_modem_request &req, uint32_t cookie, outbox &box);
  void req_getopt(msock *s, sim_modem_request &req, uint32_t cookie, outbox &box);
  void io_socket(msock *s, short revents, size_t room, outbox &box);
  void io_read(msock *s, size_t room, outbox &box);
  void io_write(msock *s, outbox &box);
  void flow_full(msock *s, outbox &box);
  void flow_room(msock *s, outbox &box);
  void flow_off(outbox &box);
  void flow_expire(outbox &box);

  int wake_[2] = {-1, -1};
  bool thread_started = false;
};

service &g_service = *new service;

void service::install() {
  std::lock_guard<std::mutex> g(mu);
  if (!thread_started) {
    thread_started = true;
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
      wake_[0] = wake_[1] = -1;
    }
    std::thread([this] { io_main(); }).detach();
  }
  outbox ignored;
  while (!socks.empty()) {
    close_locked(socks.begin()->second.get(), ignored);
  }
  /* The library starts afresh: none of its sockets is held back. */
  flow_on = false;
  pdns_down.clear();
  first_down = false;
  faults = {};
  sends.clear();
  delayed.clear();
}

void service::close_all() {
  std::lock_guard<std::mutex> g(mu);
  outbox ignored;
  while (!socks.empty()) {
    close_locked(socks.begin()->second.get(), ignored);
  }
  /* The library starts afresh: none of its sockets is held back. */
  flow_on = false;
}

/* A send found s's host socket full: flow control on, so that the
 * library's blocking sends wait with their send time-outs. It covers every
 * socket, so it lasts kFlowPulseMs at a time: the other sockets' sends go
 * on between, and the send to the full socket, tried again, finds it full
 * and turns it on once more until its time-out ends it. */
void service::flow_full(msock *s, outbox &box) {
  s->full = true;
  if (!flow_on) {
    flow_on = true;
    flow_until = steady_ms() + kFlowPulseMs;
    put_words(box, 0x9004, {0, 3});
  }
}

/* Flow control off: the waiting sends try again. */
void service::flow_off(outbox &box) {
  if (flow_on) {
    flow_on = false;
    put_words(box, 0x9004, {0, 2});
  }
}

/* Flow control off once its pulse is over. */
void service::flow_expire(outbox &box) {
  if (steady_ms() >= flow_until) {
    flow_off(box);
  }
}

/* s has room again, or is gone: flow control off, so that the waiting
 * sends try again (one that finds its own socket still full turns it on
 * again). */
void service::flow_room(msock *s, outbox &box) {
  if (std::exchange(s->full, false)) {
    flow_off(box);
  }
}

/* Every socket on a connection that goes down ends with a network-down
 * error, as the network taking the connection away would: its host socket
 * closes (the peer sees the end) and its requests fail from then on; a raw
 * socket's network goes with it. */
void service::pdn_changed(int pdn_id, bool first, bool up) {
  outbox box;
  {
    std::lock_guard<std::mutex> g(mu);
    if (up) {
      pdns_down.erase(pdn_id);
      first_down = first ? false : first_down;
      return;
    }
    pdns_down.insert(pdn_id);
    first_down = first_down || first;
    for (auto &[h, s] : socks) {
      const int pdn = s->bound_pdn();
      if (s->net_down || !(pdn == pdn_id || (pdn < 0 && first))) {
        continue;
      }
      s->net_down = true;
      for (auto &p : s->out) {
        put_words(box, p.resp, {p.cookie, static_cast<uint32_t>(h), kNetDown, 0});
      }
      s->out.clear();
      flow_room(s.get(), box);
      s->tls.reset();
      if (s->in_modem_icmp) {
        sim_modem_ip_gateway_close(static_cast<uint32_t>(h));
      }
      if (s->fd >= 0) {
        ::close(s->fd);
        s->fd = -1;
      }
      for (int fd : s->accepted) {
        ::close(fd);
      }
      s->accepted.clear();
      s->st = IDLE;
      put_words(box, 0x9003, {static_cast<uint32_t>(h), kNetDown});
    }
  }
  flush(box);
  wake();
}

void service::close_locked(msock *s, outbox &box) {
  for (auto &p : s->out) {
    put_words(box, p.resp, {p.cookie, static_cast<uint32_t>(s->handle), kBadf, 0});
  }
  flow_room(s, box);
  s->tls.reset();
  if (s->in_modem_icmp) {
    sim_modem_ip_gateway_close(static_cast<uint32_t>(s->handle));
  }
  if (s->fd >= 0) {
    ::close(s->fd);
  }
  for (int fd : s->accepted) {
    ::close(fd);
  }
  socks.erase(s->handle);
}

void service::req_socket(sim_modem_request &req, uint32_t cookie, outbox &box) {
  uint32_t fam = req.param_word(2), type = req.param_word(3), proto = req.param_word(4);
  auto answer = [&](uint32_t status, int handle) {
    put_words(box, 0x8001, {cookie, 0xFFFFFFFF, status, static_cast<uint32_t>(handle)});
  };
  if (socks.size() >= kMaxSockets) {
    return answer(kNoMem, -1);
  }
  auto s = std::make_unique<msock>();
  s->family = fam;
  s->type = type;
  s->proto = proto;
  if (fam == 5 || type == 3) {
    /* Packet and raw sockets: echo answered inside the modem. */
    s->in_modem_icmp = true;
  } else if (fam == 1 || fam == 2) {
    int st = type == 1 ? SOCK_STREAM : type == 2 ? SOCK_DGRAM : -1;
    if (st < 0) {
      return answer(kInval, -1);
    }
    s->fd = ::socket(fam == 1 ? AF_INET : AF_INET6, st | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->fd < 0) {
      return answer(status_of(errno), -1);
    }
    if (st == SOCK_STREAM) {
      /* A modem buffers a few kilobytes of a connection's data, not the
       * megabytes the host's tuning would take: sends to a peer that
       * stops reading find the connection full soon. */
      const int sndbuf = 4096;
      ::setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    }
  } else {
    return answer(kOpNotSupp, -1);
  }
  int h = 0;
  while (socks.count(h)) {
    h++;
  }
  s->handle = h;
  s->serial = next_serial++;
  if (s->in_modem_icmp) {
    sim_modem_ip_gateway_open(static_cast<uint32_t>(h));
  }
  socks[h] = std::move(s);
  answer(kOk, h);
}

void service::req_connect(msock *s, sim_modem_request &req, outbox &box) {
  uint32_t nb = req.param_word(0);
  auto answer = [&](uint32_t status) { put_words(box, 0x8002, {nb, static_cast<uint32_t>(s->handle), status}); };
  uint32_t injected = std::exchange(faults.connect_status, 0);
  if (!injected) {
    injected = scenario_faults.connect_status;
  }
  if (injected) {
    return answer(injected);
  }
  if (faults.connect_silent) {
    return;
  }
  if (on_down_pdn(s)) {
    return answer(kNetDown);
  }
  if (s->st == CONNECTED && s->stream()) {
    return answer(kIsConn);
  }
  sockaddr_storage ss;
  socklen_t len;
  if (s->fd < 0 || req.params.size() < 8 || !addr_from_wire(req.params.data() + 8, req.params.size() - 8, &ss, &len)) {
    return answer(kInval);
  }
  int rc = ::connect(s->fd, reinterpret_cast<sockaddr *>(&ss), len);
  if (rc != 0 && errno == ECONNABORTED) {
    /* The host stack reports an earlier failed connect once more; the
     * modem's socket connects again. */
    rc = ::connect(s->fd, reinterpret_cast<sockaddr *>(&ss), len);
  }
  if (rc == 0) {
    s->st = CONNECTED;
    return answer(kOk);
  }
  if (errno == EINPROGRESS) {
    s->st = CONNECTING;
    s->nb_flag = nb;
    return;
  }
  answer(status_of(errno));
}

void service::req_tls_attach(msock *s, sim_modem_request &req, outbox &box) {
  auto answer = [&](uint16_t id, uint32_t status) {
    if (id == 0x8081) {
      put_words(box, id, {0, static_cast<uint32_t>(s->handle), status});
    } else {
      put_words(box, id, {static_cast<uint32_t>(s->handle), status});
    }
  };
  if (req.params.size() < 12 || s->fd < 0 || s->st != CONNECTED) {
    return answer(0x8081, s->st == CONNECTED ? kInval : kNotConn);
  }
  tls_params p;
  p.datagram = !s->stream();
  p.server = req.params[8] == 1;
  p.peer_verify = req.params[10];
  uint8_t n = std::min<uint8_t>(req.params[11], 7);
  for (uint8_t i = 0; i < n && 12u + 4u * i + 4 <= req.params.size(); i++) {
    p.tags.push_back(req.param_word(3 + i));
  }
  if (!req.data.empty()) {
    const char *c = reinterpret_cast<const char *>(req.data.data());
    p.hostname.assign(c, strnlen(c, req.data.size()));
  }
  std::string why;
  s->tls = tls_session::create(s->fd, p, &why);
  if (!s->tls) {
    return answer(0x8081, kInval);
  }
  answer(0x8081, kOk);
  if (uint32_t st = std::exchange(faults.handshake_status, 0)) {
    s->tls.reset();
    return answer(0x9082, st);
  }
  s->datagram_tls = p.datagram;
  s->st = HANDSHAKING;
}

void service::req_send(msock *s, sim_modem_request &req, uint32_t cookie, outbox &box) {
  bool to = req.msg_id == 0x7007;
  uint16_t resp = to ? 0x8007 : 0x8006;
  uint32_t flags = req.param_word(2);
  sends.push_back({s->handle, flags, req.data.size()});
  if (sends.size() > kSendRecords) {
    sends.pop_front();
  }
  auto answer = [&](uint32_t status, uint32_t bytes) {
    put_words(box, resp, {cookie, static_cast<uint32_t>(s->handle), status, bytes});
  };
  uint32_t injected = std::exchange(faults.send_status, 0);
  if (!injected) {
    injected = scenario_faults.send_status;
  }
  if (injected) {
    return answer(injected, 0);
  }
  pending_send p{{req.data.begin(), req.data.end()}, 0, cookie, resp, (flags & 0x80) != 0};
  if (to && !addr_from_wire(req.params.data() + 12, req.params.size() - 12, &p.to, &p.tolen)) {
    return answer(kInval, 0);
  }
  p.to_set = to;
  if (on_down_pdn(s)) {
    return answer(kNetDown, 0);
  }
  if (s->in_modem_icmp) {
    answer(kOk, static_cast<uint32_t>(req.data.size()));
    if (s->family == 5) {
      /* Packet-family sockets (the PPP bridge's) carry a host's packets:
       * into the connection's network. */
      (void)sim_modem_ip_gateway_send(static_cast<uint32_t>(s->handle), s->bound_pdn(), req.data);
      return;
    }
    std::vector<uint8_t> reply = with_ip_options(icmp_echo_reply(req.data), scenario_faults.icmp_ip_options);
    if (reply.empty()) {
      return;
    }
    if (scenario_faults.icmp_silent) {
      return;
    }
    if (scenario_faults.icmp_delay_ms == 0) {
      put_words(box, 0x9001, {static_cast<uint32_t>(s->handle), 0}, std::move(reply));
      return;
    }
    /* A late reply: virtual time waits for it. */
    sim_modem_outside_busy();
    std::thread([handle = static_cast<uint32_t>(s->handle), delay = scenario_faults.icmp_delay_ms,
                 reply = std::move(reply)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      sim_modem_send_words(kClientIp, 0x9001, {handle, 0}, reply);
      sim_modem_outside_idle();
    }).detach();
    return;
  }
  if (s->stream() && s->st != CONNECTED) {
    return answer(kNotConn, 0);
  }
  if (!s->stream() && !to && s->st != CONNECTED) {
    return answer(kNotConn, 0);
  }
  if (p.data.empty()) {
    /* Release assistance without data: nothing goes on the wire. */
    answer(kOk, 0);
    return;
  }
  const bool first = s->out.empty();
  s->out.push_back(std::move(p));
  if (first && s->plain_stream()) {
    /* At once: a host socket that is full already would never report
     * room for this send. */
    io_write(s, box);
    return;
  }
  wake();
}

void service::req_getaddrinfo(sim_modem_request &req, uint32_t cookie, outbox &box) {
  std::string name(reinterpret_cast<const char *>(req.data.data()), req.data.size());
  uint32_t pdn = req.param_word(1);
  int fam = static_cast<int>(req.param_word(3));
  auto answer = [cookie, pdn](outbox &b, uint32_t status, const std::vector<dns_address> &addrs, const std::string &n) {
    std::vector<uint8_t> recs;
    for (auto &a : addrs) {
      size_t at = recs.size();
      uint32_t rec_len = static_cast<uint32_t>((24 + a.len + n.size() + 3) & ~size_t{3});
      recs.resize(at + rec_len);
      uint32_t wf = a.len == 4 ? 1 : 2;
      uint16_t al = a.len, nl = static_cast<uint16_t>(n.size());
      std::memcpy(&recs[at], &rec_len, 4);
      std::memcpy(&recs[at + 8], &wf, 4);
      std::memcpy(&recs[at + 20], &al, 2);
      std::memcpy(&recs[at + 22], &nl, 2);
      std::memcpy(&recs[at + 24], a.bytes, a.len);
      std::memcpy(&recs[at + 24 + a.len], n.data(), n.size());
    }
    put_words(b, 0x800D, {cookie, pdn, status, static_cast<uint32_t>(addrs.size())}, std::move(recs));
  };
  std::vector<dns_address> addrs;
  uint32_t status;
  if (name.empty()) {
    return answer(box, kInval, {}, name);
  }
  if (dns_table_lookup(name, fam, &addrs, &status)) {
    if (!scenario_faults.dns_delay_ms) {
      return answer(box, status, addrs, name);
    }
    /* A slow network: the answer comes later in firmware time. */
    outbox later;
    answer(later, status, addrs, name);
    delay(later, scenario_faults.dns_delay_ms);
    return;
  }
  /* The host's resolver may take long: not on the modem thread. */
  sim_modem_outside_busy();
  std::thread([name, fam, answer] {
    std::vector<dns_address> a;
    uint32_t st = dns_host_lookup(name, fam, &a);
    outbox b;
    answer(b, st, a, name);
    flush(b);
    sim_modem_outside_idle();
  }).detach();
}

void service::delay(outbox &later, uint32_t ms) {
  const int64_t due = k_uptime_ticks() + (int64_t{ms} * kTicksPerSecond + 999) / 1000;
  for (auto &m : later) {
    delayed.emplace(due, std::move(m));
  }
  (void)rtos_outside_alarm_set(
      [](void *) { sim_modem_post([] { g_service.delayed_flush(); }); }, this, delayed.begin()->first);
}

void service::delayed_flush() {
  outbox box;
  {
    std::lock_guard<std::mutex> g(mu);
    const int64_t now = k_uptime_ticks();
    while (!delayed.empty() && delayed.begin()->first <= now) {
      box.push_back(std::move(delayed.begin()->second));
      delayed.erase(delayed.begin());
    }
    if (!delayed.empty()) {
      (void)rtos_outside_alarm_set(
          [](void *) { sim_modem_post([] { g_service.delayed_flush(); }); }, this, delayed.begin()->first);
    }
  }
  flush(box);
}

void service::req_getopt(msock *s, sim_modem_request &req, uint32_t cookie, outbox &box) {
  uint32_t level = req.param_word(2), opt = req.param_word(3);
  std::vector<uint8_t> v(4, 0);
  if (level == 256 && opt == 0x7004) {
    uint32_t cs = s->tls ? s->tls->ciphersuite() : 0;
    std::memcpy(v.data(), &cs, 4);
  } else if (auto it = s->opts.find((uint64_t{level} << 32) | opt); it != s->opts.end()) {
    v = it->second;
  }
  size_t n = std::min(v.size(), req.data.size());
  std::memcpy(req.data.data(), v.data(), n);
  *req.data_len_field = static_cast<uint32_t>(n);
  /* The library frees this buffer itself. */
  req.keep_buffer = true;
  put_words(box, 0x8004, {cookie, static_cast<uint32_t>(s->handle), kOk});
}

void service::handle(sim_modem_request &req) {
  outbox box;
  {
    std::lock_guard<std::mutex> g(mu);
    uint32_t cookie = req.param_word(0);
    uint16_t resp = static_cast<uint16_t>(req.msg_id + 0x1000);
    if (req.msg_id == 0x7001) {
      req_socket(req, cookie, box);
    } else if (req.msg_id == 0x700D) {
      req_getaddrinfo(req, cookie, box);
    } else {
      auto it = socks.find(static_cast<int>(req.param_word(1)));
      msock *s = it == socks.end() ? nullptr : it->second.get();
      auto answer = [&](uint32_t status) { put_words(box, resp, {cookie, req.param_word(1), status}); };
      if (!s) {
        if (req.msg_id == 0x7002 || req.msg_id == 0x7081) {
          put_words(box, req.msg_id == 0x7002 ? 0x8002 : 0x8081, {req.param_word(0), req.param_word(1), kBadf});
        } else if (req.msg_id == 0x7004) {
          req.keep_buffer = true;
          *req.data_len_field = 0;
          answer(kBadf);
        } else {
          answer(kBadf);
        }
      } else {
        switch (req.msg_id) {
          case 0x7002:
            req_connect(s, req, box);
            break;
          case 0x7081:
            req_tls_attach(s, req, box);
            break;
          case 0x7005: {
            sockaddr_storage ss;
            socklen_t len;
            if (s->fd < 0 || !addr_from_wire(req.params.data() + 8, req.params.size() - 8, &ss, &len)) {
              answer(kInval);
            } else {
              /* The connection's IPv4 address is the modem's: its sockets
               * there reach the machine through loopback. */
              auto *in = reinterpret_cast<sockaddr_in *>(&ss);
              char text[INET_ADDRSTRLEN] = "";
              if (ss.ss_family == AF_INET && inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr &&
                  sim_modem_pdn_is_ipv4(text)) {
                in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              }
              answer(::bind(s->fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 ? kOk : status_of(errno));
            }
            break;
          }
          case 0x7008:
            if (s->fd < 0 || !s->stream()) {
              answer(kOpNotSupp);
            } else if (::listen(s->fd, std::max<int>(1, static_cast<int>(req.param_word(2)))) != 0) {
              answer(status_of(errno));
            } else {
              s->st = LISTENING;
              answer(kOk);
            }
            break;
          case 0x700C: {
            if (uint32_t st = std::exchange(faults.accept_status, 0)) {
              answer(st);
              break;
            }
            if (s->accepted.empty()) {
              answer(kAgain);
              break;
            }
            int fd = s->accepted.front();
            s->accepted.pop_front();
            uint32_t gone = std::exchange(faults.accept_gone_status, 0);
            if (!gone) {
              gone = scenario_faults.accept_gone_status;
            }
            if (gone) {
              /* The peer reset the connection before it was accepted. */
              ::close(fd);
              answer(gone);
              break;
            }
            sockaddr_storage peer{};
            socklen_t pl = sizeof(peer);
            ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl);
            auto n = std::make_unique<msock>();
            int h = 0;
            while (socks.count(h)) {
              h++;
            }
            n->handle = h;
            n->serial = next_serial++;
            n->family = s->family;
            n->type = s->type;
            n->proto = s->proto;
            n->fd = fd;
            n->st = CONNECTED;
            socks[h] = std::move(n);
            uint8_t w[20] = {};
            uint16_t port = 0;
            w[2] = addr_bytes(peer, &port, w + 4);
            std::memcpy(w, &port, 2);
            put_words(box, 0x800C, {cookie, req.param_word(1), kOk, static_cast<uint32_t>(h)}, {}, w, sizeof(w));
            break;
          }
          case 0x7006:
          case 0x7007:
            req_send(s, req, cookie, box);
            break;
          case 0x7009:
            /* Data the socket had not delivered yet goes with it. */
            sim_modem_drop_queued_data(socket_key(static_cast<uint32_t>(s->handle)));
            close_locked(s, box);
            if (scenario_faults.close_delay_ms) {
              /* A slow network: the answer comes later in firmware time. */
              outbox later;
              put_words(later, resp, {cookie, req.param_word(1), std::exchange(faults.close_status, 0)});
              delay(later, scenario_faults.close_delay_ms);
            } else {
              answer(std::exchange(faults.close_status, 0));
            }
            break;
          case 0x7003: {
            uint32_t level = req.param_word(2), opt = req.param_word(3);
            s->opts[(uint64_t{level} << 32) | opt] = {req.data.begin(), req.data.end()};
            if (level == 8 && opt == 0x1004 && s->fd >= 0) {
              int one = 1;
              ::setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            }
            if (level == 256 && opt == 0x7005 && req.data.size() >= 4) {
              /* Connection id asked for: reported as in use both ways. */
              uint32_t both = req.data[0] ? 3 : 0;
              s->opts[(uint64_t{256} << 32) | 0x7006] = std::vector<uint8_t>(4, 0);
              std::memcpy(s->opts[(uint64_t{256} << 32) | 0x7006].data(), &both, 4);
            }
            answer(kOk);
            break;
          }
          case 0x7004:
            req_getopt(s, req, cookie, box);
            break;
          default:
            answer(kOpNotSupp);
            break;
        }
      }
    }
  }
  flush(box);
}

/* Reads at most room bytes (datagram sockets read only with room for a
 * whole one). */
void service::io_read(msock *s, size_t room, outbox &box) {
  uint8_t buf[kRxChunk];
  room = std::min(room, sizeof(buf));
  uint32_t h = static_cast<uint32_t>(s->handle);
  sockaddr_storage from{};
  socklen_t fl = sizeof(from);
  ssize_t n;
  if (s->tls) {
    n = s->tls->read(buf, room);
    if (n == -1) {
      return;
    }
    if (n == -2) {
      errno = ECONNRESET;
      n = -1;
    }
  } else if (s->stream()) {
    n = ::recv(s->fd, buf, room, 0);
  } else {
    n = ::recvfrom(s->fd, buf, room, 0, reinterpret_cast<sockaddr *>(&from), &fl);
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  if (n < 0 && !s->stream()) {
    /* A datagram error (an ICMP answer) is the socket's, not the end. */
    put_words(box, 0x9003, {h, status_of(errno)});
    return;
  }
  if (n <= 0 && s->stream()) {
    s->eof = true;
    put_words(box, 0x9003, {h, n == 0 ? kNotConn : status_of(errno)});
    return;
  }
  std::vector<uint8_t> data(buf, buf + n);
  if (s->stream()) {
    put_words(box, 0x9001, {h, 0}, std::move(data));
    return;
  }
  if (s->tls) {
    fl = sizeof(from);
    ::getpeername(s->fd, reinterpret_cast<sockaddr *>(&from), &fl);
  }
  uint8_t a[16];
  uint16_t port = 0;
  uint8_t alen = addr_bytes(from, &port, a);
  put_words(box, 0x9001, {h, uint32_t{port} | (uint32_t{alen} << 16)}, std::move(data), a, alen);
}

void service::io_write(msock *s, outbox &box) {
  while (!s->out.empty()) {
    pending_send &p = s->out.front();
    const uint8_t *d = p.data.data() + p.off;
    size_t left = p.data.size() - p.off;
    ssize_t n;
    int err = 0;
    if (s->tls) {
      int rc = s->tls->write(d, left);
      n = rc;
      if (rc == -1) {
        /* The session wants the same bytes again: at the next room. */
        return;
      }
      if (rc == -2) {
        err = ECONNRESET;
      } else if (rc == -3) {
        err = EMSGSIZE;
      }
    } else if (p.to_set && !s->stream()) {
      n = ::sendto(s->fd, d, left, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&p.to), p.tolen);
    } else {
      n = ::send(s->fd, d, left, MSG_NOSIGNAL);
    }
    uint32_t h = static_cast<uint32_t>(s->handle);
    if (!err && n < 0) {
      const bool would_block = errno == EAGAIN || errno == EWOULDBLOCK;
      if (errno == EINTR || (would_block && !s->plain_stream())) {
        return; /* a datagram goes whole once the host socket has room */
      }
      if (!would_block) {
        err = errno;
      } else if (p.off == 0) {
        /* Nothing fits: the library waits under flow control and sends
         * again once the host socket has room. */
        flow_full(s, box);
        put_words(box, p.resp, {p.cookie, h, kAgain, 0});
        s->out.pop_front();
        continue;
      }
    }
    if (err) {
      put_words(box, p.resp, {p.cookie, h, status_of(err), 0});
      s->out.pop_front();
      continue;
    }
    if (n > 0) {
      p.off += static_cast<size_t>(n);
    }
    /* A plain stream's send is answered with what the host socket took
     * before it filled: the library sends the rest. */
    const bool stopped = n < 0 || (s->plain_stream() && p.off < p.data.size());
    if (!s->stream() || p.off == p.data.size() || stopped) {
      auto bytes = static_cast<uint32_t>(s->stream() ? p.off : p.data.size());
      outbox later;
      outbox &answers = scenario_faults.send_delay_ms ? later : box;
      put_words(answers, p.resp, {p.cookie, h, kOk, bytes});
      if (p.sendcb) {
        put_words(answers, 0x9005, {h, kOk, bytes});
      }
      s->out.pop_front();
      if (!later.empty()) {
        delay(later, scenario_faults.send_delay_ms);
      }
    }
  }
}

void service::io_socket(msock *s, short revents, size_t room, outbox &box) {
  uint32_t h = static_cast<uint32_t>(s->handle);
  switch (s->st) {
    case CONNECTING: {
      if (!(revents & (POLLOUT | POLLERR | POLLHUP))) {
        return;
      }
      int err = 0;
      socklen_t l = sizeof(err);
      ::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &l);
      s->st = err ? IDLE : CONNECTED;
      put_words(box, 0x8002, {s->nb_flag, h, status_of(err)});
      return;
    }
    case LISTENING:
      if (revents & POLLIN) {
        int fd = ::accept4(s->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          s->accepted.push_back(fd);
          put_words(box, 0x9002, {h});
        }
      }
      return;
    case HANDSHAKING: {
      int rc = s->tls->handshake();
      if (rc == 1) {
        return;
      }
      if (rc == 0) {
        s->st = CONNECTED;
        put_words(box, 0x9082, {h, kOk});
      } else {
        s->tls.reset();
        s->st = IDLE;
        put_words(box, 0x9082, {h, kProto});
      }
      return;
    }
    default:
      if (s->full && (revents & (POLLOUT | POLLERR | POLLHUP))) {
        flow_room(s, box);
      }
      if (s->stream() && s->st != CONNECTED) {
        return; /* a host stream socket that never connected reads as hung up */
      }
      if (revents & POLLOUT) {
        io_write(s, box);
      }
      /* A stream that ended while the loop waited (the modem reset it and
       * shut its host socket down) has had its end reported: reading the
       * shut-down socket now would report a clean end after the reset. */
      if ((revents & (POLLIN | POLLERR | POLLHUP)) && room && !s->eof) {
        io_read(s, room, box);
      }
      return;
  }
}

void service::io_main() {
  for (;;) {
    const sim_modem_rx_usage usage = sim_modem_rx_usage_get();
    std::vector<pollfd> pfds{{wake_[0], POLLIN, 0}};
    std::vector<int> handles{-1};
    std::vector<uint64_t> serials{0};
    std::vector<bool> held{false};
    std::vector<size_t> rooms{0};
    int timeout = 200;
    {
      std::lock_guard<std::mutex> g(mu);
      if (flow_on) {
        timeout = static_cast<int>(std::clamp<int64_t>(flow_until - steady_ms(), 0, timeout));
      }
      auto reads = [](const msock &s) { return s.fd >= 0 && !s.eof && (s.st == CONNECTED || (!s.stream() && s.st == IDLE)); };
      const size_t for_sockets = usage.size > kRxReserve ? usage.size - kRxReserve : usage.size;
      /* A fixed share for each of the library's eight sockets: data a host
       * leaves unread never eats into another socket's share. */
      const size_t share = for_sockets / kLibrarySockets;
      size_t free_total = for_sockets > usage.used ? for_sockets - usage.used : 0;
      for (auto &[h, s] : socks) {
        if (s->fd < 0 || (s->stream() && s->st == IDLE)) {
          continue; /* nothing to watch before a connect or listen */
        }
        short ev = 0;
        bool tls_held = false;
        size_t room = 0;
        switch (s->st) {
          case CONNECTING:
            ev = POLLOUT;
            break;
          case LISTENING:
            ev = POLLIN;
            break;
          case HANDSHAKING:
            ev = static_cast<short>(POLLIN | (s->tls->wants_write() ? POLLOUT : 0));
            if (s->datagram_tls) {
              timeout = std::min(timeout, 20);
            }
            break;
          default:
            if (reads(*s)) {
              auto it = usage.by_key.find(socket_key(static_cast<uint32_t>(h)));
              const size_t mine = it == usage.by_key.end() ? 0 : it->second;
              if (!s->stream()) {
                /* A whole datagram, when the socket holds nothing. */
                bool may = mine == 0 && free_total >= kRxChunk;
                room = may ? kRxChunk : 0;
              } else {
                room = std::min({share > mine ? share - mine : 0, free_total, kRxChunk}) & ~size_t{7};
                if (room < kRxMinRead) {
                  room = 0;
                }
              }
              free_total -= room;
              if (room) {
                ev |= POLLIN;
                /* The rest of a TLS record longer than one read waits inside
                 * the session, not on the host socket. */
                tls_held = s->tls && s->tls->pending();
                if (tls_held) {
                  timeout = 0;
                }
              } else {
                timeout = std::min(timeout, 2);
              }
            }
            if (!s->out.empty() || s->full) {
              ev |= POLLOUT;
            }
            break;
        }
        if (ev == 0) {
          /* Nothing to read or write now: a host socket that hung up or
           * was reset (or one whose share is used up) would report that at
           * once on every round, and the loop would spin. */
          continue;
        }
        pfds.push_back({s->fd, ev, 0});
        handles.push_back(h);
        serials.push_back(s->serial);
        held.push_back(tls_held);
        rooms.push_back(room);
      }
    }
    const int ready = ::poll(pfds.data(), pfds.size(), timeout);
    io_rounds++;
    if (ready == 0) {
      io_idle_rounds++;
    }
    char drain[64];
    while (::read(wake_[0], drain, sizeof(drain)) > 0) {
    }
    /* Under the modem core's lock, as requests are handled: no close
     * comes between reading a socket and sending what it read, so no event
     * of a closed socket reaches a later one that took its handle. */
    sim_modem_locked([&] {
      outbox box;
      {
        std::lock_guard<std::mutex> g(mu);
        for (size_t i = 1; i < pfds.size(); i++) {
          auto it = socks.find(handles[i]);
          if (it == socks.end() || it->second->fd != pfds[i].fd || it->second->serial != serials[i]) {
            continue;
          }
          msock *s = it->second.get();
          short rev = pfds[i].revents;
          if (s->st == HANDSHAKING && s->datagram_tls) {
            rev |= POLLIN; /* the retransmission timer runs inside the step */
          }
          if (held[i] && s->tls) {
            rev |= POLLIN;
          }
          if (rev) {
            io_socket(s, rev, rooms[i], box);
          }
        }
        flow_expire(box);
      }
      flush(box);
    });
  }
}


bool service::load_section(const std::string &json, std::string *error) {
  sim_modem_sock_faults f;
  if (!json.empty()) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) {
      *error = "not an object";
      return false;
    }
    auto num = [&](const char *key, uint32_t *out) {
      const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), key);
      if (item && cJSON_IsNumber(item)) {
        *out = static_cast<uint32_t>(item->valuedouble);
      }
    };
    num("connect_status", &f.connect_status);
    num("send_status", &f.send_status);
    num("icmp_delay_ms", &f.icmp_delay_ms);
    num("dns_delay_ms", &f.dns_delay_ms);
    num("send_delay_ms", &f.send_delay_ms);
    num("close_delay_ms", &f.close_delay_ms);
    num("accept_gone_status", &f.accept_gone_status);
    num("icmp_ip_options", &f.icmp_ip_options);
    f.icmp_silent = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root.get(), "icmp_silent"));
  }
  std::lock_guard<std::mutex> g(mu);
  scenario_faults = f;
  return true;
}

}  // namespace

void sim_modem_sock_modem_started(void) { g_service.close_all(); }

void sim_modem_sock_install(void) {
  g_service.install();
  static const bool observing = [] {
    sim_modem_pdn_observe([](int pdn_id, bool first, bool up) { g_service.pdn_changed(pdn_id, first, up); });
    return true;
  }();
  (void)observing;
  sim_modem_service_register(kClientIp, [](sim_modem_request &req) { g_service.handle(req); });
  sim_modem_scenario_section_register("dns", dns_table_load);
  sim_modem_scenario_section_register(
      "sockets", [](const std::string &json, std::string *error) { return g_service.load_section(json, error); });
  std::string ignored;
  (void)dns_table_load("", &ignored);
  (void)g_service.load_section("", &ignored);
#ifdef SIM_MODEM_HAVE_AT_SERVICE
  sim_modem_cmng_at_register();
#endif
}

void sim_modem_sock_faults_set(const sim_modem_sock_faults &faults) {
  std::lock_guard<std::mutex> g(g_service.mu);
  g_service.faults = faults;
}

void sim_modem_sock_flow_control(bool on) { sim_modem_send_words(kClientIp, 0x9004, {0, on ? 3u : 2u}); }

void sim_modem_sock_reset(int handle, uint32_t status) {
  sim_modem_post([handle, status] {
    outbox box;
    {
      std::lock_guard<std::mutex> g(g_service.mu);
      auto it = g_service.socks.find(handle);
      if (it == g_service.socks.end()) {
        return;
      }
      msock *s = it->second.get();
      s->tls.reset();
      if (s->fd >= 0) {
        ::shutdown(s->fd, SHUT_RDWR);
      }
      s->eof = true;
      put_words(box, 0x9003, {static_cast<uint32_t>(handle), status});
    }
    flush(box);
  });
}

void sim_modem_sock_status_notify(int handle, uint32_t kind) {
  sim_modem_send_words(kClientIp, 0x9004, {static_cast<uint32_t>(handle), kind});
}

std::vector<sim_modem_sock_send_record> sim_modem_sock_sends(void) {
  std::lock_guard<std::mutex> g(g_service.mu);
  return {g_service.sends.begin(), g_service.sends.end()};
}

void sim_modem_sock_sends_clear(void) {
  std::lock_guard<std::mutex> g(g_service.mu);
  g_service.sends.clear();
}

size_t sim_modem_sock_open_count(void) {
  std::lock_guard<std::mutex> g(g_service.mu);
  return g_service.socks.size();
}

sim_modem_sock_io_rounds sim_modem_sock_io_rounds_get(void) {
  return {g_service.io_rounds.load(), g_service.io_idle_rounds.load()};
}
