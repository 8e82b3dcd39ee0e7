/*
 * GSM 7-bit default alphabet <-> ISO 8859-15 tables and septet packing.
 * Characters without a counterpart become blanks; 8-bit characters the
 * default alphabet lacks are approximated by their plain letter.
 */
#include "string_conversion.h"

#include <array>
#include <cstddef>

namespace {

// Converts SMS text in both directions through two 256-entry tables built at compile time, so a
// conversion is one lookup per character and keeps no state. Sending maps characters to septets,
// with an escape pair for extension characters, and then packs them in place if asked. Receiving
// unpacks first if asked, then resolves escapes through the upper half of gsm7bit_to_ascii_table.
// The tables are not exact inverses: approximated letters come back as plain ones.
constexpr uint8_t kBlank = 0x20;
/* Marks an ascii_to_7bit_table value as extension code (after escape). */
constexpr uint8_t kExt = 0x80;

/* Index: septet 0..127, or 128 + the code after an escape. */
constexpr std::array<uint8_t, 256> make_gsm7bit_to_ascii() {
  std::array<uint8_t, 256> t{};
  // Codes without an entry, such as unassigned extension codes in the upper half, must read as a
  // blank and not as NUL, which would end a C string.
  for (auto &c : t) {
    c = kBlank;
  }
  constexpr uint8_t kBase[128] = {
      0x40, 0xA3, 0x24, 0xA5, 0xE8, 0xE9, 0xF9, 0xEC, 0xF2, 0xC7, 0x0A, 0xD8, 0xF8, 0x0D, 0xC5, 0xE5,
      /* Greek capitals (0x10, 0x12..0x1A) and the escape give blanks. */
      kBlank, 0x5F, kBlank, kBlank, kBlank, kBlank, kBlank, kBlank, kBlank, kBlank, kBlank, kBlank, 0xC6, 0xE6,
      0xDF, 0xC9,
      /* 0x24 is the currency sign: blank. */
      0x20, 0x21, 0x22, 0x23, kBlank, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
      0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
      0xA1, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
      0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xC4, 0xD6, 0xD1, 0xDC, 0xA7,
      0xBF, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
      0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xE4, 0xF6, 0xF1, 0xFC, 0xE0,
  };
  for (size_t i = 0; i < 128; i++) {
    t[i] = kBase[i];
  }
  t[128 + 0x14] = '^';
  t[128 + 0x28] = '{';
  t[128 + 0x29] = '}';
  t[128 + 0x2F] = '\\';
  t[128 + 0x3C] = '[';
  t[128 + 0x3D] = '~';
  t[128 + 0x3E] = ']';
  t[128 + 0x40] = '|';
  t[128 + 0x65] = 0xA4; /* euro sign */
  return t;
}

/* Index: an ISO 8859-15 character. Value: septet, or kExt + extension code. */
constexpr std::array<uint8_t, 256> make_ascii_to_7bit() {
  std::array<uint8_t, 256> t{};
  for (size_t i = 0; i < 256; i++) {
    t[i] = kBlank;
  }
  // Identity comes first and the exceptions below overwrite it, so the order matters: '[' is 0x5B,
  // but septet 0x5B stands for 0xC4. DEL (0x7F) stays blank.
  for (size_t i = 0x20; i < 0x7F; i++) {
    t[i] = static_cast<uint8_t>(i);
  }
  t['\n'] = '\n';
  t['\r'] = '\r';
  t['@'] = 0x00;
  t['$'] = 0x02;
  t['_'] = 0x11;
  t['`'] = 0x27;
  t['['] = kExt | 0x3C;
  t['\\'] = kExt | 0x2F;
  t[']'] = kExt | 0x3E;
  t['^'] = kExt | 0x14;
  t['{'] = kExt | 0x28;
  t['|'] = kExt | 0x40;
  t['}'] = kExt | 0x29;
  t['~'] = kExt | 0x3D;
  /* The upper half: characters of the default alphabet. */
  constexpr uint8_t kSame[][2] = {
      {0xA3, 0x01}, {0xA5, 0x03}, {0xA7, 0x5F}, {0xA1, 0x40}, {0xBF, 0x60}, {0xC4, 0x5B}, {0xC5, 0x0E},
      {0xC6, 0x1C}, {0xC7, 0x09}, {0xC9, 0x1F}, {0xD1, 0x5D}, {0xD6, 0x5C}, {0xD8, 0x0B}, {0xDC, 0x5E},
      {0xDF, 0x1E}, {0xE0, 0x7F}, {0xE4, 0x7B}, {0xE5, 0x0F}, {0xE6, 0x1D}, {0xE8, 0x04}, {0xE9, 0x05},
      {0xEC, 0x07}, {0xF1, 0x7D}, {0xF2, 0x08}, {0xF6, 0x7C}, {0xF8, 0x0C}, {0xF9, 0x06}, {0xFC, 0x7E},
      {0xA4, kExt | 0x65},
  };
  // Each pair must mirror make_gsm7bit_to_ascii: 0xC4 maps to 0x5B here, and kBase[0x5B] is 0xC4
  // there.
  for (const auto &p : kSame) {
    t[p[0]] = p[1];
  }
  /* Approximations. */
  constexpr struct {
    uint8_t from, to;
    // Stored directly as the septet, so it must be a character with the same code in both
    // alphabets; '@' would not work, as its septet is 0x00.
    uint8_t to_char;
  } kNear[] = {
      {0xC0, 0xC3, 'A'}, {0xC8, 0xC8, 'E'}, {0xCA, 0xCB, 'E'}, {0xCC, 0xCF, 'I'}, {0xD0, 0xD0, 'D'},
      {0xD2, 0xD5, 'O'}, {0xD9, 0xDB, 'U'}, {0xDD, 0xDD, 'Y'}, {0xBE, 0xBE, 'Y'}, {0xE1, 0xE3, 'a'},
      {0xE7, 0xE7, 'c'}, {0xEA, 0xEB, 'e'}, {0xED, 0xEF, 'i'}, {0xF3, 0xF5, 'o'}, {0xFA, 0xFB, 'u'},
      {0xFD, 0xFD, 'y'}, {0xFF, 0xFF, 'y'}, {0xA6, 0xA6, 'S'}, {0xA8, 0xA8, 's'}, {0xB4, 0xB4, 'Z'},
      {0xB8, 0xB8, 'z'}, {0xA2, 0xA2, 'c'}, {0xA9, 0xA9, 'c'}, {0xAD, 0xAD, '-'}, {0xB5, 0xB5, 'u'},
      {0xB6, 0xB6, '\n'}, {0xD7, 0xD7, '*'}, {0xF7, 0xF7, '/'},
  };
  // Runs after the exact pairs and would overwrite them, so the ranges leave those out: 0xC0..0xC3
  // stops before 0xC4.
  for (const auto &n : kNear) {
    // The counter is wider than the bounds because a uint8_t could never exceed an upper bound of
    // 0xFF.
    for (unsigned c = n.from; c <= n.to; c++) {
      t[c] = n.to_char;
    }
  }
  return t;
}

}  // namespace

