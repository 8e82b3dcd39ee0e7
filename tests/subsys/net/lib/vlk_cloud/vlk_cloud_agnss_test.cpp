// A-GNSS processing end to end: documents of the cloud's assistance format
// go through the modem library's GNSS client to the simulated modem core,
// whose record of written elements is checked byte by byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud_test.h"
#include "log_capture.h"
#include "modem_test.h"
#include "rtos/errno.h"
#include "sim_modem/at.h"
#include "sim_modem/gnss.h"
#include "vlk_cloud_agnss.h"
#include "vlk_modem_at.h"

namespace {

using cloud_test::bytes;
using cloud_test::cat;
using cloud_test::hex;

// The modem up with its AT and GNSS services, GNSS enabled.
void modem_up() {
  // Both simulated services are in place before the scenario is loaded and the modem library is
  // initialised; the GNSS one keeps the record that elements() reads.
  sim_modem_at_service_install();
  sim_modem_gnss_install();
  std::string err;
  ASSERT_TRUE(sim_modem_scenario_load_json("{}", &err)) << err;
  ASSERT_EQ(vlk_modem_init(&modem_test::kParams), 0);
  ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=31"), 0);
  // Messages logged during start-up are dropped, so a later contains() check sees what the test
  // itself caused.
  log_capture::clear();
}

// Brings the modem up inside modem_test::run before the body. The lambda holds body by reference,
// so it has to be run before this function returns.
void run(std::function<void()> body) {
  modem_test::run([&body] {
    modem_up();
    body();
  });
}

// A block: type, 16-bit little-endian count, then the elements.
bytes block(uint8_t type, uint16_t count, const std::vector<bytes> &elements) {
  // The count goes low byte first, for example 258 as 02 01. It is written as given and not
  // compared with the number of elements, which lets tests announce more or fewer than they carry.
  bytes b = {type, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
  for (const bytes &e : elements) {
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}
// Announces exactly the elements it is given; at most 65535 fit the 16-bit count.
bytes block(uint8_t type, const std::vector<bytes> &elements) {
  return block(type, static_cast<uint16_t>(elements.size()), elements);
}

// n bytes of a recognisable pattern.
bytes pattern(size_t n, uint8_t seed) {
  // Seed 1 gives 32, 39, 46 and so on, modulo 256. Because 7 is odd, no value repeats within 256
  // bytes, so a shifted or swapped field shows up in a comparison.
  bytes b(n);
  for (size_t i = 0; i < n; i++) {
    b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  }
  return b;
}

int process(const bytes &doc) {
  // A copy of exactly the document's size: reads past it are caught.
  std::unique_ptr<char[]> exact(new char[doc.size()]);
  std::memcpy(exact.get(), doc.data(), doc.size());
  return vlk_cloud_agnss_process(exact.get(), doc.size());
}

// The record grows over the whole run: a second process() call appends to what the first one left.
// Tests with several documents therefore look at the growth or at later indices.
std::vector<bytes> elements() { return sim_modem_gnss_state_get().agnss_elements; }

TEST(CloudAgnss, DocumentsThatInjectNothing) {
  run([] {
    // A null log means that no message is checked for that case.
    struct doc_case {
      const char *what;
      bytes doc;
      int result;
      const char *log;
    };
    // Error answers are JSON text where a document would have its version byte. Only one with the
    // appId AGNSS becomes -EFAULT; the same error for GROUND_FIX gives -ENOMSG.
    const std::string err = R"({"err":40410,"appId":"AGNSS","messageType":"DATA"})";
    const std::string other = R"({"err":40410,"appId":"GROUND_FIX","messageType":"DATA"})";
    const std::string unknown = R"({"err":73342,"appId":"AGNSS","messageType":"DATA"})";
    const doc_case cases[] = {
        {"version byte only", {1}, 0, nullptr},
        {"schema version 2", {2, 4, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8}, -EBADMSG, "Cannot parse schema version: 2"},
        {"service error", bytes(err.begin(), err.end()), -EFAULT, "VLK Cloud returned A-GNSS error: 40410"},
        {"error number of no known kind", bytes(unknown.begin(), unknown.end()), -EFAULT,
         "VLK Cloud returned A-GNSS error: 73342"},
        {"error of another service", bytes(other.begin(), other.end()), -ENOMSG, nullptr},
        {"one byte after the version", {1, 4}, 0, "Unexpected end of data"},
        {"two bytes after the version", {1, 4, 1}, 0, "Unexpected end of data"},
        {"header without its element", {1, 4, 1, 0, 1, 2, 3}, 0, "Unexpected end of data"},
        {"prediction data first", cat({{1}, block(10, {pattern(8, 1)}), block(4, {pattern(8, 2)})}), 0, nullptr},
        {"type 0", cat({{1}, block(0, {pattern(8, 1)})}), 0, nullptr},
        {"type 18", cat({{1}, block(18, {pattern(8, 1)})}), 0, nullptr},
    };
    for (const doc_case &c : cases) {
      // Several cases expect the same message, so one left from the case before would hide a
      // missing one.
      log_capture::clear();
      EXPECT_EQ(process(c.doc), c.result) << c.what;
      if (c.log) {
        EXPECT_TRUE(log_capture::contains(c.log)) << c.what;
      }
    }
    // One check after the loop covers all the cases, since the record is cumulative.
    EXPECT_TRUE(elements().empty());
    // One bad argument at a time: a null buffer with a length, then a valid pointer with length 0.
    EXPECT_EQ(vlk_cloud_agnss_process(nullptr, 5), -EINVAL);
    EXPECT_EQ(vlk_cloud_agnss_process("\x01", 0), -EINVAL);
  });
}


TEST(CloudAgnss, EveryElementTypeReachesTheModemFieldForField) {
  run([] {
    // Cloud type, modem type, wire size. The modem's packed element is its
    // type, a zero and then the same fields in the same order.
    struct type_case {
      uint8_t cloud, modem;
      size_t size;
    };
    // Two cloud types can share a modem type: 2 and 12 both become 2, 3 and 11 both become 3.
    // Types 6, 7, 10, 13 and 17 are not copied one to one and have cases in the other tests.
    const type_case cases[] = {
        {1, 1, 14},  {2, 2, 62},  {3, 3, 31},  {4, 4, 8},   {5, 5, 8},   {8, 7, 15},
        {9, 8, 4},   {11, 3, 31}, {12, 2, 62}, {14, 11, 24}, {15, 10, 61}, {16, 12, 8},
    };
    bytes doc = {1};
    std::vector<bytes> want;
    uint8_t seed = 0;
    for (const type_case &c : cases) {
      // Every element gets its own seed, so a repeated or exchanged element differs from what is
      // wanted. All 24 travel in one document, where a wrong size for one type would shift
      // everything behind it.
      const bytes a = pattern(c.size, seed++);
      const bytes b = pattern(c.size, seed++);
      doc = cat({doc, block(c.cloud, {a, b})});
      want.push_back(cat({{c.modem, 0}, a}));
      want.push_back(cat({{c.modem, 0}, b}));
    }
    ASSERT_EQ(process(doc), 0);
    const std::vector<bytes> got = elements();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      // Two elements belong to each table row, so element 5 is reported with row 2, cloud type 3.
      EXPECT_EQ(hex(got[i]), hex(want[i])) << "element " << i << ", cloud type " << int(cases[i / 2].cloud);
    }
    EXPECT_EQ(sim_modem_gnss_state_get().agnss_writes, want.size());
  });
}

TEST(CloudAgnss, TimesOfWeekJoinTheSystemClock) {
  run([] {
    const bytes tow1 = {1, 0x34, 0x12, 0x01};  /* sv 1, tlm 0x1234, flags 1 */
    const bytes tow5 = {5, 0x78, 0x56, 0x00};  /* sv 5, tlm 0x5678 */
    const bytes tow9 = {9, 0x00, 0x00, 0x00};  /* nothing set: no mask bit */
    // Satellite numbers end at 32. This entry is logged and dropped, while its neighbours are
    // still used.
    const bytes tow33 = {33, 0x11, 0x11, 0x01};
    const bytes clock = {0x10, 0x27,             /* day 10000 */
                         0x40, 0xE2, 0x01, 0x00, /* 123456 s */
                         0xF4, 0x01,             /* 500 ms */
                         0x00, 0x00, 0x00, 0x00, /* sv mask 0 */
                         0xAA, 0xBB, 0xCC, 0xDD};
    // The times of week come before the clock, because they are held until a clock element arrives
    // and then sent as part of it.
    ASSERT_EQ(process(cat({{1}, block(6, {tow1, tow5, tow9, tow33}), block(7, {clock})})), 0);
    EXPECT_TRUE(log_capture::contains("Invalid TOW sv_id: 33"));
    std::vector<bytes> got = elements();
    ASSERT_EQ(got.size(), 1u) << "times of week alone send nothing";
    // The mask 0x11 is derived from the stored times of week: satellite 1 sets bit 0 and satellite
    // 5 sets bit 4. The clock's last four bytes, AA to DD, do not appear in the modem's element.
    bytes want = {6, 0, 0x10, 0x27, 0x40, 0xE2, 0x01, 0x00, 0xF4, 0x01, 0x11, 0x00, 0x00, 0x00};
    // There are 32 entries of three bytes, two for tlm and one for flags. Satellite n starts at (n
    // - 1) * 3, so satellite 5 starts at 12.
    bytes tows(32 * 3, 0);
    tows[0] = 0x34;
    tows[1] = 0x12;
    tows[2] = 0x01;
    tows[12] = 0x78;
    tows[13] = 0x56;
    want = cat({want, tows});
    EXPECT_EQ(hex(got[0]), hex(want));

    // A clock with satellites of its own and no times of week: all-zero
    // entries; times of week after the clock do not reach it.
    bytes clock2 = clock;
    // Byte 8 is the low byte of the clock's own satellite mask. In the modem's element it lands at
    // index 10, behind the type and the zero.
    clock2[8] = 0x02;
    ASSERT_EQ(process(cat({{1}, block(7, {clock2}), block(6, {tow1})})), 0);
    got = elements();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1][10], 0x02);
    EXPECT_EQ(bytes(got[1].begin() + 14, got[1].end()), bytes(96, 0)) << "no times of week carried over";
  });
}

