/*
 * The crash kit's boot step: fresh event store and RAM log, the metrics
 * and their heartbeat period, the platform's connectivity start, and a
 * reboot event (reason "fault" when a coredump waits in the storage).
 */
#include "crashkit/boot.h"

#include <cstring>

#include "crashkit/coredump.h"
#include "crashkit/metrics.h"
#include "crashkit/platform.h"
#include "event_store.h"
#include "log_internal.h"
#include "rtos/kernel.h"

sMfltHttpClientConfig g_mflt_http_client_config = {"", memfault_platform_get_device_info};

int memfault_boot(void) {
  crashkit_event_store_reset();
  crashkit_log_reset();
  memfault_packetizer_set_active_sources(kMfltDataSourceMask_All);
  memfault_metrics_boot();
  memfault_platform_metrics_connectivity_boot();
  const char *reason = memfault_coredump_stored_size() ? "fault" : "unknown";
  (void)crashkit_event_store_put(CRASHKIT_EVENT_REBOOT, reason, std::strlen(reason));
  return 0;
}
SYS_INIT(memfault_boot, APPLICATION, MEMFAULT_BOOT_INIT_PRIO);
