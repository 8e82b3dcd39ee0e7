/*
 * Responses and URC delivery: the formatting buffer under mutex_rsp_buf,
 * immediate responses, URCs held until their context is idle (a per-context
 * list, and the global ring for URCs addressed to no context), raw data,
 * idle works, the idle timer, the blocking pipe transmit and "#XCMUXURC".
 *
 * The global ring has a single drain owner at a time: whoever delivers it
 * (the host work, or a responder that finds the URC context idle) takes
 * urc_drain_mutex, a mutex of the drain alone, and copies the ring out chunk
 * by chunk under urc_ring_lock, a spinlock held only for the copy. A second
 * drainer waits for the first, so its later response cannot overtake URCs
 * that were queued before it. The drain writes under mutex_rsp_buf, in turn
 * with the responses of other threads, so that a URC never lands inside a
 * response that waits for a full pipe. cv_at_host_lock is not held while
 * draining.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_cmd_custom.h"
#include "cv_at_host.h"
#include "cv_at_host_internal.h"
#include "cv_cmux.h"
#include "cv_log.h"
#include "cv_ppp.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_at_host_rsp, LOG_LEVEL_DBG);

uint8_t urc_channel;

namespace {

constexpr size_t kRspBufSize = 4096;
constexpr size_t kUrcBufSize = 4096;
constexpr uint8_t kUrcChannelAll = 99;
constexpr uint32_t kIdleMsFast = 100;
constexpr uint32_t kIdleMsTyping = 1000;
constexpr int kTxWaitMs = 100;
constexpr int kTxTimeoutBudget = 5;
constexpr size_t kDrainChunk = 256;

char rsp_buf[kRspBufSize];
K_MUTEX_DEFINE(mutex_rsp_buf);

uint8_t urc_buf_data[kUrcBufSize];
ring_buf urc_buf;
k_spinlock urc_ring_lock;
K_MUTEX_DEFINE(urc_drain_mutex);

/* A queued URC: the list node, then the NUL-terminated text. */
struct urc_msg {
  sys_snode_t node;
  char *text() { return reinterpret_cast<char *>(this + 1); }
};

class mutex_guard {
 public:
  explicit mutex_guard(k_mutex *m) : m_(m) { k_mutex_lock(m_, K_FOREVER); }
  ~mutex_guard() { k_mutex_unlock(m_); }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;

 private:
  k_mutex *m_;
};

/* How long a hold thread's write waits for a bracket's end before it looks
 * again, and how often it looks at most: a bracket ends within its
 * family's own bound (an MQTT publication's stall bound is 10 s), and one
 * left open by a mistake must not keep the answer forever. */
constexpr int kBracketLookMs = 1000;
constexpr int kBracketLooks = 30;

/* mutex_rsp_buf for a write to ctx. A hold thread's write to its own
 * channel waits, with the mutex let go, while a family's output bracket is
 * open there (brackets open under the same mutex), so that it never lands
 * inside the family's block; a channel that went ends the wait. */
/* The slow part of write_guard: waits, with mutex_rsp_buf let go, while a
 * bracket of another writer is open on ctx. Invoked with the mutex held. */
void wait_brackets_locked(cv_at_host_ctx *ctx) {
  if (cv_at_host_hold_ctx() != ctx) {
    return;
  }
  atomic_inc(&ctx->bracket_waiters);
  int looks = 0;
  while (atomic_get(&ctx->brackets) > 0 && cv_at_host_ctx_pipe(ctx) != nullptr) {
    if (++looks > kBracketLooks) {
      LOG_WRN("Output bracket open for %d s, writing", kBracketLooks * kBracketLookMs / 1000);
      break;
    }
    k_event_clear(&ctx->pipe_event, CV_AT_HOST_BRACKET_END_BIT);
    k_mutex_unlock(&mutex_rsp_buf);
    if (atomic_get(&ctx->brackets) > 0) {
      (void)k_event_wait(&ctx->pipe_event, CV_AT_HOST_BRACKET_END_BIT, false, K_MSEC(kBracketLookMs));
    }
    k_mutex_lock(&mutex_rsp_buf, K_FOREVER);
  }
  atomic_dec(&ctx->bracket_waiters);
}