TEST(CloudAgnss, IntegrityElementsBecomeOneSignal) {
  run([] {
    // Bit 31 is set and the upper four bytes are expected to be zero, so the 32-bit mask must be
    // widened without extending its sign.
    const bytes qzss = {0x0F, 0x00, 0x00, 0x80};
    const bytes gal = {0x01, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00}; /* bits 0 and 32-35 */
    ASSERT_EQ(process(cat({{1}, block(13, {qzss}), block(17, {gal})})), 0);
    const std::vector<bytes> got = elements();
    ASSERT_EQ(got.size(), 2u);
    // An unused signal takes nine bytes, an identifier and a 64-bit mask, hence 3 * 9 = 27.
    const bytes rest(27, 0); /* signals 2 to 4 unused */
    EXPECT_EQ(hex(got[0]), hex(cat({{9, 0, 1, 3, 0x0F, 0, 0, 0x80, 0, 0, 0, 0}, rest})));
    EXPECT_EQ(hex(got[1]), hex(cat({{9, 0, 1, 4, 0x01, 0, 0, 0, 0x0F, 0, 0, 0}, rest})));
  });
}

TEST(CloudAgnss, ShortDataInjectsWhatIsWhole) {
  run([] {
    struct short_case {
      const char *what;
      bytes doc;
      size_t injected;
    };
    // The sizes match the wire formats used below: 62 bytes for type 2 and 8 bytes for type 4.
    const bytes e1 = pattern(62, 1), e2 = pattern(62, 2), k = pattern(8, 3);
    const short_case cases[] = {
        {"three ephemerides announced, two there", cat({{1}, block(2, 3, {e1, e2})}), 2},
        {"count 0 reads on until the data ends", cat({{1}, block(4, 0, {k, k})}), 2},
        {"half an element", cat({{1}, block(4, {k}), block(4, 2, {k, bytes(k.begin(), k.begin() + 4)})}), 2},
        {"prediction data ends the document", cat({{1}, block(4, {k}), block(10, {k}), block(4, {k})}), 1},
    };
    size_t before = 0;
    for (const short_case &c : cases) {
      log_capture::clear();
      EXPECT_EQ(process(c.doc), 0) << c.what;
      const size_t now = elements().size();
      // The difference from the previous total is what this document added.
      EXPECT_EQ(now - before, c.injected) << c.what;
      before = now;
    }
    // Every truncation of a small document, in a buffer of exactly that size.
    const bytes doc = cat({{1}, block(4, {k}), block(9, {pattern(4, 4)}), block(16, {pattern(8, 5)})});
    // Starts at 1 because an empty document is refused with -EINVAL. The document has 30 bytes, so
    // the lengths 1 to 29 are tried, cutting inside headers as well as inside elements.
    for (size_t n = 1; n < doc.size(); n++) {
      EXPECT_EQ(process(bytes(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(n))), 0) << n;
    }
    EXPECT_TRUE(log_capture::contains("Unexpected end of data"));
  });
}

