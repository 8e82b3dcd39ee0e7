/*
 * LTE metrics for observability: the crash kit's heartbeat collection
 * hook, which adds the cell, power-saving and eDRX state ("AT%XMONITOR",
 * "AT+CEDRXRDP") to the port's LTE metrics, and the functional-mode and
 * registration callbacks of the URC filter, which run the LTE on-time and
 * time-to-connect timers and count connection losses that the host's own
 * deactivation did not cause.
 */
#include "cv_at_vlkcloud_obs_lte_metrics.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crashkit/metrics.h"
#include "cv_util.h"
#include "memfault_hdk.h"
#include "rtos/atomic.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_vlkcloud_obs_lte_metrics, LOG_LEVEL_DBG);

namespace {

/* The host asked for a functional mode that turns LTE off. */
atomic_t cfun_deactivation_pending;
/* Registered (home or roaming). */
bool lte_connected;

/* GPRS timer units, indexed by the top three bits of the timer byte; 0
 * marks a deactivated timer. */
constexpr int32_t t3412_ext_lookup[8] = {600, 3600, 36000, 2, 30, 60, 1152000, 0};
constexpr int32_t t3412_lookup[8] = {2, 60, 360, 60, 60, 60, 60, 0};

/* eDRX cycles in multiples of 10.24 s, indexed by the 4-bit value. */
constexpr uint16_t edrx_lookup_ltem[16] = {0, 1, 2, 4, 6, 8, 10, 12, 14, 16, 32, 64, 128, 256, 256, 256};
constexpr uint16_t edrx_lookup_nbiot[16] = {2, 2, 2, 4, 2, 8, 2, 2, 2, 16, 32, 64, 128, 256, 512, 1024};

constexpr uint8_t kModeLteM = 7;
constexpr uint8_t kModeNbIot = 9;
constexpr uint8_t kModeOther = 14;

bool registered_status(unsigned int status) { return status == 1 || status == 5; }

void metric_set_signed(MfltMetricsIndex id, int32_t value, const char *key) {
  if (memfault_metrics_heartbeat_set_signed(id, value) != 0) {
    LOG_ERR("Metric update failed: %s", key);
  }
}

void metric_set_unsigned(MfltMetricsIndex id, uint32_t value, const char *key) {
  if (memfault_metrics_heartbeat_set_unsigned(id, value) != 0) {
    LOG_ERR("Metric update failed: %s", key);
  }
}

/* A string longer than one character that starts with a double quote
 * loses its first and last characters. */
void quotes_remove(char *s) {
  const size_t len = std::strlen(s);
  if (len > 1 && s[0] == '"') {
    std::memmove(s, s + 1, len - 2);
    s[len - 2] = '\0';
  }
}

/* A quoted hex field: its value, or -1 when empty or not hex. */
int32_t hex_field(const char *field) {
  char buf[35];
  std::strncpy(buf, field, sizeof(buf) - 1);
  buf[sizeof(buf) - 1] = '\0';
  quotes_remove(buf);
  if (buf[0] == '\0') {
    return -1;
  }
  char *end = nullptr;
  const long long v = std::strtoll(buf, &end, 16);
  if (end == buf || *end != '\0' || v < 0 || v > INT32_MAX) {
    return -1;
  }
  return static_cast<int32_t>(v);
}

/* The value of a string of '0'/'1' digits, or -1 for anything else. */
int32_t bits_value(const char *s, size_t from, size_t count) {
  int32_t v = 0;
  for (size_t i = from; i < from + count; i++) {
    if (s[i] != '0' && s[i] != '1') {
      return -1;
    }
    v = v * 2 + (s[i] - '0');
  }
  return v;
}

/* Periodic TAU and active time from the three 8-bit timer strings. */
void psm_collect(char *active, char *ext_tau, char *tau) {
  quotes_remove(active);
  quotes_remove(ext_tau);
  quotes_remove(tau);
  if (std::strlen(active) != 8 || std::strlen(ext_tau) != 8 || std::strlen(tau) != 8) {
    return;
  }
  const int32_t ext_unit = bits_value(ext_tau, 0, 3);
  const int32_t ext_value = bits_value(ext_tau, 3, 5);
  const int32_t tau_unit = bits_value(tau, 0, 3);
  const int32_t tau_value = bits_value(tau, 3, 5);
  const int32_t act_unit = bits_value(active, 0, 3);
  const int32_t act_value = bits_value(active, 3, 5);
  if (ext_unit < 0 || ext_value < 0 || tau_unit < 0 || tau_value < 0 || act_unit < 0 || act_value < 0) {
    return;
  }
  int32_t tau_s = t3412_ext_lookup[ext_unit] * ext_value;
  if (t3412_ext_lookup[ext_unit] == 0) {
    if (t3412_lookup[tau_unit] == 0) {
      return;
    }
    tau_s = t3412_lookup[tau_unit] * tau_value;
  }
  const int32_t active_s = t3412_lookup[act_unit] == 0 ? -1 : t3412_lookup[act_unit] * act_value;
  metric_set_signed(kMfltMetricsIndex_hdk_lte_psm_tau_seconds, tau_s, "hdk_lte_psm_tau_seconds");
  metric_set_signed(kMfltMetricsIndex_hdk_lte_psm_active_time_seconds, active_s, "hdk_lte_psm_active_time_seconds");
}

/* Registration, cell and power-saving state from "AT%XMONITOR". */
void xmonitor_collect() {
  unsigned int reg_status = 0;
  char tac[11] = "";
  int act = -1;
  char cell_id[35] = "";
  char active[13] = "";
  char ext_tau[13] = "";
  char tau[13] = "";
  int err = cv_util_at_scanf("AT%XMONITOR",
                             "%%XMONITOR: %u,%*[^,],%*[^,],%*[^,],%10[^,],%d,%*u,%34[^,],%*u,%*u,%*d,%*d,%*[^,],"
                             "%12[^,],%12[^,],%12[^,\r]",
                             &reg_status, tac, &act, cell_id, active, ext_tau, tau);
  if (err < 0) {
    LOG_DBG("%s: AT%%XMONITOR failed: %d", __func__, err);
    return;
  }
  if (registered_status(reg_status)) {
    if (act >= 0) {
      metric_set_unsigned(kMfltMetricsIndex_hdk_lte_mode, static_cast<uint32_t>(act), "hdk_lte_mode");
    }
    const int32_t cell = hex_field(cell_id);
    if (cell >= 0) {
      metric_set_signed(kMfltMetricsIndex_hdk_lte_cell_id, cell, "hdk_lte_cell_id");
    }
    const int32_t area = hex_field(tac);
    if (area >= 0) {
      metric_set_signed(kMfltMetricsIndex_hdk_lte_tracking_area_code, area, "hdk_lte_tracking_area_code");
    }
  }
  psm_collect(active, ext_tau, tau);
}

/* Copies the next quoted string after *p (empty allowed) into out; false
 * when there is none. */
bool next_quoted(const char **p, char *out, size_t out_size) {
  const char *open = std::strchr(*p, '"');
  if (!open) {
    return false;
  }
  const char *close = std::strchr(open + 1, '"');
  if (!close) {
    return false;
  }
  const size_t len = static_cast<size_t>(close - open - 1);
  if (len >= out_size) {
    return false;
  }
  std::memcpy(out, open + 1, len);
  out[len] = '\0';
  *p = close + 1;
  return true;
}

/* eDRX interval and paging time window from "AT+CEDRXRDP". */
void edrx_collect() {
  char answer[96] = "";
  int err = cv_util_at_scanf("AT+CEDRXRDP", "%95[^\r]", answer);
  if (err < 0) {
    LOG_DBG("%s: AT+CEDRXRDP failed: %d", __func__, err);
    return;
  }
  unsigned int code = 0;
  int consumed = 0;
  if (std::sscanf(answer, "+CEDRXRDP: %u%n", &code, &consumed) != 1) {
    return;
  }
  uint8_t mode;
  switch (code) {
    case 4:
      mode = kModeLteM;
      break;
    case 5:
      mode = kModeNbIot;
      break;
    case 6:
      mode = kModeOther;
      break;
    default:
      return;
  }
  const char *p = answer + consumed;
  char requested[5];
  char network[5];
  char window[5];
  if (!next_quoted(&p, requested, sizeof(requested)) || !next_quoted(&p, network, sizeof(network)) ||
      !next_quoted(&p, window, sizeof(window)) || network[0] == '\0') {
    return;
  }
  const int32_t edrx = bits_value(network, 0, std::strlen(network));
  if (edrx < 0) {
    return;
  }
  volatile float interval_s = 0.0f;
  if (edrx <= 15) {
    const uint16_t entry = mode == kModeLteM ? edrx_lookup_ltem[edrx] : edrx_lookup_nbiot[edrx];
    interval_s = entry == 0 ? 5.12f : static_cast<float>(entry) * 10.24f;
  }
  const int32_t ptw = window[0] == '\0' ? -1 : bits_value(window, 0, std::strlen(window));
  if (ptw < 0 || ptw > 15) {
    return;
  }
  volatile float interval_ms = interval_s * 1000.0f;
  volatile float ptw_s = static_cast<float>(ptw + 1) * (mode == kModeLteM ? 1.28f : 2.56f);
  volatile float ptw_ms = ptw_s * 1000.0f;
  metric_set_unsigned(kMfltMetricsIndex_hdk_lte_edrx_interval_ms, static_cast<uint32_t>(interval_ms),
                      "hdk_lte_edrx_interval_ms");
  metric_set_unsigned(kMfltMetricsIndex_hdk_lte_edrx_ptw_ms, static_cast<uint32_t>(ptw_ms), "hdk_lte_edrx_ptw_ms");
}

}  // namespace