/* mutex_rsp_buf for a write to ctx. A hold thread's write to its own
 * channel waits, with the mutex let go, while a family's output bracket is
 * open there (brackets open under the same mutex), so that it never lands
 * inside the family's block; a channel that went ends the wait. Inline:
 * every answer passes here, and no bracket is open for nearly all. */
class write_guard {
 public:
  [[gnu::always_inline]] explicit write_guard(cv_at_host_ctx *ctx) {
    k_mutex_lock(&mutex_rsp_buf, K_FOREVER);
    if (ctx != nullptr && atomic_get(&ctx->brackets) != 0) {
      wait_brackets_locked(ctx);
    }
  }
  ~write_guard() { k_mutex_unlock(&mutex_rsp_buf); }
  write_guard(const write_guard &) = delete;
  write_guard &operator=(const write_guard &) = delete;
};

class ring_guard {
 public:
  ring_guard() : key_(k_spin_lock(&urc_ring_lock)) {}
  ~ring_guard() { k_spin_unlock(&urc_ring_lock, key_); }
  ring_guard(const ring_guard &) = delete;
  ring_guard &operator=(const ring_guard &) = delete;

 private:
  k_spinlock_key_t key_;
};

/* Writes the global ring to ctx. Single owner; may sleep. */
void drain_urc_ring(cv_at_host_ctx *ctx) {
  mutex_guard owner(&urc_drain_mutex);
  mutex_guard writes(&mutex_rsp_buf);
  static uint8_t chunk[kDrainChunk];  // used only by the drain owner
  for (;;) {
    uint32_t n;
    {
      ring_guard lock;
      n = ring_buf_get(&urc_buf, chunk, sizeof(chunk));
    }
    if (n == 0) {
      return;
    }
    cv_at_host_pipe_tx_blocking(ctx, chunk, n);  // consumed even when the write fails
  }
}

/* Queues text for ctx (none: the URC context and the global ring), then
 * notifies the host work or waits for idle. Invoked with mutex_rsp_buf held. */
int queue_urc(cv_at_host_ctx *ctx, const char *text, size_t len) {
  if (!ctx) {
    ctx = cv_at_host_get_urc_ctx();
    if (!ctx) {
      {
        ring_guard lock;
        ring_buf_reset(&urc_buf);
      }
      LOG_DBG("%s: No context available for URC: %s", __func__, text);
      return -EIO;
    }
    LOG_DBG("%s: URC default pipe=%p", __func__, static_cast<void *>(cv_at_host_get_pipe(ctx)));
    uint32_t space;
    {
      ring_guard lock;
      space = ring_buf_space_get(&urc_buf);
      if (space >= len) {
        ring_buf_put(&urc_buf, reinterpret_cast<const uint8_t *>(text), len);
      } else {
        ring_buf_reset(&urc_buf);
      }
    }
    if (space < len) {
      LOG_ERR("URC buffer full, dropped %d bytes", static_cast<int>(len - space));
      return -EIO;
    }
  } else {
    LOG_DBG("%s: URC pipe=%p", __func__, static_cast<void *>(cv_at_host_get_pipe(ctx)));
    auto *msg = static_cast<urc_msg *>(std::calloc(1, sizeof(urc_msg) + len + 1));
    if (!msg) {
      LOG_ERR("Failed to allocate %s", "URC message");
      return -ENOMEM;
    }
    std::memcpy(msg->text(), text, len);
    bool queued = false;
    {
      cv_at_host_lock_guard lock;
      if (cv_at_host_ctx_is_valid_locked(ctx)) {
        sys_slist_append(&ctx->buffered_urcs, &msg->node);
        queued = true;
      }
    }
    if (!queued) {
      std::free(msg);
      return -EINVAL;
    }
  }
  if (is_idle_ctx(ctx)) {
    cv_at_host_notify(ctx, CV_EVENT_URC);
  } else {
    LOG_DBG("%s: AT command active, delaying URC", __func__);
    cv_at_host_check_idle_timer(ctx, false);
  }
  return 0;
}

/* Formats and sends a response (written at once to ctx) or a URC (queued
 * for ctx, or unaddressed when ctx is none). May sleep. */
