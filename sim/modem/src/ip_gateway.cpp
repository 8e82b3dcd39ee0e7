/*
 * The modem core's IP gateway: owns the user-mode network (libslirp) that
 * carries the whole IPv4 packets of raw packet sockets (the PPP bridge's)
 * to the machine's loopback services, one network per socket, the thread
 * that drives them, and the PDN test hook.
 *
 * The network of a socket is the connection's: the host behind the socket
 * has the context's IPv4 address, and the context's gateway address stands
 * for the machine's loopback (TCP, UDP and ICMP echo to it reach 127.0.0.1,
 * the answers come back from the gateway). The network puts the host's
 * fragments together and fragments its answers to the connection's MTU. Packets and fragments to any other address and IPv6 packets are
 * dropped: nothing leaves the machine.
 *
 *   AT%XSIMPDN=<cid>,<0|1>[,<delay ms>]
 *     answers OK; after the delay (default 0) activates (1) or deactivates
 *     (0) the context as "AT+CGACT" would and sends "+CGEV: ME PDN ACT <cid>"
 *     or "+CGEV: NW PDN DEACT <cid>" while "AT+CGEREP" is 1; deactivation
 *     also ends every socket on the connection with a network-down error,
 *     as the network taking the connection away would.
 */
#include "ip_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <slirp/libslirp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "outside.h"
#include "sim_modem/at.h"
#include "sim_modem/modem.h"

namespace {

constexpr uint16_t kClientIp = 4;
constexpr uint16_t kNtfData = 0x9001;
constexpr size_t kEthHeader = 14;
constexpr uint16_t kEthIp = 0x0800, kEthArp = 0x0806;
/* Link-layer addresses of the two ends of the user-mode network's Ethernet:
 * the host behind the socket and the network itself. */
constexpr uint8_t kHostMac[6] = {0x02, 0x00, 0x5E, 0x00, 0x53, 0x01};
constexpr uint8_t kNetMac[6] = {0x52, 0x55, 0x0A, 0x00, 0x02, 0x02};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

std::vector<uint8_t> eth_frame(uint16_t type, const uint8_t *payload, size_t len) {
  std::vector<uint8_t> f(kEthHeader + len);
  std::memcpy(f.data(), kNetMac, 6);
  std::memcpy(f.data() + 6, kHostMac, 6);
  put16(f.data() + 12, type);
  std::memcpy(f.data() + kEthHeader, payload, len);
  return f;
}

/* An ARP packet from the host's end: op 1 request, 2 reply. */
std::vector<uint8_t> arp_frame(uint16_t op, const uint8_t sip[4], const uint8_t *tha, const uint8_t tip[4]) {
  uint8_t a[28] = {0, 1, 8, 0, 6, 4};
  put16(a + 6, op);
  std::memcpy(a + 8, kHostMac, 6);
  std::memcpy(a + 14, sip, 4);
  std::memcpy(a + 18, tha, 6);
  std::memcpy(a + 24, tip, 4);
  return eth_frame(kEthArp, a, sizeof(a));
}

struct timer {
  SlirpTimerCb cb;
  void *cb_opaque;
  int64_t expire_ms = -1;
};

/* One socket's network. Used on the gateway thread only. */
struct network {
  uint32_t handle = 0;
  Slirp *slirp = nullptr;
  in_addr gateway{};
  /* The connection's MTU: the largest packet toward the host. */
  size_t mtu = 1500;
  /* The MSS the host's SYN offered, by connection (host port << 16 | the
   * far port): the network's stack sends the segments of its MSS, which
   * the gateway cuts to the host's. */
  std::map<uint32_t, uint16_t> host_mss;
  uint32_t announced = 0; /* the host address the network knows the link address of */
  std::deque<std::vector<uint8_t>> to_slirp; /* frames made while slirp was running */
};

class gateway {
 public:
  void open(uint32_t handle) {
    std::lock_guard<std::mutex> g(mu_);
    start_locked();
    handles_.insert(handle);
  }

  void close(uint32_t handle) {
    std::lock_guard<std::mutex> g(mu_);
    handles_.erase(handle);
    ops_.push_back({handle, {}});
    wake();
  }

  bool send(uint32_t handle, int pdn_id, std::span<const uint8_t> pkt) {
    if (pkt.empty()) {
      return false;
    }
    std::lock_guard<std::mutex> g(mu_);
    start_locked();
    if (handles_.count(handle) == 0) {
      return false;
    }
    ops_.push_back({handle, {pkt.begin(), pkt.end()}, pdn_id});
    wake();
    return true;
  }

