/*
 * The crash kit's RAM log: a ring of the latest log lines ("<level> module:
 * text\n"), fed by the kit's log backend, and the collected copy that the
 * packetizer sends. Interrupts are locked around each change (the backend
 * also runs in panic mode on the failing thread).
 */
#include <cstdio>
#include <cstring>

#include "crashkit/log.h"
#include "log_internal.h"
#include "rtos/kernel.h"
#include "rtos/log_backend.h"

namespace {

char g_ring[MEMFAULT_RAM_LOG_SIZE];
size_t g_head;  /* next write position */
size_t g_fill;  /* bytes held */
char g_collected[MEMFAULT_RAM_LOG_SIZE];
size_t g_collected_len;

/* Invoked with interrupts locked. */
void ring_put_locked(const char *s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    g_ring[g_head] = s[i];
    g_head = (g_head + 1) % sizeof(g_ring);
    if (g_fill < sizeof(g_ring)) {
      g_fill++;
    }
  }
}

/* Invoked with interrupts locked. */
size_t ring_read_locked(char *buf, size_t buf_size) {
  const size_t n = g_fill < buf_size ? g_fill : buf_size;
  /* The newest n bytes, oldest first. */
  size_t pos = (g_head + sizeof(g_ring) - n) % sizeof(g_ring);
  for (size_t i = 0; i < n; i++) {
    buf[i] = g_ring[pos];
    pos = (pos + 1) % sizeof(g_ring);
  }
  return n;
}

constexpr const char *kLevels[] = {"", "E", "W", "I", "D"};

void backend_process(const log_backend *, const log_msg *msg) {
  char line[160];
  const char *lvl = msg->level >= 1 && msg->level <= 4 ? kLevels[msg->level] : "?";
  int n = std::snprintf(line, sizeof(line), "<%s> %s: %.*s\n", lvl, msg->module ? msg->module : "",
                        static_cast<int>(msg->text_len), msg->text ? msg->text : "");
  if (n <= 0) {
    return;
  }
  size_t len = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
  unsigned int key = irq_lock();
  ring_put_locked(line, len);
  irq_unlock(key);
}

const log_backend_api g_api = {backend_process, nullptr, nullptr, nullptr};

}  // namespace

LOG_BACKEND_DEFINE(log_backend_crashkit, g_api, true);

void memfault_log_trigger_collection(void) {
  unsigned int key = irq_lock();
  if (g_collected_len == 0 && g_fill) {
    g_collected_len = ring_read_locked(g_collected, sizeof(g_collected));
    g_fill = 0;
  }
  irq_unlock(key);
}

size_t memfault_log_ram_read(char *buf, size_t buf_size) {
  unsigned int key = irq_lock();
  size_t n = ring_read_locked(buf, buf_size);
  irq_unlock(key);
  return n;
}

size_t crashkit_log_collected_read(size_t offset, void *buf, size_t buf_size) {
  unsigned int key = irq_lock();
  size_t n = 0;
  if (offset < g_collected_len) {
    n = g_collected_len - offset < buf_size ? g_collected_len - offset : buf_size;
    std::memcpy(buf, g_collected + offset, n);
  }
  irq_unlock(key);
  return n;
}

size_t crashkit_log_collected_size(void) { return g_collected_len; }

void crashkit_log_collected_drop(void) {
  unsigned int key = irq_lock();
  g_collected_len = 0;
  irq_unlock(key);
}

void crashkit_log_reset(void) {
  unsigned int key = irq_lock();
  g_head = g_fill = g_collected_len = 0;
  irq_unlock(key);
}