int rsp_send_internal(cv_at_host_ctx *ctx, bool urc, const char *fmt, va_list args) {
  if (cv_at_host_hold_gone()) {
    /* Late work of a channel that went: it reaches no other channel. */
    LOG_DBG("%s: Channel gone, output dropped", __func__);
    return -ENOTCONN;
  }
  if (k_is_in_isr()) {
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    LOG_ERR("FIXME: AT response in ISR, size=%u", static_cast<unsigned>(size));
    return -EINTR;
  }
  if (!urc && is_idle_ctx(ctx)) {
    cv_at_host_send_urcs(ctx);  // earlier URCs go first
  }
  write_guard lock(urc ? nullptr : ctx);
  int len = std::vsnprintf(rsp_buf, sizeof(rsp_buf), fmt, args);
  if (len < 0) {
    LOG_ERR("Response format error: %d", len);
    return -EINVAL;
  }
  if (static_cast<size_t>(len) >= sizeof(rsp_buf)) {
    LOG_ERR("FIXME: response truncated %d B, max %zu", len, sizeof(rsp_buf) - 1);
    len = sizeof(rsp_buf) - 1;
  }
  cv_log_tx(rsp_buf, len);
  if (!urc) {
    int n = cv_at_host_pipe_tx_blocking(ctx, reinterpret_cast<const uint8_t *>(rsp_buf), len);
    return n < 0 ? n : 0;
  }
  if (!ctx && urc_mode_all_channels()) {
    for (uint8_t address = 1; address <= CV_CMUX_DLCI_COUNT; address++) {
      cv_at_host_ctx *c = cv_at_host_get_ctx_from(cv_cmux_get_dlci(address));
      if (c && in_at_mode_ctx(c)) {
        queue_urc(c, rsp_buf, len);
      }
    }
    return 0;
  }
  return queue_urc(ctx, rsp_buf, len);
}

int rsp_to(cv_at_host_ctx *ctx, const char *fmt, va_list args) {
  if (!cv_at_host_ctx_is_valid(ctx)) {
    LOG_ERR("Invalid context");
    return -EINVAL;
  }
  return rsp_send_internal(ctx, false, fmt, args);
}

}  // namespace

/* ------------------------------------------------------ internal calls */

void cv_at_host_rsp_reset(void) {
  ring_buf_init(&urc_buf, sizeof(urc_buf_data), urc_buf_data);
  urc_channel = 0;
  k_mutex_init(&mutex_rsp_buf);
  k_mutex_init(&urc_drain_mutex);
}

bool cv_at_host_urc_ring_has_data(void) {
  ring_guard lock;
  return !ring_buf_is_empty(&urc_buf);
}

void cv_at_host_urc_list_free(sys_slist_t *list) {
  while (sys_snode_t *n = sys_slist_get(list)) {
    std::free(CONTAINER_OF(n, urc_msg, node));
  }
}

void cv_at_host_send_urcs(cv_at_host_ctx *ctx) {
  if (!cv_at_host_ctx_pipe(ctx)) {
    return;  // kept until the context is bound to a pipe again
  }
  /* An empty ring is left alone (its locks are not taken): a URC queued
   * after this look notifies the host work again. */
  if (cv_at_host_urc_ring_has_data() && (ctx == cv_at_host_get_urc_ctx() || urc_mode_all_channels())) {
    drain_urc_ring(ctx);
  }
  for (;;) {
    sys_snode_t *n;
    {
      cv_at_host_lock_guard lock;
      n = sys_slist_get(&ctx->buffered_urcs);
    }
    if (!n) {
      return;
    }
    auto *msg = CONTAINER_OF(n, urc_msg, node);
    {
      /* In turn with responses and data of other threads: a URC that
       * waits for a full pipe is not split by their writes. */
      mutex_guard lock(&mutex_rsp_buf);
      cv_at_host_pipe_tx_blocking(ctx, reinterpret_cast<const uint8_t *>(msg->text()), std::strlen(msg->text()));
    }
    std::free(msg);
  }
}