void memfault_metrics_heartbeat_collect_data(void) {
  memfault_hdk_metrics_collect_data();
  if (memfault_metrics_heartbeat_add(kMfltMetricsIndex_hdk_lte_connection_loss_count, 0) != 0) {
    LOG_ERR("Failed to set hdk_lte_connection_loss_count");
  }
  xmonitor_collect();
  edrx_collect();
}

void cv_memfault_lte_metrics_on_cfun_request(int mode) {
  atomic_set(&cfun_deactivation_pending, cfun_mode_deactivates_lte(mode) ? 1 : 0);
}

void cv_memfault_lte_metrics_on_cfun(int mode) {
  if (mode == 1 || mode == 21) {
    atomic_clear(&cfun_deactivation_pending);
    (void)memfault_metrics_heartbeat_timer_start(kMfltMetricsIndex_hdk_lte_on_time_ms);
    memfault_metrics_connectivity_connected_state_change(kMemfaultMetricsConnectivityState_Started);
    if (!lte_connected) {
      (void)memfault_metrics_heartbeat_timer_start(kMfltMetricsIndex_hdk_lte_time_to_connect_ms);
    }
  } else if (cfun_mode_deactivates_lte(mode)) {
    lte_connected = false;
    atomic_clear(&cfun_deactivation_pending);
    (void)memfault_metrics_heartbeat_timer_stop(kMfltMetricsIndex_hdk_lte_on_time_ms);
    (void)memfault_metrics_heartbeat_timer_stop(kMfltMetricsIndex_hdk_lte_time_to_connect_ms);
    memfault_metrics_connectivity_connected_state_change(kMemfaultMetricsConnectivityState_Stopped);
  }
}

void cv_memfault_lte_metrics_on_cereg(int reg_status) {
  switch (reg_status) {
    case 1:
    case 5:
      lte_connected = true;
      (void)memfault_metrics_heartbeat_timer_stop(kMfltMetricsIndex_hdk_lte_time_to_connect_ms);
      break;
    case 0:
    case 2:
    case 3:
    case 4:
    case 90:
      if (lte_connected) {
        if (!atomic_get(&cfun_deactivation_pending)) {
          if (memfault_metrics_heartbeat_add(kMfltMetricsIndex_hdk_lte_connection_loss_count, 1) != 0) {
            LOG_ERR("Metric update failed: %s", "hdk_lte_connection_loss_count");
          }
          (void)memfault_metrics_heartbeat_timer_start(kMfltMetricsIndex_hdk_lte_time_to_connect_ms);
        }
      }
      lte_connected = false;
      break;
    default:
      break;
  }
}

bool cfun_mode_deactivates_lte(int mode) {
  switch (mode) {
    case 0:
    case 2:
    case 4:
    case 20:
    case 40:
    case 44:
    case 45:
    case 46:
      return true;
    default:
      return false;
  }
}
