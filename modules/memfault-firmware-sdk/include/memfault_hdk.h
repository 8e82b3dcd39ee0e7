/*
 * The crash kit's integration into this system: device information, the
 * coredump storage in the internal-flash partition "coredump", the LTE
 * heartbeat metrics, and the connectivity state taken from the modem's
 * "+CEREG" and "+CFUN" notifications. The kit's platform callbacks
 * (crashkit/platform.h) are implemented here.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crashkit/platform.h"

inline constexpr uint32_t MEMFAULT_COREDUMP_STORAGE_ADDR = 0xFB000;
inline constexpr uint32_t MEMFAULT_COREDUMP_STORAGE_SIZE = 0x3000;
/* Size of one buffered block of coredump writes. */
inline constexpr uint32_t MEMFAULT_COREDUMP_BLOCK_SIZE = 32;

inline constexpr const char *MEMFAULT_SOFTWARE_TYPE = "app";
inline constexpr const char *MEMFAULT_SOFTWARE_VERSION = "2.0.0+0";
inline constexpr const char *MEMFAULT_HARDWARE_VERSION = "zt4088dk";

/* Reads the modem firmware version into its metric and starts the
 * modem's connectivity statistics. May sleep. */
void memfault_hdk_metrics_init(void);
/* Sets the LTE metrics of the heartbeat being taken: RSRP, then band and
 * SNR, the statistics and the operator. May sleep. */
void memfault_hdk_metrics_collect_data(void);
