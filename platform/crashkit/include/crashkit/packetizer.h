/*
 * The crash kit's packetizer: cuts the kit's data into chunks for upload.
 * Messages are taken in order: the coredump, the queued events
 * (heartbeats, trace and reboot events), the collected logs (custom data
 * recordings: this system has none). A message leaves the kit at the
 * first chunk request or data query after its last chunk was taken; an
 * abort before that makes the current message start again in full.
 *
 * Chunk layout: one header byte (source bit of the message, 0x80 when it
 * continues a message, 0x40 on its last chunk), then the message bytes.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum eMfltDataSourceMask : uint32_t {
  kMfltDataSourceMask_None = 0,
  kMfltDataSourceMask_Coredump = 2,
  kMfltDataSourceMask_Event = 4,
  kMfltDataSourceMask_Log = 8,
  kMfltDataSourceMask_Cdr = 16,
  kMfltDataSourceMask_All = 30,
};

inline constexpr uint8_t MEMFAULT_CHUNK_CONTINUATION = 0x80;
inline constexpr uint8_t MEMFAULT_CHUNK_LAST = 0x40;

/* Selects the sources the packetizer takes (default all). */
void memfault_packetizer_set_active_sources(uint32_t mask);
/* True when an active source has data. */
bool memfault_packetizer_data_available(void);
/* Writes the next chunk of at most *buf_len bytes (at least 2) into buf
 * and sets *buf_len to its size; false when there is nothing to send. */
bool memfault_packetizer_get_chunk(void *buf, size_t *buf_len);
/* Drops the progress of the current message: it is sent again in full. */
void memfault_packetizer_abort(void);
