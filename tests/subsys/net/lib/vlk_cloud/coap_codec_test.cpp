// The CoAP codec and the CBOR schemas under it: byte-exact ground-fix,
// A-GNSS and message bodies from the system's records, the assistance
// type list, and the ground-fix answer read back, bad and truncated
// answers included.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud_test.h"
#include "coap_codec.h"
#include "log_capture.h"
#include "rtos/errno.h"

namespace {

using namespace cloud_test;

// The helpers below take CBOR as their default format, so a test names a format only when it means
// to have it refused or to reach the JSON path.
constexpr int CBOR = COAP_CODEC_FORMAT_CBOR;
constexpr int JSON = COAP_CODEC_FORMAT_JSON;

// Each value is picked so its encoding is easy to tell apart: 244 and 91 need the two-byte form
// (18 F4, 18 5B), the id needs four bytes and the tac two. The expected bytes in serving_cell_head
// and serving_cell_tail are written out by hand from these values, so a change here must be made
// there too.
lte_lc_cell serving_cell() {
  lte_lc_cell c{};
  c.mcc = 244;
  c.mnc = 91;
  c.id = 12345678; /* 0x00BC614E */
  c.tac = 0x1234;
  c.earfcn = 6300;
  // Above the limit on purpose: 30000 is sent as 19 50 20, which is 20512.
  c.timing_advance = 30000;
  // Not sent for the serving cell: no member of the expected map carries this 7.
  c.phys_cell_id = 7;
  c.rsrp = 50;
  c.rsrq = 20;
  return c;
}

// Encodes into a buffer of size bytes; the bytes, or the error in *err.
bytes ground_fix(const lte_lc_cells_info *cells, const wifi_scan_info *wifi, int *err, size_t size = 1024,
                 int fmt = CBOR) {
  // The encoder reads len as the room in the buffer and writes back the bytes used, so a small
  // size is how a test provokes the does-not-fit error.
  std::vector<uint8_t> buf(size);
  size_t len = size;
  *err = coap_codec_ground_fix_req_encode(cells, wifi, buf.data(), &len, fmt);
  // A failed encode must also set the length to 0, so a caller that ignores the error has nothing
  // to send. This check runs for each refusal that goes through the helper.
  if (*err) {
    EXPECT_EQ(len, 0u);
    return {};
  }
  buf.resize(len);
  return buf;
}

// The serving cell's map as sent: mcc, mnc, eci, tac, earfcn, adv (the
// timing advance limited), then nmr and rsrp -91, rsrq -10.0.
bytes serving_cell_head() {
  // The leading BF opens the cell's map with no length given, so the map stays open for the
  // neighbour list that may follow; the FF at the end of serving_cell_tail closes it. The two
  // parts must be used together.
  return {0xBF, 0x06, 0x18, 0xF4, 0x07, 0x18, 0x5B, 0x08, 0x1A, 0x00, 0xBC, 0x61, 0x4E, 0x09, 0x19,
          0x12, 0x34, 0x01, 0x19, 0x18, 0x9C, 0x0A, 0x19, 0x50, 0x20};
}
// The signal values come after the neighbours. 38 5A is -1 - 90 = -91 and FA C1 20 00 00 is the
// float32 -10.0.
bytes serving_cell_tail() { return {0x03, 0x38, 0x5A, 0x04, 0xFA, 0xC1, 0x20, 0x00, 0x00, 0xFF}; }

// Seven neighbours are offered and five expected. The first has every optional value set, the
// others leave some out, so one body shows both the limit and the rule for absent members.
TEST(CoapCodecGroundFix, ServingCellWithNeighboursIsSentExactly) {
  // The body returns void, as ASSERT_EQ needs. A failed ASSERT_EQ leaves only this body; the
  // kernel run still ends with 0, and the failure is reported by the assertion itself.
  in_kernel([] {
    std::vector<lte_lc_ncell> nbr(7);
    nbr[0] = {6300, -3, 17, 60, -5}; /* rsrp -81, rsrq -22.0, timeDiff -3 */
    for (size_t i = 1; i < nbr.size(); i++) {
      // Ids 11 to 16 stay below 24, so each takes a single CBOR byte, which is what lets the loop
      // below write 0x0A + i directly. A time difference of 0 counts as unset and is not sent.
      nbr[i] = {6400, 0, static_cast<uint16_t>(10 + i), 255, 40}; /* rsrp absent, rsrq -0.5, no timeDiff */
    }
    lte_lc_cells_info cells{serving_cell(), 7, nbr.data(), 0, nullptr};
    int err;
    const bytes got = ground_fix(&cells, nullptr, &err);
    ASSERT_EQ(err, 0);
    // 0B 9F opens the neighbour list, then comes the first map: 19 18 9C is 6300, 11 is cell 17,
    // 38 50 is -81, C1 B0 00 00 is -22.0 and 22 is -3.
    bytes nmr = {0x0B, 0x9F, 0xBF, 0x01, 0x19, 0x18, 0x9C, 0x02, 0x11, 0x03, 0x38, 0x50,
                 0x04, 0xFA, 0xC1, 0xB0, 0x00, 0x00, 0x05, 0x22, 0xFF};
    for (uint8_t i = 1; i < 5; i++) {
      nmr = cat({nmr, {0xBF, 0x01, 0x19, 0x19, 0x00, 0x02, static_cast<uint8_t>(0x0A + i), 0x04, 0xFA, 0xBF, 0x00,
                       0x00, 0x00, 0xFF}});
    }
    nmr.push_back(0xFF); /* the first five neighbours only */
    // BF 13 9F opens the outer map, key 19 and its list of cells; the last two FF close that list
    // and the outer map. Comparing hex text makes a mismatch readable in the failure output.
    EXPECT_EQ(hex(got), hex(cat({{0xBF, 0x13, 0x9F}, serving_cell_head(), nmr, serving_cell_tail(), {0xFF, 0xFF}})));
  });
}

// Absent values show up as missing keys, never as placeholder numbers. With no neighbours the cell
// map has no neighbour list either, not even an empty one.
TEST(CoapCodecGroundFix, AccessPointsFollowTheCellsAndUnsetValuesAreLeftOut) {
  in_kernel([] {
    wifi_scan_result aps[2] = {};
    const uint8_t mac1[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    std::memcpy(aps[0].mac, mac1, 6);
    aps[0].mac_length = 6;
    aps[0].rssi = -50;
    aps[0].channel = 6;
    // The network name is filled in to show that it stays out of the request: the expected map for
    // this access point holds only the address, the signal strength and the channel.
    std::memcpy(aps[0].ssid, "home", 4);
    aps[0].ssid_length = 4;
    std::memcpy(aps[1].mac, mac1, 6);
    aps[1].mac[5] = 0x77;
    aps[1].mac_length = 9; /* more than the record holds: the six bytes */
    aps[1].rssi = WIFI_RSSI_INVALID;
    aps[1].channel = 0;
    wifi_scan_info wifi{aps, 2};
    lte_lc_cell cell = serving_cell();
    cell.earfcn = LTE_LC_CELL_EARFCN_INVALID;
    cell.timing_advance = LTE_LC_CELL_TIMING_ADVANCE_INVALID;
    cell.rsrp = LTE_LC_CELL_RSRP_INVALID;
    cell.rsrq = LTE_LC_CELL_RSRQ_INVALID;
    lte_lc_cells_info cells{cell, 0, nullptr, 0, nullptr};
    int err;
    const bytes got = ground_fix(&cells, &wifi, &err);
    ASSERT_EQ(err, 0);
    // The first line ends by closing the cell map and the cell list but leaves the outer map open,
    // because the Wi-Fi part is its next member. 46 is a byte string of six, used for both
    // addresses, and 38 31 is -50. The final three FF close the access point list, the Wi-Fi map
    // and the outer map.
    const bytes want = cat({{0xBF, 0x13, 0x9F, 0xBF, 0x06, 0x18, 0xF4, 0x07, 0x18, 0x5B, 0x08, 0x1A, 0x00, 0xBC, 0x61,
                             0x4E, 0x09, 0x19, 0x12, 0x34, 0xFF, 0xFF},
                            {0x14, 0xBF, 0x12, 0x9F},
                            {0xBF, 0x0C, 0x46, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x0E, 0x38, 0x31, 0x0F, 0x06, 0xFF},
                            {0xBF, 0x0C, 0x46, 0x11, 0x22, 0x33, 0x44, 0x55, 0x77, 0xFF},
                            {0xFF, 0xFF, 0xFF}});
    EXPECT_EQ(hex(got), hex(want));
  });
}

TEST(CoapCodecGroundFix, CellListRulesAndRefusals) {
  in_kernel([] {
    // Ids 100 to 105 differ from the serving cell's, so the bytes show which cells were taken.
    std::vector<lte_lc_cell> gci(6, serving_cell());
    for (size_t i = 0; i < gci.size(); i++) {
      gci[i].id = static_cast<uint32_t>(100 + i);
    }
    lte_lc_cell invalid = serving_cell();
    invalid.id = LTE_LC_CELL_EUTRAN_ID_INVALID;
    wifi_scan_result ap{};
    ap.mac_length = 6;
    wifi_scan_info one_ap{&ap, 1};
    struct refusal {
      const char *what;
      lte_lc_cells_info cells;
      bool with_cells;
      const wifi_scan_info *wifi;
      int fmt;
      size_t size;
      int err;
    };
    // The row with the small buffer works because one cell without neighbours takes 3 + 25 + 10 +
    // 2 = 40 bytes, twice the 20 on offer. The access point row is refused though its record is
    // valid: one alone is too few.
    const refusal cases[] = {
        {"serving cell unknown, no other cells: empty lte list", {invalid, 0, nullptr, 0, nullptr}, true, nullptr,
         CBOR, 1024, -EINVAL},
        {"one access point only", {}, false, &one_ap, CBOR, 1024, -EINVAL},
        {"JSON is not offered", {serving_cell(), 0, nullptr, 0, nullptr}, true, nullptr, JSON, 1024, -ENOTSUP},
        {"buffer too small", {serving_cell(), 0, nullptr, 0, nullptr}, true, nullptr, CBOR, 20, -EINVAL},
    };
    for (const refusal &c : cases) {
      int err;
      ground_fix(c.with_cells ? &c.cells : nullptr, c.wifi, &err, c.size, c.fmt);
      EXPECT_EQ(err, c.err) << c.what;
    }
    // 50 is the number of the JSON format, logged by the third case above.
    EXPECT_TRUE(log_capture::contains("Invalid format for ground fix: 50"));

    // The serving cell first, then extra cells until the list holds five.
    lte_lc_cells_info cells{serving_cell(), 0, nullptr, 6, gci.data()};
    int err;
    bytes got = ground_fix(&cells, nullptr, &err);
    ASSERT_EQ(err, 0);
    size_t maps = 0;
    for (size_t i = 0; i + 1 < got.size(); i++) {
      // A cell map starts with BF and then key 6, so the pair marks one cell; the outer map starts
      // with BF 13 and is not counted. The count of 5 is the serving cell and four of the six
      // extra cells.
      maps += got[i] == 0xBF && got[i + 1] == 0x06;
    }
    EXPECT_EQ(maps, 5u);
    // Unknown serving cell: the extra cells alone.
    cells.current_cell = invalid;
    cells.gci_cells_count = 1;
    got = ground_fix(&cells, nullptr, &err);
    ASSERT_EQ(err, 0);
    // Thirteen bytes reach just past the first cell's id, where 18 64 is 100, the first extra
    // cell. The unknown serving cell has left no empty map before it.
    EXPECT_EQ(bytes(got.begin(), got.begin() + 13),
              (bytes{0xBF, 0x13, 0x9F, 0xBF, 0x06, 0x18, 0xF4, 0x07, 0x18, 0x5B, 0x08, 0x18, 0x64}));
  });
}

// Converted RSRQ values as sent, by the modem's index.
TEST(CoapCodecGroundFix, SignalIndexConversions) {
  in_kernel([] {
    // The offset depends on the range: 20 / 2 - 20 = -10.0, 40 / 2 - 20.5 = -0.5 and -5 / 2 - 19.5
    // = -22.0. Indexes 34 and 35 sit on either side of a step and both give -3.0.
    const std::pair<int16_t, float> rsrq[] = {{20, -10.0f}, {40, -0.5f}, {-5, -22.0f}, {34, -3.0f}, {35, -3.0f},
                                              {0, -20.0f}};
    for (auto [idx, db] : rsrq) {
      lte_lc_cell c = serving_cell();
      c.rsrq = idx;
      lte_lc_cells_info cells{c, 0, nullptr, 0, nullptr};
      int err;
      const bytes got = ground_fix(&cells, nullptr, &err);
      ASSERT_EQ(err, 0);
      // RSRQ is the last member of the cell, so the body's end is enough to check: key 4, the
      // float, then the FF of the cell, the list and the outer map.
      const bytes tail = cat({{0x04}, f32(db), {0xFF, 0xFF, 0xFF}});
      EXPECT_EQ(bytes(got.end() - static_cast<std::ptrdiff_t>(tail.size()), got.end()), tail) << idx;
    }
    // Index 50 gives 50 - 141 = -91 and 0 gives -141, but -3 gives -3 - 140 = -143: negative
    // indexes use an offset one smaller.
    const std::pair<int16_t, bytes> rsrp[] = {{50, {0x38, 0x5A}}, {-3, {0x38, 0x8E}}, {0, {0x38, 0x8C}}};
    for (const auto &[idx, enc] : rsrp) {
      lte_lc_cell c = serving_cell();
      c.rsrp = idx;
      // Without RSRQ, key 3 becomes the last member, so the same comparison of the tail works for
      // RSRP.
      c.rsrq = LTE_LC_CELL_RSRQ_INVALID;
      lte_lc_cells_info cells{c, 0, nullptr, 0, nullptr};
      int err;
      const bytes got = ground_fix(&cells, nullptr, &err);
      ASSERT_EQ(err, 0);
      const bytes tail = cat({{0x03}, enc, {0xFF, 0xFF, 0xFF}});
      EXPECT_EQ(bytes(got.end() - static_cast<std::ptrdiff_t>(tail.size()), got.end()), tail) << idx;
    }
  });
}

// A ground-fix answer map from its parts.
bytes answer(const bytes &lat, const bytes &lon, const bytes &unc, const std::string &with) {
  return cat({{0xBF, 0x01}, lat, {0x02}, lon, {0x03}, unc, {0x04, static_cast<uint8_t>(0x60 + with.size())},
              text(with), {0xFF}});
}

TEST(CoapCodecGroundFixAnswer, TypesAndUncertaintiesAreRead) {
  in_kernel([] {
    struct answer_case {
      const char *what;
      bytes body;
      vlk_cloud_location_type type;
      uint32_t unc;
    };
    // Uncertainty may come as an integer or as a float of any width and is rounded to the nearest
    // whole number, halves up: 1234.5 gives 1235, 2.5 gives 3, 99.25 gives 99. An unknown kind is
    // no error: the position stands and only the type is marked invalid.
    const answer_case cases[] = {
        {"single cell, float64 uncertainty rounded up", answer(f64(61.5), f64(23.75), f64(1234.5), "SCELL"),
         LOCATION_TYPE_SINGLE_CELL, 1235},
        {"multi cell, integer", answer(f64(61.5), f64(23.75), {0x18, 0x1E}, "MCELL"), LOCATION_TYPE_MULTI_CELL, 30},
        {"Wi-Fi, half float 2.5", answer(f64(61.5), f64(23.75), {0xF9, 0x41, 0x00}, "WIFI"), LOCATION_TYPE_WIFI, 3},
        {"float32 uncertainty", answer(f64(61.5), f64(23.75), f32(99.25f), "WIFI"), LOCATION_TYPE_WIFI, 99},
        {"an unknown kind", answer(f64(61.5), f64(23.75), {0x05}, "CELL"), LOCATION_TYPE__INVALID, 5},
        {"a prefix of a kind is no match", answer(f64(61.5), f64(23.75), {0x05}, "MC"), LOCATION_TYPE__INVALID, 5},
        {"an empty kind is no match", answer(f64(61.5), f64(23.75), {0x05}, ""), LOCATION_TYPE__INVALID, 5},
        {"definite-length map",
         cat({{0xA4, 0x01}, f64(61.5), {0x02}, f64(23.75), {0x03, 0x05, 0x04, 0x65}, text("MCELL")}),
         LOCATION_TYPE_MULTI_CELL, 5},
    };
    for (const answer_case &c : cases) {
      vlk_cloud_location_result r{};
      EXPECT_EQ(coap_codec_ground_fix_resp_decode(&r, c.body.data(), c.body.size(), CBOR), 0) << c.what;
      EXPECT_EQ(r.type, c.type) << c.what;
      // Both coordinates are exact in binary, so plain equality is right here.
      EXPECT_EQ(r.lat, 61.5) << c.what;
      EXPECT_EQ(r.lon, 23.75) << c.what;
      EXPECT_EQ(r.unc, c.unc) << c.what;
    }
    EXPECT_TRUE(log_capture::contains("Unhandled location type: CELL"));

    // Trailing bytes: a warning, the answer stands.
    log_capture::clear();
    // The answer itself is 31 bytes, so with two more the warning reads expected 33, decoded 31.
    bytes body = cat({answer(f64(1), f64(2), {0x07}, "SCELL"), {0x00, 0x00}});
    vlk_cloud_location_result r{};
    EXPECT_EQ(coap_codec_ground_fix_resp_decode(&r, body.data(), body.size(), CBOR), 0);
    EXPECT_EQ(r.unc, 7u);
    const std::string warn =
        "Different response length: expected:" + std::to_string(body.size()) + ", decoded:" + std::to_string(body.size() - 2);
    EXPECT_TRUE(log_capture::contains(warn)) << warn;
  });
}

TEST(CoapCodecGroundFixAnswer, BadAnswersAreRefusedWithoutTouchingTheResult) {
  in_kernel([] {
    const bytes good = answer(f64(61.5), f64(23.75), {0x05}, "SCELL");
    // The decoder is strict about order, member count and type: even a float32 latitude is
    // refused, although the uncertainty may be one. 20 is -1 and F9 7E 00 is a half-float NaN,
    // neither of which fits an unsigned result.
    const std::pair<const char *, bytes> cases[] = {
        {"keys out of order",
         cat({{0xBF, 0x02}, f64(23.75), {0x01}, f64(61.5), {0x03, 0x05, 0x04, 0x65}, text("SCELL"), {0xFF}})},
        {"missing member", cat({{0xBF, 0x01}, f64(61.5), {0x02}, f64(23.75), {0x03, 0x05, 0xFF}})},
        {"extra member",
         cat({{0xBF, 0x01}, f64(61.5), {0x02}, f64(23.75), {0x03, 0x05, 0x04, 0x65}, text("SCELL"), {0x05, 0x00, 0xFF}})},
        {"latitude as float32", answer(f32(61.5f), f64(23.75), {0x05}, "SCELL")},
        {"kind as bytes", cat({{0xBF, 0x01}, f64(61.5), {0x02}, f64(23.75), {0x03, 0x05, 0x04, 0x45}, text("SCELL"),
                               {0xFF}})},
        {"negative uncertainty", answer(f64(61.5), f64(23.75), {0x20}, "SCELL")},
        {"not-a-number uncertainty", answer(f64(61.5), f64(23.75), {0xF9, 0x7E, 0x00}, "SCELL")},
        {"a list", {0x9F, 0xFF}},
        {"empty", {}},
    };
    for (const auto &[what, body] : cases) {
      vlk_cloud_location_result r{};
      // A marker value: finding 77 afterwards shows the decoder writes the result only once the
      // whole answer has been accepted.
      r.unc = 77;
      // An empty vector may hand out a null pointer, so the empty case passes a real address with
      // size 0 and tests the length alone.
      const uint8_t dummy = 0;
      EXPECT_EQ(coap_codec_ground_fix_resp_decode(&r, body.empty() ? &dummy : body.data(), body.size(), CBOR), -EINVAL)
          << what;
      EXPECT_EQ(r.unc, 77u) << what;
    }
    // Every truncation of a good answer, in a buffer of exactly that size.
    for (size_t n = 0; n < good.size(); n++) {
      std::unique_ptr<uint8_t[]> exact(new uint8_t[n + 1]);
      std::memcpy(exact.get(), good.data(), n);
      vlk_cloud_location_result r{};
      EXPECT_EQ(coap_codec_ground_fix_resp_decode(&r, exact.get(), n, CBOR), -EINVAL) << n;
    }
    EXPECT_TRUE(log_capture::contains("Error decoding ground fix CBOR response: 1"));
  });
}

// A JSON body yields an error in each case here: -EFAULT when it is a well-formed error for this
// service, -EPROTO when it names another service or does not parse. A format that is neither CBOR
// nor JSON gives -ENOTSUP before the body matters.
TEST(CoapCodecGroundFixAnswer, JsonBodiesAreServiceErrors) {
  in_kernel([] {
    vlk_cloud_location_result r{};
    const std::string err = R"({"err":40410,"appId":"GROUND_FIX","messageType":"DATA"})";
    EXPECT_EQ(coap_codec_ground_fix_resp_decode(&r, reinterpret_cast<const uint8_t *>(err.data()), err.size(), JSON),
              -EFAULT);
    EXPECT_TRUE(log_capture::contains("VLK Cloud returned ground fix error: 40410"));
    const std::string other = R"({"err":40410,"appId":"AGNSS","messageType":"DATA"})";
    EXPECT_EQ(
        coap_codec_ground_fix_resp_decode(&r, reinterpret_cast<const uint8_t *>(other.data()), other.size(), JSON),
        -EPROTO);
    EXPECT_TRUE(log_capture::contains("Invalid ground fix response format: -2"));
    const std::string junk = "{\"err\":";
    EXPECT_EQ(coap_codec_ground_fix_resp_decode(&r, reinterpret_cast<const uint8_t *>(junk.data()), junk.size(), JSON),
              -EPROTO);
    EXPECT_EQ(coap_codec_ground_fix_resp_decode(&r, reinterpret_cast<const uint8_t *>(junk.data()), junk.size(), 42),
              -ENOTSUP);
  });
}

// A modem A-GNSS request.
vlk_modem_gnss_agnss_data_frame modem_request(uint32_t flags, std::vector<vlk_modem_gnss_agnss_system> systems) {
  vlk_modem_gnss_agnss_data_frame f{};
  f.data_flags = flags;
  f.system_count = static_cast<uint8_t>(systems.size());
  for (size_t i = 0; i < systems.size() && i < 4; i++) {
    f.system[i] = systems[i];
  }
  return f;
}

TEST(CoapCodecAgnss, AssistanceTypeListFollowsTheModemRequest) {
  in_kernel([] {
    struct type_case {
      const char *what;
      vlk_modem_gnss_agnss_data_frame req;
      int result;
      std::vector<int> types;
    };
    // The flags give their types and each non-zero mask adds one. The full request gives 14 rather
    // than 16 because systems 3 and 4 each leave one mask at 0. A second entry for system 1 is
    // ignored, so only type 3 comes back.
    const type_case cases[] = {
        {"system time only", modem_request(0x08, {}), 2, {6, 7}},
        {"everything, three systems",
         modem_request(0x7F, {{1, 0xFF, 0xFF}, {3, 0x3, 0}, {4, 0, 0x1}}),
         14,
         {1, 2, 3, 9, 12, 13, 14, 17, 4, 5, 6, 7, 8, 16}},
        {"the first GPS entry counts", modem_request(0, {{1, 0, 1}, {1, 1, 0}}), 1, {3}},
        {"integrity without systems asks nothing", modem_request(0x20, {}), -ENODATA, {}},
        {"nothing", modem_request(0, {{1, 0, 0}}), -ENODATA, {}},
    };
    for (const type_case &c : cases) {
      vlk_cloud_agnss_type arr[17];
      // Filled with a non-zero pattern so that the zero checked after the last type must have been
      // written by the call, also when it returns -ENODATA.
      std::memset(arr, 0xEE, sizeof(arr));
      EXPECT_EQ(vlk_cloud_agnss_type_array_get(&c.req, arr, 17), c.result) << c.what;
      for (size_t i = 0; i < c.types.size(); i++) {
        EXPECT_EQ(arr[i], c.types[i]) << c.what << " #" << i;
      }
      EXPECT_EQ(arr[c.types.size()], 0) << c.what << ": the rest is zeroed";
    }
    vlk_modem_gnss_agnss_data_frame corrupt = modem_request(0, {{9, 1, 1}});
    corrupt.system_count = 200; /* never more systems than the record holds */
    vlk_cloud_agnss_type arr[16];
    EXPECT_EQ(vlk_cloud_agnss_type_array_get(&corrupt, arr, 16), -ENODATA);
    // The same request gives -ENODATA with 16 slots, so the size is checked before the request is
    // looked at. 16 is the most types a request can produce.
    EXPECT_EQ(vlk_cloud_agnss_type_array_get(&corrupt, arr, 15), -ERANGE);
    EXPECT_TRUE(log_capture::contains("Array size (15) too small, must be >= 16"));
    EXPECT_EQ(vlk_cloud_agnss_type_array_get(&corrupt, arr, 0), -EINVAL);
    EXPECT_EQ(vlk_cloud_agnss_type_array_get(nullptr, arr, 16), -EINVAL);
  });
}

// The length is not checked here on failure; the vector is cut to whatever the encoder reports, so
// an empty result means it set the length to 0.
bytes agnss(const vlk_cloud_coap_agnss_request &req, int *err, size_t size = 64, int fmt = CBOR) {
  std::vector<uint8_t> buf(size);
  size_t len = size;
  *err = coap_codec_agnss_encode(&req, buf.data(), &len, fmt);
  buf.resize(len);
  return buf;
}

TEST(CoapCodecAgnss, RequestIsSentExactly) {
  in_kernel([] {
    // Flag 0x01 gives type 1, flag 0x08 gives 6 and 7, and the two masks give 2 and 3. The list is
    // sent in ascending order here.
    const vlk_modem_gnss_agnss_data_frame modem = modem_request(0x09, {{1, 0xF0, 0x0F}});
    lte_lc_cells_info net{serving_cell(), 0, nullptr, 0, nullptr};
    vlk_cloud_coap_agnss_request req{VLK_CLOUD_COAP_AGNSS_REQ_CUSTOM, &modem, &net, true, 10};
    int err;
    bytes got = agnss(req, &err);
    ASSERT_EQ(err, 0);
    // types [1, 2, 3, 6, 7], eci, filtered, mask 10, mcc, mnc, the raw RSRP index, tac.
    EXPECT_EQ(got, (bytes{0xBF, 0x01, 0x9F, 0x01, 0x02, 0x03, 0x06, 0x07, 0xFF, 0x02, 0x1A, 0x00, 0xBC, 0x61,
                          0x4E, 0x03, 0xF5, 0x04, 0x0A, 0x05, 0x18, 0xF4, 0x06, 0x18, 0x5B, 0x07, 0x18, 0x32,
                          0x08, 0x19, 0x12, 0x34, 0xFF}));

    struct variant {
      const char *what;
      uint32_t cell_id;
      bool filtered;
      uint8_t mask;
      bool with_net;
      bytes want;
    };
    // Variants without network data ignore the cell id. The mask angle goes out only for a
    // filtered request, so the 10 in the unfiltered one is dropped. Either special cell id removes
    // just key 2; country, network, signal and area are still sent.
    const variant variants[] = {
        {"the default mask angle is not sent", 7, true, 5, false,
         {0xBF, 0x01, 0x9F, 0x01, 0x02, 0x03, 0x06, 0x07, 0xFF, 0x03, 0xF5, 0xFF}},
        {"unfiltered", 7, false, 10, false, {0xBF, 0x01, 0x9F, 0x01, 0x02, 0x03, 0x06, 0x07, 0xFF, 0xFF}},
        {"largest cell id means none", LTE_LC_CELL_EUTRAN_ID_MAX, false, 0, true,
         {0xBF, 0x01, 0x9F, 0x01, 0x02, 0x03, 0x06, 0x07, 0xFF, 0x05, 0x18, 0xF4, 0x06, 0x18, 0x5B, 0x07, 0x18, 0x32,
          0x08, 0x19, 0x12, 0x34, 0xFF}},
        {"unknown cell id is no cell", LTE_LC_CELL_EUTRAN_ID_INVALID, false, 0, true,
         {0xBF, 0x01, 0x9F, 0x01, 0x02, 0x03, 0x06, 0x07, 0xFF, 0x05, 0x18, 0xF4, 0x06, 0x18, 0x5B, 0x07, 0x18, 0x32,
          0x08, 0x19, 0x12, 0x34, 0xFF}},
    };
    for (const variant &v : variants) {
      // A copy for each variant, so that a changed cell id does not carry over to the next one.
      lte_lc_cells_info n = net;
      n.current_cell.id = v.cell_id;
      vlk_cloud_coap_agnss_request r{VLK_CLOUD_COAP_AGNSS_REQ_CUSTOM, &modem, v.with_net ? &n : nullptr, v.filtered,
                                     v.mask};
      EXPECT_EQ(hex(agnss(r, &err)), hex(v.want)) << v.what;
      EXPECT_EQ(err, 0) << v.what;
    }
  });
}

TEST(CoapCodecAgnss, RefusedRequests) {
  in_kernel([] {
    const vlk_modem_gnss_agnss_data_frame modem = modem_request(0x7F, {{1, 1, 1}, {3, 1, 1}, {4, 1, 1}});
    const vlk_modem_gnss_agnss_data_frame none = modem_request(0, {});
    lte_lc_cells_info net{serving_cell(), 0, nullptr, 0, nullptr};
    struct refusal {
      const char *what;
      vlk_cloud_coap_agnss_request req;
      size_t size;
      int fmt;
      int err;
    };
    // The complete request takes 44 bytes: 20 for the type list with its opening, 6 for the cell
    // id, 4 for filter and mask, 13 for the other cell values and 1 to close. It fits in 64 but
    // not in 30.
    const refusal cases[] = {
        {"assistance type", {VLK_CLOUD_COAP_AGNSS_REQ_ASSISTANCE, &modem, nullptr, false, 0}, 64, CBOR, -ENOTSUP},
        {"location type", {VLK_CLOUD_COAP_AGNSS_REQ_LOCATION, &modem, nullptr, false, 0}, 64, CBOR, -ENOTSUP},
        {"nothing requested", {VLK_CLOUD_COAP_AGNSS_REQ_CUSTOM, &none, nullptr, false, 0}, 64, CBOR, -EINVAL},
        {"JSON", {VLK_CLOUD_COAP_AGNSS_REQ_CUSTOM, &modem, nullptr, false, 0}, 64, JSON, -ENOTSUP},
        {"buffer too small", {VLK_CLOUD_COAP_AGNSS_REQ_CUSTOM, &modem, &net, true, 10}, 30, CBOR, -EINVAL},
    };
    for (const refusal &c : cases) {
      int err;
      const bytes got = agnss(c.req, &err, c.size, c.fmt);
      EXPECT_EQ(err, c.err) << c.what;
      EXPECT_TRUE(got.empty()) << c.what << ": length 0 after a failure";
    }
    EXPECT_TRUE(log_capture::contains("Invalid request type: 0"));
    EXPECT_TRUE(log_capture::contains("Invalid format for A-GNSS: 50"));
    EXPECT_TRUE(log_capture::contains("Error 5 encoding A-GNSS req"));
    // Every assistance type at once with the cell still fits the service's 64 bytes.
    int err;
    vlk_cloud_coap_agnss_request full{VLK_CLOUD_COAP_AGNSS_REQ_CUSTOM, &modem, &net, true, 10};
    const bytes got = agnss(full, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got[2], 0x9F);
    // Each type takes one byte, so the list's closing FF at index 19 proves that exactly 16
    // entries follow the three opening bytes.
    EXPECT_EQ(got[3 + 16], 0xFF) << "16 types";
  });
}

bytes message(const vlk_cloud_obj_coap_cbor &m, int *err, size_t size = 64) {
  std::vector<uint8_t> buf(size);
  size_t len = size;
  *err = coap_codec_message_encode(&m, buf.data(), &len, CBOR);
  buf.resize(len);
  return buf;
}

// The frame is the same for each type: application id under key 1, the value under key 2, the time
// under key 3. Only the middle part changes, so the sizes follow from it: text is 8 + 3 + 11 = 22
// bytes.
TEST(CoapCodecMessage, SingleValueMessagesAreSentExactly) {
  in_kernel([] {
    char app_id[] = "GNSS";
    char str[] = "hi";
    const bytes head = {0xBF, 0x01, 0x64, 'G', 'N', 'S', 'S', 0x02};
    const bytes ts = {0x03, 0x1B, 0x00, 0x00, 0x01, 0xA2, 0x79, 0x92, 0xE6, 0x7B, 0xFF}; /* 1797336000123 ms */
    vlk_cloud_gnss_pvt pvt{};
    pvt.lat = 61.5;
    pvt.lon = 23.75;
    pvt.accuracy = 4.5f;
    pvt.alt = 110.0f;
    pvt.speed = 1.5f;
    pvt.heading = 90.0f;
    struct msg_case {
      const char *what;
      vlk_cloud_data_type type;
      uint8_t flags; /* has_alt, has_speed, has_heading bits */
      bytes data;
      size_t size;
    };
    // -42 is sent as 38 29, which is -1 - 41. Position members are sent as float64 even where the
    // record holds a float; 4.5 and 110 convert exactly. Each optional member adds a key and nine
    // bytes, so altitude takes 51 to 61.
    const msg_case cases[] = {
        {"text", VLK_CLOUD_DATA_TYPE_STR, 0, {0x62, 'h', 'i'}, 22},
        {"integer", VLK_CLOUD_DATA_TYPE_INT, 0, {0x38, 0x29}, 21},
        {"double", VLK_CLOUD_DATA_TYPE_DOUBLE, 0, f64(42.5), 28},
        {"position, three members", VLK_CLOUD_DATA_TYPE_PVT, 0,
         cat({{0xBF, 0x04}, f64(61.5), {0x05}, f64(23.75), {0x06}, f64(4.5), {0xFF}}), 51},
        {"position with altitude", VLK_CLOUD_DATA_TYPE_PVT, 1,
         cat({{0xBF, 0x04}, f64(61.5), {0x05}, f64(23.75), {0x06}, f64(4.5), {0x09}, f64(110), {0xFF}}), 61},
    };
    for (const msg_case &c : cases) {
      vlk_cloud_obj_coap_cbor m{};
      m.app_id = app_id;
      m.type = c.type;
      m.ts = 1797336000123LL;
      // A copy, since the message only points at the position and the flags differ by case; it
      // must live until the encode below has run.
      vlk_cloud_gnss_pvt p = pvt;
      p.has_alt = c.flags & 1;
      p.has_speed = (c.flags >> 1) & 1;
      p.has_heading = (c.flags >> 2) & 1;
      if (c.type == VLK_CLOUD_DATA_TYPE_STR) {
        m.str_val = str;
      } else if (c.type == VLK_CLOUD_DATA_TYPE_INT) {
        m.int_val = -42;
      } else if (c.type == VLK_CLOUD_DATA_TYPE_DOUBLE) {
        m.double_val = 42.5;
      } else {
        m.pvt = &p;
      }
      int err;
      const bytes got = message(m, &err);
      ASSERT_EQ(err, 0) << c.what;
      EXPECT_EQ(hex(got), hex(cat({head, c.data, ts}))) << c.what;
      EXPECT_EQ(got.size(), c.size) << c.what;
    }
  });
}

TEST(CoapCodecMessage, MessagesThatDoNotFitOrHaveNoValueFail) {
  in_kernel([] {
    char app_id[] = "GNSS";
    vlk_cloud_gnss_pvt p{};
    // The values stay at zero, yet each is sent in full width because the flag decides and not the
    // value: 51 + 2 * 10 = 71 bytes, over the default 64.
    p.has_speed = 1;
    p.has_heading = 1;
    vlk_cloud_obj_coap_cbor m{};
    m.app_id = app_id;
    m.type = VLK_CLOUD_DATA_TYPE_PVT;
    m.pvt = &p;
    m.ts = 1797336000123LL;
    int err;
    EXPECT_TRUE(message(m, &err).empty());
    EXPECT_EQ(err, -EINVAL) << "five members need 71 bytes";
    EXPECT_EQ(message(m, &err, 71).size(), 71u);
    EXPECT_EQ(err, 0);
    p.has_alt = 1;
    EXPECT_EQ(message(m, &err, 81).size(), 81u) << "all six";
    // The position pointer is still set, so this shows that the type alone selects the value and
    // that a message with no type is refused rather than sent without one.
    m.type = VLK_CLOUD_DATA_TYPE_NONE;
    EXPECT_TRUE(message(m, &err).empty());
    EXPECT_EQ(err, -EINVAL);
    EXPECT_TRUE(log_capture::contains("Cannot encode unknown type."));
  });
}

}  // namespace