void cv_at_host_run_idle_works(cv_at_host_ctx *ctx) {
  /* Only the works queued so far: one that queues itself again while the
   * channel is busy runs at the next idle notification. */
  sys_slist_t works;
  {
    cv_at_host_lock_guard lock;
    works = ctx->idle_work_list;
    sys_slist_init(&ctx->idle_work_list);
  }
  while (sys_snode_t *n = sys_slist_get(&works)) {
    k_work *work = CONTAINER_OF(n, k_work, node);
    work->handler(work);
  }
}

void cv_at_host_check_idle_timer(cv_at_host_ctx *ctx, bool force) {
  if (!force && k_timer_is_running(&ctx->idle_timer)) {
    return;
  }
  const uint32_t ms = ctx->echo_enabled && (force || ctx->at_cmd_len > 0) ? kIdleMsTyping : kIdleMsFast;
  k_timer_start(&ctx->idle_timer, K_MSEC(ms), K_NO_WAIT);
}

void idle_timer_handler(k_timer *timer) {
  cv_at_host_notify_retry(CONTAINER_OF(timer, cv_at_host_ctx, idle_timer), CV_EVENT_URC);
}

int cv_at_host_rsp_write(cv_at_host_ctx *ctx, const char *text, size_t len) {
  if (cv_at_host_hold_gone()) {
    return -ENOTCONN;
  }
  write_guard lock(ctx);
  cv_log_tx(text, len);
  int n = cv_at_host_pipe_tx_blocking(ctx, reinterpret_cast<const uint8_t *>(text), len);
  return n < 0 ? n : 0;
}

/* ------------------------------------------------------------ transmit */

int cv_at_host_pipe_tx_blocking(cv_at_host_ctx *ctx, const uint8_t *buf, size_t size) {
  modem_pipe *pipe = ctx ? cv_at_host_ctx_pipe(ctx) : nullptr;
  if (!pipe) {
    LOG_WRN("No TX pipe, ctx=%p", static_cast<void *>(ctx));
    return -EINVAL;
  }
  constexpr uint32_t kIdleBit = 1u << MODEM_PIPE_EVENT_TRANSMIT_IDLE;
  size_t sent = 0;
  int timeouts = 0;
  while (sent < size) {
    int n = modem_pipe_transmit(pipe, buf + sent, size - sent);
    if (n == 0) {
      /* Full: wait for a fresh idle event. The retry after clearing
       * catches an idle event that came before the clear. */
      k_event_clear(&ctx->pipe_event, kIdleBit);
      n = modem_pipe_transmit(pipe, buf + sent, size - sent);
      if (n == 0) {
        if (k_event_wait(&ctx->pipe_event, kIdleBit, false, K_MSEC(kTxWaitMs)) == 0 &&
            ++timeouts == kTxTimeoutBudget) {
          LOG_ERR("Pipe blocked, dropping %d bytes", static_cast<int>(size - sent));
          return -EIO;
        }
        continue;
      }
    }
    if (n < 0) {
      LOG_ERR("Pipe TX failed: %d ctx=%p pipe=%p", n, static_cast<void *>(ctx), static_cast<void *>(pipe));
      return n;
    }
    sent += static_cast<size_t>(n);
  }
  return static_cast<int>(size);
}

/* ----------------------------------------------------------- public API */

int rsp_send(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int ret = rsp_to(cv_at_host_get_current(), fmt, args);
  va_end(args);
  return ret;
}

int rsp_send_to(modem_pipe *pipe, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int ret = rsp_to(cv_at_host_get_ctx_from(pipe), fmt, args);
  va_end(args);
  return ret;
}

int rsp_send_ok(void) { return rsp_send("\r\nOK\r\n"); }

int rsp_send_error(void) { return rsp_send("\r\nERROR\r\n"); }

int urc_send(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int ret = rsp_send_internal(nullptr, true, fmt, args);
  va_end(args);
  return ret;
}

int urc_send_to(modem_pipe *pipe, const char *fmt, ...) {
  cv_at_host_ctx *ctx = cv_at_host_get_ctx_from(pipe);
  if (pipe != nullptr && ctx == nullptr && cv_at_host_hold_running()) {
    /* A waiting command's channel that went: its URCs go with it, not to
     * another channel. */
    LOG_DBG("%s: Channel %p gone, URC dropped", __func__, static_cast<void *>(pipe));
    return -ENOTCONN;
  }
  va_list args;
  va_start(args, fmt);
  int ret = rsp_send_internal(ctx, true, fmt, args);
  va_end(args);
  return ret;
}

