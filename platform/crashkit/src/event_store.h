/*
 * The crash kit's event store (internal): serialized events kept in RAM
 * in arrival order until the packetizer has sent them. When full, the
 * oldest event that is not being sent gives way.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Event kinds, the first byte of every event. */
enum crashkit_event_type : uint8_t {
  CRASHKIT_EVENT_HEARTBEAT = 1,
  CRASHKIT_EVENT_TRACE = 2,
  CRASHKIT_EVENT_REBOOT = 3,
};

inline constexpr size_t CRASHKIT_EVENT_STORE_SIZE = 2048;

/* Queues an event (type byte, then data). False when it cannot fit even
 * in an empty store. Callable from any thread. */
bool crashkit_event_store_put(crashkit_event_type type, const void *data, size_t len);
/* Copies up to buf_size bytes of the oldest event from offset into buf;
 * returns the count, and the event's size in *total (0: no event). */
size_t crashkit_event_store_read_oldest(size_t offset, void *buf, size_t buf_size, size_t *total);
/* Marks the oldest event as being sent (it is then never dropped). */
void crashkit_event_store_hold_oldest(bool hold);
/* Removes the oldest event. */
void crashkit_event_store_pop_oldest(void);
/* Number of events queued. */
size_t crashkit_event_store_count(void);
/* Empties the store (kit start). */
void crashkit_event_store_reset(void);
