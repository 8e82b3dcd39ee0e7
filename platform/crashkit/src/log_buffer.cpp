/*
 * The crash kit's RAM log: a ring of the latest log lines ("<level> module:
 * text\n"), fed by the kit's log backend, and the collected copy that the
 * packetizer sends. Interrupts are locked around each change (the backend
 * also runs in panic mode on the failing thread).
 */
#include <algorithm>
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
  if (n > sizeof(g_ring)) {
    s += n - sizeof(g_ring); /* only the newest bytes stay */
    n = sizeof(g_ring);
  }
  const size_t first = std::min(n, sizeof(g_ring) - g_head);
  std::memcpy(g_ring + g_head, s, first);
  std::memcpy(g_ring, s + first, n - first);
  g_head = (g_head + n) % sizeof(g_ring);
  g_fill = std::min(g_fill + n, sizeof(g_ring));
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

/* Appends to a line buffer, cutting off at its end. */
struct line_buf {
  char buf[159]; /* the longest line kept, its newline included */
  size_t len = 0;

  void add(const char *s, size_t n) {
    n = std::min(n, sizeof(buf) - len);
    std::memcpy(buf + len, s, n);
    len += n;
  }
};

/* "<level> module: text\n", cut after 159 bytes. Composed by hand: the
 * backend sees every log line, so it spares itself printf. */
void backend_process(const log_backend *, const log_msg *msg) {
  line_buf line;
  const char *lvl = msg->level >= 1 && msg->level <= 4 ? kLevels[msg->level] : "?";
  const char *module = msg->module ? msg->module : "";
  line.add("<", 1);
  line.add(lvl, std::strlen(lvl));
  line.add("> ", 2);
  line.add(module, std::strlen(module));
  line.add(": ", 2);
  if (msg->text != nullptr) {
    line.add(msg->text, strnlen(msg->text, msg->text_len));
  }
  line.add("\n", 1);
  unsigned int key = irq_lock();
  ring_put_locked(line.buf, line.len);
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
