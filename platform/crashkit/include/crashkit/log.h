/*
 * The crash kit's RAM log: a 1024-byte buffer of the latest log lines,
 * fed by its own log backend ("log_backend_crashkit"), and the collection
 * that freezes them for the next upload.
 */
#pragma once

#include <cstddef>

inline constexpr size_t MEMFAULT_RAM_LOG_SIZE = 1024;

/* Freezes the lines logged so far for upload (when an earlier
 * collection is still unsent, the new lines stay in the buffer). */
void memfault_log_trigger_collection(void);
/* Copies the latest lines (oldest first) into buf; returns the count. */
size_t memfault_log_ram_read(char *buf, size_t buf_size);
