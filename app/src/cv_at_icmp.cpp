/*
 * ICMP ping ("AT#XPING"): echo requests from a packet data connection to a
 * host, one after another, with each round-trip time and the average
 * reported as URCs to the channel that issued the command.
 *
 * The unit builds whole IPv4 or IPv6 packets (headers and checksums
 * included) and sends them through a raw socket of the modem. The command
 * runs on a hold thread: the whole sequence, waits and intervals included,
 * runs there after "OK", and its channel handles no further line until it
 * ends, while the other channels go on. One sequence at a time: a ping
 * from another channel waits for the running one to end. Each wait and
 * each interval is at most kWaitMaxMs, the whole sequence kSequenceMaxMs.
 * A sequence whose channel goes ends with it: no further request, and no
 * reply reaches any channel. A sequence whose channel's context
 * "AT#XCMUXCLD" moves to the plain UART goes on and reports there.
 *
 * ping_argv, ping_pipe and seqnr belong to the sequence that holds
 * ping_mutex, on its hold thread; nothing else touches them.
 */
#include "cv_at_icmp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_cmd_custom.h"
#include "cv_at_host.h"
#include "cv_main.h"
#include "cv_util.h"
#include "net/socket.h"
#include "rtos/errno.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_icmp, LOG_LEVEL_DBG);

