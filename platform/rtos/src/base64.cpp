/*
 * Base64 encoder and decoder for both alphabets of RFC 4648.
 */
#include "rtos/base64.h"

#include <array>

#include "rtos/errno.h"

namespace {

// Converts between bytes and Base64 text. One encoder serves both alphabets and differs only in
// the table and the padding, while one decoder accepts either alphabet through a merged lookup
// table. Both check the output size before writing anything, and a null or short buffer yields
// -ENOMEM with the needed size in *olen, so a caller can ask for the size first. The encoder's
// needed size counts the terminating NUL, but its length on success does not.
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Outside the 6-bit range 0 to 63, so it cannot collide with a decoded value.
constexpr uint8_t kInvalid = 0xFF;

/* Character to 6-bit value for both alphabets; kInvalid elsewhere. */
constexpr std::array<uint8_t, 256> kDecode = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  // The alphabets differ only in their last two places, so '+' and '-' both map to 62, '/' and '_'
  // both to 63, and the other stores repeat the same value.
  for (uint8_t i = 0; i < 64; ++i) {
    t[static_cast<uint8_t>(kStdAlphabet[i])] = i;
    t[static_cast<uint8_t>(kUrlAlphabet[i])] = i;
  }
  return t;
}();

/* Encodes with the given alphabet; returns 0 or -ENOMEM. */
int encode(const char *alphabet, bool pad, uint8_t *dst, size_t dlen, size_t *olen, const uint8_t *src,
           size_t slen) {
  const size_t full = slen / 3;
  const size_t rest = slen % 3;
  // A tail of 1 or 2 bytes needs 2 or 3 characters, filled up to 4 when padding. For 4 bytes that
  // is 8 characters padded or 6 unpadded, so dlen must be at least 9 or 7.
  const size_t text = full * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
  if (dst == nullptr || dlen < text + 1) {
    *olen = text + 1;
    return -ENOMEM;
  }
  uint8_t *out = dst;
  for (size_t i = 0; i + 3 <= slen; i += 3) {
    const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    *out++ = alphabet[(v >> 18) & 0x3F];
    *out++ = alphabet[(v >> 12) & 0x3F];
    *out++ = alphabet[(v >> 6) & 0x3F];
    *out++ = alphabet[v & 0x3F];
  }
  if (rest != 0) {
    const size_t i = full * 3;
    const uint32_t v = (uint32_t{src[i]} << 16) | (rest == 2 ? uint32_t{src[i + 1]} << 8 : 0);
    *out++ = alphabet[(v >> 18) & 0x3F];
    *out++ = alphabet[(v >> 12) & 0x3F];
    if (rest == 2) {
      *out++ = alphabet[(v >> 6) & 0x3F];
    } else if (pad) {
      *out++ = '=';
    }
    if (pad) {
      *out++ = '=';
    }
  }
  *out = '\0';
  *olen = text;
  return 0;
}

}  // namespace

int base64_encode(uint8_t *dst, size_t dlen, size_t *olen, const uint8_t *src, size_t slen) {
  return encode(kStdAlphabet, true, dst, dlen, olen, src, slen);
}

int base64url_encode(uint8_t *dst, size_t dlen, size_t *olen, const uint8_t *src, size_t slen) {
  return encode(kUrlAlphabet, false, dst, dlen, olen, src, slen);
}

int base64_decode(uint8_t *dst, size_t dlen, size_t *olen, const uint8_t *src, size_t slen) {
  *olen = 0;
  /* Strip the padding; it is only valid as the end of a 4-character group. */
  size_t len = slen;
  size_t pad = 0;
  while (len > 0 && src[len - 1] == '=') {
    --len;
    ++pad;
  }
  // A single character left over carries only 6 bits and cannot form a byte. Missing padding is
  // accepted, but padding that is present must bring the text to a multiple of 4.
  if (pad > 2 || (pad > 0 && slen % 4 != 0) || len % 4 == 1) {
    return -EINVAL;
  }
  const size_t need = len / 4 * 3 + (len % 4 == 0 ? 0 : len % 4 - 1);
  if (pad > 0 && len % 4 + pad != 4) {
    return -EINVAL;
  }
  // Checks every character before the size test, so malformed text gives -EINVAL even in a size
  // query and dst stays untouched.
  for (size_t i = 0; i < len; ++i) {
    if (kDecode[src[i]] == kInvalid) {
      return -EINVAL;
    }
  }
  if (need > dlen || (need > 0 && dst == nullptr)) {
    *olen = need;
    return -ENOMEM;
  }
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    // Old bits are never cleared: they shift out of the top or are cut by the cast to a byte.
    // "TWE=" gives 19, 22, 4: after two characters 1238 >> 4 is 77, after the third 79236 >> 2 cut
    // to a byte is 97, and the last 2 bits are dropped.
    acc = (acc << 6) | kDecode[src[i]];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      dst[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  *olen = n;
  return 0;
}

int base64url_decode(uint8_t *dst, size_t dlen, size_t *olen, const uint8_t *src, size_t slen) {
  return base64_decode(dst, dlen, olen, src, slen);
}
