// LTE metrics for observability: the functional-mode and registration
// callbacks against the kit's timers and loss counter, and the heartbeat
// collection through the simulated modem core ("%XMONITOR",
// "+CEDRXRDP"), with canned modem answers for the timer and eDRX forms
// the core does not give.
#include <cstring>
#include <string>

#include "crashkit/metrics.h"
#include "cv_at_vlkcloud_obs_lte_metrics.h"
#include "modem_test.h"
#include "sim_modem/at.h"
#include "vlk_modem_at.h"

using namespace modem_test;

namespace {

// The scenario is loaded before the AT service and the modem library start. A failed ASSERT leaves
// only this function, not the test that called it.
void start(const std::string &scenario = "{}") {
  std::string why;
  ASSERT_TRUE(sim_modem_scenario_load_json(scenario, &why)) << why;
  sim_modem_at_service_install();
  memfault_metrics_boot();
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
}

// Reads the heartbeat still being collected. -999999 stands for "not set" and differs from -1,
// which is a real value for the PSM active time.
int64_t value(MfltMetricsIndex id) {
  memfault_metrics_value v;
  return memfault_metrics_heartbeat_read(id, &v) == 0 ? v.number : -999999;
}
// Reads the values of the last completed heartbeat, so a test has to trigger one first.
const memfault_metrics_value &last(MfltMetricsIndex id) { return memfault_metrics_heartbeat_last()[id]; }
int64_t last_value(MfltMetricsIndex id) { return last(id).set ? last(id).number : -999999; }

// Canned modem answers through the custom-command table.
std::string g_xmonitor, g_cedrx;
// The text is read at the time of the call, so a test can change the answer between heartbeats
// without setting the command table again. It has to carry its own final "OK" line.
int canned_xmonitor(char *buf, size_t len, char *) {
  std::strncpy(buf, g_xmonitor.c_str(), len);
  return 0;
}
int canned_cedrx(char *buf, size_t len, char *) {
  std::strncpy(buf, g_cedrx.c_str(), len);
  return 0;
}
// 11 is the length of each of the two command texts and has to change with them.
vlk_modem_at_cmd_custom g_custom[2] = {{"AT%XMONITOR", canned_xmonitor, 11}, {"AT+CEDRXRDP", canned_cedrx, 11}};

TEST(LteMetrics, CallbacksRunTimersAndCountLosses) {
  run([] {
    start();
    using I = MfltMetricsIndex;
    // The request is reported before the modem has accepted the mode, the second call after. The
    // order matters for deactivation, where a loss can come between the two.
    cv_memfault_lte_metrics_on_cfun_request(1);
    cv_memfault_lte_metrics_on_cfun(1);
    EXPECT_EQ(memfault_metrics_connectivity_state(), kMemfaultMetricsConnectivityState_Started);
    k_msleep(1000);
    cv_memfault_lte_metrics_on_cereg(2);  // searching before the first registration: no loss
    cv_memfault_lte_metrics_on_cereg(1);
    EXPECT_EQ(value(I::kMfltMetricsIndex_hdk_lte_time_to_connect_ms), 1000);
    EXPECT_EQ(value(I::kMfltMetricsIndex_hdk_lte_connection_loss_count), -999999);

    // A loss without a functional-mode change counts and times the reconnection.
    cv_memfault_lte_metrics_on_cereg(2);
    // The same status 2 that was ignored before the first registration now counts, because a
    // registration came before it.
    EXPECT_EQ(value(I::kMfltMetricsIndex_hdk_lte_connection_loss_count), 1);
    k_msleep(500);
    // Status 5 ends the wait just as 1 does. The timer adds up within a heartbeat: 1000 ms for the
    // first connection and 500 ms for this one make 1500.
    cv_memfault_lte_metrics_on_cereg(5);
    EXPECT_EQ(value(I::kMfltMetricsIndex_hdk_lte_time_to_connect_ms), 1500);
    k_msleep(500);
    EXPECT_EQ(value(I::kMfltMetricsIndex_hdk_lte_time_to_connect_ms), 1500) << "stopped at the registration";

    // The host's own deactivation: the loss that follows is not counted,
    // and the on-time timer stops when the modem accepts the mode.
    cv_memfault_lte_metrics_on_cfun_request(4);
    cv_memfault_lte_metrics_on_cereg(0);
    EXPECT_EQ(value(I::kMfltMetricsIndex_hdk_lte_connection_loss_count), 1);
    cv_memfault_lte_metrics_on_cfun(4);
    EXPECT_EQ(memfault_metrics_connectivity_state(), kMemfaultMetricsConnectivityState_Stopped);
    const int64_t on_time = value(I::kMfltMetricsIndex_hdk_lte_on_time_ms);
    // On-time runs from the accepted mode 1 to the accepted mode 4, whether registered or not:
    // 1000 + 500 + 500 ms.
    EXPECT_EQ(on_time, 2000);
    k_msleep(700);
    EXPECT_EQ(value(I::kMfltMetricsIndex_hdk_lte_on_time_ms), on_time);
    // Other modes change nothing; a status outside the list is ignored.
    cv_memfault_lte_metrics_on_cfun(31);
    cv_memfault_lte_metrics_on_cereg(7);
    EXPECT_EQ(memfault_metrics_connectivity_state(), kMemfaultMetricsConnectivityState_Stopped);
    for (int m : {0, 2, 4, 20, 40, 44, 45, 46}) {
      EXPECT_TRUE(cfun_mode_deactivates_lte(m)) << m;
    }
    for (int m : {1, 21, 31, 41}) {
      EXPECT_FALSE(cfun_mode_deactivates_lte(m)) << m;
    }
  });
}

TEST(LteMetrics, HeartbeatThroughTheModem) {
  run([] {
    start();
    // Not registered: neither cell nor area; no PSM or eDRX figures.
    memfault_metrics_heartbeat_debug_trigger();
    using I = MfltMetricsIndex;
    EXPECT_FALSE(last(I::kMfltMetricsIndex_hdk_lte_cell_id).set);
    EXPECT_FALSE(last(I::kMfltMetricsIndex_hdk_lte_tracking_area_code).set);
    EXPECT_FALSE(last(I::kMfltMetricsIndex_hdk_lte_psm_tau_seconds).set);
    EXPECT_FALSE(last(I::kMfltMetricsIndex_hdk_lte_edrx_interval_ms).set);
    EXPECT_EQ(last_value(I::kMfltMetricsIndex_hdk_lte_connection_loss_count), 0) << "present in every heartbeat";

    // Registration takes time after the command, so the test settles before it triggers the
    // heartbeat; the cell and area are set only once registered.
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    settle();
    memfault_metrics_heartbeat_debug_trigger();
    EXPECT_EQ(last_value(I::kMfltMetricsIndex_hdk_lte_mode), 7);
    EXPECT_EQ(last_value(I::kMfltMetricsIndex_hdk_lte_cell_id), 0x0012BEEF);
    EXPECT_EQ(last_value(I::kMfltMetricsIndex_hdk_lte_tracking_area_code), 0x0A1B);
    EXPECT_EQ(last_value(I::kMfltMetricsIndex_hdk_lte_psm_tau_seconds), 12) << "legacy TAU: 6 x 2 s";
    // -1 is a stored value here: the metric is set, unlike before registration, when the TAU
    // metric was missing altogether.
    EXPECT_EQ(last_value(I::kMfltMetricsIndex_hdk_lte_psm_active_time_seconds), -1);
    EXPECT_EQ(last_value(I::kMfltMetricsIndex_hdk_lte_edrx_interval_ms), 81920) << "LTE-M value 5: 8 x 10.24 s";
    EXPECT_EQ(last_value(I::kMfltMetricsIndex_hdk_lte_edrx_ptw_ms), 5120) << "window 3: 4 x 1.28 s";
    EXPECT_TRUE(last(I::kMfltMetricsIndex_hdk_lte_rsrp_dbm).set) << "the port's collection ran";
  });
}

TEST(LteMetrics, TimerAndEdrxForms) {
  struct Case {
    const char *what;
    const char *timers;  // active, extended TAU, legacy TAU (quoted)
    // The upper three bits of a timer choose the unit and the lower five count it. Active
    // "00000101" is 5 x 2 s = 10 s, extended TAU "00100011" is 3 x 1 h = 10800 s. When the
    // extended TAU is off ("111" in front), the legacy one counts: "01000010" is 2 x 6 min = 720
    // s.
    int64_t tau, active;
    const char *edrx;  // the +CEDRXRDP line
    // The interval comes from the second quoted value and the window from the third. The window
    // step depends on the access type: "0000" is one step, 1280 ms for type 4 but 2560 ms for type
    // 5, and "0001" for type 6 is two steps of 2560 ms, 5120.
    int64_t interval, ptw;
  };
  // Each pair is set whole or not at all. One malformed timer, or both TAU forms off, leaves TAU
  // and active time unset even where the other is readable; an empty eDRX value or an access type
  // other than those handled does the same for interval and window.
  static const Case cases[] = {
      {"extended TAU", "\"00000101\",\"00100011\",\"00000110\"", 10800, 10, "+CEDRXRDP: 5,\"0000\",\"1111\",\"0000\"",
       10485760, 2560},
      {"legacy TAU", "\"00100001\",\"11100000\",\"01000010\"", 720, 60, "+CEDRXRDP: 4,\"0000\",\"0000\",\"0000\"", 5120,
       1280},
      {"seven characters", "\"0000010\",\"00100011\",\"00000110\"", -999999, -999999,
       "+CEDRXRDP: 6,\"0000\",\"0011\",\"0001\"", 40960, 5120},
      {"both TAU off", "\"00000001\",\"11100000\",\"11100000\"", -999999, -999999,
       "+CEDRXRDP: 4,\"0000\",\"\",\"0001\"", -999999, -999999},
      {"not binary", "\"0000000x\",\"00100011\",\"00000110\"", -999999, -999999,
       "+CEDRXRDP: 4,\"0000\",\"0010\",\"\"", -999999, -999999},
      {"other access", "\"00000001\",\"00000001\",\"00000110\"", 600, 2, "+CEDRXRDP: 7,\"0000\",\"0010\",\"0001\"",
       -999999, -999999},
  };
  run([] {
    start();
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    settle();
    ASSERT_EQ(vlk_modem_at_cmd_custom_set(g_custom, 2), 0);
    using I = MfltMetricsIndex;
    for (const Case &c : cases) {
      // The 9 is the mode checked below, and the empty string two fields after it is the cell id.
      // The row's three timers end the line.
      g_xmonitor = std::string("%XMONITOR: 5,\"Op\",\"O\",\"24407\",\"\",9,20,\"\",1,2,3,4,\"0010\",") + c.timers +
                   "\r\nOK\r\n";
      g_cedrx = std::string(c.edrx) + "\r\nOK\r\n";
      // Every row collects a new heartbeat, so an expected -999999 also shows that no figure of
      // the row before is carried over.
      memfault_metrics_heartbeat_debug_trigger();
      EXPECT_EQ(last_value(I::kMfltMetricsIndex_hdk_lte_mode), 9) << c.what;
      EXPECT_FALSE(last(I::kMfltMetricsIndex_hdk_lte_cell_id).set) << c.what << ": empty cell id";
      EXPECT_EQ(last_value(I::kMfltMetricsIndex_hdk_lte_psm_tau_seconds), c.tau) << c.what;
      EXPECT_EQ(last_value(I::kMfltMetricsIndex_hdk_lte_psm_active_time_seconds), c.active) << c.what;
      EXPECT_EQ(last_value(I::kMfltMetricsIndex_hdk_lte_edrx_interval_ms), c.interval) << c.what;
      EXPECT_EQ(last_value(I::kMfltMetricsIndex_hdk_lte_edrx_ptw_ms), c.ptw) << c.what;
    }
    // Takes the canned answers out again, so that later tests reach the simulated core with both
    // commands.
    ASSERT_EQ(vlk_modem_at_cmd_custom_set(nullptr, 0), 0);
  });
}

}  // namespace
