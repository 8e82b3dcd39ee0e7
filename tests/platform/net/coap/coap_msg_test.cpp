// The CoAP message library on its own: encoding and parsing round trips
// (extended option deltas and lengths, payload), malformed messages,
// block options and the retransmission timing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/coap.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"

namespace {

// Eight bytes is the longest token a CoAP header can announce, and the distinct values would
// expose reordered or shifted bytes.
const uint8_t kToken[8] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(CoapMessage, BuildThenParseKeepsHeaderOptionsAndPayload) {
  uint8_t buf[1200];
  coap_packet p;
  ASSERT_EQ(coap_packet_init(&p, buf, sizeof(buf), COAP_VERSION_1, COAP_TYPE_CON, 8, kToken, COAP_METHOD_PUT, 0xBEEF),
            0);
  // A length of 300 is past the one-byte extension, which ends at 268, so it takes the two-byte
  // form holding 300 - 269 = 31.
  const std::string long_val(300, 'x');
  // Deltas below 13, 13..268 and from 269; lengths the same.
  struct {
    uint16_t code;
    std::string value;
  } opts[] = {{COAP_OPTION_URI_PATH, "a"},   {COAP_OPTION_URI_PATH, std::string(13, 'b')},
              {COAP_OPTION_URI_QUERY, "q"},  {COAP_OPTION_PROXY_URI, long_val},
              {2429, std::string(20, 'k')},  {2429, ""}};
  // The codes are in ascending order because each option stores only its distance from the one
  // before. Uri-Path 11 after 11 gives delta 0, Proxy-Uri 35 after Uri-Query 15 gives 20 (one
  // extension byte), and 2429 after 35 gives 2394 (two extension bytes).
  for (auto &o : opts) {
    ASSERT_EQ(coap_packet_append_option(&p, o.code, reinterpret_cast<const uint8_t *>(o.value.data()),
                                        static_cast<uint16_t>(o.value.size())),
              0)
        << o.code;
  }
  // Going back from 2429 to Uri-Path would need a negative delta, which the format cannot express.
  // The parse below also relies on this refused call having left the message intact.
  EXPECT_EQ(coap_packet_append_option(&p, COAP_OPTION_URI_PATH, nullptr, 0), -EINVAL) << "out of order";
  const uint8_t pl[] = "hello";
  // The marker has to come after the last option and before the first payload byte, since it is
  // what ends the option list for a parser.
  ASSERT_EQ(coap_packet_append_payload_marker(&p), 0);
  ASSERT_EQ(coap_packet_append_payload(&p, pl, 5), 0);

  coap_packet r;
  // Only the p.offset bytes that were written are parsed; the rest of the 1200-byte buffer is
  // uninitialised.
  ASSERT_EQ(coap_packet_parse(&r, buf, p.offset), 0);
  EXPECT_EQ(coap_header_get_type(&r), COAP_TYPE_CON);
  EXPECT_EQ(coap_header_get_code(&r), COAP_METHOD_PUT);
  EXPECT_EQ(coap_header_get_id(&r), 0xBEEF);
  uint8_t tok[8];
  ASSERT_EQ(coap_header_get_token(&r, tok), 8);
  EXPECT_EQ(std::memcmp(tok, kToken, 8), 0);
  coap_option found[4];
  // The return value is the number of matches. Repeated options keep their message order, so
  // found[1] is the 13-byte path segment.
  ASSERT_EQ(coap_find_options(&r, COAP_OPTION_URI_PATH, found, 4), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(found[1].value), found[1].len), std::string(13, 'b'));
  ASSERT_EQ(coap_find_options(&r, COAP_OPTION_PROXY_URI, found, 4), 1);
  EXPECT_EQ(found[0].len, 300);
  ASSERT_EQ(coap_find_options(&r, 2429, found, 4), 2);
  // The second 2429 option has no value bytes but still counts as present.
  EXPECT_EQ(found[1].len, 0);
  EXPECT_EQ(coap_find_options(&r, COAP_OPTION_ACCEPT, found, 4), 0);
  uint16_t len;
  const uint8_t *payload = coap_packet_get_payload(&r, &len);
  ASSERT_EQ(len, 5);
  EXPECT_EQ(std::memcmp(payload, "hello", 5), 0);
}