namespace {

constexpr size_t kHostMax = 128;
constexpr size_t kPacketSize = 1500;
constexpr size_t kIpv4HeaderLen = 20;
constexpr size_t kIpv6HeaderLen = 40;
constexpr size_t kIcmpHeaderLen = 8;
constexpr uint16_t kIpv4LenMax = kPacketSize - kIpv4HeaderLen - kIcmpHeaderLen; /* 1472 */
constexpr uint16_t kIpv6LenMax = kPacketSize - kIpv6HeaderLen - kIcmpHeaderLen; /* 1452 */
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoIcmpv6 = 58;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpv6EchoRequest = 128;
constexpr uint8_t kTtl = 64;

struct ping_argv_t {
  zsock_addrinfo *src;
  zsock_addrinfo *dest;
  uint16_t len;
  uint32_t waitms;
  uint16_t count;
  uint32_t interval;
  uint16_t pdn;
};

ping_argv_t ping_argv;
modem_pipe *ping_pipe;
uint8_t seqnr;

/* Where the sequence's URCs go: the pipe its channel's context has now.
 * "AT#XCMUXCLD" moves that context to the plain UART and the sequence goes
 * on there; the pipe the command came on is gone then. Once the hold
 * thread is cut loose from its channel there is no context: the pipe the
 * command came on, whose URCs are dropped. */
modem_pipe *sequence_pipe() {
  modem_pipe *now = cv_at_host_get_current_pipe();
  return now != nullptr ? now : ping_pipe;
}

/* Longest reply wait and interval, in ms. */
constexpr uint32_t kWaitMaxMs = 60000;
/* Longest sequence, count x (reply wait + interval), in ms: the channel
 * takes no line meanwhile. */
constexpr uint64_t kSequenceMaxMs = 3600000;

/* Held by the hold thread that runs a sequence, from its parameters to
 * its end. */
K_MUTEX_DEFINE(ping_mutex);

/* 16-bit ones'-complement sum of len bytes, not yet complemented. */
uint32_t ics_sum(const uint8_t *buf, size_t len, uint32_t sum) {
  for (size_t i = 0; i + 1 < len; i += 2) {
    sum += (uint32_t{buf[i]} << 8) | buf[i + 1];
  }
  if (len & 1) {
    sum += uint32_t{buf[len - 1]} << 8;
  }
  while (sum >> 16) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum;
}

/* The Internet checksum of len bytes; 0 over data holding a correct one. */
uint16_t check_ics(const uint8_t *buf, size_t len) { return static_cast<uint16_t>(~ics_sum(buf, len, 0)); }

/* The ICMPv6 checksum of the message at pkt + 40 (length from the IPv6
 * header), over the pseudo-header and the message. */
uint16_t icmpv6_checksum(const uint8_t *pkt) {
  const size_t payload = (size_t{pkt[4]} << 8) | pkt[5];
  const uint8_t pseudo_tail[8] = {0, 0, pkt[4], pkt[5], 0, 0, 0, kProtoIcmpv6};
  uint32_t sum = ics_sum(pkt + 8, 32, 0); /* source and destination */
  sum = ics_sum(pseudo_tail, sizeof(pseudo_tail), sum);
  sum = ics_sum(pkt + kIpv6HeaderLen, payload, sum);
  return static_cast<uint16_t>(~sum);
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

/* Builds the IPv4 echo request into buf; returns its total length. */
size_t build_ipv4(uint8_t *buf) {
  const size_t total = ping_argv.len + kIpv4HeaderLen + kIcmpHeaderLen;
  buf[0] = 0x45;
  put16(buf + 2, static_cast<uint16_t>(total));
  buf[8] = kTtl;
  buf[9] = kProtoIcmp;
  memcpy(buf + 12, &reinterpret_cast<const net_sockaddr_in *>(ping_argv.src->ai_addr)->sin_addr, 4);
  memcpy(buf + 16, &reinterpret_cast<const net_sockaddr_in *>(ping_argv.dest->ai_addr)->sin_addr, 4);
  put16(buf + 10, check_ics(buf, kIpv4HeaderLen));
  uint8_t *icmp = buf + kIpv4HeaderLen;
  icmp[0] = kIcmpEchoRequest;
  icmp[7] = seqnr;
  for (size_t i = kIcmpHeaderLen; i < kIcmpHeaderLen + ping_argv.len; i++) {
    icmp[i] = static_cast<uint8_t>('0' + (seqnr + i) % 10);
  }
  put16(icmp + 2, check_ics(icmp, total - kIpv4HeaderLen));
  return total;
}

/* Builds the IPv6 echo request into buf; returns its total length. */
size_t build_ipv6(uint8_t *buf) {
  const size_t payload = ping_argv.len + kIcmpHeaderLen;
  buf[0] = 0x60;
  put16(buf + 4, static_cast<uint16_t>(payload));
  buf[6] = kProtoIcmpv6;
  buf[7] = kTtl;
  memcpy(buf + 8, &reinterpret_cast<const net_sockaddr_in6 *>(ping_argv.src->ai_addr)->sin6_addr, 16);
  memcpy(buf + 24, &reinterpret_cast<const net_sockaddr_in6 *>(ping_argv.dest->ai_addr)->sin6_addr, 16);
  uint8_t *icmp = buf + kIpv6HeaderLen;
  icmp[0] = kIcmpv6EchoRequest;
  icmp[7] = seqnr;
  for (size_t k = 0; k < ping_argv.len; k++) {
    icmp[kIcmpHeaderLen + k] = static_cast<uint8_t>('0' + (seqnr + k) % 10);
  }
  put16(icmp + 2, icmpv6_checksum(buf));
  return payload + kIpv6HeaderLen;
}

/* Checks one received packet of n bytes. 1 the reply, 0 wait on (not
 * ours), -1 lost. */
int check_reply(uint8_t *buf, int n, bool ipv4) {
  int header = ipv4 ? kIpv4HeaderLen : kIpv6HeaderLen;
  if (n < header) {
    LOG_WRN("Recv too short: %d B", n);
    return 0;
  }
  int expected;
  uint8_t seq;
  if (ipv4) {
    if (buf[9] != kProtoIcmp) {
      return 0;
    }
    /* The header carries its own length (options make it longer). */
    header = (buf[0] & 0x0F) * 4;
    if (header < static_cast<int>(kIpv4HeaderLen)) {
      return 0;
    }
    if (n < header + static_cast<int>(kIcmpHeaderLen)) {
      LOG_WRN("Recv too short: %d B", n);
      return 0;
    }
    uint16_t hcs = check_ics(buf + header, n - header);
    if (hcs != 0) {
      LOG_ERR("IPv4 HCS error hcs=%d len=%d", hcs, n - header);
      return -1;
    }
    expected = get16(buf + 2);
    seq = buf[header + 7];
  } else {
    if (buf[6] != kProtoIcmpv6) {
      return 0;
    }
    const int payload = get16(buf + 4);
    if (n < header + static_cast<int>(kIcmpHeaderLen) || payload > n - header) {
      LOG_WRN("Recv too short: %d B", n);
      return 0;
    }
    const uint16_t plhcs = get16(buf + 42);
    put16(buf + 42, 0);
    const uint16_t hcs = icmpv6_checksum(buf);
    if (plhcs != hcs) {
      LOG_ERR("IPv6 HCS error plhcs=0x%x hcs=0x%x", plhcs, hcs);
      return -1;
    }
    expected = payload + header;
    seq = buf[47];
  }
  if (seq != seqnr) {
    return 0;
  }
  if (n != expected) {
    LOG_ERR("Length mismatch expected=%d got=%d", expected, n);
    return -1;
  }
  return 1;
}

/* Sets a time-out option; a failure is only logged. */
void set_timeout(int fd, int opt, const char *name) {
  zsock_timeval tv = {ping_argv.waitms / 1000, (ping_argv.waitms % 1000) * 1000};
  if (zsock_setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv)) < 0) {
    LOG_WRN("%s error: %d", name, -errno);
  }
}

