/*
 * The crash kit's event store: a linear buffer of {16-bit length, bytes}
 * records, oldest first; removing the oldest moves the rest down.
 * Interrupts are locked around each change (the fault path never uses it).
 */
#include "event_store.h"

#include <cstring>

#include "rtos/kernel.h"

namespace {

uint8_t g_store[CRASHKIT_EVENT_STORE_SIZE];
size_t g_used;
size_t g_count;
bool g_hold;

constexpr size_t kRecordHeader = 2;

size_t oldest_len_locked() { return g_count ? static_cast<size_t>(g_store[0] | (g_store[1] << 8)) : 0; }

/* Invoked with interrupts locked. */
void pop_locked() {
  if (!g_count) {
    return;
  }
  const size_t rec = kRecordHeader + oldest_len_locked();
  std::memmove(g_store, g_store + rec, g_used - rec);
  g_used -= rec;
  g_count--;
  g_hold = false;
}

}  // namespace

bool crashkit_event_store_put(crashkit_event_type type, const void *data, size_t len) {
  const size_t rec = kRecordHeader + 1 + len;
  if (rec > sizeof(g_store)) {
    return false;
  }
  unsigned int key = irq_lock();
  while (g_used + rec > sizeof(g_store)) {
    if (g_hold) {
      /* The oldest is being sent: this one gives way. */
      irq_unlock(key);
      return false;
    }
    pop_locked();
  }
  uint8_t *p = g_store + g_used;
  p[0] = static_cast<uint8_t>((len + 1) & 0xFF);
  p[1] = static_cast<uint8_t>((len + 1) >> 8);
  p[2] = type;
  if (len) {
    std::memcpy(p + 3, data, len);
  }
  g_used += rec;
  g_count++;
  irq_unlock(key);
  return true;
}

size_t crashkit_event_store_read_oldest(size_t offset, void *buf, size_t buf_size, size_t *total) {
  unsigned int key = irq_lock();
  const size_t len = oldest_len_locked();
  *total = len;
  size_t n = 0;
  if (offset < len) {
    n = len - offset < buf_size ? len - offset : buf_size;
    std::memcpy(buf, g_store + kRecordHeader + offset, n);
  }
  irq_unlock(key);
  return n;
}

void crashkit_event_store_hold_oldest(bool hold) {
  unsigned int key = irq_lock();
  g_hold = hold && g_count;
  irq_unlock(key);
}

void crashkit_event_store_pop_oldest(void) {
  unsigned int key = irq_lock();
  pop_locked();
  irq_unlock(key);
}

size_t crashkit_event_store_count(void) { return g_count; }

void crashkit_event_store_reset(void) {
  unsigned int key = irq_lock();
  g_used = 0;
  g_count = 0;
  g_hold = false;
  irq_unlock(key);
}
