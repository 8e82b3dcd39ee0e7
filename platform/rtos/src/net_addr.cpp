/*
 * Address text conversion: dotted-quad IPv4 and RFC 4291 IPv6 text (with
 * "::" compression and an embedded IPv4 tail), in both directions.
 */
#include <array>
#include <cstdio>
#include <cstring>

#include "net/socket.h"
#include "rtos/errno.h"

namespace {

// Converts between address text and address bytes in network order. The parsers fill a local
// buffer that zsock_inet_pton copies to the caller only after the whole text was accepted, so a
// failed call leaves the destination as it was. The formatters likewise build the text locally and
// copy it only when it fits with its terminator. The net_addr functions are thin wrappers over the
// zsock ones, and no state is shared between calls.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

/* Parses exactly four decimal octets; true on success. */
bool parse_ipv4(const char *src, uint8_t out[4]) {
  for (int i = 0; i < 4; i++) {
    if (*src < '0' || *src > '9') {
      return false;
    }
    unsigned int v = 0;
    int digits = 0;
    while (*src >= '0' && *src <= '9') {
      // A second digit while v is still 0 means a leading zero: "0" passes, "01" does not.
      if (digits > 0 && v == 0) {
        return false; /* no leading zeros */
      }
      v = v * 10 + static_cast<unsigned int>(*src++ - '0');
      if (++digits > 3 || v > 255) {
        return false;
      }
    }
    out[i] = static_cast<uint8_t>(v);
    // The first three octets each need a dot, which is consumed here; after the fourth, the text
    // must end.
    if (i < 3 && *src++ != '.') {
      return false;
    }
  }
  return *src == '\0';
}

// Collects the 16-bit groups in order in words and remembers in gap how many stood before "::".
// The zero words are put in only at the end, when the number of groups is known.
bool parse_ipv6(const char *src, uint8_t out[16]) {
  std::array<uint16_t, 8> words{};
  int count = 0;
  int gap = -1; /* index where "::" stands */
  // A leading colon is valid only as part of "::". Skipping both lets the loop start at a group or
  // at the end, so "::" alone yields sixteen zero bytes.
  if (src[0] == ':') {
    if (src[1] != ':') {
      return false;
    }
    gap = 0;
    src += 2;
  }
  while (*src != '\0') {
    if (count == 8) {
      return false;
    }
    /* An IPv4 tail fills the last two words. */
    if (std::strchr(src, '.') != nullptr && std::strchr(src, ':') == nullptr) {
      uint8_t v4[4];
      // The tail needs two free words, so at most six groups may precede it.
      if (count > 6 || !parse_ipv4(src, v4)) {
        return false;
      }
      words[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      words[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      break;
    }
    unsigned int v = 0;
    int digits = 0;
    int d;
    while ((d = hex_digit(*src)) >= 0) {
      v = v << 4 | static_cast<unsigned int>(d);
      src++;
      if (++digits > 4) {
        return false;
      }
    }
    if (digits == 0) {
      return false;
    }
    words[count++] = static_cast<uint16_t>(v);
    if (*src == ':') {
      src++;
      if (*src == ':') {
        if (gap >= 0) {
          return false;
        }
        gap = count;
        // The text may end right after "::", as in "fe80::", while a single trailing colon is
        // rejected below.
        src++;
      } else if (*src == '\0') {
        return false;
      }
    } else if (*src != '\0') {
      return false;
    }
  }
  if (gap < 0 && count != 8) {
    return false;
  }
  // "::" has to stand for at least one zero word, so it cannot appear beside eight explicit
  // groups.
  if (gap >= 0 && count == 8) {
    return false;
  }
  std::array<uint16_t, 8> full{};
  // For "fe80::1", count is 2 and gap is 1, so head and tail are both 1: fe80 goes to full[0], 1
  // to full[7], and the words between stay zero. Without a gap, tail is 0 and all eight words are
  // copied as head.
  int tail = count - (gap < 0 ? count : gap);
  int head = count - tail;
  for (int i = 0; i < head; i++) {
    full[i] = words[i];
  }
  for (int i = 0; i < tail; i++) {
    full[8 - tail + i] = words[head + i];
  }
  for (int i = 0; i < 8; i++) {
    out[2 * i] = static_cast<uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(full[i]);
  }
  return true;
}

char *format_ipv6(const uint8_t *a, char *dst, size_t size) {
  std::array<uint16_t, 8> w{};
  for (int i = 0; i < 8; i++) {
    w[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  }
  /* The longest run of two or more zero words becomes "::". */
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) {
      j++;
    }
    // The strict comparison keeps the first of two equally long runs, and a lone zero word stays
    // "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  char buf[NET_INET6_ADDRSTRLEN];
  size_t n = 0;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      buf[n++] = ':';
      buf[n++] = ':';
      // The loop's own i++ steps over the last word of the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there; another colon would make the text invalid.
    if (n > 0 && buf[n - 1] != ':') {
      buf[n++] = ':';
    }
    n += static_cast<size_t>(std::snprintf(buf + n, sizeof(buf) - n, "%x", w[i]));
  }
  buf[n] = '\0';
  if (n + 1 > size) {
    errno = ENOSPC;
    return nullptr;
  }
  std::memcpy(dst, buf, n + 1);
  return dst;
}

}  // namespace

// Returns 1 on success, 0 for text that does not parse or a null pointer, and -1 with errno
// EAFNOSUPPORT for another family.
int zsock_inet_pton(net_sa_family_t family, const char *src, void *dst) {
  if (family != NET_AF_INET && family != NET_AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (src == nullptr || dst == nullptr) {
    return 0;
  }
  uint8_t out[16];
  bool ok = family == NET_AF_INET ? parse_ipv4(src, out) : parse_ipv6(src, out);
  if (!ok) {
    return 0;
  }
  std::memcpy(dst, out, family == NET_AF_INET ? 4 : 16);
  return 1;
}

// Folds both failure results, 0 and -1, into -EINVAL.
int net_addr_pton(net_sa_family_t family, const char *src, void *dst) {
  int res = zsock_inet_pton(family, src, dst);
  return res == 1 ? 0 : -EINVAL;
}

char *zsock_inet_ntop(net_sa_family_t family, const void *src, char *dst, size_t size) {
  if (family != NET_AF_INET && family != NET_AF_INET6) {
    errno = EAFNOSUPPORT;
    return nullptr;
  }
  if (src == nullptr || dst == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const auto *a = static_cast<const uint8_t *>(src);
  if (family == NET_AF_INET6) {
    return format_ipv6(a, dst, size);
  }
  char buf[NET_INET_ADDRSTRLEN];
  int n = std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  if (static_cast<size_t>(n) + 1 > size) {
    errno = ENOSPC;
    return nullptr;
  }
  std::memcpy(dst, buf, static_cast<size_t>(n) + 1);
  return dst;
}

char *net_addr_ntop(net_sa_family_t family, const void *src, char *dst, size_t size) {
  return zsock_inet_ntop(family, src, dst, size);
}
