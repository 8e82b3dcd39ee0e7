/*
 * The logger: one log module per source unit, deferred output through a
 * log thread, panic mode and backends (rtos/log_backend.h).
 *
 * A message is formatted at the call, so string arguments may point to the
 * caller's stack, and is stored in a 1024-byte buffer; when the buffer is
 * full the oldest messages are dropped. The "logging" thread hands stored
 * messages to the active backends. Logging never blocks and is callable
 * from an interrupt. A line reads
 *   "[hh:mm:ss.mmm,uuu] <lvl> module: text\r\n"
 * with the uptime at the call and lvl one of "err", "wrn", "inf", "dbg".
 * The logger adds no function name: texts that show one pass __func__.
 *
 * Limits: text beyond 255 characters and hex-dump data beyond 256 bytes are
 * cut off. Outside a running kernel (before it starts, between runs) each
 * message is written at once. Messages from host threads that are not
 * firmware contexts are stored and go out with the next wake-up of the log
 * thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#define LOG_LEVEL_NONE 0
#define LOG_LEVEL_ERR 1
#define LOG_LEVEL_WRN 2
#define LOG_LEVEL_INF 3
#define LOG_LEVEL_DBG 4

/* Level of modules registered without one. */
#define CONFIG_LOG_DEFAULT_LEVEL LOG_LEVEL_INF
/* Size of the message buffer. */
#define CONFIG_LOG_BUFFER_SIZE 1024
/* Minimum interval of the rate-limited forms. */
#define CONFIG_LOG_RATELIMIT_INTERVAL_MS 5000

/* A log module: its name as printed and its level (messages above it are
 * compiled out). */
struct log_module {
  const char *name;
  int level;
};

/* ------------------------------------------------------------ modules */

#define Z_LOG_PICK_FIRST(first, ...) first
#define Z_LOG_LEVEL_OR_DEFAULT(...) Z_LOG_PICK_FIRST(__VA_ARGS__ __VA_OPT__(, ) CONFIG_LOG_DEFAULT_LEVEL)

/* Registers this source unit's module: LOG_MODULE_REGISTER(name) or
 * LOG_MODULE_REGISTER(name, level). */
