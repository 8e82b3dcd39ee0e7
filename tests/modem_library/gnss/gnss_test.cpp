// The GNSS client (RPC client 7) against the modem core's GNSS service, in
// virtual time: the start hand-shake, the modes and their event order, fix
// contents, NMEA sentences, the modem's statuses, reads, A-GNSS requests
// and writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "modem_test.h"
#include "sim_modem/at.h"
#include "sim_modem/gnss.h"
#include "vlk_modem_at.h"
#include "vlk_modem_gnss.h"

namespace {

using namespace modem_test;

// One call of the application handler: the event type and the uptime in milliseconds at which the
// handler ran.
struct event {
  int type;
  int64_t at_ms;
};

// What the handler saw since the last reset. Frames are copied out during the event, because the
// library's kept notification can be replaced by a later one of the same kind.
struct log {
  std::vector<event> events;
  std::vector<std::string> nmea;
  std::vector<vlk_modem_gnss_pvt_data_frame> pvts;
  std::vector<vlk_modem_gnss_agnss_data_frame> agnss;
  int read_errors = 0;
};
// Global because the handler is a plain function that receives nothing but the event type.
// modem_up() clears it, and some tests clear it again between phases.
log g_log;

// The application's handler: records and reads in the IPC interrupt.
void on_event(int type) {
  // The event is logged before the read, so the order and time of events do not depend on whether
  // the read succeeds.
  g_log.events.push_back({type, k_uptime_get()});
  if (type == VLK_MODEM_GNSS_EVT_PVT) {
    vlk_modem_gnss_pvt_data_frame f;
    // The comparison adds 1 for a failed read and 0 otherwise. The frame is stored in both cases,
    // so tests that rely on the contents also look at read_errors.
    g_log.read_errors += vlk_modem_gnss_read(&f, sizeof(f), VLK_MODEM_GNSS_DATA_PVT) != 0;
    g_log.pvts.push_back(f);
  } else if (type == VLK_MODEM_GNSS_EVT_NMEA) {
    vlk_modem_gnss_nmea_data_frame f;
    g_log.read_errors += vlk_modem_gnss_read(&f, sizeof(f), VLK_MODEM_GNSS_DATA_NMEA) != 0;
    // The string ends at the frame's terminator, so a sentence that was cut to fit shows up as a
    // shorter string.
    g_log.nmea.emplace_back(f.nmea_str);
  } else if (type == VLK_MODEM_GNSS_EVT_AGNSS_REQ) {
    vlk_modem_gnss_agnss_data_frame f;
    g_log.read_errors += vlk_modem_gnss_read(&f, sizeof(f), VLK_MODEM_GNSS_DATA_AGNSS_REQ) != 0;
    g_log.agnss.push_back(f);
  }
}

// Events other than NMEA, in order.
std::vector<int> non_nmea() {
  std::vector<int> v;
  for (const event &e : g_log.events) {
    if (e.type != VLK_MODEM_GNSS_EVT_NMEA) {
      v.push_back(e.type);
    }
  }
  return v;
}

// The modem up with its AT and GNSS services, the scenario's "gnss"
// section, the handler set and the functional mode given.
void modem_up(const std::string &gnss_json = "", const char *cfun = "AT+CFUN=31") {
  // The log is cleared and the services are installed before the library starts, so events and
  // requests of an earlier modem_up() in the same test do not count in the new one.
  g_log = {};
  sim_modem_at_service_install();
  sim_modem_gnss_install();
  std::string err;
  // The argument is the section's value alone: {"fix": false} is loaded as {"gnss":{"fix":
  // false}}, and an empty string loads an empty scenario.
  ASSERT_TRUE(sim_modem_scenario_load_json(gnss_json.empty() ? "{}" : "{\"gnss\":" + gnss_json + "}", &err)) << err;
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
  ASSERT_EQ(vlk_modem_gnss_event_handler_set(on_event), 0);
  // A null cfun leaves the functional mode untouched. The handler is already set at this point, so
  // an event caused by the mode change would be recorded.
  if (cfun) {
    ASSERT_EQ(vlk_modem_at_printf("%s", cfun), 0);
  }
}

// Ends the body with the library stopped (kept notifications given back).
void modem_down() { ASSERT_EQ(vlk_modem_shutdown(), 0); }

// Short names so that the expected event sequences below can be read as lists.
constexpr int PVT = VLK_MODEM_GNSS_EVT_PVT;
constexpr int FIX = VLK_MODEM_GNSS_EVT_FIX;
constexpr int BLOCKED = VLK_MODEM_GNSS_EVT_BLOCKED;
constexpr int UNBLOCKED = VLK_MODEM_GNSS_EVT_UNBLOCKED;
constexpr int WAKEUP = VLK_MODEM_GNSS_EVT_PERIODIC_WAKEUP;
constexpr int SLEEP_TIMEOUT = VLK_MODEM_GNSS_EVT_SLEEP_AFTER_TIMEOUT;
constexpr int SLEEP_FIX = VLK_MODEM_GNSS_EVT_SLEEP_AFTER_FIX;

TEST(GnssClient, RefusesBeforeTheModemRunsAndChecksArguments) {
  run([] {
    uint8_t b[400] = {};
    EXPECT_EQ(vlk_modem_gnss_start(), -EPERM);
    EXPECT_EQ(vlk_modem_gnss_stop(), -EPERM);
    EXPECT_EQ(vlk_modem_gnss_nv_data_delete(1), -EPERM);
    EXPECT_EQ(vlk_modem_gnss_fix_interval_set(1), -EPERM);
    EXPECT_EQ(vlk_modem_gnss_nmea_mask_set(31), -EPERM);
    EXPECT_EQ(vlk_modem_gnss_qzss_nmea_mode_set(1), -EPERM);
    EXPECT_EQ(vlk_modem_gnss_agnss_write(b, 16, 1), -EPERM);
    // Argument checks come before the modem state check in the write: a null buffer, a zero length
    // and type 13, one past the last type of 12, give -EINVAL even though the modem is not
    // running.
    EXPECT_EQ(vlk_modem_gnss_agnss_write(nullptr, 16, 1), -EINVAL);
    EXPECT_EQ(vlk_modem_gnss_agnss_write(b, 0, 1), -EINVAL);
    EXPECT_EQ(vlk_modem_gnss_agnss_write(b, 16, 13), -EINVAL);
    // A read does not ask the modem but looks for a kept notification, so before the start it
    // reports -ENOMSG and not -EPERM.
    EXPECT_EQ(vlk_modem_gnss_read(b, sizeof(b), VLK_MODEM_GNSS_DATA_PVT), -ENOMSG);
    EXPECT_EQ(vlk_modem_gnss_read(nullptr, sizeof(b), VLK_MODEM_GNSS_DATA_PVT), -EINVAL);
    EXPECT_EQ(vlk_modem_gnss_read(b, sizeof(b), 4), -EINVAL);
  });
}

// Version set-up, start and stop share request 0x1004; 0x1203 carries the start-up item. The six
// requests are therefore version, item, refused start, start, stop, start: the configuration
// survives the refused start and is not sent again.
TEST(GnssClient, FirstStartConfiguresTheInterfaceOnceAndNeedsGnssEnabled) {
  run([] {
    modem_up("", "AT+CFUN=21");
    EXPECT_EQ(vlk_modem_gnss_start(), -EACCES) << "LTE only: GNSS not enabled";
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=0"), 0);
    // The doubled percent sign is a printf escape; the modem receives AT%XSYSTEMMODE=1,0,1,0. The
    // system mode is set between functional modes 0 and 1, so the switch to 1 brings GNSS up with
    // it.
    ASSERT_EQ(vlk_modem_at_printf("AT%%XSYSTEMMODE=1,0,1,0"), 0);
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    ASSERT_EQ(vlk_modem_gnss_start(), 0) << "normal mode with GNSS in the system mode";
    ASSERT_EQ(vlk_modem_gnss_stop(), 0);
    ASSERT_EQ(vlk_modem_gnss_start(), 0);
    sim_modem_gnss_state st = sim_modem_gnss_state_get();
    // Refused start, its configuration (version 3, start-up item), then
    // the start; later starts send the start alone.
    EXPECT_EQ(st.requests, (std::vector<uint16_t>{0x1004, 0x1203, 0x1004, 0x1004, 0x1004, 0x1004}));
    EXPECT_EQ(st.interface_version, 3u);
    EXPECT_EQ(st.startup_item, 1u);
    // The start refused with -EACCES is not counted, so three calls give two starts.
    EXPECT_EQ(st.starts, 2u);
    EXPECT_EQ(st.stops, 1u);
    EXPECT_TRUE(st.running);
    modem_down();
  });
}

TEST(GnssClient, OlderModemGetsVersionTwoAndAFailedSetUpIsRepeated) {
  run([] {
    modem_up(R"({"interface_version": 2})");
    // The failure hits the start-up item and not the version requests. The client then treats the
    // whole set-up as undone, so the second start tries version 3 again before falling back to 2.
    sim_modem_gnss_status_inject(0x1203, 5);
    ASSERT_EQ(vlk_modem_gnss_start(), 0) << "set-up failures do not stop the start";
    ASSERT_EQ(vlk_modem_gnss_stop(), 0);
    ASSERT_EQ(vlk_modem_gnss_start(), 0);
    sim_modem_gnss_state st = sim_modem_gnss_state_get();
    // v3 refused, v2, set-up (failed), start, stop, then the whole set-up again.
    EXPECT_EQ(st.requests, (std::vector<uint16_t>{0x1004, 0x1004, 0x1203, 0x1004, 0x1004, 0x1004, 0x1004, 0x1203,
                                                  0x1004}));
    EXPECT_EQ(st.interface_version, 2u);
    modem_down();
  });
}

TEST(GnssClient, ModemStatusesMapToErrors) {
  run([] {
    modem_up();
    // Status 2 and 0x7FFF have errors of their own. 1 and 77 share -EINVAL, so a status without a
    // special meaning still arrives as a negative errno.
    const std::pair<uint32_t, int> cases[] = {{0, 0}, {2, -EACCES}, {0x7FFF, -EOPNOTSUPP}, {1, -EINVAL}, {77, -EINVAL}};
    for (auto [status, expected] : cases) {
      // The injection names the request id, 0x1203, which carries the use case here as it carries
      // the start-up item during the set-up.
      sim_modem_gnss_status_inject(0x1203, status);
      EXPECT_EQ(vlk_modem_gnss_use_case_set(1), expected) << status;
    }
    EXPECT_EQ(vlk_modem_gnss_fix_interval_set(5), -EINVAL) << "intervals 2-9 are refused by the modem";
    ASSERT_EQ(vlk_modem_gnss_fix_interval_set(10), 0);
    ASSERT_EQ(vlk_modem_gnss_fix_retry_set(120), 0);
    ASSERT_EQ(vlk_modem_gnss_nmea_mask_set(0x15), 0);
    ASSERT_EQ(vlk_modem_gnss_use_case_set(5), 0);
    // The simulator's state shows that the accepted values reached the modem: the interval is 10,
    // so the refused 5 left nothing behind, and the use case is the 5 set last.
    sim_modem_gnss_state st = sim_modem_gnss_state_get();
    EXPECT_EQ(st.fix_interval, 10u);
    EXPECT_EQ(st.fix_retry, 120u);
    EXPECT_EQ(st.nmea_mask, 0x15u);
    EXPECT_EQ(st.use_case, 5u);
    modem_down();
  });
}

// With a fix after 3 s, 60 s of one-second fixes must give 60 PVT events and 58 FIX events, at
// exact times because the clock is virtual.
TEST(GnssClient, ContinuousModeSixtySecondsOfFixes) {
  run([] {
    modem_up(R"({"position": {"lat": 60.1699, "lon": 24.9384, "alt": 17}, "accuracy": 3.5,
                 "time_to_fix_s": 3, "satellites": 9, "time": 1797336000})");
    ASSERT_EQ(vlk_modem_gnss_fix_interval_set(1), 0);
    const auto wall = std::chrono::steady_clock::now();
    const int64_t t0 = k_uptime_get();
    ASSERT_EQ(vlk_modem_gnss_start(), 0);
    // The extra half second puts the stop between the 60th PVT at 60000 ms and the one that would
    // follow at 61000 ms, so the count does not hang on a tie.
    k_sleep(K_MSEC(60500));
    ASSERT_EQ(vlk_modem_gnss_stop(), 0);
    // Five more seconds after the stop would show up as extra PVT events if the receiver kept
    // running.
    k_sleep(K_SECONDS(5));
    EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::seconds(20)) << "virtual time";
    EXPECT_EQ(g_log.read_errors, 0);
    ASSERT_EQ(g_log.pvts.size(), 60u) << "one PVT a second, none after the stop";
    // Seconds 1 and 2: PVT alone; from second 3 on: FIX then PVT.
    std::vector<int> expected = {PVT, PVT};
    // Seconds 3 to 60 add 58 pairs to the two leading PVT events, 118 entries in total.
    for (int i = 3; i <= 60; i++) {
      expected.insert(expected.end(), {FIX, PVT});
    }
    EXPECT_EQ(non_nmea(), expected);
    int n = 0;
    for (const event &e : g_log.events) {
      if (e.type == PVT) {
        n++;
        // The nth PVT must fall exactly n seconds after the start, so a drift of even one
        // millisecond fails here.
        EXPECT_EQ(e.at_ms - t0, n * 1000) << "PVT " << n;
      }
    }
    // Index 1 is the PVT at 2 s, one second before the scenario's first fix, so it must not claim
    // a valid fix.
    EXPECT_FALSE(g_log.pvts[1].flags & VLK_MODEM_GNSS_PVT_FLAG_FIX_VALID);
    const vlk_modem_gnss_pvt_data_frame &f = g_log.pvts[9];  // at 10 s
    EXPECT_TRUE(f.flags & VLK_MODEM_GNSS_PVT_FLAG_FIX_VALID);
    EXPECT_DOUBLE_EQ(f.latitude, 60.1699);
    EXPECT_DOUBLE_EQ(f.longitude, 24.9384);
    EXPECT_FLOAT_EQ(f.altitude, 17.0f);
    EXPECT_FLOAT_EQ(f.accuracy, 3.5f);
    // 1797336000 is 2026-12-15 12:00:00 UTC; the fix is 10 s of uptime later.
    const int64_t at_s = (t0 + 10000) / 1000;
    EXPECT_EQ(f.datetime.year, 2026);
    EXPECT_EQ(f.datetime.month, 12);
    EXPECT_EQ(f.datetime.day, 15);
    EXPECT_EQ(f.datetime.hour, 12);
    // Minutes and seconds are compared as seconds since 12:00:00, which equals the uptime in
    // seconds as long as the uptime is below one hour; the check of hour 12 rests on the same
    // limit.
    EXPECT_EQ(f.datetime.minute * 60 + f.datetime.seconds, at_s);
    EXPECT_GT(f.pdop, 0.0f);
    EXPECT_GT(f.execution_time, 0u);
    size_t used = 0;
    for (const auto &sv : f.sv) {
      // A satellite number of 0 marks an unused entry of the fixed-size array, so only filled
      // entries are checked and counted.
      if (sv.sv) {
        used++;
        EXPECT_TRUE(sv.flags & VLK_MODEM_GNSS_SV_FLAG_USED_IN_FIX);
        EXPECT_GT(sv.cn0, 0);
      }
    }
    EXPECT_EQ(used, 9u);
    EXPECT_TRUE(g_log.nmea.empty()) << "NMEA mask 0 by default";
    modem_down();
  });
}

