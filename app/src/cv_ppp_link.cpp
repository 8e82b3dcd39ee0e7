/*
 * Fitting the PPP bridge's IP packets to the link toward the host: the TCP
 * MSS of SYNs in both directions, and IPv4 fragments of packets larger
 * than the link, made in the packet's own buffer (no copy, no allocation).
 * Pure functions on the caller's buffer; the bridge's data thread calls
 * them.
 */
#include "cv_ppp_link.h"

#include <cstring>

#include "rtos/errno.h"

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kIpDf = 0x40, kIpMf = 0x20;
constexpr size_t kIpv4Header = 20, kIpv6Header = 40, kTcpHeader = 20;
constexpr size_t kIpv4HeaderMax = 60;

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t header_checksum(const uint8_t *h, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    sum += get16(h + i);
  }
  while (sum >> 16) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

void set_header_checksum(uint8_t *h, size_t ihl) {
  h[10] = h[11] = 0;
  put16(h + 10, header_checksum(h, ihl));
}

/* The options of an IPv4 header that every fragment carries (the copied
 * flag set), padded to a multiple of 4 bytes: their length in out. */
size_t copied_options(const uint8_t *opt, size_t n, uint8_t *out) {
  size_t used = 0;
  for (size_t at = 0; at < n;) {
    const uint8_t type = opt[at];
    if (type == 0) {
      break;
    }
    if (type == 1) {
      at++;
      continue;
    }
    if (at + 1 >= n || opt[at + 1] < 2 || at + opt[at + 1] > n) {
      break;
    }
    const size_t olen = opt[at + 1];
    if (type & 0x80) {
      std::memcpy(out + used, opt + at, olen);
      used += olen;
    }
    at += olen;
  }
  while (used % 4 != 0) {
    out[used++] = 0;
  }
  return used;
}

}  // namespace

void cv_ppp_link_clamp_mss(uint8_t *pkt, size_t len, size_t link_mtu) {
  size_t ip_len;
  size_t overhead;
  if (len >= kIpv4Header && (pkt[0] >> 4) == 4) {
    ip_len = (pkt[0] & 0x0F) * 4u;
    const bool first = ((pkt[6] & 0x1F) | pkt[7]) == 0;
    if (ip_len < kIpv4Header || pkt[9] != kProtoTcp || !first) {
      return;
    }
    overhead = kIpv4Header + kTcpHeader;
  } else if (len >= kIpv6Header && (pkt[0] >> 4) == 6) {
    ip_len = kIpv6Header;
    if (pkt[6] != kProtoTcp) {
      return;
    }
    overhead = kIpv6Header + kTcpHeader;
  } else {
    return;
  }
  if (len < ip_len + kTcpHeader || link_mtu <= overhead) {
    return;
  }
  uint8_t *tcp = pkt + ip_len;
  const size_t off = (tcp[12] >> 4) * 4u;
  if (!(tcp[13] & kTcpSyn) || off < kTcpHeader || ip_len + off > len) {
    return;
  }
  const uint16_t limit = static_cast<uint16_t>(link_mtu - overhead > 0xFFFF ? 0xFFFF : link_mtu - overhead);
  for (size_t at = kTcpHeader; at < off;) {
    const uint8_t kind = tcp[at];
    if (kind == 0) {
      return;
    }
    if (kind == 1) {
      at++;
      continue;
    }
    if (at + 1 >= off || tcp[at + 1] < 2 || at + tcp[at + 1] > off) {
      return;
    }
    if (kind == 2 && tcp[at + 1] == 4) {
      const uint16_t mss = get16(tcp + at + 2);
      if (mss <= limit) {
        return;
      }
      /* The checksum follows the one changed value (RFC 1624); at an odd
       * offset the value's bytes fall into two words of the sum, which is
       * the same as its bytes swapped. */
      auto as_summed = [&](uint16_t v) { return at % 2 == 0 ? v : static_cast<uint16_t>((v << 8) | (v >> 8)); };
      uint32_t sum = static_cast<uint16_t>(~get16(tcp + 16));
      sum += static_cast<uint16_t>(~as_summed(mss));
      sum += as_summed(limit);
      while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
      }
      put16(tcp + at + 2, limit);
      put16(tcp + 16, static_cast<uint16_t>(~sum));
      return;
    }
    at += tcp[at + 1];
  }
}

ssize_t cv_ppp_link_fit(uint8_t *pkt, size_t len, size_t link_mtu, cv_ppp_link_send_fn send, void *arg) {
  if (len <= link_mtu) {
    return send(pkt, len, arg);
  }
  if (len < kIpv4Header || (pkt[0] >> 4) != 4 || (pkt[6] & kIpDf)) {
    return -EMSGSIZE;
  }
  const size_t ihl = (pkt[0] & 0x0F) * 4u;
  const size_t total = get16(pkt + 2);
  if (ihl < kIpv4Header || total < ihl || total > len) {
    return -EINVAL;
  }
  if (total <= link_mtu) {
    const ssize_t sent = send(pkt, total, arg);
    return sent < 0 ? sent : static_cast<ssize_t>(len);
  }
  /* The later fragments' header: the fixed part and the copied options. */
  uint8_t later[kIpv4HeaderMax];
  std::memcpy(later, pkt, kIpv4Header);
  const size_t later_ihl = kIpv4Header + copied_options(pkt + kIpv4Header, ihl - kIpv4Header, later + kIpv4Header);
  later[0] = static_cast<uint8_t>(0x40 | (later_ihl / 4));
  if (link_mtu < ihl + 8 || link_mtu < later_ihl + 8) {
    return -EMSGSIZE;
  }
  const bool more_after = (pkt[6] & kIpMf) != 0;
  const size_t first_offset = ((pkt[6] & 0x1Fu) << 8 | pkt[7]) * 8u;
  /* Each fragment's data starts where the previous one's ended; its
   * header goes just before it, over bytes already sent. */
  size_t at = ihl;
  while (at < total) {
    const bool first = at == ihl;
    const size_t hlen = first ? ihl : later_ihl;
    const size_t room = (link_mtu - hlen) & ~size_t{7};
    const size_t n = total - at <= link_mtu - hlen ? total - at : room;
    const bool last = at + n == total;
    uint8_t *h = pkt + at - hlen;
    if (!first) {
      std::memcpy(h, later, later_ihl);
    }
    const size_t offset = first_offset + (at - ihl);
    if ((offset / 8) > 0x1FFF) {
      return -EMSGSIZE;
    }
    put16(h + 2, static_cast<uint16_t>(hlen + n));
    h[6] = static_cast<uint8_t>((h[6] & kIpDf) | ((!last || more_after) ? kIpMf : 0) | ((offset / 8) >> 8));
    h[7] = static_cast<uint8_t>(offset / 8);
    set_header_checksum(h, hlen);
    const ssize_t sent = send(h, hlen + n, arg);
    if (sent < 0) {
      return sent;
    }
    at += n;
  }
  return static_cast<ssize_t>(len);
}
