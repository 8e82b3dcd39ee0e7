/*
 * The logger's core: the message buffer, the log thread, panic mode and the
 * backend list.
 *
 * Messages are records {header, text, hex-dump data} in a byte ring of
 * CONFIG_LOG_BUFFER_SIZE bytes. Storing makes room by dropping the oldest
 * records. The buffer is guarded by irq_lock (firmware contexts share one
 * CPU) and by a host mutex, for host threads outside the kernel.
 * Processing copies one record out under the lock and hands it to the
 * backends without the lock; a kernel mutex keeps threads that process
 * (the log thread, flushes) in order.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "rtos/kernel.h"
#include "rtos/log.h"
#include "rtos/log_backend.h"
#include "rtos/ring_buffer.h"

extern const log_backend log_backend_console;
extern const log_backend log_backend_uart;

namespace {

constexpr size_t kMaxText = 256;
constexpr size_t kMaxData = 256;
constexpr int kThreadPrio = K_LOWEST_APPLICATION_THREAD_PRIO;

struct record_hdr {
  uint16_t len;
  uint8_t level;
  uint16_t text_len;
  uint16_t data_len;
  const char *module;
  uint64_t timestamp_us;
};

uint8_t buffer_mem[CONFIG_LOG_BUFFER_SIZE];
ring_buf buffer = {buffer_mem, CONFIG_LOG_BUFFER_SIZE, 0, 0, 0, 0};
uint32_t dropped_pending;
uint32_t dropped_total;
bool panic_mode;
bool thread_started;

std::mutex host_mutex;
k_sem wake_sem;
k_mutex process_mutex;
k_thread log_thread;
K_THREAD_STACK_DEFINE(log_stack, 2048);

log_backend_registrar *backends;

/* The built-in backends are part of every image with a logger: this
 * reference links them in. */
[[gnu::used]] const log_backend *const builtin_backends[] = {&log_backend_console, &log_backend_uart};

/* True on a firmware context (thread or interrupt) of a running kernel. */
bool in_firmware_context() { return rtos_kernel_running() && k_current_get() != nullptr; }

/* Holds the buffer lock for its scope; callable from an interrupt. */
class buffer_guard {
 public:
  buffer_guard() : cpu_(in_firmware_context()) {
    if (cpu_) {
      key_ = irq_lock();
    }
    host_mutex.lock();
  }
  ~buffer_guard() {
    host_mutex.unlock();
    if (cpu_) {
      irq_unlock(key_);
    }
  }
  buffer_guard(const buffer_guard &) = delete;
  buffer_guard &operator=(const buffer_guard &) = delete;

 private:
  bool cpu_;
  unsigned int key_ = 0;
};

/* Stores a record, dropping the oldest ones to make room; invoked with the
 * lock held. */
void store_locked(const record_hdr &hdr, const char *text, const uint8_t *data) {
  while (ring_buf_space_get(&buffer) < hdr.len) {
    record_hdr old;
    ring_buf_peek(&buffer, reinterpret_cast<uint8_t *>(&old), sizeof(old));
    ring_buf_get(&buffer, nullptr, old.len);
    ++dropped_pending;
    ++dropped_total;
  }
  ring_buf_put(&buffer, reinterpret_cast<const uint8_t *>(&hdr), sizeof(hdr));
  ring_buf_put(&buffer, reinterpret_cast<const uint8_t *>(text), hdr.text_len);
  ring_buf_put(&buffer, data, hdr.data_len);
}

void for_each_active(auto &&fn) {
  for (log_backend_registrar *r = backends; r != nullptr; r = r->next) {
    if (r->backend->cb->active) {
      fn(r->backend);
    }
  }
}

/* Hands the oldest record (and any drop count) to the backends; returns
 * false when there was nothing. Callable from an interrupt. */
bool process_one() {
  alignas(8) uint8_t rec[CONFIG_LOG_BUFFER_SIZE];
  uint32_t dropped;
  bool have = false;
  {
    buffer_guard lock;
    dropped = dropped_pending;
    dropped_pending = 0;
    if (!ring_buf_is_empty(&buffer)) {
      record_hdr hdr;
      ring_buf_peek(&buffer, reinterpret_cast<uint8_t *>(&hdr), sizeof(hdr));
      ring_buf_get(&buffer, rec, hdr.len);
      have = true;
    }
  }
  if (dropped != 0) {
    for_each_active([&](const log_backend *b) {
      if (b->api->dropped != nullptr) {
        b->api->dropped(b, dropped);
      }
    });
  }
  if (!have) {
    return dropped != 0;
  }
  record_hdr hdr;
  std::memcpy(&hdr, rec, sizeof(hdr));
  const char *text = reinterpret_cast<const char *>(rec + sizeof(hdr));
  const log_msg msg = {hdr.level, hdr.module, hdr.timestamp_us, text, hdr.text_len,
                       rec + sizeof(hdr) + hdr.text_len, hdr.data_len};
  for_each_active([&](const log_backend *b) {
    if (static_cast<uint32_t>(msg.level) <= b->cb->level) {
      b->api->process(b, &msg);
    }
  });
  return true;
}

/* Processes every pending record. Threads take the processing mutex (may
 * sleep); interrupts, panic mode and host threads outside the kernel do not. */
void process_all() {
  const bool ordered = !panic_mode && in_firmware_context() && !k_is_in_isr();
  if (ordered) {
    k_mutex_lock(&process_mutex, K_FOREVER);
  }
  while (process_one()) {
  }
  if (ordered) {
    k_mutex_unlock(&process_mutex);
  }
}

