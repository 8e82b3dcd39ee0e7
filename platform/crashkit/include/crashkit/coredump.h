/*
 * The crash kit's coredump: captured at a fatal error through the
 * platform's coredump storage, and read back for the packetizer.
 *
 * Layout in the storage: a 12-byte header {magic, version, total size}
 * at offset 0, written last, and the data from offset 12, written first
 * as one ascending run (reason, exception frame, uptime, device identity,
 * the tail of the RAM log).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos/kernel.h"

inline constexpr uint32_t MEMFAULT_COREDUMP_MAGIC = 0x45524f43; /* "CORE" */
inline constexpr uint32_t MEMFAULT_COREDUMP_VERSION = 1;
inline constexpr size_t MEMFAULT_COREDUMP_HEADER_SIZE = 12;

struct memfault_coredump_header {
  uint32_t magic;
  uint32_t version;
  uint32_t total_size; /* header included */
};
static_assert(sizeof(memfault_coredump_header) == MEMFAULT_COREDUMP_HEADER_SIZE);

/* Captures a coredump for a fatal error (reason, frame or null). Runs in
 * the fault path: no locks, no sleeping. Keeps an earlier coredump that
 * was not yet sent. Returns true when one was saved. */
bool memfault_coredump_save(unsigned int reason, const arch_esf *esf);

/* Total size of the stored coredump, 0 when there is none. */
size_t memfault_coredump_stored_size(void);

/* Fault-path entry the kit puts in front of the RTOS's fatal-error
 * path: saves the coredump, then goes on to the RTOS. */
[[noreturn]] void memfault_fault_handler(unsigned int reason, const arch_esf *esf);