TEST(CoapMessage, IntegerOptionsUseFewestBytes) {
  uint8_t buf[64];
  coap_packet p;
  ASSERT_EQ(coap_packet_init(&p, buf, sizeof(buf), 1, COAP_TYPE_ACK, 0, nullptr, 69, 1), 0);
  ASSERT_EQ(coap_append_option_int(&p, COAP_OPTION_OBSERVE, 0), 0);
  ASSERT_EQ(coap_append_option_int(&p, COAP_OPTION_CONTENT_FORMAT, 60), 0);
  ASSERT_EQ(coap_append_option_int(&p, COAP_OPTION_SIZE2, 70000), 0);
  // The header takes 4 bytes. Observe 0 is an option byte with an empty value, 60 needs one value
  // byte and 70000 (0x011170) needs three. The last 1 is Size2's extended delta: 28 - 12 = 16 no
  // longer fits in the nibble.
  EXPECT_EQ(p.offset, 4 + 1 + 2 + 1 + 3 + 1);
  coap_packet r;
  ASSERT_EQ(coap_packet_parse(&r, buf, p.offset), 0);
  // An empty value reads back as 0, which must stay distinct from the -ENOENT of an absent option
  // below.
  EXPECT_EQ(coap_get_option_int(&r, COAP_OPTION_OBSERVE), 0);
  EXPECT_EQ(coap_get_option_int(&r, COAP_OPTION_CONTENT_FORMAT), 60);
  EXPECT_EQ(coap_get_option_int(&r, COAP_OPTION_SIZE2), 70000);
  EXPECT_EQ(coap_get_option_int(&r, COAP_OPTION_ACCEPT), -ENOENT);
  // Without a payload the result is null, and a caller that does not want the length may pass null
  // for it.
  EXPECT_EQ(coap_packet_get_payload(&r, nullptr), nullptr);
}

TEST(CoapMessage, MalformedMessagesAreRefused) {
  // Apart from the version and token cases, the first byte is 0x40: version 1, type 0, no token.
  // In 0xB5 the nibbles announce delta 11 and length 5 with one byte left; in 0xD0 the nibble 13
  // promises an extension byte that is not there.
  const std::vector<std::vector<uint8_t>> bad = {
      {0x40, 1},                          // shorter than a header
      {0x80, 1, 0, 1},                    // version 2
      {0x49, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9},  // token length 9
      {0x44, 1, 0, 1, 1, 2},              // token runs past the end
      {0x40, 1, 0, 1, 0xB5, 'a'},         // option value runs past the end
      {0x40, 1, 0, 1, 0xF1, 'a'},         // reserved delta nibble
      {0x40, 1, 0, 1, 0x1F},              // reserved length nibble
      {0x40, 1, 0, 1, 0xD0},              // extended delta missing
      {0x40, 0x45, 0, 1, 0xFF},           // payload marker without payload
  };
  for (size_t i = 0; i < bad.size(); i++) {
    std::vector<uint8_t> m = bad[i];
    coap_packet r;
    EXPECT_EQ(coap_packet_parse(&r, m.data(), static_cast<uint16_t>(m.size())), -EINVAL) << "case " << i;
  }
  // This is the last bad case plus one payload byte, which shows that the refusal came from the
  // empty payload and not from the header or the marker.
  uint8_t ok[] = {0x40, 0x45, 0, 1, 0xFF, 'x'};
  coap_packet r;
  EXPECT_EQ(coap_packet_parse(&r, ok, sizeof(ok)), 0);
}

TEST(CoapMessage, BuildRefusesWhatDoesNotFit) {
  uint8_t buf[8];
  coap_packet p;
  // kToken holds 8 bytes, so a length of 9 must be turned down before any token byte is copied.
  EXPECT_EQ(coap_packet_init(&p, buf, sizeof(buf), 1, 0, 9, kToken, 1, 1), -EINVAL);
  ASSERT_EQ(coap_packet_init(&p, buf, sizeof(buf), 1, 0, 0, nullptr, 1, 1), 0);
  const uint8_t v[8] = {};
  // The header leaves 4 of the 8 bytes free, and this option needs 5: one for delta and length,
  // four for the value.
  EXPECT_EQ(coap_packet_append_option(&p, 11, v, 4), -ENOMEM);
  EXPECT_EQ(p.offset, 4) << "a refused option leaves nothing behind";
  ASSERT_EQ(coap_packet_append_payload_marker(&p), 0);
  // Option 12 with no value would fit in the remaining 3 bytes and is not out of order, so the
  // marker alone is the reason for the refusal.
  EXPECT_EQ(coap_packet_append_option(&p, 12, v, 0), -EINVAL) << "options after the payload";
  // Header and marker use 5 of the 8 bytes, so 4 more do not fit.
  EXPECT_EQ(coap_packet_append_payload(&p, v, 4), -ENOMEM);
}

