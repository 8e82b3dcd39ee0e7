/*
 * The console: printk and raw console writes, to a host file descriptor
 * or a sink function.
 */
#include "rtos/printk.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

struct console_sink {
  rtos_console_sink_t fn;
  void *ctx;
};

std::atomic<int> console_fd{2};
std::atomic<console_sink *> console_current{nullptr};
/* Two slots so that a change never rewrites the record a writer reads. */
console_sink sink_slots[2];
std::atomic<unsigned> sink_slot{0};

}  // namespace

void rtos_console_write(const char *data, size_t len) {
  if (const console_sink *sink = console_current.load(); sink != nullptr) {
    sink->fn(data, len, sink->ctx);
    return;
  }
  const int fd = console_fd.load();
  /* Bounded: every pass writes at least one byte or gives up. */
  while (fd >= 0 && len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n <= 0) {
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void rtos_console_sink_set(rtos_console_sink_t sink, void *ctx) {
  if (sink == nullptr) {
    console_current.store(nullptr);
    return;
  }
  console_sink &slot = sink_slots[sink_slot.fetch_add(1) % 2];
  slot = {sink, ctx};
  console_current.store(&slot);
}

void rtos_console_fd_set(int fd) { console_fd.store(fd); }

int rtos_console_fd_get(void) { return console_fd.load(); }

void vprintk(const char *fmt, va_list ap) {
  char buf[1024];
  const int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  if (n > 0) {
    rtos_console_write(buf, n < static_cast<int>(sizeof(buf)) ? static_cast<size_t>(n) : sizeof(buf) - 1);
  }
}

void printk(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintk(fmt, ap);
  va_end(ap);
}