/* Waits for the reply to the request sent at sent_ms. Its RTT in ms, or
 * -1 when lost. May sleep. */
int wait_reply(int fd, uint8_t *buf, bool ipv4, int64_t start_ms, int64_t sent_ms) {
  for (;;) {
    const int64_t remaining = static_cast<int64_t>(ping_argv.waitms) - (k_uptime_get() - start_ms);
    zsock_pollfd fds = {fd, ZSOCK_POLLIN, 0};
    int ret = remaining > 0 ? zsock_poll(&fds, 1, static_cast<int>(remaining)) : 0;
    if (ret == 0) {
      LOG_WRN("Ping timeout");
      return -1;
    }
    if (ret < 0) {
      LOG_ERR("zsock_poll() error: %d", -errno);
      return -1;
    }
    int n = static_cast<int>(zsock_recv(fd, buf, kPacketSize, 0));
    const int64_t now = k_uptime_get();
    if (n <= 0) {
      if (n == 0 || errno == EAGAIN) {
        LOG_WRN("Recv too short: %d B", n);
        continue;
      }
      LOG_ERR("zsock_recv() error: %d ret=%d", -errno, n);
      return -1;
    }
    int verdict = check_reply(buf, n, ipv4);
    if (verdict < 0) {
      return -1;
    }
    if (verdict > 0) {
      return static_cast<int>(now - sent_ms);
    }
  }
}

/* One echo request and its reply. The RTT in ms, or -1 when lost. May
 * sleep. */