 private:
  /* A packet for a socket's network; an empty one closes it. */
  struct op {
    uint32_t handle;
    std::vector<uint8_t> packet;
    int pdn_id = -1;
  };

  void start_locked() {
    if (started_) {
      return;
    }
    started_ = true;
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
      wake_[0] = wake_[1] = -1;
    }
    std::thread([this] { io_main(); }).detach();
  }
  void wake() {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  void io_main();
  network *network_of(uint32_t handle, int pdn_id);
  void input(network *n, const std::vector<uint8_t> &pkt);
  void flush(network *n);
  void drop(uint32_t handle);

  static ssize_t send_packet(const void *buf, size_t len, void *opaque);
  static void to_host(network *n, const uint8_t *ip, size_t len);
  static void learn_mss(network *n, const std::vector<uint8_t> &pkt, size_t total);
  static void guest_error(const char *, void *) {}
  static int64_t clock_get_ns(void *) { return now_ns(); }
  static void *timer_new(SlirpTimerCb cb, void *cb_opaque, void *opaque);
  static void timer_free(void *t, void *opaque);
  static void timer_mod(void *t, int64_t expire_ms, void *) { static_cast<timer *>(t)->expire_ms = expire_ms; }
  static void register_poll_fd(int, void *) {}
  static void unregister_poll_fd(int, void *) {}
  static void notify(void *);

  std::mutex mu_;
  std::set<uint32_t> handles_;
  std::deque<op> ops_;
  bool started_ = false;
  int wake_[2] = {-1, -1};

  /* Gateway thread only. */
  std::map<uint32_t, std::unique_ptr<network>> networks_;
  std::set<timer *> timers_;
  std::vector<pollfd> pollfds_;
};

gateway &g_gateway = *new gateway;

void gateway::notify(void *) { g_gateway.wake(); }

void *gateway::timer_new(SlirpTimerCb cb, void *cb_opaque, void *) {
  auto *t = new timer{cb, cb_opaque};
  g_gateway.timers_.insert(t);
  return t;
}

void gateway::timer_free(void *t, void *) {
  g_gateway.timers_.erase(static_cast<timer *>(t));
  delete static_cast<timer *>(t);
}

/* A frame from the network to the host: IPv4 goes to the socket, an ARP
 * request for the host is answered. */
ssize_t gateway::send_packet(const void *buf, size_t len, void *opaque) {
  auto *n = static_cast<network *>(opaque);
  const auto *f = static_cast<const uint8_t *>(buf);
  if (len < kEthHeader) {
    return static_cast<ssize_t>(len);
  }
  const uint16_t type = static_cast<uint16_t>((f[12] << 8) | f[13]);
  if (type == kEthIp && len - kEthHeader <= n->mtu) {
    to_host(n, f + kEthHeader, len - kEthHeader);
  } else if (type == kEthArp && len >= kEthHeader + 28 && f[kEthHeader + 7] == 1) {
    const uint8_t *a = f + kEthHeader;
    n->to_slirp.push_back(arp_frame(2, a + 24, a + 8, a + 14));
  }
  return static_cast<ssize_t>(len);
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint16_t checksum(const uint8_t *p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    sum += get16(p + i);
  }
  if (n & 1) {
    sum += uint32_t{p[n - 1]} << 8;
  }
  while (sum >> 16) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

/* The TCP segment of a whole IPv4 packet: its header's length and the
 * connection's key (the host's port << 16 | the far port, toward_host
 * telling which port is whose); false for anything else. */
bool tcp_of(const uint8_t *ip, size_t total, bool toward_host, size_t *tcp_off, uint32_t *key) {
  const size_t ihl = (ip[0] & 0x0F) * 4u;
  if (total < ihl + 20 || ip[9] != 6 || (get16(ip + 6) & 0x3FFF) != 0) {
    return false;
  }
  const uint8_t *t = ip + ihl;
  if ((t[12] >> 4) * 4u < 20 || ihl + (t[12] >> 4) * 4u > total) {
    return false;
  }
  *tcp_off = (t[12] >> 4) * 4u;
  const uint32_t sport = get16(t), dport = get16(t + 2);
  *key = toward_host ? (dport << 16 | sport) : (sport << 16 | dport);
  return true;
}

/* A SYN of the host: the MSS it offers (536 without the option, RFC 9293),
 * for the segments toward it; a reset ends the connection's entry. */
void gateway::learn_mss(network *n, const std::vector<uint8_t> &pkt, size_t total) {
  size_t off;
  uint32_t key;
  if (!tcp_of(pkt.data(), total, false, &off, &key)) {
    return;
  }
  const uint8_t *t = pkt.data() + (pkt[0] & 0x0F) * 4u;
  if (t[13] & 0x04) {
    n->host_mss.erase(key);
    return;
  }
  if ((t[13] & 0x12) != 0x02) {
    return;
  }
  uint16_t mss = 536;
  for (size_t at = 20; at < off;) {
    if (t[at] == 0) {
      break;
    }
    if (t[at] == 1) {
      at++;
      continue;
    }
    if (at + 1 >= off || t[at + 1] < 2 || at + t[at + 1] > off) {
      break;
    }
    if (t[at] == 2 && t[at + 1] == 4) {
      mss = get16(t + at + 2);
    }
    at += t[at + 1];
  }
  n->host_mss[key] = std::max<uint16_t>(mss, 1);
}

/* One IPv4 packet of the network to the host; a TCP segment larger than
 * the host's MSS goes as several, each with its share of the data. */
void gateway::to_host(network *n, const uint8_t *ip, size_t len) {
  const size_t total = len >= 20 ? std::min<size_t>(get16(ip + 2), len) : 0;
  size_t off;
  uint32_t key;
  const size_t ihl = total ? (ip[0] & 0x0F) * 4u : 0;
  auto it = n->host_mss.end();
  if (total >= 20 && tcp_of(ip, total, true, &off, &key)) {
    it = n->host_mss.find(key);
    if (ip[ihl + 13] & 0x04) {
      n->host_mss.erase(key);
      it = n->host_mss.end();
    }
  }
  if (it == n->host_mss.end() || total - ihl - off <= it->second) {
    sim_modem_send_words(kClientIp, kNtfData, {n->handle, 0}, std::span<const uint8_t>(ip, len));
    return;
  }
  const size_t mss = it->second, head = ihl + off, data = total - head;
  const uint32_t seq = (uint32_t{get16(ip + ihl + 4)} << 16) | get16(ip + ihl + 6);
  for (size_t at = 0; at < data; at += mss) {
    const size_t chunk = std::min(mss, data - at);
    const bool last = at + chunk == data;
    std::vector<uint8_t> seg(ip, ip + head);
    seg.insert(seg.end(), ip + head + at, ip + head + at + chunk);
    uint8_t *t = seg.data() + ihl;
    put16(seg.data() + 2, static_cast<uint16_t>(seg.size()));
    seg[10] = seg[11] = 0;
    put16(seg.data() + 10, checksum(seg.data(), ihl));
    const uint32_t s = seq + static_cast<uint32_t>(at);
    put16(t + 4, static_cast<uint16_t>(s >> 16));
    put16(t + 6, static_cast<uint16_t>(s));
    if (!last) {
      t[13] &= static_cast<uint8_t>(~0x09);  // FIN and PSH only with the last data
    }
    t[16] = t[17] = 0;
    const size_t tcp_len = seg.size() - ihl;
    const uint32_t pseudo = uint32_t{get16(seg.data() + 12)} + get16(seg.data() + 14) + get16(seg.data() + 16) +
                            get16(seg.data() + 18) + 6 + static_cast<uint32_t>(tcp_len);
    put16(t + 16, checksum(t, tcp_len, pseudo));
    sim_modem_send_words(kClientIp, kNtfData, {n->handle, 0}, seg);
  }
}

network *gateway::network_of(uint32_t handle, int pdn_id) {
  auto it = networks_.find(handle);
  if (it != networks_.end()) {
    return it->second.get();
  }
  std::string gw;
  if (!sim_modem_pdn_ipv4(pdn_id, nullptr, &gw) || gw.empty()) {
    return nullptr;
  }
  auto n = std::make_unique<network>();
  n->handle = handle;
  if (inet_pton(AF_INET, gw.c_str(), &n->gateway) != 1) {
    return nullptr;
  }
  SlirpConfig cfg{};
  cfg.version = 4;
  cfg.in_enabled = true;
  cfg.vhost = n->gateway;
  cfg.vnetmask.s_addr = htonl(0xFFFFFF00);
  cfg.vnetwork.s_addr = n->gateway.s_addr & cfg.vnetmask.s_addr;
  /* No name server, DHCP or TFTP of its own; the gateway is the only
   * address of the network (the packets to others never reach it). */
  cfg.vnameserver = n->gateway;
  cfg.vdhcp_start = n->gateway;
  cfg.disable_dns = true;
  cfg.disable_dhcp = true;
  n->mtu = static_cast<size_t>(sim_modem_pdn_mtu(pdn_id));
  cfg.if_mtu = n->mtu;
  cfg.if_mru = n->mtu;
  static const SlirpCb callbacks = [] {
    SlirpCb cb{};
    cb.send_packet = send_packet;
    cb.guest_error = guest_error;
    cb.clock_get_ns = clock_get_ns;
    cb.timer_new = timer_new;
    cb.timer_free = timer_free;
    cb.timer_mod = timer_mod;
    cb.register_poll_fd = register_poll_fd;
    cb.unregister_poll_fd = unregister_poll_fd;
    cb.notify = notify;
    return cb;
  }();
  n->slirp = slirp_new(&cfg, &callbacks, n.get());
  if (n->slirp == nullptr) {
    return nullptr;
  }
  /* libslirp reads its clock when it polls, and a UDP socket that a
   * datagram opens expires a fixed time after that clock. Before the first
   * poll since the gateway started, or after the networks were gone for a
   * while, the clock is stale: the socket of the new network's first
   * datagram would expire at the next poll, and its answer would be lost.
   * One empty poll of the new network reads the clock now. */
  uint32_t timeout = 0;
  slirp_pollfds_fill(n->slirp, &timeout, [](int, int, void *) { return -1; }, nullptr);
  slirp_pollfds_poll(n->slirp, 0, [](int, void *) { return 0; }, nullptr);
  return networks_.emplace(handle, std::move(n)).first->second.get();
}

/* One packet from the host into its network. Gateway thread. */
void gateway::input(network *n, const std::vector<uint8_t> &pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) {
    return;
  }
  const size_t ihl = (pkt[0] & 0x0F) * 4u;
  const size_t total = (size_t{pkt[2]} << 8) | pkt[3];
  /* Every fragment is checked on its own: the network puts together only
   * the ones to the gateway. */
  if (ihl < 20 || total < ihl || total > pkt.size() || std::memcmp(pkt.data() + 16, &n->gateway, 4) != 0) {
    return;
  }
  uint32_t src;
  std::memcpy(&src, pkt.data() + 12, 4);
  if (src != n->announced) {
    /* Tell the network the host's link address (a gratuitous ARP), so that
     * its answers go out at once. */
    n->announced = src;
    const auto arp = arp_frame(1, pkt.data() + 12, kHostMac, pkt.data() + 12);
    slirp_input(n->slirp, arp.data(), static_cast<int>(arp.size()));
  }
  learn_mss(n, pkt, total);
  const auto frame = eth_frame(kEthIp, pkt.data(), total);
  slirp_input(n->slirp, frame.data(), static_cast<int>(frame.size()));
  flush(n);
}

/* Frames the network's callbacks made for the network itself. */
void gateway::flush(network *n) {
  for (size_t i = 0; i < 16 && !n->to_slirp.empty(); i++) {
    const auto f = std::move(n->to_slirp.front());
    n->to_slirp.pop_front();
    slirp_input(n->slirp, f.data(), static_cast<int>(f.size()));
  }
}

void gateway::drop(uint32_t handle) {
  auto it = networks_.find(handle);
  if (it != networks_.end()) {
    slirp_cleanup(it->second->slirp);
    networks_.erase(it);
  }
}

void gateway::io_main() {
  for (;;) {
    std::deque<op> ops;
    {
      std::lock_guard<std::mutex> g(mu_);
      ops.swap(ops_);
    }
    for (auto &o : ops) {
      if (o.packet.empty()) {
        drop(o.handle);
      } else if (network *n = network_of(o.handle, o.pdn_id)) {
        input(n, o.packet);
      }
    }
    /* Due timers, then the sockets of every network. */
    const int64_t now_ms = now_ns() / 1000000;
    int64_t next_ms = -1;
    for (timer *t : std::vector<timer *>(timers_.begin(), timers_.end())) {
      if (timers_.count(t) == 0 || t->expire_ms < 0) {
        continue;
      }
      if (t->expire_ms <= now_ms) {
        t->expire_ms = -1;
        t->cb(t->cb_opaque);
      } else if (next_ms < 0 || t->expire_ms < next_ms) {
        next_ms = t->expire_ms;
      }
    }
    pollfds_.assign(1, {wake_[0], POLLIN, 0});
    std::vector<network *> polled;
    uint32_t timeout = next_ms < 0 ? 1000 : static_cast<uint32_t>(std::min<int64_t>(next_ms - now_ms, 1000));
    for (auto &[h, n] : networks_) {
      polled.push_back(n.get());
      slirp_pollfds_fill(
          n->slirp, &timeout,
          [](int fd, int events, void *opaque) {
            auto *fds = static_cast<std::vector<pollfd> *>(opaque);
            short ev = 0;
            ev |= (events & SLIRP_POLL_IN) ? POLLIN : 0;
            ev |= (events & SLIRP_POLL_OUT) ? POLLOUT : 0;
            ev |= (events & SLIRP_POLL_PRI) ? POLLPRI : 0;
            fds->push_back({fd, ev, 0});
            return static_cast<int>(fds->size() - 1);
          },
          &pollfds_);
    }
    const int ret = ::poll(pollfds_.data(), pollfds_.size(), static_cast<int>(timeout));
    if (pollfds_[0].revents) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof(drain)) > 0) {
      }
    }
    for (network *n : polled) {
      slirp_pollfds_poll(
          n->slirp, ret < 0,
          [](int idx, void *opaque) {
            const short re = (*static_cast<std::vector<pollfd> *>(opaque))[static_cast<size_t>(idx)].revents;
            int ev = 0;
            ev |= (re & POLLIN) ? SLIRP_POLL_IN : 0;
            ev |= (re & POLLOUT) ? SLIRP_POLL_OUT : 0;
            ev |= (re & POLLPRI) ? SLIRP_POLL_PRI : 0;
            ev |= (re & POLLERR) ? SLIRP_POLL_ERR : 0;
            ev |= (re & POLLHUP) ? SLIRP_POLL_HUP : 0;
            return ev;
          },
          &pollfds_);
      flush(n);
    }
  }
}