// With a fix from the first second, each PVT takes the next track point; once the track ends, its
// last point is repeated.
TEST(GnssClient, FixesFollowTheScenarioTrack) {
  run([] {
    modem_up(R"({"time_to_fix_s": 1, "track": [{"lat": 1.5, "lon": 2.5, "speed": 3, "heading": 90},
                 {"lat": 1.6, "lon": 2.6}, {"lat": 1.7, "lon": 2.7}]})");
    ASSERT_EQ(vlk_modem_gnss_fix_interval_set(1), 0);
    ASSERT_EQ(vlk_modem_gnss_start(), 0);
    // 4.5 s gives PVTs at 1, 2, 3 and 4 s, one more than the track has points.
    k_sleep(K_MSEC(4500));
    ASSERT_EQ(g_log.pvts.size(), 4u);
    const double lats[] = {1.5, 1.6, 1.7, 1.7};
    for (size_t i = 0; i < 4; i++) {
      EXPECT_DOUBLE_EQ(g_log.pvts[i].latitude, lats[i]) << i;
    }
    EXPECT_FLOAT_EQ(g_log.pvts[0].speed, 3.0f);
    EXPECT_FLOAT_EQ(g_log.pvts[0].heading, 90.0f);
    modem_down();
  });
}

TEST(GnssClient, NmeaSentencesFollowTheMaskWithValidChecksums) {
  run([] {
    modem_up(R"({"time_to_fix_s": 1, "satellites": 8, "position": {"lat": -33.8688, "lon": -151.2093, "alt": 58}})");
    ASSERT_EQ(vlk_modem_gnss_fix_interval_set(1), 0);
    // 31 sets the five lowest bits, one for each sentence kind; the eight satellites need two GSV
    // sentences at four apiece, hence six sentences.
    ASSERT_EQ(vlk_modem_gnss_nmea_mask_set(31), 0);
    ASSERT_EQ(vlk_modem_gnss_start(), 0);
    // 1.5 s leaves room for exactly one PVT, so the sentences belong to a single fix.
    k_sleep(K_MSEC(1500));
    ASSERT_EQ(vlk_modem_gnss_stop(), 0);
    ASSERT_EQ(g_log.nmea.size(), 6u) << "GGA, GLL, GSA, two GSV (8 satellites), RMC";
    const char *kinds[] = {"$GPGGA,", "$GPGLL,", "$GPGSA,", "$GPGSV,2,1,08", "$GPGSV,2,2,08", "$GPRMC,"};
    for (size_t i = 0; i < 6; i++) {
      const std::string &s = g_log.nmea[i];
      // rfind with position 0 can match only at the start, so it works as a prefix test.
      EXPECT_EQ(s.rfind(kinds[i], 0), 0u) << s;
      EXPECT_TRUE(sim_modem_gnss_nmea_valid(s)) << s;
      EXPECT_LE(s.size(), 82u) << s;
    }
    // NMEA writes degrees and decimal minutes: 33.8688 has 0.8688 * 60 = 52.1280 minutes, giving
    // 3352.1280, and 151.2093 gives 15112.5580. The negative signs become S and W.
    EXPECT_NE(g_log.nmea[0].find(",3352.1280,S,15112.5580,W,1,"), std::string::npos) << g_log.nmea[0];
    EXPECT_NE(g_log.nmea[5].find(",A,3352.1280,S,15112.5580,W,"), std::string::npos) << g_log.nmea[5];
    // The PVT comes first, then its sentences.
    ASSERT_GE(g_log.events.size(), 8u);
    // One fix gives eight events: FIX, PVT and six NMEA. An application that reacts to the first
    // sentence can therefore already have read the matching PVT.
    EXPECT_EQ(g_log.events[0].type, FIX);
    EXPECT_EQ(g_log.events[1].type, PVT);
    EXPECT_EQ(g_log.events[2].type, VLK_MODEM_GNSS_EVT_NMEA);

    // The log is cleared while the modem stays up, so the second run shows that a new mask applies
    // to the next start without another init.
    g_log = {};
    ASSERT_EQ(vlk_modem_gnss_nmea_mask_set(VLK_MODEM_GNSS_NMEA_GGA | VLK_MODEM_GNSS_NMEA_RMC), 0);
    ASSERT_EQ(vlk_modem_gnss_start(), 0);
    k_sleep(K_MSEC(1500));
    ASSERT_EQ(g_log.nmea.size(), 2u);
    EXPECT_EQ(g_log.nmea[0].rfind("$GPGGA,", 0), 0u);
    EXPECT_EQ(g_log.nmea[1].rfind("$GPRMC,", 0), 0u);
    modem_down();
  });
}

