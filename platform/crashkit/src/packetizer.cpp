/*
 * The crash kit's packetizer: one message at a time from the first
 * active source with data (coredump, events, logs), cut into chunks. The
 * message's progress is kept between chunk requests. Its last chunk
 * removes it from the kit (the coredump storage is cleared, the event
 * popped, the collected logs dropped) only at the next request or data
 * query, so that a sender whose last chunk failed can still abort and
 * send the message again.
 */
#include "crashkit/packetizer.h"

#include <cstring>

#include "crashkit/coredump.h"
#include "crashkit/platform.h"
#include "event_store.h"
#include "log_internal.h"
#include "rtos/kernel.h"

namespace {

uint32_t g_active = kMfltDataSourceMask_All;
/* The message in progress: its source (None: none) and bytes sent. */
uint32_t g_source = kMfltDataSourceMask_None;
size_t g_offset;
/* The message's last chunk was handed out; it leaves at the next request. */
bool g_done_pending;

size_t source_size(uint32_t source) {
  switch (source) {
    case kMfltDataSourceMask_Coredump:
      return memfault_coredump_stored_size();
    case kMfltDataSourceMask_Event: {
      if (!crashkit_event_store_count()) {
        return 0;
      }
      uint8_t b;
      size_t total = 0;
      (void)crashkit_event_store_read_oldest(0, &b, 0, &total);
      return total;
    }
    case kMfltDataSourceMask_Log:
      return crashkit_log_collected_size();
    default:
      return 0;
  }
}

/* Copies message bytes of source from offset; returns the count. */
size_t source_read(uint32_t source, size_t offset, uint8_t *buf, size_t n) {
  switch (source) {
    case kMfltDataSourceMask_Coredump: {
      const size_t total = memfault_coredump_stored_size();
      if (offset >= total) {
        return 0;
      }
      n = total - offset < n ? total - offset : n;
      return memfault_coredump_read(static_cast<uint32_t>(offset), buf, n) ? n : 0;
    }
    case kMfltDataSourceMask_Event: {
      size_t total = 0;
      return crashkit_event_store_read_oldest(offset, buf, n, &total);
    }
    case kMfltDataSourceMask_Log:
      return crashkit_log_collected_read(offset, buf, n);
    default:
      return 0;
  }
}

void source_done(uint32_t source) {
  switch (source) {
    case kMfltDataSourceMask_Coredump:
      memfault_platform_coredump_storage_clear();
      break;
    case kMfltDataSourceMask_Event:
      crashkit_event_store_pop_oldest();
      break;
    case kMfltDataSourceMask_Log:
      crashkit_log_collected_drop();
      break;
    default:
      break;
  }
}

constexpr uint32_t kOrder[] = {kMfltDataSourceMask_Coredump, kMfltDataSourceMask_Event, kMfltDataSourceMask_Log};

uint32_t next_source() {
  for (uint32_t s : kOrder) {
    if ((g_active & s) && source_size(s) != 0) {
      return s;
    }
  }
  return kMfltDataSourceMask_None;
}

void message_end() {
  if (g_source == kMfltDataSourceMask_Event) {
    crashkit_event_store_hold_oldest(false);
  }
  g_source = kMfltDataSourceMask_None;
  g_offset = 0;
  g_done_pending = false;
}

/* Removes a message whose last chunk was taken and not aborted since. */
void commit_done() {
  if (g_done_pending) {
    const uint32_t done = g_source;
    message_end();
    source_done(done);
  }
}

}  // namespace

void memfault_packetizer_set_active_sources(uint32_t mask) {
  commit_done();
  g_active = mask & kMfltDataSourceMask_All;
  if (g_source != kMfltDataSourceMask_None && !(g_active & g_source)) {
    message_end();
  }
}

bool memfault_packetizer_data_available(void) {
  commit_done();
  return g_source != kMfltDataSourceMask_None || next_source() != kMfltDataSourceMask_None;
}

bool memfault_packetizer_get_chunk(void *buf, size_t *buf_len) {
  if (!buf || !buf_len || *buf_len < 2) {
    return false;
  }
  commit_done();
  if (g_source == kMfltDataSourceMask_None) {
    g_source = next_source();
    g_offset = 0;
    if (g_source == kMfltDataSourceMask_None) {
      return false;
    }
    if (g_source == kMfltDataSourceMask_Event) {
      crashkit_event_store_hold_oldest(true);
    }
  }
  uint8_t *out = static_cast<uint8_t *>(buf);
  const size_t total = source_size(g_source);
  size_t n = source_read(g_source, g_offset, out + 1, *buf_len - 1);
  if (total == 0 || (n == 0 && g_offset < total)) {
    /* The message went away under us: start over with the next one. */
    message_end();
    return false;
  }
  out[0] = static_cast<uint8_t>(g_source);
  if (g_offset) {
    out[0] |= MEMFAULT_CHUNK_CONTINUATION;
  }
  g_offset += n;
  *buf_len = n + 1;
  if (g_offset >= total) {
    out[0] |= MEMFAULT_CHUNK_LAST;
    g_done_pending = true;
  }
  return true;
}

void memfault_packetizer_abort(void) {
  g_offset = 0;
  g_done_pending = false;
}