int data_send(modem_pipe *pipe, const uint8_t *data, size_t len) {
  cv_at_host_ctx *ctx = cv_at_host_get_ctx_from(pipe);
  if (!ctx || cv_at_host_hold_gone()) {
    return -EINVAL;
  }
  if (cv_log_mode() == 2) {
    LOG_HEXDUMP_DBG(data, len < 16 ? len : 16, "TX");
  } else {
    LOG_INF("TX: [%zu B redacted]", len);
  }
  if (is_idle_ctx(ctx)) {
    cv_at_host_send_urcs(ctx);
  }
  write_guard lock(ctx);
  int n = cv_at_host_pipe_tx_blocking(ctx, data, len);
  return n < 0 ? n : 0;
}

void cv_at_host_rsp_writes_wait(void) { mutex_guard writes(&mutex_rsp_buf); }

void cv_at_host_rsp_bracket(cv_at_host_ctx *ctx, bool open) {
  if (open) {
    /* Under the writes' mutex: a hold thread's write either went before
     * or sees the bracket. */
    mutex_guard lock(&mutex_rsp_buf);
    atomic_inc(&ctx->brackets);
    return;
  }
  for (;;) {
    const atomic_val_t v = atomic_get(&ctx->brackets);
    if (v <= 0) {
      return;
    }
    if (atomic_cas(&ctx->brackets, v, v - 1)) {
      if (v == 1 && atomic_get(&ctx->bracket_waiters) != 0) {
        k_event_post(&ctx->pipe_event, CV_AT_HOST_BRACKET_END_BIT);
      }
      return;
    }
  }
}

int cv_at_host_queue_idle_work(modem_pipe *pipe, k_work *work) {
  cv_at_host_ctx *ctx = cv_at_host_get_ctx_from(pipe);
  if (!ctx) {
    LOG_ERR("No ctx for pipe %p", static_cast<void *>(pipe));
    return -EINVAL;
  }
  if (k_work_busy_get(work) != 0) {
    LOG_ERR("Work %p already pending", static_cast<void *>(work));
    return -EBUSY;
  }
  {
    cv_at_host_lock_guard lock;
    if (!cv_at_host_ctx_is_valid_locked(ctx)) {
      return -EINVAL;
    }
    if (!sys_slist_find(&ctx->idle_work_list, &work->node, nullptr)) {
      sys_slist_append(&ctx->idle_work_list, &work->node);
    }
  }
  if (is_idle_ctx(ctx)) {
    cv_at_host_notify(ctx, CV_EVENT_URC);
  }
  return 0;
}

bool urc_mode_all_channels(void) { return cv_cmux_is_started() && urc_channel == kUrcChannelAll; }

int handle_at_xcmuxurc(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      uint16_t channel;
      int err = at_parser_uint16_get(parser, 1, &channel);
      if (err) {
        return err;
      }
      if (channel > CV_CMUX_DLCI_COUNT && channel != kUrcChannelAll) {
        return -EINVAL;
      }
      /* A channel PPP holds has no AT context: every unaddressed URC
       * would be dropped there. */
      if (channel >= 1 && channel <= CV_CMUX_DLCI_COUNT && cv_cmux_is_started() &&
          cv_ppp_owns_pipe(cv_cmux_get_dlci(static_cast<uint8_t>(channel)))) {
        return -EINVAL;
      }
      cv_at_host_ctx *before = cv_at_host_get_urc_ctx();
      urc_channel = static_cast<uint8_t>(channel);
      cv_at_host_ctx *target = urc_mode_all_channels() ? before : cv_at_host_get_urc_ctx();
      if (target) {
        cv_at_host_check_idle_timer(target, false);
      }
      return 0;
    }
    case AT_PARSER_CMD_TYPE_READ:
      rsp_send("\r\n#XCMUXURC: %d\r\n", urc_channel);
      return 0;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XCMUXURC=<channel>\r\n");
      return 0;
    default:
      return -EINVAL;
  }
}

CV_AT_CMD(xcmuxurc, "AT#XCMUXURC", handle_at_xcmuxurc, cv_at_runs_here);