TEST(GnssClient, SingleFixSleepsAfterTheFixOrAfterTheRetryTime) {
  run([] {
    modem_up(R"({"time_to_fix_s": 3})");
    // Interval 0 selects a single fix. The PVTs at 1 and 2 s have no fix, the third second brings
    // FIX and PVT, and then the receiver sleeps.
    ASSERT_EQ(vlk_modem_gnss_fix_interval_set(0), 0);
    ASSERT_EQ(vlk_modem_gnss_start(), 0);
    // 30 s is far beyond the fix, so the exact list also proves that nothing follows the sleep
    // event.
    k_sleep(K_SECONDS(30));
    EXPECT_EQ(non_nmea(), (std::vector<int>{PVT, PVT, FIX, PVT, SLEEP_FIX}));
    ASSERT_EQ(vlk_modem_gnss_stop(), 0);
    modem_down();

    modem_up(R"({"fix": false})");
    ASSERT_EQ(vlk_modem_gnss_fix_interval_set(0), 0);
    // With no fix possible, the retry time of 5 s allows five PVTs and then ends the search at
    // 5000 ms with the timeout event.
    ASSERT_EQ(vlk_modem_gnss_fix_retry_set(5), 0);
    const int64_t t0 = k_uptime_get();
    ASSERT_EQ(vlk_modem_gnss_start(), 0);
    k_sleep(K_SECONDS(30));
    EXPECT_EQ(non_nmea(), (std::vector<int>{PVT, PVT, PVT, PVT, PVT, SLEEP_TIMEOUT}));
    EXPECT_EQ(g_log.events.back().at_ms - t0, 5000);
    modem_down();
  });
}