// A response carrying Block2 (num, more, size) and optionally Size2.
std::vector<uint8_t> block_response(uint32_t num, bool more, coap_block_size size, int size2 = -1) {
  std::vector<uint8_t> buf(64);
  coap_packet p;
  coap_packet_init(&p, buf.data(), static_cast<uint16_t>(buf.size()), 1, COAP_TYPE_ACK, 0, nullptr, 69, 7);
  // The value packs the block number, the more flag and a 3-bit size exponent. Block 2 with more
  // set at 512 bytes (exponent 5) is 2 * 16 + 8 + 5 = 45.
  coap_append_option_int(&p, COAP_OPTION_BLOCK2, coap_block_option_value(num, more, size));
  // A negative size2 leaves the option out, while 0 would still be written. Size2 (28) has to
  // follow Block2 (23) to keep the options ascending.
  if (size2 >= 0) {
    coap_append_option_int(&p, COAP_OPTION_SIZE2, static_cast<unsigned>(size2));
  }
  // Cut to the written length; the zero bytes left over would otherwise be parsed as further empty
  // options.
  buf.resize(p.offset);
  return buf;
}

TEST(CoapBlock, ContextFollowsTheServersBlocks) {
  coap_block_context ctx;
  // A total of 0 means the size is not known yet; the first step's Size2 supplies it.
  ASSERT_EQ(coap_block_transfer_init(&ctx, COAP_BLOCK_1024, 0), 0);
  struct {
    uint32_t num;
    bool more;
    coap_block_size size;
    int size2;
    int update;
    size_t current;
    size_t total;
    size_t next;
  } steps[] = {
      {0, true, COAP_BLOCK_1024, 2500, 0, 0, 2500, 1024},
      // The server lowers the block size: 512-byte block 2 is offset 1024.
      {2, true, COAP_BLOCK_512, -1, 0, 1024, 2500, 1536},
      {4, false, COAP_BLOCK_512, -1, 0, 2048, 2500, 0},
  };
  // One context runs through all steps, so their order matters: the total of 2500 must survive the
  // later responses without Size2. The last step also jumps to 4 * 512 = 2048 although 1536 was
  // next, so the position comes from the server's block number.
  for (auto &s : steps) {
    auto m = block_response(s.num, s.more, s.size, s.size2);
    coap_packet r;
    ASSERT_EQ(coap_packet_parse(&r, m.data(), static_cast<uint16_t>(m.size())), 0);
    EXPECT_EQ(coap_get_block2_offset(&r), static_cast<int64_t>(s.current));
    ASSERT_EQ(coap_update_from_block(&r, &ctx), s.update);
    EXPECT_EQ(ctx.current, s.current);
    EXPECT_EQ(ctx.total_size, s.total);
    // After the last block the next offset is 0, which ends the transfer.
    EXPECT_EQ(coap_next_block(&r, &ctx), s.next);
  }
  // A larger block than the context uses now is refused.
  auto m = block_response(1, true, COAP_BLOCK_1024);
  coap_packet r;
  ASSERT_EQ(coap_packet_parse(&r, m.data(), static_cast<uint16_t>(m.size())), 0);
  // The steps above left the context at 512 bytes, so a 1024-byte block is now too large.
  EXPECT_EQ(coap_update_from_block(&r, &ctx), -EINVAL);
  // A size exponent of 7 is malformed.
  uint8_t bad[] = {0x60, 69, 0, 1, 0xD1, 23 - 13, 0x07};
  // Parsing succeeds because the option is well formed: 0xD1 and the extension byte 10 give option
  // 13 + 10 = 23 with one value byte. The bad exponent shows only when the value is read as a
  // block.
  ASSERT_EQ(coap_packet_parse(&r, bad, sizeof(bad)), 0);
  EXPECT_LT(coap_get_block2_offset(&r), 0);
}