/* Stores a message and gets it written; callable from an interrupt. */
void emit(const log_module *module, int level, const char *text, size_t text_len, const void *data,
          size_t data_len) {
  record_hdr hdr = {};
  hdr.level = static_cast<uint8_t>(level);
  hdr.text_len = static_cast<uint16_t>(std::min(text_len, kMaxText - 1));
  hdr.data_len = static_cast<uint16_t>(std::min(data_len, kMaxData));
  hdr.len = static_cast<uint16_t>(sizeof(hdr) + hdr.text_len + hdr.data_len);
  hdr.module = module->name;
  hdr.timestamp_us = static_cast<uint64_t>(k_ticks_to_us_floor64(k_uptime_ticks()));
  {
    buffer_guard lock;
    store_locked(hdr, text, static_cast<const uint8_t *>(data));
  }
  if (panic_mode || !rtos_kernel_running()) {
    process_all();
  } else if (thread_started && in_firmware_context()) {
    k_sem_give(&wake_sem);
  }
}

/* Log thread: processes whenever woken. */
void log_thread_fn(void *, void *, void *) {
  for (;;) {
    k_sem_take(&wake_sem, K_FOREVER);
    process_all();
  }
}

/* First init step of every kernel start: the state of a fresh system. */
int log_core_reset() {
  {
    buffer_guard lock;
    ring_buf_reset(&buffer);
    dropped_pending = 0;
    dropped_total = 0;
  }
  panic_mode = false;
  thread_started = false;
  k_sem_init(&wake_sem, 0, 1);
  k_mutex_init(&process_mutex);
  for (log_backend_registrar *r = backends; r != nullptr; r = r->next) {
    *r->backend->cb = {};
    if (r->backend->autostart) {
      log_backend_init(r->backend);
      log_backend_enable(r->backend, nullptr, LOG_LEVEL_DBG);
    }
  }
  return 0;
}

/* Starts the log thread; messages stored so far follow at once. */
int log_core_start() {
  k_thread_create(&log_thread, log_stack, K_THREAD_STACK_SIZEOF(log_stack), log_thread_fn, nullptr, nullptr,
                  nullptr, kThreadPrio, 0, K_NO_WAIT);
  k_thread_name_set(&log_thread, "logging");
  thread_started = true;
  k_sem_give(&wake_sem);
  return 0;
}

}  // namespace

/* Before every other init step, so that their messages are kept. */
SYS_INIT(log_core_reset, PRE_KERNEL_1, -1000);
SYS_INIT(log_core_start, POST_KERNEL, 0);

void log_msg_emit(const log_module *module, int level, const char *fmt, ...) {
  char text[kMaxText];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  emit(module, level, text, n > 0 ? static_cast<size_t>(n) : 0, nullptr, 0);
}

void log_text_emit(const log_module *module, int level, const char *text, size_t length) {
  emit(module, level, text, text ? length : 0, nullptr, 0);
}

void log_hexdump_emit(const log_module *module, int level, const void *data, size_t length, const char *str) {
  emit(module, level, str, str ? std::strlen(str) : 0, data, data ? length : 0);
}

bool log_ratelimit_pass(log_ratelimit *rl, uint32_t interval_ms, uint32_t *skipped) {
  const int64_t now = k_uptime_get();
  buffer_guard lock;
  /* A clock behind the last line is a new kernel run: start afresh. */
  if (!rl->armed || now < rl->last_ms || now - rl->last_ms >= interval_ms) {
    *skipped = rl->armed && now >= rl->last_ms ? rl->skipped : 0;
    rl->skipped = 0;
    rl->last_ms = now;
    rl->armed = true;
    return true;
  }
  ++rl->skipped;
  return false;
}

void log_panic(void) {
  if (panic_mode) {
    return;
  }
  panic_mode = true;
  for_each_active([](const log_backend *b) {
    if (b->api->panic != nullptr) {
      b->api->panic(b);
    }
  });
  process_all();
}

bool log_process(void) {
  process_one();
  buffer_guard lock;
  return !ring_buf_is_empty(&buffer);
}

void log_flush(void) { process_all(); }

uint32_t log_dropped_count(void) {
  buffer_guard lock;
  return dropped_total;
}

/* ------------------------------------------------------------ backends */

log_backend_registrar::log_backend_registrar(const log_backend *b) : backend(b), next(backends) {
  backends = this;
}

const log_backend *log_backend_get_by_name(const char *name) {
  for (log_backend_registrar *r = backends; r != nullptr; r = r->next) {
    if (std::strcmp(r->backend->name, name) == 0) {
      return r->backend;
    }
  }
  return nullptr;
}

void log_backend_init(const log_backend *backend) {
  if (backend->api->init != nullptr) {
    backend->api->init(backend);
  }
  backend->cb->initialized = true;
}

bool log_backend_is_initialized(const log_backend *backend) { return backend->cb->initialized; }

void log_backend_enable(const log_backend *backend, void *ctx, uint32_t level) {
  buffer_guard lock;
  backend->cb->ctx = ctx;
  backend->cb->level = level;
  backend->cb->active = true;
}

void log_backend_disable(const log_backend *backend) {
  buffer_guard lock;
  backend->cb->active = false;
}

bool log_backend_is_active(const log_backend *backend) { return backend->cb->active; }