TEST(GnssClient, PeriodicModeWakesEveryInterval) {
  run([] {
    modem_up(R"({"time_to_fix_s": 3, "hot_time_to_fix_s": 1})");
    ASSERT_EQ(vlk_modem_gnss_fix_interval_set(10), 0);
    const int64_t t0 = k_uptime_get();
    ASSERT_EQ(vlk_modem_gnss_start(), 0);
    // The run ends between the wake-ups at 20 s and 30 s, so exactly two of them are seen.
    k_sleep(K_MSEC(25500));
    std::vector<std::pair<int, int64_t>> got;
    for (const event &e : g_log.events) {
      got.emplace_back(e.type, e.at_ms - t0);
    }
    // The first fix takes 3 s, the later ones the hot time of 1 s: 10000 + 1000 = 11000. Wake-ups
    // count from the start and not from the last fix, and events of the same millisecond must keep
    // the order FIX, PVT, sleep.
    const std::vector<std::pair<int, int64_t>> expected = {
        {PVT, 1000},       {PVT, 2000},    {FIX, 3000},       {PVT, 3000},    {SLEEP_FIX, 3000},
        {WAKEUP, 10000},   {FIX, 11000},   {PVT, 11000},      {SLEEP_FIX, 11000},
        {WAKEUP, 20000},   {FIX, 21000},   {PVT, 21000},      {SLEEP_FIX, 21000}};
    EXPECT_EQ(got, expected);
    ASSERT_EQ(vlk_modem_gnss_stop(), 0);
    modem_down();
  });
}