/* "+CGEREP" is 1. On the modem thread. */
bool cgerep_on() { return sim_modem_at_execute("AT+CGEREP?").rfind("+CGEREP: 1", 0) == 0; }

void pdn_change(int cid, bool up) {
  const std::string c = std::to_string(cid);
  /* The network's doing: not "AT+CGACT", whose own events name the ME.
   * The sockets on a context that goes down end first (sock_service.cpp). */
  sim_modem_pdn_set_active(cid, up);
  if (cgerep_on()) {
    sim_modem_at_notify((up ? "+CGEV: ME PDN ACT " : "+CGEV: NW PDN DEACT ") + c + "\r\n");
  }
}

std::string handle_xsimpdn(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, 10, &a) || a.form != sim_modem_at_args::SET || a.params.size() < 2 ||
      a.params.size() > 3 || (a.params[1] != "0" && a.params[1] != "1")) {
    return sim_modem_at_error();
  }
  char *end = nullptr;
  const long cid = std::strtol(a.params[0].c_str(), &end, 10);
  if (a.params[0].empty() || *end != '\0' || cid < 0 || cid > 10) {
    return sim_modem_at_error();
  }
  long delay = 0;
  if (a.params.size() == 3) {
    delay = std::strtol(a.params[2].c_str(), &end, 10);
    if (a.params[2].empty() || *end != '\0' || delay < 0 || delay > 600000) {
      return sim_modem_at_error();
    }
  }
  const bool up = a.params[1] == "1";
  if (delay == 0) {
    sim_modem_post([cid, up] { pdn_change(static_cast<int>(cid), up); });
    return sim_modem_at_ok();
  }
  sim_modem_outside_busy();
  std::thread([cid, up, delay] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    sim_modem_post([cid, up] { pdn_change(static_cast<int>(cid), up); });
    sim_modem_outside_idle();
  }).detach();
  return sim_modem_at_ok();
}

const bool g_registered = [] {
  sim_modem_at_register("AT%XSIMPDN", handle_xsimpdn);
  return true;
}();

}  // namespace

void sim_modem_ip_gateway_open(uint32_t handle) { g_gateway.open(handle); }

void sim_modem_ip_gateway_close(uint32_t handle) { g_gateway.close(handle); }

bool sim_modem_ip_gateway_send(uint32_t handle, int pdn_id, std::span<const uint8_t> pkt) {
  return g_gateway.send(handle, pdn_id, pkt);
}
