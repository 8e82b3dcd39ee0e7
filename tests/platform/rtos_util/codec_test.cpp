/*
 * Checks the base64, hex and hash helpers against fixed inputs and known results. The base64 tests
 * share one table, read forwards for encoding and backwards for decoding, and a separate list
 * covers malformed text. Besides the bytes, the tests pin down the reported lengths, the
 * terminating NUL and the error returned when a buffer is one byte short.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rtos/base64.h"
#include "rtos/errno.h"
#include "rtos/hash.h"
#include "rtos/hex.h"

namespace {

struct b64_case {
  const char *plain;
  const char *std;
  const char *url;
};
// The lengths 1 to 4 go through each padding case. The last row splits into the 6-bit values 62,
// 63, 62, 63, the two digits in which the alphabets differ.
constexpr b64_case kB64[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
};

TEST(Base64, EncodesBothAlphabets) {
  for (const auto &c : kB64) {
    uint8_t out[32];
    // Starts at a wrong value, so the check for the empty string proves that olen is written.
    size_t olen = 99;
    ASSERT_EQ(base64_encode(out, sizeof(out), &olen, reinterpret_cast<const uint8_t *>(c.plain), strlen(c.plain)), 0);
    // Built without a length, so this also needs the encoder's NUL, which olen does not count.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out)), c.std);
    EXPECT_EQ(olen, strlen(c.std));
    ASSERT_EQ(base64url_encode(out, sizeof(out), &olen, reinterpret_cast<const uint8_t *>(c.plain), strlen(c.plain)), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out)), c.url);
  }
}

TEST(Base64, DecodesPaddedAndUnpaddedForms) {
  for (const auto &c : kB64) {
    for (const char *text : {c.std, c.url}) {
      uint8_t out[32];
      size_t olen = 99;
      ASSERT_EQ(base64_decode(out, sizeof(out), &olen, reinterpret_cast<const uint8_t *>(text), strlen(text)), 0)
          << text;
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), olen), c.plain);
    }
  }
}

TEST(Base64, RejectsBadInputAndSmallBuffers) {
  // Among these are too little and too much padding, padding in the wrong place, characters
  // outside the alphabet, and a lone last digit, whose 6 bits cannot fill a byte.
  for (const char *bad : {"Zg=", "Z", "Zm9vY", "Zg===", "Z=g=", "Zm 9v", "Zm9v*A==", "=Zg="}) {
    uint8_t out[32];
    size_t olen;
    EXPECT_EQ(base64_decode(out, sizeof(out), &olen, reinterpret_cast<const uint8_t *>(bad), strlen(bad)), -EINVAL)
        << bad;
  }
  uint8_t out[4];
  size_t olen;
  EXPECT_EQ(base64_decode(out, 3, &olen, reinterpret_cast<const uint8_t *>("Zm9vYg=="), 8), -ENOMEM);
  // On -ENOMEM olen holds the size needed: 4 decoded bytes here, and below 4 digits plus the NUL,
  // 5.
  EXPECT_EQ(olen, 4u);
  EXPECT_EQ(base64_encode(out, 4, &olen, reinterpret_cast<const uint8_t *>("foo"), 3), -ENOMEM);
  EXPECT_EQ(olen, 5u);
}

// With an odd count the first digit stands alone: "abc" gives 0a bc. A bad digit or a short buffer
// gives 0 bytes, as with "1234", which needs 2.
TEST(Hex, DecodesEitherCaseAndOddCounts) {
  struct {
    const char *hex;
    size_t buflen;
    std::string bytes;
  } cases[] = {
      {"00aBcD", 3, std::string("\x00\xab\xcd", 3)},
      {"abc", 2, std::string("\x0a\xbc", 2)},
      {"F", 1, std::string("\x0f", 1)},
      {"", 4, ""},
      {"0g", 4, ""},
      {"x12", 4, ""},
      {"1234", 1, ""},
  };
  for (const auto &c : cases) {
    uint8_t buf[8] = {};
    const size_t n = hex2bin(c.hex, strlen(c.hex), buf, c.buflen);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), c.bytes) << c.hex;
  }
}

TEST(Hex, EncodesLowerCaseWithNul) {
  const uint8_t data[] = {0x00, 0xAB, 0x7f};
  char text[7];
  EXPECT_EQ(bin2hex(data, 3, text, sizeof(text)), 6u);
  EXPECT_STREQ(text, "00ab7f");
  // Six digits need a seventh place for the NUL.
  EXPECT_EQ(bin2hex(data, 3, text, 6), 0u);
  char c;
  EXPECT_EQ(hex2char(16, &c), -EINVAL);
  uint8_t v;
  EXPECT_EQ(char2hex('G', &v), -EINVAL);
}

TEST(Hash, MatchesMurmur3ReferenceValues) {
  static_assert(sys_hash32("", 0) == 0);
  EXPECT_EQ(sys_hash32_murmur3("hello", 5), 0x248bfa47u);
  EXPECT_EQ(sys_hash32_murmur3("Hello, world!", 13), 0xc0363e43u);
  EXPECT_EQ(sys_hash32_murmur3("The quick brown fox jumps over the lazy dog", 43), 0x2e4ff723u);
  // Bytes above 0x7f would show a difference if one of the two sign-extended its characters.
  EXPECT_EQ(sys_hash32("\xff\xfe", 2), sys_hash32_murmur3("\xff\xfe", 2));
}

}  // namespace