TEST(GnssClient, NonVolatileDataDeleteOnlyWhileStopped) {
  run([] {
    modem_up();
    ASSERT_EQ(vlk_modem_gnss_start(), 0);
    // The same mask is refused while the receiver runs and accepted after the stop, so -EINVAL
    // here comes from the running state and not from the mask.
    EXPECT_EQ(vlk_modem_gnss_nv_data_delete(0x7F), -EINVAL);
    ASSERT_EQ(vlk_modem_gnss_stop(), 0);
    ASSERT_EQ(vlk_modem_gnss_nv_data_delete(0x7F), 0);
    EXPECT_EQ(sim_modem_gnss_state_get().last_delete_mask, 0x7Fu);
    modem_down();
  });
}

TEST(GnssClient, BlockedFixValidAndNoFixEventFlags) {
  run([] {
    modem_up();
    // PVT notifications are sent straight from the modem side without a start. Version 2 and
    // version 3 have their own message ids and wire layouts, and the client has to decode both.
    auto inject = [](int version, uint8_t flags) {
      sim_modem_gnss_notify(version == 2 ? 0x4201 : 0x4301, sim_modem_gnss_pvt_wire(version, flags, 10.0, 20.0, 14));
    };
    // BLOCKED and UNBLOCKED mark changes of flag 0x08, not its level: the second blocked PVT adds
    // no BLOCKED event, and the first one without the flag brings UNBLOCKED ahead of its PVT.
    inject(3, 0x08);
    inject(3, 0x08);
    inject(3, 0x00);
    // Flag 0x40 suppresses the FIX event although 0x01 says the fix is valid; the next
    // notification has 0x01 alone and does raise FIX.
    inject(3, 0x01 | 0x40);
    inject(2, 0x01);
    settle();
    EXPECT_EQ(non_nmea(), (std::vector<int>{BLOCKED, PVT, PVT, UNBLOCKED, PVT, PVT, FIX, PVT}));
    ASSERT_EQ(g_log.pvts.size(), 5u);
    // Version 3 carries up to 22 satellites, version 2 twelve.
    auto count = [](const vlk_modem_gnss_pvt_data_frame &f) {
      size_t n = 0;
      for (const auto &sv : f.sv) {
        n += sv.sv != 0;
      }
      return n;
    };
    // Both notifications were built with 14 satellites: version 3 has room for them, while version
    // 2 stops at its 12.
    EXPECT_EQ(count(g_log.pvts[3]), 14u);
    EXPECT_EQ(count(g_log.pvts[4]), 12u);
    EXPECT_DOUBLE_EQ(g_log.pvts[4].latitude, 10.0);
    EXPECT_EQ(g_log.pvts[4].sv[0].sv, g_log.pvts[3].sv[0].sv);
    EXPECT_EQ(g_log.pvts[4].execution_time, 120u);
    EXPECT_EQ(g_log.pvts[4].datetime.year, 2026);

    // The receiver's own blocked PVTs.
    g_log = {};
    // The same transitions now come from the running receiver: two blocked PVTs at 1 and 2 s, then
    // at 3 s, after the block is lifted, UNBLOCKED, FIX and PVT.
    sim_modem_gnss_blocked_set(true);
    ASSERT_EQ(vlk_modem_gnss_start(), 0);
    k_sleep(K_MSEC(2500));
    sim_modem_gnss_blocked_set(false);
    k_sleep(K_MSEC(1000));
    EXPECT_EQ(non_nmea(), (std::vector<int>{BLOCKED, PVT, PVT, UNBLOCKED, FIX, PVT}));
    modem_down();
  });
}

