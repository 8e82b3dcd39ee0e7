/*
 * The modem core's IP gateway: owns the host UDP sockets that carry the
 * datagrams of raw packet sockets (one per socket, source address and
 * port), the thread that turns their answers back into whole IPv4 or IPv6
 * packets addressed to the original source, and the PDN test hook.
 * ICMP echo stays with the IP service, which answers it itself.
 *
 *   AT%XSIMPDN=<cid>,<0|1>[,<delay ms>]
 *     answers OK; after the delay (default 0) activates (1) or deactivates
 *     (0) the context as "AT+CGACT" would and sends "+CGEV: ME PDN ACT <cid>"
 *     or "+CGEV: NW PDN DEACT <cid>" while "AT+CGEREP" is 1; deactivation
 *     also ends every raw socket with a network-down error, as the network
 *     taking the connection away would.
 */
#include "ip_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "outside.h"
#include "sim_modem/at.h"
#include "sim_modem/modem.h"

namespace {

constexpr uint16_t kClientIp = 4;
constexpr uint16_t kNtfData = 0x9001;
constexpr uint16_t kNtfError = 0x9003;
constexpr uint32_t kStatusNetDown = 15;
constexpr uint8_t kProtoUdp = 17;
constexpr auto kFlowIdle = std::chrono::seconds(60);

/* Where a relayed datagram came from: the raw socket, the source address
 * (4 or 16 bytes) and port. */
struct flow_key {
  uint32_t handle;
  std::vector<uint8_t> src;
  uint16_t sport;
  bool operator<(const flow_key &o) const { return std::tie(handle, src, sport) < std::tie(o.handle, o.src, o.sport); }
};

struct flow {
  int fd = -1;
  std::chrono::steady_clock::time_point last;
};

uint32_t sum16(const uint8_t *p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    sum += (uint32_t{p[i]} << 8) | p[i + 1];
  }
  if (n & 1) {
    sum += uint32_t{p[n - 1]} << 8;
  }
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

/* A UDP datagram from (src, sport) to (dst, dport) as a whole IP packet. */
std::vector<uint8_t> udp_packet(const std::vector<uint8_t> &src, uint16_t sport, const std::vector<uint8_t> &dst,
                                uint16_t dport, const uint8_t *payload, size_t len) {
  const bool v6 = src.size() == 16;
  const size_t ip_len = v6 ? 40 : 20;
  const size_t udp_len = 8 + len;
  std::vector<uint8_t> pkt(ip_len + udp_len, 0);
  uint8_t *udp = pkt.data() + ip_len;
  put16(udp, sport);
  put16(udp + 2, dport);
  put16(udp + 4, static_cast<uint16_t>(udp_len));
  std::memcpy(udp + 8, payload, len);
  uint32_t pseudo = sum16(src.data(), src.size()) + sum16(dst.data(), dst.size()) + kProtoUdp +
                    static_cast<uint32_t>(udp_len);
  if (v6) {
    pkt[0] = 0x60;
    put16(pkt.data() + 4, static_cast<uint16_t>(udp_len));
    pkt[6] = kProtoUdp;
    pkt[7] = 64;
    std::memcpy(pkt.data() + 8, src.data(), 16);
    std::memcpy(pkt.data() + 24, dst.data(), 16);
  } else {
    pkt[0] = 0x45;
    put16(pkt.data() + 2, static_cast<uint16_t>(pkt.size()));
    pkt[8] = 64;
    pkt[9] = kProtoUdp;
    std::memcpy(pkt.data() + 12, src.data(), 4);
    std::memcpy(pkt.data() + 16, dst.data(), 4);
    put16(pkt.data() + 10, fold(sum16(pkt.data(), 20)));
  }
  uint16_t cs = fold(sum16(udp, udp_len, pseudo));
  put16(udp + 6, cs == 0 ? 0xFFFF : cs);
  return pkt;
}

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
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (it->first.handle == handle) {
        ::close(it->second.fd);
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
    wake();
  }

  bool send(uint32_t handle, std::span<const uint8_t> pkt);

  /* Ends every raw socket: the connection is gone. */
  void pdn_down() {
    std::vector<uint32_t> handles;
    {
      std::lock_guard<std::mutex> g(mu_);
      handles.assign(handles_.begin(), handles_.end());
    }
    for (uint32_t h : handles) {
      sim_modem_send_words(kClientIp, kNtfError, {h, kStatusNetDown});
    }
  }

 private:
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

  std::mutex mu_;
  std::set<uint32_t> handles_;
  std::map<flow_key, flow> flows_;
  bool started_ = false;
  int wake_[2] = {-1, -1};
};

gateway &g_gateway = *new gateway;

