// The GNSS commands against the simulated modem core's GNSS service in
// virtual time, on a scripted track: the parameters as the modem core
// received them (intervals 0, 1 and 10, retry times, use cases, NMEA
// mask), the status URCs in order, one "#XGNSSPOS" per fix with the
// track's values, stop, the read, test and delete forms, the A-GNSS
// request's cell measurement answered late, and NMEA sentences of every
// length.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cv_at_gnss.h"
#include "cv_at_vlkcloud.h"
#include "host_record.h"
#include "modem_test.h"
#include "regex_text.h"
#include "sim_modem/at.h"
#include "sim_modem/gnss.h"
#include "vlk_modem_at.h"

using namespace modem_test;

namespace {

const char kTrack[] =
    R"({"gnss":{"track":[{"lat":61.5,"lon":23.75,"alt":120,"speed":2.5,"heading":45},)"
    R"({"lat":61.5001,"lon":23.7502,"alt":121,"speed":3.0,"heading":50},)"
    R"({"lat":61.5002,"lon":23.7504,"alt":122,"speed":3.5,"heading":55}],)"
    R"("time_to_fix_s":3,"hot_time_to_fix_s":1,"time":1797336000}})";

void start_modem() {
  sim_modem_at_service_install();
  sim_modem_gnss_install();
  std::string why;
  ASSERT_TRUE(sim_modem_scenario_load_json(kTrack, &why)) << why;
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
  host_record::start_queues();
  cv_at_gnss_cb_init(0, nullptr);
  ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=31"), 0);
  host_record::clear();
}

int at(const std::string &line) {
  const bool del = line.rfind("AT#XGNSSDEL", 0) == 0;
  return host_record::run(del ? handle_at_gnss_delete : handle_at_gnss, line);
}

std::vector<std::string> matching(const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &l : host_record::lines()) {
    if (l.rfind(prefix, 0) == 0) {
      out.push_back(l);
    }
  }
  return out;
}

TEST(GnssCommands, TrackIntervalsStatusAndForms) {
  run([] {
    start_modem();
    EXPECT_EQ(at("AT#XGNSS=?"), 0);
    EXPECT_EQ(at("AT#XGNSSDEL=?"), 0);
    EXPECT_EQ(at("AT#XGNSS?"), 0);
    EXPECT_EQ(host_record::lines(),
              (std::vector<std::string>{"\r\n#XGNSS: (0,1),(0,1),<interval>,<timeout>\r\n", "\r\n#XGNSSDEL: <mask>\r\n",
                                        "\r\n#XGNSS: 1,0\r\n"}));
    host_record::clear();

    // Refused before anything reaches the receiver.
    for (const char *bad : {"AT#XGNSS=1,0,5", "AT#XGNSS=1,0,1,60", "AT#XGNSS=1,2,1", "AT#XGNSS=1,0,10,60,1",
                            "AT#XGNSS=2", "AT#XGNSS=0,0", "AT#XGNSSDEL=0", "AT#XGNSSDEL=128", "AT#XGNSSDEL=255",
                            "AT#XGNSSDEL?"}) {
      EXPECT_EQ(at(bad), -EINVAL) << bad;
    }
    EXPECT_EQ(at("AT#XGNSS=1,1,1"), -ENOTCONN) << "assistance needs the cloud";
    EXPECT_EQ(sim_modem_gnss_state_get().starts, 0u);
    EXPECT_EQ(at("AT#XGNSS=0"), 0) << "stop while stopped";
    EXPECT_TRUE(host_record::lines().empty());

    // Continuous: a fix every second after the time to fix.
    EXPECT_EQ(at("AT#XGNSS=1,0,1"), 0);
    sim_modem_gnss_state st = sim_modem_gnss_state_get();
    EXPECT_TRUE(st.running);
    EXPECT_EQ(st.fix_interval, 1);
    EXPECT_EQ(st.use_case, 1);
    EXPECT_EQ(st.nmea_mask, 31);
    EXPECT_EQ(at("AT#XGNSS=1,0,1"), -EBUSY);
    EXPECT_EQ(at("AT#XGNSSDEL=3"), -EINVAL) << "not while running";
    k_msleep(5500);
    st = sim_modem_gnss_state_get();
    const auto pos = matching("\r\n#XGNSSPOS: ");
    EXPECT_GE(st.fixes, 3u);
    EXPECT_EQ(pos.size(), st.fixes) << "one URC per fix";
    ASSERT_GE(pos.size(), 3u);
    const std::string fix(
        "\r\n#XGNSSPOS: ([0-9.]+),([0-9.]+),([0-9.]+),[0-9.]+,([0-9.]+),([0-9.]+),\"20[0-9]{2}-[0-9]{2}-[0-9]{2} "
        "[0-9]{2}:[0-9]{2}:[0-9]{2}\"\r\n");
    const char *expect[3][5] = {{"61.500000", "23.750000", "120.000000", "2.500000", "45.000000"},
                                {"61.500100", "23.750200", "121.000000", "3.000000", "50.000000"},
                                {"61.500200", "23.750400", "122.000000", "3.500000", "55.000000"}};
    for (int i = 0; i < 3; i++) {
      const auto m = regex_text::match(pos[i], fix);
      ASSERT_TRUE(m) << pos[i];
      for (int k = 0; k < 5; k++) {
        EXPECT_EQ((*m)[k + 1], expect[i][k]) << "fix " << i << " field " << k;
      }
    }
    EXPECT_EQ(at("AT#XGNSS=0"), 0);
    k_msleep(100);
    EXPECT_EQ(matching("\r\n#XGNSS: "), (std::vector<std::string>{"\r\n#XGNSS: 1,1\r\n", "\r\n#XGNSS: 1,0\r\n"}));
    EXPECT_FALSE(sim_modem_gnss_state_get().running);
    EXPECT_EQ(at("AT#XGNSSDEL=3"), 0);
    EXPECT_EQ(sim_modem_gnss_state_get().last_delete_mask, 3u);

    // Single fix with the default retry time: started, then asleep after
    // the fix; periodic with its own time-out: wake-ups follow.
    host_record::clear();
    EXPECT_EQ(at("AT#XGNSS=1,0,0"), 0);
    st = sim_modem_gnss_state_get();
    EXPECT_EQ(st.fix_interval, 0);
    EXPECT_EQ(st.fix_retry, 60);
    EXPECT_EQ(st.use_case, 1);
    k_msleep(5000);
    EXPECT_EQ(matching("\r\n#XGNSSPOS: ").size(), 1u);
    EXPECT_EQ(at("AT#XGNSS?"), 0);
    EXPECT_EQ(at("AT#XGNSS=0"), 0);
    k_msleep(100);
    EXPECT_EQ(matching("\r\n#XGNSS: "),
              (std::vector<std::string>{"\r\n#XGNSS: 1,1\r\n", "\r\n#XGNSS: 1,4\r\n", "\r\n#XGNSS: 1,4\r\n",
                                        "\r\n#XGNSS: 1,0\r\n"}))
        << "status URCs in order, the read form in between";

    host_record::clear();
    EXPECT_EQ(at("AT#XGNSS=1,0,10,120"), 0);
    st = sim_modem_gnss_state_get();
    EXPECT_EQ(st.fix_interval, 10);
    EXPECT_EQ(st.fix_retry, 120);
    EXPECT_EQ(st.use_case, 5);
    k_msleep(25000);
    EXPECT_EQ(at("AT#XGNSS=0"), 0);
    k_msleep(100);
    const auto status = matching("\r\n#XGNSS: ");
    ASSERT_GE(status.size(), 4u);
    EXPECT_EQ(status.front(), "\r\n#XGNSS: 1,1\r\n");
    EXPECT_EQ(status.back(), "\r\n#XGNSS: 1,0\r\n");
    EXPECT_NE(std::find(status.begin(), status.end(), "\r\n#XGNSS: 1,2\r\n"), status.end()) << "periodic wake-up";
    EXPECT_NE(std::find(status.begin(), status.end(), "\r\n#XGNSS: 1,4\r\n"), status.end());
    EXPECT_GE(matching("\r\n#XGNSSPOS: ").size(), 2u);
    // The GNSS client keeps the last frames until the library stops.
    EXPECT_EQ(vlk_modem_shutdown(), 0);
  });
}