TEST(GnssClient, ReadsCheckTheBufferSizeAndNotificationsWithoutHandlerAreReleased) {
  run([] {
    modem_up();
    ASSERT_EQ(vlk_modem_gnss_event_handler_set(nullptr), 0);
    sim_modem_gnss_notify(0x4301, sim_modem_gnss_pvt_wire(3, 1, 1, 2, 3));
    settle();
    uint8_t b[400];
    // With no handler set, the notification must not be kept: a read finds nothing, and the modem
    // has no receive buffer left outstanding.
    EXPECT_EQ(vlk_modem_gnss_read(b, sizeof(b), VLK_MODEM_GNSS_DATA_PVT), -ENOMSG) << "nothing kept";
    EXPECT_EQ(sim_modem_stats_get().rx_outstanding, 0u);
    ASSERT_EQ(vlk_modem_gnss_event_handler_set(on_event), 0);
    sim_modem_gnss_notify(0x4301, sim_modem_gnss_pvt_wire(3, 1, 1, 2, 3));
    const char sentence[] = "$GPGLL,,,,,120000.00,V,N*7C\r\n";
    sim_modem_gnss_notify(0x4002, std::vector<uint8_t>(sentence, sentence + sizeof(sentence)));
    // A sentence that fills the whole frame without a terminator.
    sim_modem_gnss_notify(0x4002, std::vector<uint8_t>(90, 'x'));
    // Little-endian wire form: flags 0x001B, one system, then 17 bytes for it: id 3, the ephemeris
    // mask 1, 2, 3, 4, 0, 0, 0, 0 read as 0x04030201, and the almanac mask read as 0x06070809.
    sim_modem_gnss_notify(0x4103, {0x1B, 0, 1, 3, 1, 2, 3, 4, 0, 0, 0, 0, 9, 8, 7, 6, 0, 0, 0, 0});
    settle();
    // The sizes tried are one byte short of the frames: 352 for a PVT, 83 for a sentence with its
    // terminator and 104 for an assistance request. A length of -1 must count as too small and not
    // wrap to a huge value.
    EXPECT_EQ(vlk_modem_gnss_read(b, 351, VLK_MODEM_GNSS_DATA_PVT), -EMSGSIZE);
    EXPECT_EQ(vlk_modem_gnss_read(b, 82, VLK_MODEM_GNSS_DATA_NMEA), -EMSGSIZE);
    EXPECT_EQ(vlk_modem_gnss_read(b, 103, VLK_MODEM_GNSS_DATA_AGNSS_REQ), -EMSGSIZE);
    EXPECT_EQ(vlk_modem_gnss_read(b, -1, VLK_MODEM_GNSS_DATA_PVT), -EMSGSIZE);
    // The read succeeds long after the handler returned, so the last PVT notification is still
    // held by the library.
    EXPECT_EQ(vlk_modem_gnss_read(b, 352, VLK_MODEM_GNSS_DATA_PVT), 0);
    ASSERT_EQ(g_log.nmea.size(), 2u);
    EXPECT_EQ(g_log.nmea[0], sentence);
    // Of the 90 bytes sent, 82 survive; the frame's last byte is needed for the terminator.
    EXPECT_EQ(g_log.nmea[1], std::string(82, 'x'));
    ASSERT_EQ(g_log.agnss.size(), 1u);
    EXPECT_EQ(g_log.agnss[0].data_flags, 0x1Bu);
    EXPECT_EQ(g_log.agnss[0].system_count, 1u);
    EXPECT_EQ(g_log.agnss[0].system[0].system_id, 3u);
    EXPECT_EQ(g_log.agnss[0].system[0].sv_mask_ephe, 0x04030201u);
    EXPECT_EQ(g_log.agnss[0].system[0].sv_mask_alm, 0x06070809u);
    // Four notifications arrived with the handler set, but the second sentence replaced the first,
    // whose buffer went back to the modem. One PVT, one sentence and one request remain.
    EXPECT_EQ(sim_modem_stats_get().rx_outstanding, 3u) << "one kept buffer per kind";
    modem_down();
  });
}

// Counts the modem states beyond the records are capped (22 satellites,
// 4 systems), and a notification shorter than its offsets reads as zeros
// past its end.
TEST(GnssClient, CountsAreCappedAndShortNotificationsReadAsZeros) {
  run([] {
    modem_up();
    // Version 3 claiming 30 satellites with all 30 on the wire.
    std::vector<uint8_t> pvt = sim_modem_gnss_pvt_wire(3, 0x01, 10.0, 20.0, 22);
    // Byte 86 of the version 3 layout holds the satellite count. The builder wrote 22 entries, so
    // the count is raised and eight more entries are appended to match it.
    pvt[86] = 30;
    for (size_t i = 22; i < 30; i++) {
      std::vector<uint8_t> sv(10, 0);
      // The surplus entries get numbers 122 to 129, so any number of 100 or more in the result
      // would show that an entry past the cap was copied.
      sv[0] = static_cast<uint8_t>(100 + i);
      pvt.insert(pvt.end(), sv.begin(), sv.end());
    }
    sim_modem_gnss_notify(0x4301, pvt);
    // Version 1 assistance request claiming 6 systems, all on the wire.
    std::vector<uint8_t> req = {0x01, 0x00, 6};
    for (uint8_t id = 1; id <= 6; id++) {
      // All 17 bytes of a system hold its id, so system_id tells which wire entry landed in which
      // slot; the first four are kept in order.
      std::vector<uint8_t> sys(17, id);
      req.insert(req.end(), sys.begin(), sys.end());
    }
    sim_modem_gnss_notify(0x4103, req);
    settle();
    ASSERT_EQ(g_log.pvts.size(), 1u);
    size_t sats = 0;
    for (const auto &sv : g_log.pvts[0].sv) {
      sats += sv.sv != 0;
      EXPECT_LT(sv.sv, 100) << "an entry past the 22nd";
    }
    EXPECT_EQ(sats, 22u);
    ASSERT_EQ(g_log.agnss.size(), 1u);
    EXPECT_EQ(g_log.agnss[0].system_count, 4u);
    EXPECT_EQ(g_log.agnss[0].system[3].system_id, 4u);

    // Shorter than the satellite count's offset, and a request cut inside
    // its system count: read, zero past the end.
    g_log = {};
    std::vector<uint8_t> short_pvt = sim_modem_gnss_pvt_wire(3, 0x01, 10.0, 20.0, 5);
    // The cut at byte 60 keeps the latitude but drops the flags and the satellite count at byte
    // 86. The flag 0x01 that was built in must therefore read as 0.
    short_pvt.resize(60);
    sim_modem_gnss_notify(0x4301, short_pvt);
    // Two bytes hold the data flags and end before the system count, which then reads as 0, so no
    // system is decoded.
    sim_modem_gnss_notify(0x4103, {0x01, 0x00});
    settle();
    ASSERT_EQ(g_log.pvts.size(), 1u);
    EXPECT_DOUBLE_EQ(g_log.pvts[0].latitude, 10.0);
    EXPECT_EQ(g_log.pvts[0].sv[0].sv, 0u);
    EXPECT_EQ(g_log.pvts[0].flags, 0u) << "past the end";
    ASSERT_EQ(g_log.agnss.size(), 1u);
    EXPECT_EQ(g_log.agnss[0].system_count, 0u);
    EXPECT_EQ(g_log.read_errors, 0);
    modem_down();
  });
}