bool gateway::send(uint32_t handle, std::span<const uint8_t> pkt) {
  if (pkt.empty()) {
    return false;
  }
  const int version = pkt[0] >> 4;
  size_t ip_len;
  uint8_t proto;
  size_t total;
  size_t addr_len;
  size_t src_at;
  if (version == 4 && pkt.size() >= 20) {
    ip_len = (pkt[0] & 0x0F) * 4u;
    total = (size_t{pkt[2]} << 8) | pkt[3];
    proto = pkt[9];
    addr_len = 4;
    src_at = 12;
    if (ip_len < 20 || ((pkt[6] & 0x3F) | pkt[7]) != 0) {
      return false; /* fragments are not relayed */
    }
  } else if (version == 6 && pkt.size() >= 40) {
    ip_len = 40;
    total = 40 + ((size_t{pkt[4]} << 8) | pkt[5]);
    proto = pkt[6];
    addr_len = 16;
    src_at = 8;
  } else {
    return false;
  }
  if (proto != kProtoUdp || total > pkt.size() || total < ip_len + 8) {
    return false;
  }
  const uint8_t *udp = pkt.data() + ip_len;
  const uint16_t sport = static_cast<uint16_t>((udp[0] << 8) | udp[1]);
  const uint16_t dport = static_cast<uint16_t>((udp[2] << 8) | udp[3]);
  const size_t udp_len = (size_t{udp[4]} << 8) | udp[5];
  if (udp_len < 8 || ip_len + udp_len > total) {
    return false;
  }
  flow_key key{handle, {pkt.begin() + static_cast<std::ptrdiff_t>(src_at),
                        pkt.begin() + static_cast<std::ptrdiff_t>(src_at + addr_len)},
               sport};
  sockaddr_storage to{};
  socklen_t tolen;
  if (addr_len == 4) {
    auto *in = reinterpret_cast<sockaddr_in *>(&to);
    in->sin_family = AF_INET;
    in->sin_port = htons(dport);
    std::memcpy(&in->sin_addr, pkt.data() + 16, 4);
    tolen = sizeof(*in);
  } else {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&to);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(dport);
    std::memcpy(&in6->sin6_addr, pkt.data() + 24, 16);
    tolen = sizeof(*in6);
  }
  std::lock_guard<std::mutex> g(mu_);
  start_locked();
  auto it = flows_.find(key);
  if (it == flows_.end()) {
    int fd = ::socket(addr_len == 4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return true; /* taken and lost, as a full network would */
    }
    it = flows_.emplace(key, flow{fd, {}}).first;
    wake();
  }
  it->second.last = std::chrono::steady_clock::now();
  (void)::sendto(it->second.fd, udp + 8, udp_len - 8, 0, reinterpret_cast<sockaddr *>(&to), tolen);
  return true;
}

void gateway::io_main() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    std::vector<flow_key> keys;
    {
      std::lock_guard<std::mutex> g(mu_);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = flows_.begin(); it != flows_.end();) {
        if (now - it->second.last > kFlowIdle) {
          ::close(it->second.fd);
          it = flows_.erase(it);
          continue;
        }
        fds.push_back({it->second.fd, POLLIN, 0});
        keys.push_back(it->first);
        ++it;
      }
    }
    if (::poll(fds.data(), fds.size(), 1000) <= 0) {
      continue;
    }
    if (fds[0].revents) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof(drain)) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); i++) {
      if (!(fds[i].revents & POLLIN)) {
        continue;
      }
      std::vector<std::vector<uint8_t>> packets;
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = flows_.find(keys[i - 1]);
        if (it == flows_.end() || it->second.fd != fds[i].fd) {
          continue;
        }
        for (;;) {
          sockaddr_storage from{};
          socklen_t fromlen = sizeof(from);
          ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
          if (n < 0) {
            break;
          }
          std::vector<uint8_t> src;
          uint16_t port;
          if (from.ss_family == AF_INET) {
            auto &in = reinterpret_cast<const sockaddr_in &>(from);
            const auto *b = reinterpret_cast<const uint8_t *>(&in.sin_addr);
            src.assign(b, b + 4);
            port = ntohs(in.sin_port);
          } else {
            auto &in6 = reinterpret_cast<const sockaddr_in6 &>(from);
            const auto *b = reinterpret_cast<const uint8_t *>(&in6.sin6_addr);
            src.assign(b, b + 16);
            port = ntohs(in6.sin6_port);
          }
          /* Room for the headers in the library's 1500-byte packets. */
          if (src.size() != it->first.src.size() || static_cast<size_t>(n) + 48 > 1500) {
            continue;
          }
          it->second.last = std::chrono::steady_clock::now();
          packets.push_back(udp_packet(src, port, it->first.src, it->first.sport, buf.data(), static_cast<size_t>(n)));
        }
      }
      for (auto &p : packets) {
        sim_modem_send_words(kClientIp, kNtfData, {keys[i - 1].handle, 0}, p);
      }
    }
  }
}

/* "+CGEREP" is 1. On the modem thread. */
bool cgerep_on() { return sim_modem_at_execute("AT+CGEREP?").rfind("+CGEREP: 1", 0) == 0; }

void pdn_change(int cid, bool up) {
  const std::string c = std::to_string(cid);
  /* The network's doing: not "AT+CGACT", whose own events name the ME. */
  sim_modem_pdn_set_active(cid, up);
  if (!up) {
    g_gateway.pdn_down();
  }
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

bool sim_modem_ip_gateway_send(uint32_t handle, std::span<const uint8_t> pkt) { return g_gateway.send(handle, pkt); }