constexpr std::array<uint8_t, 256> gsm7bit_to_ascii_table = make_gsm7bit_to_ascii();
constexpr std::array<uint8_t, 256> ascii_to_7bit_table = make_ascii_to_7bit();

uint8_t string_conversion_7bit_sms_packing(uint8_t *data, uint8_t data_len) {
  if (data == nullptr) {
    return 0;
  }
  /* Output octet k never lies beyond input septet k: packing in place
   * reads every septet before it is overwritten. */
  uint8_t out = 0;
  unsigned acc = 0;
  unsigned bits = 0;
  for (uint8_t i = 0; i < data_len; i++) {
    // At most 7 bits wait in acc, so it holds 14 at the peak. Septets 0x68, 0x65 give 0x32E8:
    // octet 0xE8 goes out and 0x32 stays with 6 bits.
    acc |= static_cast<unsigned>(data[i] & 0x7F) << bits;
    bits += 7;
    if (bits >= 8) {
      data[out++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  // Flushes the rest with zero high bits. 7 and 8 septets both take 7 octets, so a receiver needs
  // the septet count as well.
  if (bits > 0) {
    data[out++] = static_cast<uint8_t>(acc);
  }
  return out;
}

uint8_t string_conversion_7bit_sms_unpacking(const uint8_t *packed, uint8_t *unpacked, uint8_t num_char) {
  if (packed == nullptr || unpacked == nullptr) {
    return 0;
  }
  // The buffers must not overlap: septet 1 still needs packed[0] after unpacked[0] is written.
  for (unsigned i = 0; i < num_char; i++) {
    const unsigned bit = i * 7;
    const unsigned byte = bit / 8;
    const unsigned shift = bit % 8;
    unsigned v = packed[byte] >> shift;
    // With shift 0 or 1 the septet lies within one octet, and the next may be past the end of the
    // input. From 0xE8, 0x32, septet 1 has shift 7: 1 | 0x64 = 0x65.
    if (shift > 1) {
      v |= static_cast<unsigned>(packed[byte + 1]) << (8 - shift);
    }
    unpacked[i] = static_cast<uint8_t>(v & 0x7F);
  }
  return num_char;
}

uint8_t string_conversion_gsm7bit_to_ascii(const uint8_t *data, uint8_t *out, uint8_t num_char, bool packed) {
  if (data == nullptr || out == nullptr) {
    return 0;
  }
  const uint8_t *src = data;
  if (packed) {
    string_conversion_7bit_sms_unpacking(data, out, num_char);
    src = out;
  }
  /* In place: every character written lies at or before its septet. */
  uint8_t n = 0;
  for (unsigned i = 0; i < num_char; i++) {
    const uint8_t septet = src[i] & 0x7F;
    if (septet == GSM7BIT_ESCAPE) {
      // An escape as the last septet has no code to look up and is dropped without output.
      if (++i >= num_char) {
        break;
      }
      out[n++] = gsm7bit_to_ascii_table[128 + (src[i] & 0x7F)];
    } else {
      out[n++] = gsm7bit_to_ascii_table[septet];
    }
  }
  return n;
}

uint8_t string_conversion_ascii_to_gsm7bit(const uint8_t *data, uint8_t data_len, uint8_t *out, uint8_t *out_bytes,
                                           uint8_t *out_chars, bool packing) {
  if (data == nullptr || out == nullptr) {
    return 0;
  }
  uint8_t septets = 0;
  uint8_t consumed = 0;
  // On a break, consumed names the first character not converted, so a caller can continue there
  // with the next part.
  for (; consumed < data_len; consumed++) {
    const uint8_t v = ascii_to_7bit_table[data[consumed]];
    if (v & kExt) {
      // An escape pair is never split: at 159 septets a '{' would need 161, so the loop stops with
      // 159.
      if (septets + 2 > GSM7BIT_MAX_SEPTETS) {
        break;
      }
      out[septets++] = GSM7BIT_ESCAPE;
      out[septets++] = v & 0x7F;
    } else {
      if (septets + 1 > GSM7BIT_MAX_SEPTETS) {
        break;
      }
      out[septets++] = v;
    }
  }
  uint8_t bytes = septets;
  if (packing) {
    bytes = string_conversion_7bit_sms_packing(out, septets);
  }
  if (out_bytes) {
    *out_bytes = bytes;
  }
  if (out_chars) {
    *out_chars = septets;
  }
  return consumed;
}
