/*
 * The crash kit port's LTE heartbeat metrics: the modem firmware version
 * at start-up, and at every heartbeat RSRP, band and SNR (each only when
 * the one before it was read and set), the connectivity statistics and
 * the operator.
 */
#include "crashkit/metrics.h"
#include "memfault_hdk.h"
#include "modem_info.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(memfault_lte_metrics, LOG_LEVEL_INF);

namespace {

constexpr size_t kFwVersionSize = 41;
constexpr size_t kOperatorSize = 65;

/* RSRP, then band, then SNR: a failed read ends the chain silently, a
 * failed set with its log. */
void signal_chain_collect() {
  int rsrp = 0;
  if (modem_info_get_rsrp(&rsrp) != 0) {
    return;
  }
  if (memfault_metrics_heartbeat_set_signed(kMfltMetricsIndex_hdk_lte_rsrp_dbm, rsrp) != 0) {
    LOG_ERR("Failed to set hdk_lte_rsrp_dbm");
    return;
  }
  uint8_t band = 0;
  if (modem_info_get_current_band(&band) != 0) {
    return;
  }
  if (memfault_metrics_heartbeat_set_unsigned(kMfltMetricsIndex_hdk_lte_band, band) != 0) {
    LOG_ERR("Failed to set nce_lte_band");
    return;
  }
  int snr = 0;
  if (modem_info_get_snr(&snr) != 0) {
    return;
  }
  if (memfault_metrics_heartbeat_set_signed(kMfltMetricsIndex_hdk_lte_snr_decibels, snr) != 0) {
    LOG_ERR("Failed to set hdk_lte_snr_decibels");
  }
}

void stats_collect() {
  int tx = 0;
  int rx = 0;
  int err = modem_info_get_connectivity_stats(&tx, &rx);
  if (err) {
    LOG_WRN("Failed to collect connectivity stats, error: %d", err);
    return;
  }
  if (memfault_metrics_heartbeat_set_unsigned(kMfltMetricsIndex_hdk_lte_tx_kilobytes, static_cast<uint32_t>(tx))) {
    LOG_ERR("Failed to set hdk_lte_tx_kilobytes");
  }
  if (memfault_metrics_heartbeat_set_unsigned(kMfltMetricsIndex_hdk_lte_rx_kilobytes, static_cast<uint32_t>(rx))) {
    LOG_ERR("Failed to set hdk_lte_rx_kilobytes");
  }
}

void operator_collect() {
  char name[kOperatorSize];
  const char *value = modem_info_get_operator(name, sizeof(name)) == 0 ? name : "Not available";
  if (memfault_metrics_heartbeat_set_string(kMfltMetricsIndex_hdk_lte_operator, value) != 0) {
    LOG_ERR("Failed to set hdk_lte_operator");
  }
}

}  // namespace

void memfault_hdk_metrics_init(void) {
  char version[kFwVersionSize];
  if (modem_info_get_fw_version(version, sizeof(version)) == 0) {
    (void)memfault_metrics_heartbeat_set_string(kMfltMetricsIndex_hdk_lte_modem_fw_version, version);
  }
  int err = modem_info_connectivity_stats_init();
  if (err) {
    LOG_WRN("Failed to init connectivity stats, error: %d", err);
  }
}

void memfault_hdk_metrics_collect_data(void) {
  signal_chain_collect();
  stats_collect();
  operator_collect();
}