TEST(GnssClient, QzssNmeaModeThroughTheConfigurationOrTheOlderRequest) {
  run([] {
    modem_up();
    // The mode is one bit, 0x08, of a configuration word: the client reads the word with 0x1302
    // and writes it back with 0x1303, hence two requests per call.
    ASSERT_EQ(vlk_modem_gnss_qzss_nmea_mode_set(1), 0);
    EXPECT_EQ(sim_modem_gnss_state_get().config_flags, 0x08u);
    ASSERT_EQ(vlk_modem_gnss_qzss_nmea_mode_set(0), 0);
    EXPECT_EQ(sim_modem_gnss_state_get().config_flags, 0x00u);
    EXPECT_EQ(sim_modem_gnss_state_get().requests, (std::vector<uint16_t>{0x1302, 0x1303, 0x1302, 0x1303}));
    // A refusal with status 2 is returned to the caller; the fallback to the older request below
    // is for a modem that does not offer the configuration read.
    sim_modem_gnss_status_inject(0x1302, 2);
    EXPECT_EQ(vlk_modem_gnss_qzss_nmea_mode_set(1), -EACCES);
    modem_down();

    modem_up(R"({"config_get": false})");
    ASSERT_EQ(vlk_modem_gnss_qzss_nmea_mode_set(1), 0);
    sim_modem_gnss_state st = sim_modem_gnss_state_get();
    // The failed configuration read is followed by the older request 0x1008, which carries the
    // mode itself, and no 0x1303 is sent.
    EXPECT_EQ(st.requests, (std::vector<uint16_t>{0x1302, 0x1008}));
    EXPECT_EQ(st.qzss_old_mode, 1);
    modem_down();
  });
}

TEST(GnssClient, AssistanceRequestAfterStartUntilDataIsWritten) {
  run([] {
    modem_up(R"({"assistance": {"needed": true, "data_flags": "0x1B", "systems": [
                 {"id": 1, "ephemeris": "0xFFFFFFFF", "almanac": "0x0FFFFFFF"},
                 {"id": 4, "ephemeris": "0xF00000000000000F", "almanac": 5}]}})");
    // The receiver asks for assistance right after the start, before the first PVT is due, which
    // is why settle() is enough and no second has to pass.
    ASSERT_EQ(vlk_modem_gnss_start(), 0);
    settle();
    ASSERT_EQ(g_log.agnss.size(), 1u);
    EXPECT_EQ(g_log.events.front().type, VLK_MODEM_GNSS_EVT_AGNSS_REQ);
    const vlk_modem_gnss_agnss_data_frame &r = g_log.agnss[0];
    EXPECT_EQ(r.data_flags, 0x1Bu);
    ASSERT_EQ(r.system_count, 2u);
    EXPECT_EQ(r.system[0].system_id, 1u);
    EXPECT_EQ(r.system[0].sv_mask_ephe, 0xFFFFFFFFu);
    EXPECT_EQ(r.system[0].sv_mask_alm, 0x0FFFFFFFu);
    EXPECT_EQ(r.system[1].system_id, 4u);
    // The mask uses the top and bottom bits of 64, so a decoder that kept 32 bits would lose the
    // upper half.
    EXPECT_EQ(r.system[1].sv_mask_ephe, 0xF00000000000000Full);
    EXPECT_EQ(r.system[1].sv_mask_alm, 5u);
    ASSERT_EQ(vlk_modem_gnss_stop(), 0);
    ASSERT_EQ(vlk_modem_gnss_start(), 0) << "no data written yet: asked again";
    ASSERT_EQ(vlk_modem_gnss_stop(), 0);
    vlk_modem_gnss_agnss_data_location loc{};
    // A single element, even with zeroed contents, ends the requests: the third start leaves the
    // count at the two from the earlier starts.
    ASSERT_EQ(vlk_modem_gnss_agnss_write(&loc, sizeof(loc), VLK_MODEM_GNSS_AGNSS_LOCATION), 0);
    ASSERT_EQ(vlk_modem_gnss_start(), 0);
    settle();
    EXPECT_EQ(g_log.agnss.size(), 2u);
    EXPECT_EQ(sim_modem_gnss_state_get().agnss_requests, 2u);
    modem_down();

    // The version 0 request reads as one GPS system.
    modem_up(R"({"assistance": {"needed": true, "version": 0, "data_flags": 3,
                 "systems": [{"id": 1, "ephemeris": "0x00FF00FF", "almanac": "0xFFFF0000"}]}})");
    ASSERT_EQ(vlk_modem_gnss_start(), 0);
    settle();
    ASSERT_EQ(g_log.agnss.size(), 1u);
    // The system count and the system id of 1 are filled in by the client, so an application
    // handles the older request like the newer ones.
    EXPECT_EQ(g_log.agnss[0].data_flags, 3u);
    EXPECT_EQ(g_log.agnss[0].system_count, 1u);
    EXPECT_EQ(g_log.agnss[0].system[0].system_id, 1u);
    EXPECT_EQ(g_log.agnss[0].system[0].sv_mask_ephe, 0x00FF00FFu);
    EXPECT_EQ(g_log.agnss[0].system[0].sv_mask_alm, 0xFFFF0000u);
    modem_down();
  });
}

