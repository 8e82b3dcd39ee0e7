// The CBOR primitives: exact encodings (shortest integers, float widths,
// indefinite containers), the sticky first error, and decoding of definite
// and indefinite forms, limits, and every truncation of valid input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "cbor/zcbor.h"

namespace {

using bytes = std::vector<uint8_t>;

// Runs fn on a fresh state over size bytes and returns only the bytes written. When fn returns
// false the result is empty, so a test that cares about the cause passes err, which is copied out
// before that early return.
bytes encode(const std::function<bool(zcbor_state *)> &fn, size_t size = 64, int *err = nullptr) {
  bytes buf(size);
  zcbor_state s;
  zcbor_encode_init(&s, buf.data(), buf.size());
  const bool ok = fn(&s);
  if (err) {
    *err = s.err;
  }
  if (!ok) {
    return {};
  }
  buf.resize(zcbor_used(&s));
  return buf;
}

// The cases sit on both sides of each width change. A negative v is coded as -1 - v under its own
// major type: -25 gives 24, which no longer fits the head byte, hence 0x38 0x18.
TEST(ZcborEncode, IntegersTakeTheirShortestForm) {
  const std::pair<int64_t, bytes> cases[] = {
      {0, {0x00}},
      {23, {0x17}},
      {24, {0x18, 0x18}},
      {255, {0x18, 0xFF}},
      {256, {0x19, 0x01, 0x00}},
      {65535, {0x19, 0xFF, 0xFF}},
      {65536, {0x1A, 0x00, 0x01, 0x00, 0x00}},
      {4294967295LL, {0x1A, 0xFF, 0xFF, 0xFF, 0xFF}},
      {4294967296LL, {0x1B, 0, 0, 0, 1, 0, 0, 0, 0}},
      {-1, {0x20}},
      {-24, {0x37}},
      {-25, {0x38, 0x18}},
      {-256, {0x38, 0xFF}},
      {-257, {0x39, 0x01, 0x00}},
      {-91, {0x38, 0x5A}},
      {std::numeric_limits<int64_t>::min(), {0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto &[v, want] : cases) {
    EXPECT_EQ(encode([v](zcbor_state *s) { return zcbor_int_encode(s, v); }), want) << v;
  }
  // UINT64_MAX lies outside the int64_t column of the table, so it needs the unsigned encoder and
  // a check of its own.
  EXPECT_EQ(encode([](zcbor_state *s) { return zcbor_uint_encode(s, UINT64_MAX); }),
            (bytes{0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(ZcborEncode, FloatsStringsBoolsAndIndefiniteContainers) {
  // -10 is -1.25 * 2^3: sign 1, exponent 127 + 3 = 130, fraction 0.25, which makes 0xC1200000,
  // high byte first.
  EXPECT_EQ(encode([](zcbor_state *s) { return zcbor_float32_encode(s, -10.0f); }),
            (bytes{0xFA, 0xC1, 0x20, 0x00, 0x00}));
  EXPECT_EQ(encode([](zcbor_state *s) { return zcbor_float64_encode(s, 1.5); }),
            (bytes{0xFB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode([](zcbor_state *s) { return zcbor_tstr_encode(s, "GNSS", 4); }),
            (bytes{0x64, 'G', 'N', 'S', 'S'}));
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(encode([&](zcbor_state *s) { return zcbor_bstr_encode(s, mac, 6); }), (bytes{0x46, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(encode([](zcbor_state *s) { return zcbor_tstr_encode(s, "", 0); }), (bytes{0x60}));
  EXPECT_EQ(encode([](zcbor_state *s) { return zcbor_bool_encode(s, true) && zcbor_bool_encode(s, false); }),
            (bytes{0xF5, 0xF4}));
  // The calls are chained with &&, so a failure or an incomplete state at the end gives an empty
  // result, which then differs from the expected bytes. zcbor_complete has to be asked inside the
  // lambda because the state is local to encode.
  const bytes nested = encode([](zcbor_state *s) {
    return zcbor_map_start_encode(s) && zcbor_uint_encode(s, 1) && zcbor_list_start_encode(s) &&
           zcbor_int_encode(s, 6) && zcbor_int_encode(s, 7) && zcbor_container_end_encode(s) &&
           zcbor_container_end_encode(s) && zcbor_complete(s);
  });
  EXPECT_EQ(nested, (bytes{0xBF, 0x01, 0x9F, 0x06, 0x07, 0xFF, 0xFF}));
  // A text of 24 bytes takes a one-byte length.
  const std::string t(24, 'x');
  // The head byte holds lengths up to 23 itself. With 24 it becomes 0x78 and the length follows,
  // so the total is 2 + 24 = 26 bytes.
  const bytes long_text = encode([&](zcbor_state *s) { return zcbor_tstr_encode(s, t.data(), t.size()); });
  ASSERT_EQ(long_text.size(), 26u);
  EXPECT_EQ(long_text[0], 0x78);
  EXPECT_EQ(long_text[1], 24);
}

TEST(ZcborEncode, FirstErrorSticksAndBalanceIsChecked) {
  int err = 0;
  // Buffer full part-way through a float: nothing more is written.
  bytes buf(4, 0xEE);
  zcbor_state s;
  zcbor_encode_init(&s, buf.data(), buf.size());
  // The map start takes one of the four bytes. The float needs five, its head and four of value,
  // and only three are left.
  EXPECT_TRUE(zcbor_map_start_encode(&s));
  EXPECT_FALSE(zcbor_float32_encode(&s, 1.0f));
  EXPECT_EQ(s.err, ZCBOR_ERR_NO_PAYLOAD);
  EXPECT_FALSE(zcbor_uint_encode(&s, 1)) << "a later call fails after the first error";
  EXPECT_EQ(zcbor_used(&s), 1u);
  // The 0xEE fill shows whether a byte was touched. buf[1] is where the float's head would have
  // gone, so a head written before the room check would show here.
  EXPECT_EQ(buf[1], 0xEE) << "nothing written past the failure";

  // Ends a container although none was started.
  encode([](zcbor_state *st) { return zcbor_container_end_encode(st); }, 8, &err);
  EXPECT_EQ(err, ZCBOR_ERR_UNBALANCED);
  encode(
      [](zcbor_state *st) {
        // The loop bound is inclusive, so it tries ZCBOR_MAX_DEPTH + 1 starts and the last one is
        // too deep. The buffer has to hold the earlier start bytes, or the lack of room would be
        // reported instead.
        for (size_t i = 0; i <= ZCBOR_MAX_DEPTH; i++) {
          if (!zcbor_list_start_encode(st)) {
            return false;
          }
        }
        return true;
      },
      64, &err);
  EXPECT_EQ(err, ZCBOR_ERR_DEPTH);
  const std::string id(46, 'c');
  // A text exactly as long as its limit is accepted: two head bytes, as 45 is above 23, and 45 of
  // text make 47.
  EXPECT_TRUE(encode([&](zcbor_state *st) { return zcbor_tstr_encode_max(st, id.data(), 45, 45); }).size() == 47);
  // 46 bytes and their head would fit the 64-byte buffer, so the error can only come from the
  // limit of 45.
  encode([&](zcbor_state *st) { return zcbor_tstr_encode_max(st, id.data(), 46, 45); }, 64, &err);
  EXPECT_EQ(err, ZCBOR_ERR_WRONG_RANGE) << "text longer than its limit";
  // A size of 1 means the lambda returned true, so the start was written and zcbor_complete was
  // false. Had it been true, encode would have returned nothing.
  EXPECT_TRUE(encode([](zcbor_state *st) { return zcbor_map_start_encode(st) && !zcbor_complete(st); }).size() == 1)
      << "an open container is not complete";
}

// Decoding helpers.
zcbor_state dec(const bytes &b) {
  // The init gets just a pointer and a length, so the caller keeps b in a named variable for as
  // long as it uses the returned state.
  zcbor_state s;
  zcbor_decode_init(&s, b.data(), b.size());
  return s;
}

TEST(ZcborDecode, DefiniteAndIndefiniteContainersReadAlike) {
  // The same content, {1: [6, 7], 2: "abc"}, three times: both containers indefinite, both with
  // counts, and an indefinite map around a list with a count.
  const bytes forms[] = {
      {0xBF, 0x01, 0x9F, 0x06, 0x07, 0xFF, 0x02, 0x63, 'a', 'b', 'c', 0xFF},
      {0xA2, 0x01, 0x82, 0x06, 0x07, 0x02, 0x63, 'a', 'b', 'c'},
      {0xBF, 0x01, 0x82, 0x06, 0x07, 0x02, 0x63, 'a', 'b', 'c', 0xFF},
  };
  for (const bytes &b : forms) {
    zcbor_state s = dec(b);
    int32_t v[2] = {};
    zcbor_string str{};
    size_t n = 0;
    ASSERT_TRUE(zcbor_map_start_decode(&s) && zcbor_uint_expect(&s, 1) && zcbor_list_start_decode(&s));
    // The n < 2 bound keeps a missed container end from writing past v. The close after the loop
    // would then report the items left over.
    while (!zcbor_at_container_end(&s) && n < 2) {
      ASSERT_TRUE(zcbor_int32_decode(&s, &v[n++]));
    }
    ASSERT_TRUE(zcbor_container_end_decode(&s));
    uint64_t key = 0;
    // The peek leaves the key in place, which is why the zcbor_uint_expect below can still read
    // the same 2.
    ASSERT_TRUE(zcbor_uint_peek(&s, &key));
    EXPECT_EQ(key, 2u);
    ASSERT_TRUE(zcbor_uint_expect(&s, 2) && zcbor_tstr_decode(&s, &str) && zcbor_container_end_decode(&s));
    EXPECT_TRUE(zcbor_complete(&s));
    // The break bytes count as used too, so the three forms end at 12, 10 and 11 bytes.
    EXPECT_EQ(zcbor_used(&s), b.size());
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(v[0], 6);
    EXPECT_EQ(v[1], 7);
    // The string is built from pointer and length, as the text in the payload has no terminating
    // zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(str.value), str.len), "abc");
  }
}

TEST(ZcborDecode, NumbersOfEveryWidthAndTheirRanges) {
  struct float_case {
    bytes in;
    double want;
  };
  // Half, single and double floats all decode into a double. 0xF90001 is the smallest
  // half-precision subnormal, 2^-24, which has no implied leading 1 and so needs its own path in a
  // decoder.
  const float_case floats[] = {
      {{0xF9, 0x3C, 0x00}, 1.0},
      {{0xF9, 0xC4, 0x00}, -4.0},
      {{0xF9, 0x00, 0x01}, std::ldexp(1.0, -24)},
      {{0xFA, 0x44, 0x9A, 0x51, 0x00}, 1234.53125},
      {{0xFB, 0x40, 0x93, 0x4A, 0x00, 0, 0, 0, 0}, 1234.5},
  };
  for (const float_case &c : floats) {
    zcbor_state s = dec(c.in);
    double d = 0;
    EXPECT_TRUE(zcbor_float_decode(&s, &d));
    // Exact comparison is right here, since each value in the table can be held in binary without
    // rounding.
    EXPECT_EQ(d, c.want);
  }
  {
    const bytes f32 = {0xFA, 0x44, 0x9A, 0x51, 0x00};
    zcbor_state s = dec(f32);
    double d;
    // The same bytes were accepted by zcbor_float_decode above. The decoder named for one width
    // refuses the others instead of converting.
    EXPECT_FALSE(zcbor_float64_decode(&s, &d)) << "float64 is strict";
    EXPECT_EQ(s.err, ZCBOR_ERR_WRONG_TYPE);
  }
  struct int_case {
    bytes in;
    int want_err32; /* of int32 decoding */
    int64_t want;
  };
  // The pairs sit on the int32 limits. 0x3A7FFFFFFF is -1 - 2147483647, exactly INT32_MIN, and one
  // more is out of range. A text head and a lone break are the wrong type, while 0x1C uses a
  // reserved length code and is invalid as such.
  const int_case ints[] = {
      {{0x1A, 0x7F, 0xFF, 0xFF, 0xFF}, ZCBOR_SUCCESS, INT32_MAX},
      {{0x1A, 0x80, 0x00, 0x00, 0x00}, ZCBOR_ERR_WRONG_VALUE, 0},
      {{0x3A, 0x7F, 0xFF, 0xFF, 0xFF}, ZCBOR_SUCCESS, INT32_MIN},
      {{0x3A, 0x80, 0x00, 0x00, 0x00}, ZCBOR_ERR_WRONG_VALUE, 0},
      {{0x19, 0x00, 0x05}, ZCBOR_SUCCESS, 5}, /* not the shortest form: still read */
      {{0x60}, ZCBOR_ERR_WRONG_TYPE, 0},
      {{0xFF}, ZCBOR_ERR_WRONG_TYPE, 0},
      {{0x1C}, ZCBOR_ERR_INVALID, 0},
  };
  for (const int_case &c : ints) {
    zcbor_state s = dec(c.in);
    int32_t v = 0;
    EXPECT_EQ(zcbor_int32_decode(&s, &v), c.want_err32 == ZCBOR_SUCCESS);
    EXPECT_EQ(s.err, c.want_err32);
    // The value is compared only after a success; the test sets no rule for what a failed decode
    // leaves in v.
    if (c.want_err32 == ZCBOR_SUCCESS) {
      EXPECT_EQ(v, c.want);
    }
  }
  {
    // 0x20 is -1. It is an integer, so the unsigned decoder reports a wrong value and not a wrong
    // type.
    const bytes neg = {0x20};
    zcbor_state s = dec(neg);
    uint32_t u;
    EXPECT_FALSE(zcbor_uint32_decode(&s, &u));
    EXPECT_EQ(s.err, ZCBOR_ERR_WRONG_VALUE);
  }
  {
    // The argument is 2^63, so the number is -1 - 2^63, one below INT64_MIN.
    const bytes big = {0x3B, 0x80, 0, 0, 0, 0, 0, 0, 0};
    zcbor_state s = dec(big);
    int64_t v;
    EXPECT_FALSE(zcbor_int64_decode(&s, &v)) << "below the int64 range";
  }
}

TEST(ZcborDecode, LimitsAndMalformedInputFailCleanly) {
  struct bad_case {
    const char *what;
    bytes in;
    int err;
  };
  // The first two claim about four thousand million pairs or bytes with one byte behind them, so
  // the count must be checked against the payload left. Chunked text is legal CBOR that this
  // decoder refuses.
  const bad_case cases[] = {
      {"definite map claims more pairs than bytes", {0xBA, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ZCBOR_ERR_NO_PAYLOAD},
      {"text longer than the payload", {0x7A, 0xFF, 0xFF, 0xFF, 0xF0, 'a'}, ZCBOR_ERR_NO_PAYLOAD},
      {"chunked text", {0x7F, 0x61, 'a', 0xFF}, ZCBOR_ERR_INVALID},
      {"reserved additional information", {0x1E}, ZCBOR_ERR_INVALID},
  };
  for (const bad_case &c : cases) {
    zcbor_state s = dec(c.in);
    EXPECT_FALSE(zcbor_any_skip(&s)) << c.what;
    EXPECT_EQ(s.err, c.err) << c.what;
  }
  {
    const bytes t = {0x63, 'a', 'b', 'c'};
    zcbor_state s = dec(t);
    zcbor_string str;
    EXPECT_FALSE(zcbor_tstr_decode_max(&s, &str, 2));
    EXPECT_EQ(s.err, ZCBOR_ERR_WRONG_RANGE);
    // The first error sticks to the state, so the accepted limit needs a newly initialised one.
    s = dec(t);
    EXPECT_TRUE(zcbor_tstr_decode_max(&s, &str, 3));
  }
  {
    // Reading past the end of a definite list, closing one with items left.
    const bytes l = {0x82, 0x01, 0x02};
    zcbor_state s = dec(l);
    uint32_t v;
    ASSERT_TRUE(zcbor_list_start_decode(&s) && zcbor_uint32_decode(&s, &v));
    // The state is copied so that the failing close marks only the copy. With the error in s
    // itself, the reads below would fail too.
    zcbor_state early = s;
    EXPECT_FALSE(zcbor_container_end_decode(&early));
    EXPECT_EQ(early.err, ZCBOR_ERR_NOT_AT_END);
    ASSERT_TRUE(zcbor_uint32_decode(&s, &v));
    EXPECT_TRUE(zcbor_at_container_end(&s));
    EXPECT_FALSE(zcbor_uint32_decode(&s, &v));
    EXPECT_EQ(s.err, ZCBOR_ERR_NO_PAYLOAD);
  }
  {
    // Nesting deeper than the state holds.
    bytes deep(ZCBOR_MAX_DEPTH + 2, 0x81);
    // The input is well-formed, ZCBOR_MAX_DEPTH + 2 lists of one item each around a 0, so the
    // depth is the only thing to refuse.
    deep.push_back(0x00);
    zcbor_state s = dec(deep);
    EXPECT_FALSE(zcbor_any_skip(&s));
    EXPECT_EQ(s.err, ZCBOR_ERR_DEPTH);
  }
  {
    // A map with the wrong type where a list belongs.
    const bytes m = {0xA0};
    zcbor_state s = dec(m);
    EXPECT_FALSE(zcbor_list_start_decode(&s));
    EXPECT_EQ(s.err, ZCBOR_ERR_WRONG_TYPE);
  }
}

TEST(ZcborDecode, EveryTruncationOfValidInputFailsWithoutReadingPastIt) {
  // The map holds 1: 60.0, 2: [256, -91, true], 3: five bytes and 4: a tagged 9, so that the cuts
  // fall inside heads, values, a nested list and a tag.
  const bytes full = {0xBF, 0x01, 0xFB, 0x40, 0x4E, 0, 0, 0, 0, 0, 0, 0x02, 0x9F, 0x19, 0x01, 0x00, 0x38,
                      0x5A, 0xF5, 0xFF, 0x03, 0x45, 1,    2, 3, 4, 5, 0x04, 0xC1, 0x1A, 0, 0, 0, 9, 0xFF};
  {
    zcbor_state s = dec(full);
    // The whole input has to pass first; otherwise the failures below would prove nothing about
    // truncation.
    ASSERT_TRUE(zcbor_any_skip(&s));
    EXPECT_EQ(zcbor_used(&s), full.size());
  }
  // The outer map is closed only by the last byte, so each shorter prefix, the empty one included,
  // is incomplete and has to fail.
  for (size_t n = 0; n < full.size(); n++) {
    // A copy of exactly n bytes: AddressSanitizer catches any read beyond.
    const bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    // For n = 0 one byte is allocated, but the decoder is still told 0, so it must fail without
    // using that byte.
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[n == 0 ? 1 : n]);
    std::copy(part.begin(), part.end(), exact.get());
    zcbor_state s;
    zcbor_decode_init(&s, exact.get(), n);
    EXPECT_FALSE(zcbor_any_skip(&s)) << n;
    EXPECT_NE(s.err, ZCBOR_SUCCESS) << n;
    EXPECT_LE(zcbor_used(&s), n);
  }
}

}  // namespace
