// The crash kit's integration against the simulated modem core, started
// through the modem library's integration (its on-init hooks): the device
// serial and the firmware-version metric at start, the connectivity state
// from "+CEREG" and "+CFUN" notifications, and the LTE metrics of a
// heartbeat with and without a registration.
#include <cstring>
#include <string>

#include "../../lib/at_monitor/log_capture.h"
#include "crashkit/metrics.h"
#include "memfault_hdk.h"
#include "modem_info.h"
#include "modem_test.h"
#include "sim_modem/at.h"
#include "sim_modem/identity.h"
#include "vlk_modem_at.h"
#include "vlk_modem_lib.h"

using namespace modem_test;

namespace {

// Builds the starting point for each test in this file. The scenario "{}" sets nothing of its own,
// the AT service must be installed before vlk_modem_lib_init because the on-init hooks already
// send commands, and metrics are booted first so those hooks have a heartbeat to write to. A
// failing ASSERT returns from this helper alone; the calling test body goes on.
void start() {
  std::string why;
  ASSERT_TRUE(sim_modem_scenario_load_json("{}", &why)) << why;
  sim_modem_at_service_install();
  memfault_metrics_boot();
  // Cleared right before the init, so history_has finds just the commands sent from the init
  // onwards.
  sim_modem_at_history_clear();
  ASSERT_EQ(vlk_modem_lib_init(), 0);
  settle();
}

// Compares whole lines, so "AT+CEREG=1" is not satisfied by a longer command that merely begins
// that way.
bool history_has(const std::string &line) {
  for (const std::string &l : sim_modem_at_history()) {
    if (l == line) {
      return true;
    }
  }
  return false;
}

// Reads the running heartbeat, not the closed one. An unset metric comes back as "<unset>", which
// makes a failed comparison readable.
std::string text_of(MfltMetricsIndex id) {
  memfault_metrics_value v;
  return memfault_metrics_heartbeat_read(id, &v) == 0 ? std::string(v.text) : "<unset>";
}
bool is_set(MfltMetricsIndex id) {
  memfault_metrics_value v;
  return memfault_metrics_heartbeat_read(id, &v) == 0;
}
// The value -999999 stands for unset, so a missing metric can't be mistaken for a real 0 or for a
// negative dBm reading.
int64_t number_of(MfltMetricsIndex id) {
  memfault_metrics_value v;
  return memfault_metrics_heartbeat_read(id, &v) == 0 ? v.number : -999999;
}

TEST(MemfaultIntegration, ModemStartFillsSerialMetricsAndState) {
  run([] {
    log_capture::clear();
    start();
    sMemfaultDeviceInfo info = {};
    memfault_platform_get_device_info(&info);
    EXPECT_EQ(std::string(info.device_serial), sim_modem_device_uuid());
    EXPECT_STREQ(info.software_type, "app");
    EXPECT_STREQ(info.software_version, "2.0.0+0");
    EXPECT_STREQ(info.hardware_version, "zt4088dk");
    EXPECT_EQ(text_of(kMfltMetricsIndex_hdk_lte_modem_fw_version), "mfw_zt40_1.3.6");
    EXPECT_TRUE(history_has("AT%XCONNSTAT=1"));
    EXPECT_TRUE(history_has("AT+CEREG=1"));
    EXPECT_TRUE(history_has("AT+CEREG?"));
    // Offline at start: the read registration status is "not registered".
    EXPECT_TRUE(log_capture::contains("Connected state: connection lost"));
    EXPECT_EQ(memfault_metrics_connectivity_state(), kMemfaultMetricsConnectivityState_ConnectionLost);

    // Going online registers (status 2, then 1) through notifications.
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    // The registration change arrives as notifications after the command has returned, so the
    // state is read only once settle has let them through.
    settle();
    EXPECT_EQ(memfault_metrics_connectivity_state(), kMemfaultMetricsConnectivityState_Connected);
    EXPECT_TRUE(log_capture::contains("Connected state: connected"));
    sim_modem_at_registration_set(2);
    settle();
    EXPECT_EQ(memfault_metrics_connectivity_state(), kMemfaultMetricsConnectivityState_ConnectionLost);
  });
}

// The rows run in order in one session and the state carries over, so a row marked ignored expects
// what the row before it left. "+CFUN: 2" and "+CFUN: 22" expect Started because "+CFUN: 21" set
// it; moving a row can change what its neighbours must expect.
TEST(MemfaultIntegration, NotificationsDriveTheConnectivityState) {
  using S = eMemfaultMetricsConnectivityState;
  struct Case {
    const char *notif;
    S expected;
  };
  static const Case cases[] = {
      {"+CEREG: 5,\"0A1B\",\"0012BEEF\",7", kMemfaultMetricsConnectivityState_Connected},
      {"+CEREG: 2", kMemfaultMetricsConnectivityState_ConnectionLost},
      {"+CEREG: 1", kMemfaultMetricsConnectivityState_Connected},
      {"+CEREG: 90", kMemfaultMetricsConnectivityState_ConnectionLost},
      {"+CEREG: junk", kMemfaultMetricsConnectivityState_ConnectionLost},  // ignored
      {"+CFUN: 1", kMemfaultMetricsConnectivityState_Started},
      {"+CFUN: 4", kMemfaultMetricsConnectivityState_Stopped},
      {"+CFUN: 21", kMemfaultMetricsConnectivityState_Started},
      {"+CFUN: 2", kMemfaultMetricsConnectivityState_Started},  // ignored
      {"+CFUN: 22", kMemfaultMetricsConnectivityState_Started}, // ignored
      {"+CFUN: 20", kMemfaultMetricsConnectivityState_Stopped},
      {"+CFUN: 0", kMemfaultMetricsConnectivityState_Stopped},
  };
  run([] {
    start();
    for (const Case &c : cases) {
      // The table holds bare notification text; the line ending the modem would send is added
      // here.
      sim_modem_at_notify(std::string(c.notif) + "\r\n");
      settle();
      EXPECT_EQ(memfault_metrics_connectivity_state(), c.expected) << c.notif;
    }
  });
}

TEST(MemfaultIntegration, HeartbeatLteMetrics) {
  run([] {
    start();
    // Not registered: no RSRP, so neither band nor SNR either.
    memfault_hdk_metrics_collect_data();
    EXPECT_FALSE(is_set(kMfltMetricsIndex_hdk_lte_rsrp_dbm));
    EXPECT_FALSE(is_set(kMfltMetricsIndex_hdk_lte_band));
    EXPECT_FALSE(is_set(kMfltMetricsIndex_hdk_lte_snr_decibels));
    // Unlike the numeric metrics, the operator is written even without a registration, as a fixed
    // text, so it is compared and not tested for being unset.
    EXPECT_EQ(text_of(kMfltMetricsIndex_hdk_lte_operator), "Not available");
    EXPECT_EQ(number_of(kMfltMetricsIndex_hdk_lte_tx_kilobytes), 12);
    EXPECT_EQ(number_of(kMfltMetricsIndex_hdk_lte_rx_kilobytes), 34);

    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    settle();
    // Closes the heartbeat filled by the first collection. Without this the second collection
    // would land in the same heartbeat, next to values from the offline phase.
    memfault_metrics_heartbeat_debug_trigger();  // a fresh heartbeat
    memfault_hdk_metrics_collect_data();
    int rsrp = 0, snr = 0;
    uint8_t band = 0;
    char op[65];
    // The expected values are read from the modem through modem_info, not written as constants, so
    // the comparison follows whatever the simulated modem reports.
    ASSERT_EQ(modem_info_get_rsrp(&rsrp), 0);
    ASSERT_EQ(modem_info_get_snr(&snr), 0);
    ASSERT_EQ(modem_info_get_current_band(&band), 0);
    ASSERT_EQ(modem_info_get_operator(op, sizeof(op)), 0);
    EXPECT_EQ(number_of(kMfltMetricsIndex_hdk_lte_rsrp_dbm), rsrp);
    EXPECT_EQ(number_of(kMfltMetricsIndex_hdk_lte_band), band);
    EXPECT_EQ(number_of(kMfltMetricsIndex_hdk_lte_snr_decibels), snr);
    EXPECT_EQ(text_of(kMfltMetricsIndex_hdk_lte_operator), op);
    // The heartbeat takes the values and the next one starts empty.
    memfault_metrics_heartbeat_debug_trigger();
    // Two different heartbeats are looked at: the last one, just closed, must still hold the band,
    // while is_set reads the new one, where nothing has been collected yet.
    EXPECT_TRUE(memfault_metrics_heartbeat_last()[kMfltMetricsIndex_hdk_lte_band].set);
    EXPECT_FALSE(is_set(kMfltMetricsIndex_hdk_lte_band));
  });
}

}  // namespace