TEST(CloudAgnss, AFailedWriteIsLoggedAndTheRestGoesOn) {
  run([] {
    const bytes k1 = pattern(8, 1), k2 = pattern(8, 2);
    // The injected status is used up by the first write: k1 fails and is not recorded, while k2
    // goes through and makes the result 0.
    sim_modem_gnss_status_inject(0x1005, 1);
    EXPECT_EQ(process(cat({{1}, block(4, {k1, k2})})), 0) << "the result is the last write's";
    EXPECT_TRUE(log_capture::contains("Failed to send data to modem, error: -22"));
    ASSERT_EQ(elements().size(), 1u);
    EXPECT_EQ(hex(elements()[0]), hex(cat({{4, 0}, k2})));
    // Two statuses are queued. The first write takes 0 and the second takes 2, so this time the
    // last write fails and its error is returned.
    sim_modem_gnss_status_inject(0x1005, 0);
    sim_modem_gnss_status_inject(0x1005, 2);
    EXPECT_EQ(process(cat({{1}, block(4, {k1, k2})})), -EACCES);
  });
}

TEST(CloudAgnss, InjectionsTakeTurns) {
  run([] {
    // A second injection from another thread waits for the first and both
    // complete; the elements of each stay together.
    const bytes a = pattern(8, 1), b = pattern(8, 2);
    const bytes doc_a = cat({{1}, block(4, {a, a, a})});
    const bytes doc_b = cat({{1}, block(4, {b, b, b})});
    modem_test::waiter w;
    // Starts at a value other than 0, so a thread that never got to process() fails the check.
    int other = -1;
    // The thread uses doc_b and other by reference; both must live until join() has returned, and
    // other is read after that.
    w.start(5, [&] { other = process(doc_b); });
    EXPECT_EQ(process(doc_a), 0);
    ASSERT_EQ(w.join(), 0);
    EXPECT_EQ(other, 0);
    const std::vector<bytes> got = elements();
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
      // Index 2 is the first byte after the type and the zero, 32 for document a and 63 for b. i /
      // 3 * 3 gives 0 for the first three and 3 for the rest, so either document may come first.
      EXPECT_EQ(got[i][2], got[i / 3 * 3][2]) << "elements of one document back to back";
    }
  });
}

}  // namespace
