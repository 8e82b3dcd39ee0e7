/*
 * The crash kit's integration: the device information (serial = the cloud
 * client id, copied at modem start), the modem-start hooks that fill the
 * serial, start the LTE metrics and read the registration state, and the
 * connectivity state driven by the "+CEREG" and "+CFUN" notifications.
 */
#include <cstdio>

#include "at_monitor.h"
#include "crashkit/metrics.h"
#include "memfault_hdk.h"
#include "rtos/log.h"
#include "vlk_cloud_common.h"
#include "vlk_modem_at.h"
#include "vlk_modem_lib.h"

LOG_MODULE_REGISTER(memfault_integration, LOG_LEVEL_INF);

namespace {

char device_serial[VLK_CLOUD_CLIENT_ID_MAX_LEN + 1];

/* Registration status 1 (home) or 5 (roaming) is connected, anything
 * else a lost connection. */
void registration_apply(int status) {
  if (status == 1 || status == 5) {
    LOG_INF("Connected state: connected");
    memfault_metrics_connectivity_connected_state_change(kMemfaultMetricsConnectivityState_Connected);
  } else {
    LOG_INF("Connected state: connection lost");
    memfault_metrics_connectivity_connected_state_change(kMemfaultMetricsConnectivityState_ConnectionLost);
  }
}

/* "+CEREG" monitor (system work queue). */
void prv_cereg_handler(const char *notif) {
  int first = 0;
  int second = 0;
  int n = std::sscanf(notif, "+CEREG: %d,%d", &first, &second);
  if (n == 2) {
    registration_apply(second);
  } else if (std::sscanf(notif, "+CEREG: %d", &first) == 1) {
    registration_apply(first);
  }
}

/* "+CFUN" monitor (system work queue). */
void prv_cfun_handler(const char *notif) {
  int mode = 0;
  if (std::sscanf(notif, "+CFUN: %d", &mode) != 1) {
    return;
  }
  switch (mode) {
    case 0:
    case 4:
    case 20:
      LOG_INF("Connected state: stopped");
      memfault_metrics_connectivity_connected_state_change(kMemfaultMetricsConnectivityState_Stopped);
      break;
    case 1:
    case 21:
      LOG_INF("Connected state: started");
      memfault_metrics_connectivity_connected_state_change(kMemfaultMetricsConnectivityState_Started);
      break;
    default:
      break;
  }
}

/* Modem-start hook: registration notifications on, and the current
 * registration state. Main thread; may sleep. */
void prv_cereg_on_modem_init(int ret, void *) {
  if (ret != 0) {
    return;
  }
  (void)vlk_modem_at_printf("AT+CEREG=1");
  int n = 0;
  int status = 0;
  if (vlk_modem_at_scanf("AT+CEREG?", "+CEREG: %d,%d", &n, &status) == 2) {
    registration_apply(status);
  }
}

/* Modem-start hook: the device serial and the LTE metrics. Main thread;
 * may sleep. */
void on_modem_lib_init(int ret, void *) {
  if (ret != 0) {
    LOG_ERR("Modem library did not initialize: %d", ret);
    return;
  }
  int err = vlk_cloud_client_id_get(device_serial, sizeof(device_serial));
  if (err) {
    LOG_ERR("Failed to get VLK Cloud client ID, error: %d", err);
    LOG_ERR("Device info initialization failed, error: %d", err);
  }
  memfault_hdk_metrics_init();
}

}  // namespace

AT_MONITOR(memfault_cereg_monitor, "CEREG", prv_cereg_handler);
AT_MONITOR(memfault_cfun_monitor, "CFUN", prv_cfun_handler);
VLK_MODEM_LIB_ON_INIT(memfault_cereg, prv_cereg_on_modem_init, nullptr);
VLK_MODEM_LIB_ON_INIT(memfault_init, on_modem_lib_init, nullptr);

void memfault_platform_get_device_info(sMemfaultDeviceInfo *info) {
  info->device_serial = device_serial;
  info->software_type = MEMFAULT_SOFTWARE_TYPE;
  info->software_version = MEMFAULT_SOFTWARE_VERSION;
  info->hardware_version = MEMFAULT_HARDWARE_VERSION;
}

void memfault_platform_metrics_connectivity_boot(void) {}
