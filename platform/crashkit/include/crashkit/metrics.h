/*
 * The crash kit's metrics: one heartbeat of typed values (signed,
 * unsigned, string, timer, counter) taken every heartbeat period or on
 * demand, the connectivity state, and the sync counters of uploads.
 *
 * A heartbeat runs the application's memfault_metrics_heartbeat_collect_data,
 * closes running timers at that moment (they go on into the next one),
 * keeps the result as the last heartbeat, queues it as an event for the
 * packetizer and starts the next heartbeat with every value unset.
 * Setters return 0 or -EINVAL (unknown id, wrong kind); callable from any
 * thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Metric ids. The kit's own first, then the application's LTE metrics. */
enum MfltMetricsIndex : uint16_t {
  kMfltMetricsIndex_sync_successful = 0,
  kMfltMetricsIndex_sync_failure = 1,
  kMfltMetricsIndex_connectivity_connected_time_ms = 2,
  kMfltMetricsIndex_hdk_lte_modem_fw_version = 17,
  kMfltMetricsIndex_hdk_lte_operator = 18,
  kMfltMetricsIndex_hdk_lte_snr_decibels = 19,
  kMfltMetricsIndex_hdk_lte_rsrp_dbm = 20,
  kMfltMetricsIndex_hdk_lte_tx_kilobytes = 21,
  kMfltMetricsIndex_hdk_lte_rx_kilobytes = 22,
  kMfltMetricsIndex_hdk_lte_band = 23,
  kMfltMetricsIndex_hdk_lte_cell_id = 24,
  kMfltMetricsIndex_hdk_lte_tracking_area_code = 25,
  kMfltMetricsIndex_hdk_lte_mode = 26,
  kMfltMetricsIndex_hdk_lte_psm_tau_seconds = 27,
  kMfltMetricsIndex_hdk_lte_psm_active_time_seconds = 28,
  kMfltMetricsIndex_hdk_lte_edrx_interval_ms = 29,
  kMfltMetricsIndex_hdk_lte_edrx_ptw_ms = 30,
  kMfltMetricsIndex_hdk_lte_time_to_connect_ms = 31,
  kMfltMetricsIndex_hdk_lte_connection_loss_count = 32,
  kMfltMetricsIndex_hdk_lte_on_time_ms = 33,
  kMfltMetricsIndex_Count = 34,
};

enum eMemfaultMetricsConnectivityState : uint8_t {
  kMemfaultMetricsConnectivityState_Stopped = 0,
  kMemfaultMetricsConnectivityState_Started = 1,
  kMemfaultMetricsConnectivityState_Connected = 2,
  kMemfaultMetricsConnectivityState_ConnectionLost = 3,
};

/* Longest string metric, without its NUL. */
inline constexpr size_t MEMFAULT_METRICS_STRING_MAX_LEN = 64;
/* Heartbeat period. */
inline constexpr uint32_t CONFIG_MEMFAULT_METRICS_HEARTBEAT_INTERVAL_SECS = 3600;

int memfault_metrics_heartbeat_set_signed(MfltMetricsIndex id, int32_t value);
int memfault_metrics_heartbeat_set_unsigned(MfltMetricsIndex id, uint32_t value);
/* Copies at most MEMFAULT_METRICS_STRING_MAX_LEN characters. */
int memfault_metrics_heartbeat_set_string(MfltMetricsIndex id, const char *value);
/* Adds to a counter (also signed and unsigned values); marks it present. */
int memfault_metrics_heartbeat_add(MfltMetricsIndex id, int32_t amount);
/* Timers: -EALREADY when already running / not running. */
int memfault_metrics_heartbeat_timer_start(MfltMetricsIndex id);
int memfault_metrics_heartbeat_timer_stop(MfltMetricsIndex id);

/* Connectivity state of the device's link (timer of connected time). */
void memfault_metrics_connectivity_connected_state_change(eMemfaultMetricsConnectivityState state);
eMemfaultMetricsConnectivityState memfault_metrics_connectivity_state(void);
/* Upload outcomes, counted in the heartbeat. */
void memfault_metrics_connectivity_sync_success(void);
void memfault_metrics_connectivity_sync_failure(void);

/* Takes a heartbeat now (on the caller's thread). May sleep (the
 * application's collection sends AT commands). */
void memfault_metrics_heartbeat_debug_trigger(void);

/* The application's collection hook, run at the start of every
 * heartbeat (a weak empty default stands in when it has none). */
void memfault_metrics_heartbeat_collect_data(void);

/* One value of a heartbeat as it was taken. */
struct memfault_metrics_value {
  bool set;
  int64_t number; /* signed, unsigned, counter; timer: milliseconds */
  char text[MEMFAULT_METRICS_STRING_MAX_LEN + 1];
};
/* Values of the last heartbeat taken (all unset before the first), and
 * how many were taken since boot. */
const memfault_metrics_value *memfault_metrics_heartbeat_last(void);
uint32_t memfault_metrics_heartbeat_count(void);
/* Current (not yet taken) value of a metric; a running timer counts up
 * to now. -EINVAL for an unknown id, -ENODATA when unset. */
int memfault_metrics_heartbeat_read(MfltMetricsIndex id, memfault_metrics_value *out);

/* Starts the metrics and the heartbeat period on the system work queue
 * (run by the kit's boot step). */
void memfault_metrics_boot(void);