int ping_once() {
  uint8_t *buf = static_cast<uint8_t *>(calloc(1, kPacketSize));
  if (buf == nullptr) {
    LOG_ERR("Ping alloc failed: %d B", static_cast<int>(kPacketSize));
    return -1;
  }
  seqnr++;
  const bool ipv4 = ping_argv.src->ai_family == NET_AF_INET;
  const size_t total = ipv4 ? build_ipv4(buf) : build_ipv6(buf);
  int rtt = -1;
  int fd = zsock_socket(ping_argv.src->ai_family, NET_SOCK_RAW, 0);
  if (fd < 0) {
    LOG_ERR("zsock_socket() error: %d", -errno);
    free(buf);
    return -1;
  }
  do {
    if (ping_argv.pdn != 0) {
      /* The host names a context; the socket binds to that context's PDN. */
      const int pdn = cv_util_pdn_id_get(static_cast<uint8_t>(ping_argv.pdn));
      if (pdn < 0) {
        break;
      }
      if (zsock_setsockopt(fd, SOL_SOCKET, SO_BINDTOPDN, &pdn, sizeof(pdn)) < 0) {
        LOG_WRN("SO_BINDTOPDN error: %d", -errno);
        break;
      }
      LOG_DBG("%s: Use PDN: %d", __func__, pdn);
    }
    set_timeout(fd, SO_SNDTIMEO, "SO_SNDTIMEO");
    set_timeout(fd, SO_RCVTIMEO, "SO_RCVTIMEO");
    const int64_t start_ms = k_uptime_get();
    /* The modem's raw sockets take no send without an address. */
    ssize_t sent = zsock_sendto(fd, buf, total, 0, ping_argv.dest->ai_addr, ping_argv.dest->ai_addrlen);
    if (sent <= 0) {
      LOG_ERR("zsock_send() error: %d", sent < 0 ? -errno : 0);
      break;
    }
    rtt = wait_reply(fd, buf, ipv4, start_ms, k_uptime_get());
    if (rtt >= 0) {
      (void)urc_send_to(sequence_pipe(), "#XPING: %d.%03d seconds\r\n", rtt / 1000, rtt % 1000);
    }
  } while (false);
  (void)zsock_close(fd);
  free(buf);
  return rtt;
}

/* The ping sequence, on the command's hold thread. May sleep. */
void ping_task() {
  int sum = 0;
  int received = 0;
  int rtt_min = 0;
  int rtt_max = 0;
  for (int i = 0; i < ping_argv.count; i++) {
    /* A reply counts by its arrival: on a near peer it comes back within
     * the millisecond, a round trip of 0. */
    int rtt = ping_once();
    if (rtt >= 0) {
      sum += rtt;
      rtt_min = received == 0 || rtt < rtt_min ? rtt : rtt_min;
      rtt_max = rtt > rtt_max ? rtt : rtt_max;
      received++;
    }
    if (!cv_at_host_hold_sleep(static_cast<int32_t>(ping_argv.interval))) {
      LOG_INF("Ping channel gone, sequence ended after %d of %d", i + 1, ping_argv.count);
      break;
    }
  }
  const int lost = ping_argv.count - received;
  LOG_INF("Packets sent=%d received=%d lost=%d (%d%% loss)", ping_argv.count, received, lost,
          lost * 100 / ping_argv.count);
  if (received > 1) {
    const int avg = (sum + received / 2) / received;
    (void)urc_send_to(sequence_pipe(), "#XPING: average %d.%03d seconds\r\n", avg / 1000, avg % 1000);
    LOG_INF("RTT min=%dms max=%dms avg=%dms", rtt_min, rtt_max, sum / received);
  }
  zsock_freeaddrinfo(ping_argv.src);
  zsock_freeaddrinfo(ping_argv.dest);
  ping_argv.src = nullptr;
  ping_argv.dest = nullptr;
}

/* Reads the optional parameters and resolves both ends; submits the
 * sequence. May sleep. */
