/*
 * The crash kit's collected logs as the packetizer reads them (internal).
 */
#pragma once

#include <cstddef>

/* Copies collected log bytes from offset; returns the count. */
size_t crashkit_log_collected_read(size_t offset, void *buf, size_t buf_size);
/* Size of the collected logs (0: none). */
size_t crashkit_log_collected_size(void);
/* The collected logs were sent. */
void crashkit_log_collected_drop(void);
/* Empties the ring and the collection (kit start). */
void crashkit_log_reset(void);
