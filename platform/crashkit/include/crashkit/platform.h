/*
 * What the crash kit asks of the system (implemented by the integration):
 * the device's identity and the coredump storage, plus the kit's HTTP
 * client configuration whose project key and device-info function the
 * cloud port uses.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct sMemfaultDeviceInfo {
  const char *device_serial;
  const char *software_type;
  const char *software_version;
  const char *hardware_version;
};

struct sMfltCoredumpStorageInfo {
  size_t size;
  size_t sector_size;
};

struct sMfltHttpClientConfig {
  /* Project key text (empty by default). */
  const char *api_key;
  /* Device-info function (the integration's by default). */
  void (*get_device_info)(sMemfaultDeviceInfo *info);
};
extern sMfltHttpClientConfig g_mflt_http_client_config;

/* ---- implemented by the system */

void memfault_platform_get_device_info(sMemfaultDeviceInfo *info);

/* Coredump storage. These run in the fault handler with interrupts off:
 * no locks, no RTOS services. Return false on any failure. */
void memfault_platform_coredump_storage_get_info(sMfltCoredumpStorageInfo *info);
bool memfault_platform_coredump_storage_read(uint32_t offset, void *data, size_t read_len);
bool memfault_platform_coredump_storage_erase(uint32_t offset, size_t erase_size);
bool memfault_platform_coredump_storage_write(uint32_t offset, const void *data, size_t data_len);
/* Invalidates the stored coredump (thread context). */
void memfault_platform_coredump_storage_clear(void);
/* Reads the stored coredump as the kit sees it (zeros once cleared). */
bool memfault_coredump_read(uint32_t offset, void *data, size_t read_len);

/* Connectivity metrics start (run by the kit's boot step). */
void memfault_platform_metrics_connectivity_boot(void);
