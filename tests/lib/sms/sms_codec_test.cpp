// SMS-DELIVER decoding of real and built PDUs (7-bit with escapes and
// headers, 8-bit, refused alphabets, concatenation and port elements,
// malformed input) and the character conversion and packing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../at_monitor/log_capture.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/sys_heap.h"
#include "sim_modem/sms.h"
#include "sms.h"
#include "string_conversion.h"

namespace {

// Decodes hex PDU strings with sms_deliver_pdu_parse and compares the resulting sms_data field by
// field, then checks the character conversion and septet packing on their own. The decoder tests
// run their body through in_kernel, because parsing takes memory from the RTOS heap. One PDU is a
// fixed string, others are assembled by sim_modem_sms_deliver_pdu or by joining hex pieces. The
// table-driven tests also compare the heap use before and after, so a parse that keeps memory on
// success or on refusal shows up. The conversion test needs no kernel and calls its functions
// directly.
std::function<void()> g_body;

// Runs body in a kernel (the decoder allocates from the RTOS heap).
void in_kernel(std::function<void()> body) {
  // The lambda given to rtos_kernel_run captures nothing, so the body has to reach it through this
  // global. Bodies may capture locals of the test by reference, since the kernel run ends before
  // in_kernel returns.
  g_body = std::move(body);
  ASSERT_EQ(rtos_kernel_run(
                [] {
                  g_body();
                  return 0;
                },
                RTOS_TIME_VIRTUAL),
            0);
}

// Reads the bytes allocated at this moment. Only the difference between two readings inside the
// same kernel run is meaningful.
size_t heap_used() {
  sys_memory_stats s{};
  k_malloc_runtime_stats_get(&s);
  return s.allocated_bytes;
}

// Builds the string from the explicit length, not from the terminator, so that zero octets inside
// 8-bit data are compared too.
std::string payload(const sms_data &d) { return {reinterpret_cast<const char *>(d.payload), static_cast<size_t>(d.payload_len)}; }

// Gives one unpacked septet per character without any alphabet conversion. This works only for
// characters with the same code in ASCII and the GSM alphabet, such as letters, digits and the
// space.
std::vector<unsigned char> septets(const std::string &s) { return {s.begin(), s.end()}; }

// The example PDU of the GSM literature: "How are you?" from +31641600986.
// Service centre "00", SMS-DELIVER, sender "123" (type 0x91): the fields
// up to the protocol identifier.
const std::string kHead = "0004039121F3";
// Fourteen hex digits fill the seven octets of the time stamp.
const std::string kZeroTime(14, '0');

// Read in order: 07 and seven octets of service centre, 04 first octet, 0B for 11 address digits,
// 91 their type, six octets of swapped digits, 00 00, seven octets of time, then 0C for 12
// septets. Those need 84 bits, hence the 11 octets at the end.
constexpr const char *kHowAreYou = "07911326040000F0040B911346610089F60000208062917314480CC8F71D14969741F977FD07";

TEST(SmsDeliver, RealSevenBitPdu) {
  in_kernel([] {
    sms_data d{};
    ASSERT_EQ(sms_deliver_pdu_parse(kHowAreYou, &d), 0);
    const sms_deliver_header &h = d.header.deliver;
    EXPECT_STREQ(h.originating_address.address_str, "31641600986");
    EXPECT_EQ(h.originating_address.length, 11);
    EXPECT_EQ(h.originating_address.type, 0x91);
    EXPECT_EQ(payload(d), "How are you?");
    // The payload carries a terminating zero that payload_len does not count.
    EXPECT_EQ(d.payload[d.payload_len], 0);
    // Each time octet holds its digits swapped: 20 80 62 91 73 14 reads as 02-08-26 19:37:41.
    EXPECT_EQ(h.time.year, 2);
    EXPECT_EQ(h.time.month, 8);
    EXPECT_EQ(h.time.day, 26);
    EXPECT_EQ(h.time.hour, 19);
    EXPECT_EQ(h.time.minute, 37);
    EXPECT_EQ(h.time.second, 41);
    EXPECT_EQ(h.time.timezone, -4) << "octet 0x48: digits 0 and 4, sign bit set";
    EXPECT_FALSE(h.concatenated.present);
    EXPECT_FALSE(h.app_port.present);
  });
}

// Built PDUs, each with what it must decode to.
struct DecodeCase {
  const char *name;
  unsigned dcs;
  // Information elements in hex, without the length octet of the whole header. 00 03 2A 03 02 is
  // element 00 with 3 octets: reference 42, 3 parts, part 2.
  std::string udh;
  // Unpacked content: one septet per entry for a 7-bit dcs, one octet per entry for an 8-bit one.
  std::vector<unsigned char> data;
  // Expected return value. When it is not 0, the text and the header fields of the case are not
  // looked at.
  int result;
  std::string text;
  // An empty {} demands that the element is reported absent and that its numbers stay as in a
  // fresh struct, so an ignored element may not leave half of its values behind.
  sms_udh_concat concat;
  sms_udh_app_port port;
};

TEST(SmsDeliver, TableOfBuiltPdus) {
  // Some literals are split, as in "\xA4" "a [", because a hex escape would otherwise swallow the
  // following letter. Septets without a counterpart become blanks, like 0x24 and 0x10 here. In the
  // case with reference 0xB0, the fifth septet of the header takes its low four bits, 0xB, from B0
  // and its next bit from the following 01, which gives 0x1B, the escape code. The header must
  // therefore not be decoded as text.
  const std::vector<DecodeCase> cases = {
      {"escapes: euro, form feed (blank), bracket", 0x00, "", {0x1B, 0x65, 'a', 0x1B, 0x0A, 0x1B, 0x3C}, 0,
       "\xA4" "a [", {}, {}},
      {"default alphabet letters", 0x00, "", {0x00, 0x01, 0x7F, 0x5B, 0x24, 0x10}, 0, "@\xA3\xE0\xC4  ", {}, {}},
      {"escape as the last septet ends the text", 0x00, "", {'o', 'k', 0x1B}, 0, "ok", {}, {}},
      {"8-bit data kept as is", 0x04, "", {0x00, 0xFF, 0x41}, 0, std::string("\x00\xFF" "A", 3), {}, {}},
      {"8-bit data, class 0 (0xF4)", 0xF4, "", {'h', 'i'}, 0, "hi", {}, {}},
      {"UCS2 refused", 0x08, "", {0x00, 0x41}, -ENOTSUP, "", {}, {}},
      {"reserved alphabet refused", 0x0C, "", {0x41}, -ENOTSUP, "", {}, {}},
      {"unsupported coding group", 0x50, "", {0x41}, -EINVAL, "", {}, {}},
      {"concatenation, 8-bit reference", 0x00, "00032A0302", septets("part two"), 0, "part two", {true, 42, 3, 2}, {}},
      {"concatenation, 8-bit data", 0x04, "00030A0201", {'x', 'y'}, 0, "xy", {true, 10, 2, 1}, {}},
      {"concatenation total 0 ignored", 0x00, "0003050001", septets("still here"), 0, "still here", {}, {}},
      {"concatenation sequence 0 ignored", 0x00, "0003050200", septets("still here"), 0, "still here", {}, {}},
      {"concatenation sequence above total ignored", 0x00, "0003050203", septets("x"), 0, "x", {}, {}},
      {"header septets that look like an escape", 0x00, "0003B00101", septets("Hello"), 0, "Hello", {true, 0xB0, 1, 1}, {}},
      {"application port, 8-bit", 0x04, "0402F0F1", {'p'}, 0, "p", {}, {true, 0xF0, 0xF1}},
      {"application port, 16-bit", 0x04, "05041234ABCD", {'p'}, 0, "p", {}, {true, 0x1234, 0xABCD}},
      {"application port, 16-bit with length 3", 0x04, "0503123456", {'p'}, 0, "p", {}, {}},
      {"unknown element skipped", 0x04, "7001FF0003070201", {'q'}, 0, "q", {true, 7, 2, 1}, {}},
  };
  in_kernel([&] {
    const size_t heap_before = heap_used();
    for (const DecodeCase &c : cases) {
      const std::string pdu = sim_modem_sms_deliver_pdu("4915212345678", c.dcs, c.udh, c.data);
      // A fresh struct for each case keeps the elements of the previous message from satisfying
      // the checks.
      sms_data d{};
      EXPECT_EQ(sms_deliver_pdu_parse(pdu.c_str(), &d), c.result) << c.name;
      if (c.result != 0) {
        continue;
      }
      EXPECT_EQ(payload(d), c.text) << c.name;
      EXPECT_STREQ(d.header.deliver.originating_address.address_str, "4915212345678") << c.name;
      const sms_udh_concat &k = d.header.deliver.concatenated;
      EXPECT_EQ(k.present, c.concat.present) << c.name;
      EXPECT_EQ(k.ref_number, c.concat.ref_number) << c.name;
      EXPECT_EQ(k.total_msgs, c.concat.total_msgs) << c.name;
      EXPECT_EQ(k.seq_number, c.concat.seq_number) << c.name;
      const sms_udh_app_port &p = d.header.deliver.app_port;
      EXPECT_EQ(p.present, c.port.present) << c.name;
      EXPECT_EQ(p.dest_port, c.port.dest_port) << c.name;
      EXPECT_EQ(p.src_port, c.port.src_port) << c.name;
    }
    EXPECT_EQ(heap_used(), heap_before) << "the decoded-field block is freed on every outcome";
  });
}

TEST(SmsDeliver, SixteenBitReferenceAndHeaderSeptetsSkipped) {
  in_kernel([] {
    // A 6-octet header (8-bit reference) takes 7 septets: the text starts after them.
    sms_data d{};
    // Element 08 carries four octets: the reference 12 34, high octet first, then 2 parts in total
    // and part number 1.
    std::string pdu = sim_modem_sms_deliver_pdu("123", 0x00, "080412340201", septets("abc"));
    ASSERT_EQ(sms_deliver_pdu_parse(pdu.c_str(), &d), 0);
    EXPECT_EQ(payload(d), "abc");
    EXPECT_TRUE(d.header.deliver.concatenated.present);
    EXPECT_EQ(d.header.deliver.concatenated.ref_number, 0x1234);
    EXPECT_EQ(d.header.deliver.concatenated.total_msgs, 2);
    EXPECT_EQ(d.header.deliver.concatenated.seq_number, 1);
    EXPECT_STREQ(d.header.deliver.originating_address.address_str, "123");
  });
}

TEST(SmsDeliver, LogLinesOfIgnoredElements) {
  in_kernel([] {
    // Lines logged by earlier tests would otherwise satisfy the checks below.
    log_capture::clear();
    sms_data d{};
    // Element 05 announces three octets where two 16-bit ports need four. The message itself still
    // decodes, so the log is the only trace of the dropped element.
    std::string pdu = sim_modem_sms_deliver_pdu("1", 0x04, "0503123456", {'p'});
    ASSERT_EQ(sms_deliver_pdu_parse(pdu.c_str(), &d), 0);
    pdu = sim_modem_sms_deliver_pdu("1", 0x04, "0003050001", {'p'});
    ASSERT_EQ(sms_deliver_pdu_parse(pdu.c_str(), &d), 0);
    EXPECT_TRUE(log_capture::contains(
        "Application port addressing scheme, 16 bit address: IE length 4 required, 3 received"));
    EXPECT_TRUE(log_capture::contains(
        "Total number of concatenated messages must be higher than 0, ignoring concatenated info"));
  });
}

TEST(SmsDeliver, MalformedPdusAreRefused) {
  const std::string good = kHowAreYou;
  struct Bad {
    const char *name;
    std::string pdu;
    int result;
  };
  // The good PDU has its address in digits 22 to 33 and its time in digits 38 to 51, so cuts at 24
  // and 46 fall inside them. The non-hex case has an even length and also ends early, yet must
  // report the bad digit. The two A1 cases carry all the data that 161 units need (141 octets
  // packed, 161 unpacked), so the count is what gets refused. First octet 44 announces a header:
  // one claims 5 octets in 2 units of data, the other 15 with two present.
  std::vector<Bad> cases = {
      {"odd number of digits", good.substr(0, good.size() - 1), -EMSGSIZE},
      {"non-hex character", "07911326040000F0040B91134661008GF6", -EINVAL},
      {"362 characters", std::string(362, '0'), -EMSGSIZE},
      {"empty", "", -EMSGSIZE},
      {"cut inside the address", good.substr(0, 24), -EMSGSIZE},
      {"cut inside the time stamp", good.substr(0, 46), -EMSGSIZE},
      {"service-centre length past the end", "FF00", -EMSGSIZE},
      {"21 address digits", "0004159121436587092143658709214365870921F1", -EINVAL},
      {"7-bit user data length above 160", kHead + "0000" + kZeroTime + "A1" + std::string(2 * 141, '0'), -EMSGSIZE},
      {"8-bit user data length above 160", kHead + "0004" + kZeroTime + "A1" + std::string(2 * 161, '0'), -EMSGSIZE},
      {"header length above user data length", "0044039121F30004" + kZeroTime + "02050003010201", -EMSGSIZE},
      {"header length past the end", "0044039121F30004" + kZeroTime + "100F0003", -EMSGSIZE},
  };
  in_kernel([&] {
    const size_t heap_before = heap_used();
    for (const Bad &c : cases) {
      sms_data d{};
      EXPECT_EQ(sms_deliver_pdu_parse(c.pdu.c_str(), &d), c.result) << c.name;
    }
    sms_data d{};
    // A missing pointer gives -EINVAL, unlike the empty string above, which counts as too short.
    EXPECT_EQ(sms_deliver_pdu_parse(nullptr, &d), -EINVAL);
    EXPECT_EQ(sms_deliver_pdu_parse(kHowAreYou, nullptr), -EINVAL);
    EXPECT_EQ(heap_used(), heap_before);
  });
}

TEST(SmsDeliver, AddressDigitsAndTimeZones) {
  in_kernel([] {
    // 11 digits with type 0x91; a nibble above 9 becomes "0".
    sms_data d{};
    // The octets 51 21 43 65 87 F9 hold their digits swapped, and the F only fills up the odd
    // eleventh digit. The final 00 is a user data length of zero, which is accepted.
    ASSERT_EQ(sms_deliver_pdu_parse(("00040B915121436587F90000" + kZeroTime + "00").c_str(), &d), 0);
    EXPECT_STREQ(d.header.deliver.originating_address.address_str, "15123456789");
    EXPECT_EQ(d.header.deliver.originating_address.length, 11);
    EXPECT_EQ(d.header.deliver.originating_address.type, 0x91);
    // The struct is reused on purpose of the checks: a three-digit address must fully replace the
    // eleven digits left from before.
    ASSERT_EQ(sms_deliver_pdu_parse(("0004039121FA0000" + kZeroTime + "00").c_str(), &d), 0);
    EXPECT_STREQ(d.header.deliver.originating_address.address_str, "120");
    // A name (type of number 5): "AB" in 4 semi-octets; its length counts
    // the characters, not the semi-octets.
    ASSERT_EQ(sms_deliver_pdu_parse(("000404D041210000" + kZeroTime + "00").c_str(), &d), 0);
    // The octets 41 21 are packed septets: the low seven bits of 41 give 0x41, A, and 21 shifted
    // up by one gives 0x42, B.
    EXPECT_STREQ(d.header.deliver.originating_address.address_str, "AB");
    EXPECT_EQ(d.header.deliver.originating_address.length, 2);
    // Time-zone octets: 0x8A is -28 quarter hours, 0x80 is +8, 0x29 is -92.
    struct Tz {
      const char *octet;
      // The low nibble holds the sign in its top bit and the tens below it, the high nibble the
      // units. For 8A, A is the sign plus 2 tens and 8 the units, so -28.
      int quarters;
    } zones[] = {{"8A", -28}, {"80", 8}, {"00", 0}, {"02", 20}, {"0A", -20}};
    for (const Tz &z : zones) {
      // The date octets 62 11 21 read swapped as 26-11-12, and the zone octet completes the seven
      // octets of the time.
      const std::string pdu = kHead + "0000" + "621121000000" + z.octet + "00";
      ASSERT_EQ(sms_deliver_pdu_parse(pdu.c_str(), &d), 0) << z.octet;
      EXPECT_EQ(d.header.deliver.time.timezone, z.quarters) << z.octet;
      EXPECT_EQ(d.header.deliver.time.year, 26);
      EXPECT_EQ(d.header.deliver.time.month, 11);
      EXPECT_EQ(d.header.deliver.time.day, 12);
    }
  });
}

TEST(StringConversion, RoundTripAndLimits) {
  // Every printable ASCII character survives the trip through septets.
  std::string ascii;
  for (int c = 0x20; c < 0x7F; c++) {
    ascii += static_cast<char>(c);
  }
  ascii += "\r\n";
  // Sized for the unpacked form, which takes one byte for each of up to 160 septets.
  uint8_t out[160];
  uint8_t bytes = 0, chars = 0;
  const auto *in = reinterpret_cast<const uint8_t *>(ascii.data());
  uint8_t consumed = string_conversion_ascii_to_gsm7bit(in, static_cast<uint8_t>(ascii.size()), out, &bytes, &chars, true);
  EXPECT_EQ(consumed, ascii.size());
  EXPECT_EQ(chars, ascii.size() + 8) << "eight characters need the escape";
  // The octet count is rounded up: 97 characters and 8 escapes make 105 septets, or 735 bits,
  // which need 92 octets.
  EXPECT_EQ(bytes, (chars * 7 + 7) / 8);
  uint8_t back[160];
  const uint8_t n = string_conversion_gsm7bit_to_ascii(out, back, chars, true);
  std::string expected = ascii;
  std::replace(expected.begin(), expected.end(), '`', '\'');  // the grave accent has no septet
  EXPECT_EQ(std::string(reinterpret_cast<char *>(back), n), expected);

  // Upper half: GSM letters kept, others approximated or blank; the euro escaped.
  const uint8_t latin[] = {0xE9, 0xC0, 0xFF, 0xA4, 0xB0, 0xD7};
  // With false as the last argument the septets stay unpacked, one per byte, so they can be
  // compared directly. Six characters give seven septets because the euro takes two.
  consumed = string_conversion_ascii_to_gsm7bit(latin, sizeof(latin), out, &bytes, &chars, false);
  EXPECT_EQ(consumed, sizeof(latin));
  EXPECT_EQ(std::vector<uint8_t>(out, out + chars), (std::vector<uint8_t>{0x05, 'A', 'y', 0x1B, 0x65, 0x20, '*'}));

  // 80 brackets fill 160 septets; the 81st does not fit.
  std::vector<uint8_t> brackets(81, '[');
  // The return value counts the input characters taken, not the septets written, so a caller can
  // tell where the text was cut.
  EXPECT_EQ(string_conversion_ascii_to_gsm7bit(brackets.data(), 81, out, &bytes, &chars, true), 80);
  EXPECT_EQ(chars, 160);
  EXPECT_EQ(bytes, 140);

  EXPECT_EQ(string_conversion_ascii_to_gsm7bit(nullptr, 1, out, nullptr, nullptr, true), 0);
  EXPECT_EQ(string_conversion_gsm7bit_to_ascii(nullptr, out, 1, true), 0);
  EXPECT_EQ(string_conversion_7bit_sms_packing(nullptr, 1), 0);
  EXPECT_EQ(string_conversion_7bit_sms_unpacking(nullptr, out, 1), 0);

  // Packing as the standard prescribes: "hello" is E8 32 9B FD 06.
  uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  // Packing happens in place and returns the octet count. The first octet is h, 0x68, with the
  // lowest bit of e, 0x65, as its top bit: 0xE8.
  EXPECT_EQ(string_conversion_7bit_sms_packing(hello, 5), 5);
  EXPECT_EQ(std::vector<uint8_t>(hello, hello + 5), (std::vector<uint8_t>{0xE8, 0x32, 0x9B, 0xFD, 0x06}));
}

}  // namespace