TEST(GnssClient, AssistanceElementsArePackedInDeclarationOrder) {
  run([] {
    modem_up();
    // Every type once, with a zeroed record: the wire size per type.
    alignas(8) uint8_t zero[160] = {};
    // Indexed by type, with index 0 unused because types start at 1.
    const size_t sizes[] = {0, 16, 64, 33, 10, 10, 110, 17, 6, 39, 63, 26, 10};
    for (uint16_t t = 1; t <= 12; t++) {
      // The same 160-byte buffer serves each type. The length given is an upper bound on the
      // record, and the wire size comes from the type.
      ASSERT_EQ(vlk_modem_gnss_agnss_write(zero, sizeof(zero), t), 0) << t;
    }
    vlk_modem_gnss_agnss_gps_data_ephemeris eph{};
    eph.sv_id = 7;
    eph.iodc = 0x1234;
    // Negative and multi-byte values make field widths and byte order visible: -2 in one byte is
    // 0xFE, 0x5678 goes out as 78 56, and cuc = -3 fills the last two bytes with FD FF.
    eph.af2 = -2;
    eph.af1 = 0x5678;
    eph.af0 = 0x0A0B0C0D;
    eph.cuc = -3;
    ASSERT_EQ(vlk_modem_gnss_agnss_write(&eph, sizeof(eph), VLK_MODEM_GNSS_AGNSS_GPS_EPHEMERIDES), 0);
    vlk_modem_gnss_agnss_data_integrity integ{};
    // The count claims more signals than the record holds, so copying it unchecked would run past
    // the array; the written element must say 4.
    integ.signal_count = 6;
    for (size_t i = 0; i < 4; i++) {
      integ.signal[i] = {static_cast<uint8_t>(i + 1), 0x1122334455667788ull + i};
    }
    ASSERT_EQ(vlk_modem_gnss_agnss_write(&integ, sizeof(integ), VLK_MODEM_GNSS_AGNSS_INTEGRITY), 0);
    EXPECT_EQ(vlk_modem_gnss_agnss_write(&integ, sizeof(integ) - 1, VLK_MODEM_GNSS_AGNSS_INTEGRITY), -EINVAL)
        << "a buffer smaller than the record";

    sim_modem_gnss_state st = sim_modem_gnss_state_get();
    // Twelve elements from the loop plus the ephemeris and the integrity record make 14; the write
    // refused for its size never reached the modem.
    ASSERT_EQ(st.agnss_elements.size(), 14u);
    EXPECT_EQ(st.agnss_writes, 14u);
    EXPECT_EQ(st.agnss_by_type[2], 2u);
    for (uint16_t t = 1; t <= 12; t++) {
      EXPECT_EQ(st.agnss_elements[t - 1].size(), sizes[t]) << t;
      EXPECT_EQ(st.agnss_elements[t - 1][0], t);
    }
    const std::vector<uint8_t> &e = st.agnss_elements[12];
    // The head reads as type 2, satellite 7, two single bytes around the little-endian iodc 34 12,
    // then af2, af1 and af0, with no padding between the fields.
    const std::vector<uint8_t> head = {2, 0, 7, 0, 0x34, 0x12, 0, 0, 0xFE, 0x78, 0x56, 0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_EQ(std::vector<uint8_t>(e.begin(), e.begin() + head.size()), head);
    EXPECT_EQ(e[62], 0xFD);
    EXPECT_EQ(e[63], 0xFF);
    const std::vector<uint8_t> &g = st.agnss_elements[13];
    EXPECT_EQ(g[2], 4u) << "signal count capped at 4";
    EXPECT_EQ(g[3], 1u);
    // The mask is little-endian: its low byte 0x88 comes first at offset 4 and its high byte 0x11
    // at offset 11.
    EXPECT_EQ(g[4], 0x88u);
    EXPECT_EQ(g[11], 0x11u);
    EXPECT_EQ(g[12], 2u) << "9 bytes per signal";
    // Signals start at offset 3 and take 9 bytes, so the fourth one's id is at 3 + 3 * 9 = 30.
    EXPECT_EQ(g[30], 4u);
    modem_down();
  });
}

TEST(GnssClient, RequestWaitEndsWithShutdownWhenTheModemFaults) {
  run([] {
    modem_up();
    // The silent handler replaces the service after modem_up(), so the first request of the
    // start's set-up is the one left without an answer.
    sim_modem_service_register(RPC_CLIENT_GNSS, [](sim_modem_request &) {});  // never answers
    waiter w;
    int result = 0;
    w.start(5, [&] { result = vlk_modem_gnss_start(); });
    // Gives the waiter time to block on its request, so the fault has to end a wait already in
    // progress.
    k_msleep(50);
    sim_modem_fault(0x321, 0x654);
    ASSERT_EQ(w.join(), 0);
    EXPECT_EQ(result, -ESHUTDOWN);
    (void)vlk_modem_shutdown();
    // Puts back the service that the silent handler replaced.
    sim_modem_gnss_install();
  });
}

}  // namespace