TEST(CoapBlock, RequestOptionsNameTheCurrentBlock) {
  coap_block_context ctx;
  coap_block_transfer_init(&ctx, COAP_BLOCK_1024, 1500);
  // 4096 / 1024 gives block 4. The offset lies past the total of 1500, so the number must come
  // from the current offset alone.
  ctx.current = 4096;
  uint8_t buf[32];
  coap_packet p;
  coap_packet_init(&p, buf, sizeof(buf), 1, 0, 0, nullptr, 1, 1);
  ASSERT_EQ(coap_append_block2_option(&p, &ctx), 0);
  coap_packet r;
  ASSERT_EQ(coap_packet_parse(&r, buf, p.offset), 0);
  coap_block_option b;
  ASSERT_EQ(coap_get_block_option(&r, COAP_OPTION_BLOCK2, &b), 0);
  EXPECT_EQ(b.num, 4u);
  // In a request Block2 only asks for a block, so the more flag stays clear.
  EXPECT_FALSE(b.more);
  EXPECT_EQ(b.size, COAP_BLOCK_1024);
  // Block1: more while the total runs beyond this block.
  for (auto [current, more] : {std::pair<size_t, bool>{0, true}, {1024, false}}) {
    // With a total of 1500, the block at 0 ends at 1024 and more follows; the block at 1024 would
    // reach 2048, so it is the last.
    ctx.current = current;
    coap_packet_init(&p, buf, sizeof(buf), 1, 0, 0, nullptr, 2, 1);
    ASSERT_EQ(coap_append_block1_option(&p, &ctx), 0);
    ASSERT_EQ(coap_packet_parse(&r, buf, p.offset), 0);
    ASSERT_EQ(coap_get_block_option(&r, COAP_OPTION_BLOCK1, &b), 0);
    EXPECT_EQ(b.more, more) << current;
  }
}

// A separate void function because the ASSERT macros return without a value, which the int lambda
// that calls it could not do.
void pending_checks() {
  uint8_t buf[8];
  coap_packet p;
  coap_packet_init(&p, buf, sizeof(buf), 1, COAP_TYPE_CON, 0, nullptr, 1, 0x1234);
  coap_pending pending;
  ASSERT_EQ(coap_pending_init(&pending, &p, nullptr, nullptr), 0);
  EXPECT_EQ(pending.id, 0x1234);
  EXPECT_EQ(pending.timeout, 0u) << "no wait before the first cycle";
  ASSERT_TRUE(coap_pending_cycle(&pending));
  // The first wait is drawn at random from 2 to 3 seconds, so it is saved as the base for the
  // later ones.
  const uint32_t first = pending.timeout;
  EXPECT_GE(first, 2000u);
  EXPECT_LE(first, 3000u);
  for (int i = 1; i <= 4; i++) {
    ASSERT_TRUE(coap_pending_cycle(&pending)) << i;
    // Each wait doubles the one before: a first wait of 2500 ms gives 5000, 10000, 20000 and
    // 40000.
    EXPECT_EQ(pending.timeout, first << i);
  }
  EXPECT_FALSE(coap_pending_cycle(&pending)) << "four retransmissions, no fifth";
}

TEST(CoapPending, BackOffDoublesAndRunsOut) {
  ASSERT_EQ(rtos_kernel_run(
                []() -> int {
                  pending_checks();
                  return 0;
                },
                RTOS_TIME_VIRTUAL),
            0);
}

TEST(CoapIds, CounterAdvancesByOne) {
  const uint16_t a = coap_next_id();
  // The sum is computed as int, so the cast is needed for the wrap from 65535 to 0.
  EXPECT_EQ(static_cast<uint16_t>(a + 1), coap_next_id());
  EXPECT_EQ(coap_bytes_to_block_size(512), COAP_BLOCK_512);
  // Sizes round down to a block that fits, so 1000 gives 512. Values outside the range are
  // clamped: 5000 to 1024 and 1 to 16.
  EXPECT_EQ(coap_bytes_to_block_size(1000), COAP_BLOCK_512);
  EXPECT_EQ(coap_bytes_to_block_size(5000), COAP_BLOCK_1024);
  EXPECT_EQ(coap_bytes_to_block_size(1), COAP_BLOCK_16);
}

}  // namespace