int ping_start(const char *host) {
  zsock_addrinfo *dest = nullptr;
  int err = zsock_getaddrinfo(host, nullptr, nullptr, &dest);
  if (err || dest == nullptr) {
    LOG_ERR("zsock_getaddrinfo(dest) error: %d", err);
    return -EAGAIN;
  }
  char ip[NET_INET6_ADDRSTRLEN] = "";
  if (dest->ai_family == NET_AF_INET) {
    if (ping_argv.len > kIpv4LenMax) {
      LOG_ERR("Ping length too long for %s: len=%u max=%d", "IPv4", ping_argv.len, kIpv4LenMax);
      zsock_freeaddrinfo(dest);
      return -EINVAL;
    }
    LOG_INF("Ping target's IPv4 address");
    util_get_ip_addr(ping_argv.pdn, ip, nullptr);
    if (ip[0] == '\0') {
      LOG_ERR("Local IPv4 address not found");
      zsock_freeaddrinfo(dest);
      return -EPERM;
    }
  } else if (dest->ai_family == NET_AF_INET6) {
    if (ping_argv.len > kIpv6LenMax) {
      LOG_ERR("Ping length too long for %s: len=%u max=%d", "IPv6", ping_argv.len, kIpv6LenMax);
      zsock_freeaddrinfo(dest);
      return -EINVAL;
    }
    LOG_INF("Ping target's IPv6 address");
    util_get_ip_addr(ping_argv.pdn, nullptr, ip);
    if (ip[0] == '\0') {
      LOG_ERR("Local IPv6 address not found");
      zsock_freeaddrinfo(dest);
      return -EPERM;
    }
  } else {
    LOG_ERR("Address family not supported: %d", dest->ai_family);
    zsock_freeaddrinfo(dest);
    return -EAFNOSUPPORT;
  }
  zsock_addrinfo *src = nullptr;
  err = zsock_getaddrinfo(ip, nullptr, nullptr, &src);
  if (err || src == nullptr) {
    LOG_ERR("zsock_getaddrinfo(src) error: %d", err);
    zsock_freeaddrinfo(dest);
    /* A resolver code is negative, like every error of a handler. */
    return err < 0 ? err : -EAGAIN;
  }
  ping_argv.dest = dest;
  ping_argv.src = src;
  rsp_send("\r\nOK\r\n");
  ping_task();
  return -AT_COMMAND_SILENT_RET;
}

int ping_cmd(at_parser *parser, uint32_t param_count);

}  // namespace

int handle_at_icmp_ping(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -EINVAL;
  }
  /* A sequence of another channel runs: this one is handled after it. */
  (void)k_mutex_lock(&ping_mutex, K_FOREVER);
  /* A channel that went meanwhile takes its ping with it. */
  const int err = !cv_at_host_hold_gone() ? ping_cmd(parser, param_count) : -ENOTCONN;
  (void)k_mutex_unlock(&ping_mutex);
  return err;
}

namespace {

int ping_cmd(at_parser *parser, uint32_t param_count) {
  char host[kHostMax + 1];
  size_t size = sizeof(host);
  int err = util_string_get(parser, 1, host, &size);
  if (err) {
    return err;
  }
  err = at_parser_uint16_get(parser, 2, &ping_argv.len);
  if (err) {
    return err;
  }
  err = at_parser_uint32_get(parser, 3, &ping_argv.waitms);
  if (err) {
    return err;
  }
  ping_argv.count = 1;
  if (param_count > 4) {
    err = at_parser_uint16_get(parser, 4, &ping_argv.count);
    if (err) {
      return err;
    }
    if (ping_argv.count == 0) {
      LOG_ERR("Count must be greater than 0");
      return -EINVAL;
    }
  }
  ping_argv.interval = 1000;
  if (param_count > 5) {
    err = at_parser_uint32_get(parser, 5, &ping_argv.interval);
    if (err) {
      return err;
    }
  }
  if (ping_argv.waitms > kWaitMaxMs || ping_argv.interval > kWaitMaxMs) {
    LOG_ERR("Time-out or interval above %u ms", static_cast<unsigned>(kWaitMaxMs));
    return -EINVAL;
  }
  if (uint64_t{ping_argv.count} * (uint64_t{ping_argv.waitms} + ping_argv.interval) > kSequenceMaxMs) {
    LOG_ERR("Sequence above %u ms", static_cast<unsigned>(kSequenceMaxMs));
    return -EINVAL;
  }
  ping_argv.pdn = 0;
  if (param_count > 6) {
    err = at_parser_uint16_get(parser, 6, &ping_argv.pdn);
    if (err) {
      return err;
    }
  }
  ping_pipe = cv_at_host_get_current_pipe();
  return ping_start(host);
}
}  // namespace

CV_AT_CMD(xping, "AT#XPING", handle_at_icmp_ping, cv_at_waits);