// The A-GNSS request's one-cell measurement waits at most 5 s. An answer
// that comes later is no result for the next request: that one measures
// afresh and gets its own cell, or none when its answer is late too.
TEST(GnssCommands, LateCellMeasurementIsNoResultForTheNextRequest) {
  run([] {
    auto cells = [](const char *id, int delay_ms) {
      std::string why;
      const std::string json = std::string(R"({"ncellmeas":{"normal":"0,\")") + id +
                               R"(\",\"24412\",\"0A1B\",64,6300,194,48,21,5000","normal_delay_ms":)" +
                               std::to_string(delay_ms) + "}}";
      ASSERT_TRUE(sim_modem_scenario_load_json(json, &why)) << why;
    };
    sim_modem_at_service_install();
    cells("0012BEEF", 7000);
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    host_record::start_queues();
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    sim_modem_at_history_clear();

    int64_t t0 = k_uptime_get();
    EXPECT_EQ(cv_gnss_agnss_cell_get(), nullptr) << "answered 7 s late";
    EXPECT_EQ(k_uptime_get() - t0, 5000);
    k_msleep(3000);  // the late answer ends that measurement
    cells("0012BEF5", 0);
    lte_lc_cells_info *c = cv_gnss_agnss_cell_get();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->current_cell.id, 0x0012BEF5u) << "this request's own cell, not the late one";
    cv_at_vlkcloud_ncellmeas_cleanup(c);

    cells("0012BEEF", 7000);
    EXPECT_EQ(cv_gnss_agnss_cell_get(), nullptr);
    k_msleep(3000);
    t0 = k_uptime_get();
    EXPECT_EQ(cv_gnss_agnss_cell_get(), nullptr) << "late again: nothing, not the earlier late cell";
    EXPECT_EQ(k_uptime_get() - t0, 5000);
    k_msleep(3000);
    const auto history = sim_modem_at_history();
    EXPECT_EQ(std::count(history.begin(), history.end(), "AT%NCELLMEAS=1"), 4) << "one measurement per request";
    EXPECT_EQ(vlk_modem_shutdown(), 0);
  });
}

// NMEA sentences are logged without their CR LF; shorter ones or ones
// without the ending never give a negative length.
TEST(GnssCommands, NmeaLogLength) {
  struct {
    const char *text;
    int len;
  } cases[] = {{"", 0}, {"\n", 1}, {"x", 1}, {"\r\n", 0}, {"$GPGGA,1*00\r\n", 11}, {"$GPGGA,1*00", 11}};
  for (const auto &c : cases) {
    EXPECT_EQ(cv_gnss_nmea_print_len(c.text, 83), c.len) << c.text;
  }
  char full[83];
  std::memset(full, 'A', sizeof(full));
  EXPECT_EQ(cv_gnss_nmea_print_len(full, sizeof(full)), 83) << "no NUL within the frame";
}

}  // namespace
