/*
 * Hexadecimal text to binary and back.
 */
#include "rtos/hex.h"

#include "rtos/errno.h"

// Converts between bytes and hex digits, with the buffer functions built on the single-digit ones;
// both digit cases are read, lower case is written, and the buffer functions report failure as
// length 0.
int char2hex(char c, uint8_t *x) {
  if (c >= '0' && c <= '9') {
    *x = static_cast<uint8_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    *x = static_cast<uint8_t>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    *x = static_cast<uint8_t>(c - 'A' + 10);
  } else {
    return -EINVAL;
  }
  return 0;
}

int hex2char(uint8_t x, char *c) {
  if (x > 15) {
    return -EINVAL;
  }
  *c = "0123456789abcdef"[x];
  return 0;
}

size_t bin2hex(const uint8_t *buf, size_t buflen, char *hex, size_t hexlen) {
  // Two digits per byte plus the terminator must fit, otherwise nothing is written.
  if (hexlen < 2 * buflen + 1) {
    return 0;
  }
  for (size_t i = 0; i < buflen; ++i) {
    hex2char(buf[i] >> 4, &hex[2 * i]);
    hex2char(buf[i] & 0x0F, &hex[2 * i + 1]);
  }
  hex[2 * buflen] = '\0';
  return 2 * buflen;
}

size_t hex2bin(const char *hex, size_t hexlen, uint8_t *buf, size_t buflen) {
  // Rounded up for odd counts: "abc" gives n = 2 and the bytes 0x0A, 0xBC.
  const size_t n = hexlen / 2 + hexlen % 2;
  if (hexlen == 0 || buflen < n) {
    return 0;
  }
  /* With an odd count the first byte has only its low digit. */
  size_t in = 0;
  for (size_t out = 0; out < n; ++out) {
    uint8_t hi = 0;
    uint8_t lo;
    // A bad digit ends the conversion with 0, but bytes already decoded stay in buf.
    if ((out > 0 || hexlen % 2 == 0) && char2hex(hex[in++], &hi) != 0) {
      return 0;
    }
    if (char2hex(hex[in++], &lo) != 0) {
      return 0;
    }
    buf[out] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return n;
}