#define LOG_MODULE_REGISTER(name, ...) \
  [[maybe_unused]] static constexpr log_module z_log_module{#name, Z_LOG_LEVEL_OR_DEFAULT(__VA_ARGS__)}
/* A further source unit of a module registered elsewhere; each unit keeps
 * its own record and level. */
#define LOG_MODULE_DECLARE(name, ...) LOG_MODULE_REGISTER(name __VA_OPT__(, ) __VA_ARGS__)

/* ---------------------------------------------------------- messages */

#define Z_LOG(lvl, fmt, ...)                                                     \
  do {                                                                           \
    if constexpr ((lvl) <= z_log_module.level) {                                 \
      log_msg_emit(&z_log_module, (lvl), fmt __VA_OPT__(, ) __VA_ARGS__);        \
    }                                                                            \
  } while (0)

#define LOG_ERR(fmt, ...) Z_LOG(LOG_LEVEL_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WRN(fmt, ...) Z_LOG(LOG_LEVEL_WRN, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INF(fmt, ...) Z_LOG(LOG_LEVEL_INF, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DBG(fmt, ...) Z_LOG(LOG_LEVEL_DBG, fmt __VA_OPT__(, ) __VA_ARGS__)

/* A line with str, followed by rows of hex and printable characters of the
 * length bytes at data. */
#define Z_LOG_HEXDUMP(lvl, data, length, str)                                              \
  do {                                                                                     \
    if constexpr ((lvl) <= z_log_module.level) {                                           \
      log_hexdump_emit(&z_log_module, (lvl), (data), (length), (str));                     \
    }                                                                                      \
  } while (0)

/* A line of length bytes of ready text (no formatting): for hot paths that
 * compose their line themselves. */
#define Z_LOG_TEXT(lvl, text, length)                                                      \
  do {                                                                                     \
    if constexpr ((lvl) <= z_log_module.level) {                                           \
      log_text_emit(&z_log_module, (lvl), (text), (length));                               \
    }                                                                                      \
  } while (0)

#define LOG_INF_TEXT(text, length) Z_LOG_TEXT(LOG_LEVEL_INF, text, length)

#define LOG_HEXDUMP_ERR(data, length, str) Z_LOG_HEXDUMP(LOG_LEVEL_ERR, data, length, str)
#define LOG_HEXDUMP_WRN(data, length, str) Z_LOG_HEXDUMP(LOG_LEVEL_WRN, data, length, str)
#define LOG_HEXDUMP_INF(data, length, str) Z_LOG_HEXDUMP(LOG_LEVEL_INF, data, length, str)
#define LOG_HEXDUMP_DBG(data, length, str) Z_LOG_HEXDUMP(LOG_LEVEL_DBG, data, length, str)

/* Rate-limited forms: a call site logs at most once per interval; when calls
 * were left out since its last line, "Skipped %d messages" with their number
 * comes first (at debug level "%s: Skipped %d messages" with the function
 * name, like the debug texts). */
struct log_ratelimit {
  int64_t last_ms;
  uint32_t skipped;
  bool armed;
};

#define Z_LOG_SKIPPED(lvl, n)                                                          \
  do {                                                                                 \
    if constexpr ((lvl) == LOG_LEVEL_DBG) {                                            \
      log_msg_emit(&z_log_module, (lvl), "%s: Skipped %d messages", __func__, (int)(n)); \
    } else {                                                                           \
      log_msg_emit(&z_log_module, (lvl), "Skipped %d messages", (int)(n));             \
    }                                                                                  \
  } while (0)

#define Z_LOG_RATELIMIT(lvl, rate_ms, fmt, ...)                                 \
  do {                                                                          \
    if constexpr ((lvl) <= z_log_module.level) {                                \
      static log_ratelimit z_log_rl;                                            \
      uint32_t z_log_skipped;                                                   \
      if (log_ratelimit_pass(&z_log_rl, (rate_ms), &z_log_skipped)) {           \
        if (z_log_skipped != 0) {                                               \
          Z_LOG_SKIPPED(lvl, z_log_skipped);                                    \
        }                                                                       \
        log_msg_emit(&z_log_module, (lvl), fmt __VA_OPT__(, ) __VA_ARGS__);     \
      }                                                                         \
    }                                                                           \
  } while (0)

#define LOG_ERR_RATELIMIT_RATE(rate_ms, fmt, ...) Z_LOG_RATELIMIT(LOG_LEVEL_ERR, rate_ms, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WRN_RATELIMIT_RATE(rate_ms, fmt, ...) Z_LOG_RATELIMIT(LOG_LEVEL_WRN, rate_ms, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INF_RATELIMIT_RATE(rate_ms, fmt, ...) Z_LOG_RATELIMIT(LOG_LEVEL_INF, rate_ms, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DBG_RATELIMIT_RATE(rate_ms, fmt, ...) Z_LOG_RATELIMIT(LOG_LEVEL_DBG, rate_ms, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERR_RATELIMIT(fmt, ...) LOG_ERR_RATELIMIT_RATE(CONFIG_LOG_RATELIMIT_INTERVAL_MS, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WRN_RATELIMIT(fmt, ...) LOG_WRN_RATELIMIT_RATE(CONFIG_LOG_RATELIMIT_INTERVAL_MS, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INF_RATELIMIT(fmt, ...) LOG_INF_RATELIMIT_RATE(CONFIG_LOG_RATELIMIT_INTERVAL_MS, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DBG_RATELIMIT(fmt, ...) LOG_DBG_RATELIMIT_RATE(CONFIG_LOG_RATELIMIT_INTERVAL_MS, fmt __VA_OPT__(, ) __VA_ARGS__)

#define LOG_PANIC() log_panic()

/* ---------------------------------------------------------- core */

/* Formats and stores a message (or writes it at once in panic mode).
 * Callable from an interrupt; never blocks. */
void log_msg_emit(const log_module *module, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/* Stores length bytes of text as a message, unformatted (cut at the
 * message text limit as a formatted one is). Callable from an interrupt;
 * never blocks. */
void log_text_emit(const log_module *module, int level, const char *text, size_t length);
/* Stores a hex dump of length bytes at data, titled str. Callable from an
 * interrupt. */
void log_hexdump_emit(const log_module *module, int level, const void *data, size_t length, const char *str);
/* True when the call site may log now; *skipped gets the calls left out
 * since its last line. Callable from an interrupt. */
bool log_ratelimit_pass(log_ratelimit *rl, uint32_t interval_ms, uint32_t *skipped);

/* Panic mode: the backends are told, pending messages are written now in
 * the calling context, and every later message is written at its call. */
void log_panic(void);
/* Hands one pending message to the backends; returns true when more are
 * pending. */
bool log_process(void);
/* Hands every pending message to the backends now, in the calling context. */
void log_flush(void);
/* Messages dropped because the buffer was full, since the kernel started. */
uint32_t log_dropped_count(void);
