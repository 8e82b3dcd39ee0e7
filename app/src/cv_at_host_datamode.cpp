/*
 * Data mode of the AT host contexts: the mode changes, payload bytes
 * collected in the context's ring and handed to a family's handler in
 * pieces, the end by a fixed length or by the quit string "+++", the time
 * limit that hands collected bytes on without ending data mode, null mode
 * (the host's rest dropped after the family gave up), the "#XDATAMODE" URC
 * and "#XDATACTRL".
 *
 * Everything runs on cv_work_q except the time-limit expiry (timer
 * context), which only submits the context's send work. mutex_data guards
 * the ring; handlers are called with it held.
 *
 * A handler's send may wait on its peer for as long as the socket's send
 * time-out, which must not stop the other channels nor cv_work_q: each
 * piece goes to a hold thread (on_hold), and when none is free the piece
 * fails (data mode ends with "#XDATAMODE: -1"). The ring stays
 * claimed and untouched on cv_work_q until the piece is back (sending), the
 * channel reads nothing meanwhile (its bytes wait in the pipe, under the
 * multiplexer's flow control), and the piece's result comes back to
 * cv_work_q through the context's send work, which hands on the rest. The
 * hold thread keeps no lock cv_work_q waits for; an end of data mode the
 * family asks for meanwhile waits for the piece.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "at_cmd_custom.h"
#include "cv_at_host.h"
#include "cv_at_host_internal.h"
#include "cv_cmux.h"
#include "cv_log.h"
#include "cv_main.h"
#include "cv_uart_handler.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_at_host_datamode, LOG_LEVEL_INF);

namespace {

constexpr std::string_view kQuitStr = "+++";
constexpr uint32_t kBitsPerByteMs = 532 * 10 * 1000;  // one receive block at 10 bits per byte
constexpr uint32_t kTimeLimitMarginMs = 10;
constexpr uint16_t kTimeLimitNoBaud = 1000;
constexpr int kLogModeUnredacted = 2;
constexpr size_t kRxHexdumpLen = 16;

/* Holds a context's mutex_data for a scope. May sleep. */
class data_lock {
 public:
  explicit data_lock(cv_at_host_ctx *ctx) : mutex_(&ctx->mutex_data) { k_mutex_lock(mutex_, K_FOREVER); }
  ~data_lock() { k_mutex_unlock(mutex_); }
  data_lock(const data_lock &) = delete;
  data_lock &operator=(const data_lock &) = delete;

 private:
  k_mutex *mutex_;
};

/* The smallest time limit: one receive block's time at the recorded rate,
 * plus a margin. */
uint16_t min_time_limit() {
  if (cv_uart_baudrate == 0) {
    LOG_ERR("Baudrate not set");
    return kTimeLimitNoBaud;
  }
  return static_cast<uint16_t>(kBitsPerByteMs / cv_uart_baudrate + kTimeLimitMarginMs);
}

constexpr bool mode_change_allowed(uint8_t from, uint8_t to) {
  switch (from) {
    case CV_AT_COMMAND_MODE:
      return to == CV_DATA_MODE;
    case CV_DATA_MODE:
    case CV_NULL_MODE:
      return to == CV_AT_COMMAND_MODE || to == CV_NULL_MODE;
    default:
      return false;
  }
}

/* Changes the context's mode; the first entry into data mode allocates
 * the ring. false (logged) when refused. */
bool mode_set(cv_at_host_ctx *ctx, uint8_t mode) {
  if (!cv_at_host_ctx_is_valid(ctx)) {
    LOG_ERR("CV mode: invalid context");
    return false;
  }
  const uint8_t from = ctx->at_mode;
  if (!mode_change_allowed(from, mode)) {
    LOG_ERR("CV mode change failed: %d -> %d", from, mode);
    return false;
  }
  if (mode == CV_DATA_MODE && ctx->data_rb_buf == nullptr) {
    LOG_DBG("%s: Allocating data mode buffer %d B", __func__, static_cast<int>(CV_DATA_RB_SIZE));
    ctx->data_rb_buf = static_cast<uint8_t *>(std::malloc(CV_DATA_RB_SIZE));
    if (ctx->data_rb_buf == nullptr) {
      LOG_ERR("Failed to allocate %s", "data mode buffer");
      return false;
    }
    ring_buf_init(&ctx->data_rb, CV_DATA_RB_SIZE, ctx->data_rb_buf);
  }
  ctx->at_mode = mode;
  LOG_DBG("%s: CV mode %d -> %d", __func__, from, mode);
  return true;
}

/* Takes the result ret of a piece of len bytes the handler was given.
 * false when the hand-on stops here (the handler holds the channel).
 * Invoked with mutex_data held and the current context set; may sleep. */
bool piece_result_locked(cv_at_host_ctx *ctx, uint32_t len, int ret) {
  if (ret >= 0 && ctx->data_mode.held) {
    /* The rest waits for cv_at_host_datamode_resume. */
    ring_buf_get_finish(&ctx->data_rb, std::min(static_cast<uint32_t>(ret), len));
    return false;
  }
  ctx->data_mode.held = false;
  if (ret > 0) {
    ring_buf_get_finish(&ctx->data_rb, std::min(static_cast<uint32_t>(ret), len));
    ctx->data_mode.piece_retried = false;
    return true;
  }
  if (ret == 0 && !ctx->data_mode.piece_retried) {
    LOG_WRN("Send returned 0, retrying once");
    ring_buf_get_finish(&ctx->data_rb, 0);
    ctx->data_mode.piece_retried = true;
    return true;
  }
  const int err = ret < 0 ? ret : -EAGAIN;
  LOG_ERR("Send failed: %d, dropped %d bytes", err, static_cast<int>(len));
  ring_buf_get_finish(&ctx->data_rb, len);
  exit_datamode_handler(ctx, err);
  return true;
}

/* Hands the ring to the handler piece by piece, on from where it is; a
 * piece that went to the hold thread ends the call (sending). Invoked with
 * mutex_data held and the current context set; may sleep. */
void raw_send_on_locked(cv_at_host_ctx *ctx, uint8_t flags) {
  for (;;) {
    const uint32_t total = ring_buf_size_get(&ctx->data_rb);
    uint8_t *data = nullptr;
    const uint32_t len = ring_buf_get_claim(&ctx->data_rb, &data, CV_DATA_RB_SIZE);
    if (len == 0) {
      return;
    }
    const uint8_t piece_flags = flags | (len < total ? CV_DATAMODE_FLAGS_MORE_DATA : 0);
    if (cv_log_mode() == kLogModeUnredacted) {
      LOG_HEXDUMP_DBG(data, std::min<size_t>(len, kRxHexdumpLen), "RX");
    } else {
      LOG_INF("RX: [%zu B redacted]", static_cast<size_t>(len));
    }
    cv_datamode_handler_t handler = ctx->data_mode.handler;
    if (handler == nullptr) {
      LOG_ERR("No handler, dropped %d bytes", static_cast<int>(len));
      ring_buf_get_finish(&ctx->data_rb, len);
      continue;
    }
    /* A piece handed on from a hold thread (a handler that ends data mode
     * there) runs where it is. */
    if (ctx->data_mode.on_hold && !cv_at_host_hold_running()) {
      if (cv_at_host_hold_datamode_send(ctx, handler, data, len, piece_flags)) {
        ctx->data_mode.sending = true;
        ctx->data_mode.piece_flags = flags;
        return;
      }
      LOG_ERR("No hold thread free for a data-mode piece");
      if (!piece_result_locked(ctx, len, -EBUSY)) {
        return;
      }
      continue;
    }
    if (!piece_result_locked(ctx, len, handler(DATAMODE_SEND, data, static_cast<int>(len), piece_flags))) {
      return;
    }
  }
}

/* Hands the whole ring to the handler piece by piece. Invoked with
 * mutex_data held and the current context set; may sleep. */
void raw_send_locked(cv_at_host_ctx *ctx, uint8_t flags) {
  ctx->data_mode.piece_retried = false;
  raw_send_on_locked(ctx, flags);
}

/* Appends payload; a full ring is handed on at once (more to come).
 * Invoked with mutex_data held; may sleep. When handing a full ring on ends
 * data mode (the handler gave up), the byte that found it full still goes
 * in and the rest is left to the caller: appended only while data mode
 * lasts, as if each byte had come on its own. Returns the bytes taken. */
size_t write_data_buf_locked(cv_at_host_ctx *ctx, const uint8_t *data, size_t len, bool stop_on_exit) {
  size_t taken = 0;
  while (taken < len) {
    if (ring_buf_is_empty(&ctx->data_rb)) {
      ring_buf_reset(&ctx->data_rb);  // the whole ring contiguous again
    } else if (ring_buf_space_get(&ctx->data_rb) == 0) {
      raw_send_locked(ctx, CV_DATAMODE_FLAGS_MORE_DATA);
      if (ctx->data_mode.sending) {
        return taken;  // the ring is the hold thread's until the piece is back
      }
      if (stop_on_exit && ctx->at_mode != CV_DATA_MODE) {
        ring_buf_reset(&ctx->data_rb);
        return taken + ring_buf_put(&ctx->data_rb, data + taken, 1);
      }
      if (ctx->data_mode.held && ring_buf_space_get(&ctx->data_rb) == 0) {
        return taken;  // the caller keeps the rest
      }
      continue;
    }
    taken += ring_buf_put(&ctx->data_rb, data + taken, static_cast<uint32_t>(len - taken));
  }
  return taken;
}

void write_quit_prefix_locked(cv_at_host_ctx *ctx, uint8_t matched) {
  write_data_buf_locked(ctx, reinterpret_cast<const uint8_t *>(kQuitStr.data()), matched, false);
}

/* The host finished the transfer: back to AT command mode with the
 * "#XDATAMODE" URC. On cv_work_q with the current context set; may sleep. */
void exit_datamode(cv_at_host_ctx *ctx) {
  if (!mode_set(ctx, CV_AT_COMMAND_MODE)) {
    return;
  }
  if (ctx->data_mode.handler != nullptr) {
    ctx->data_mode.handler(DATAMODE_EXIT, nullptr, 0, 0);
  }
  ctx->data_mode.handler = nullptr;
  ctx->data_mode.data_len = 0;
  ctx->data_mode.terminator_mode = false;
  ctx->data_mode.may_hold = false;
  ctx->data_mode.held = false;
  ctx->data_mode.exit_pending = false;
  ctx->data_mode.on_hold = false;
  ctx->quit_str_match = 0;
  {
    data_lock lock(ctx);
    ring_buf_reset(&ctx->data_rb);
  }
  if (ctx->data_mode.handler_result != 0) {
    LOG_ERR("Data mode handler error: %d", ctx->data_mode.handler_result);
    ctx->data_mode.handler_result = -1;
  }
  rsp_send_to(cv_at_host_ctx_pipe(ctx), "\r\n#XDATAMODE: %d\r\n", ctx->data_mode.handler_result);
  ctx->data_mode.handler_result = 0;
  cv_at_host_notify(ctx, CV_EVENT_AT_MODE);
  LOG_INF("Exit data mode");
}

/* One byte of the host's rest in null mode. */
void nullmode_rx_byte(cv_at_host_ctx *ctx, uint8_t c) {
  if (ctx->null_dropped_count == 0) {
    LOG_WRN("Data pipe broken, dropping until data mode exit");
  }
  bool done;
  if (ctx->data_mode.terminator_mode) {
    if (static_cast<char>(c) == kQuitStr[ctx->null_match_count]) {
      ctx->null_match_count++;
    } else {
      ctx->null_match_count = 0;
    }
    done = ctx->null_match_count == kQuitStr.size();
  } else {
    if (ctx->data_mode.data_len > 0) {
      ctx->data_mode.data_len--;
    }
    done = ctx->data_mode.data_len == 0;
  }
  ctx->null_dropped_count++;
  if (!done) {
    return;
  }
  size_t dropped = ctx->null_dropped_count - (ctx->data_mode.terminator_mode ? kQuitStr.size() : 0);
  {
    data_lock lock(ctx);
    dropped += ring_buf_size_get(&ctx->data_rb);
  }
  LOG_WRN("Data mode terminated, dropped %zu bytes", dropped);
  exit_datamode(ctx);
  ctx->null_dropped_count = 0;
  ctx->null_match_count = 0;
}

/* After the ring of a transfer that may be held was handed on outside the
 * receive work: once no longer held, a transfer that ended meanwhile ends
 * data mode (also when the handler gave up), and the channel reads on. */
void held_send_done(cv_at_host_ctx *ctx) {
  if (ctx->data_mode.held || ctx->data_mode.sending) {
    return;
  }
  if (ctx->data_mode.exit_pending) {
    ctx->data_mode.exit_pending = false;
    exit_datamode(ctx);
    ctx->null_dropped_count = 0;
    ctx->null_match_count = 0;
  }
  /* The payload or lines the channel left in the pipe meanwhile. */
  (void)k_work_submit_to_queue(&cv_work_q, &ctx->rx_work);
}

/* A piece the hold thread sent is back: its result is taken, an end the
 * family asked for meanwhile comes now, and the rest of the ring is handed
 * on. On cv_work_q with the current context set; may sleep. */
void piece_back(cv_at_host_ctx *ctx) {
  ctx->data_mode.sending = false;
  ctx->data_mode.piece_done = false;
  data_lock lock(ctx);
  const bool on = piece_result_locked(ctx, ctx->data_mode.piece_len, ctx->data_mode.piece_ret);
  if (ctx->data_mode.exit_deferred) {
    ctx->data_mode.exit_deferred = false;
    exit_datamode_handler(ctx, ctx->data_mode.exit_deferred_result);
  }
  if (on) {
    raw_send_on_locked(ctx, ctx->data_mode.piece_flags);
  }
}

/* Ends data mode under a piece out on a hold thread, for an end that
 * cannot wait for it (the channel or the multiplexer goes): the handler is
 * told to give up its send and of the end, the ring's rest is dropped, and
 * the piece's thread is cut loose with the ring: its late result is
 * dropped, it writes nothing, and the context's next work takes another
 * thread. Never waits for the hold thread. False when no piece was out. On
 * cv_work_q with the current context set. */
bool piece_cut(cv_at_host_ctx *ctx) {
  ctx->data_mode.on_hold = false;
  if (!ctx->data_mode.sending) {
    return false;
  }
  cv_datamode_handler_t handler = ctx->data_mode.handler;
  if (handler != nullptr) {
    handler(DATAMODE_CANCEL, nullptr, 0, 0);
  }
  uint32_t dropped;
  {
    data_lock lock(ctx);
    dropped = ring_buf_size_get(&ctx->data_rb);
    /* A piece back already has posted its result; the send work finds
     * nothing out then. */
    (void)cv_at_host_hold_cut_loose(ctx);
    ring_buf_reset(&ctx->data_rb);
  }
  LOG_WRN("Data mode cut short: a piece was out, dropped %u bytes", static_cast<unsigned>(dropped));
  ctx->data_mode.sending = false;
  ctx->data_mode.piece_done = false;
  ctx->data_mode.handler = nullptr;
  ctx->data_mode.exit_deferred = false;
  ctx->data_mode.handler_result = -ECONNABORTED;
  ctx->quit_str_match = 0;
  k_timer_stop(&ctx->data_inactivity_timer);
  if (handler != nullptr) {
    /* The piece's own objects are held while it sends: the family lets go
     * of the channel's part now. */
    handler(DATAMODE_EXIT, nullptr, 0, CV_DATAMODE_FLAGS_EXIT_HANDLER);
  }
  return true;
}

}  // namespace

int enter_datamode(cv_datamode_handler_t handler, size_t data_len, bool may_hold) {
  cv_at_host_ctx *ctx = cv_at_host_get_current();
  /* A piece cut short that is still out owns the ring. */
  if (handler == nullptr || ctx == nullptr || ctx->data_mode.handler != nullptr || ctx->data_mode.sending ||
      !mode_set(ctx, CV_DATA_MODE)) {
    LOG_ERR("Failed to enter data mode");
    return -EINVAL;
  }
  {
    data_lock lock(ctx);
    ring_buf_reset(&ctx->data_rb);
  }
  ctx->data_mode.handler = handler;
  ctx->data_mode.data_len = data_len;
  ctx->data_mode.terminator_mode = data_len == 0;
  /* Only a transfer of fixed length may be held: its reads are bounded by
   * the ring, and no quit string is looked for in them. */
  ctx->data_mode.may_hold = may_hold && data_len > 0;
  ctx->data_mode.held = false;
  ctx->data_mode.exit_pending = false;
  /* A handler that may hold waits on cv_work_q in its own way. */
  ctx->data_mode.on_hold = !ctx->data_mode.may_hold;
  ctx->data_mode.sending = false;
  ctx->data_mode.exit_deferred = false;
  ctx->data_mode.rx_at = k_uptime_get();
  if (ctx->data_mode.time_limit == 0) {
    ctx->data_mode.time_limit = min_time_limit();
  }
  LOG_INF("Enter data mode");
  return 0;
}

void exit_datamode_handler(cv_at_host_ctx *ctx, int result) {
  if (ctx != nullptr && ctx->data_mode.sending && ctx->at_mode == CV_DATA_MODE) {
    /* The handler has a piece out: it learns of the end once that is back,
     * never while it sends. */
    if (!ctx->data_mode.exit_deferred) {
      ctx->data_mode.exit_deferred = true;
      ctx->data_mode.exit_deferred_result = result;
    }
    return;
  }
  if (!mode_set(ctx, CV_NULL_MODE)) {
    return;
  }
  /* Where ctx already is the one served (its own receive or send work, or
   * the URC context outside any window) the current context is left as it
   * is; otherwise ctx is current only for this call. */
  const bool own_window = cv_at_host_get_current() == ctx;
  if (!own_window) {
    cv_at_host_set_current(ctx);
  }
  ctx->data_mode.held = false;
  if (cv_datamode_handler_t handler = ctx->data_mode.handler) {
    const bool terminator = ctx->data_mode.terminator_mode;
    ctx->data_mode.handler = nullptr;
    ctx->data_mode.handler_result = result;
    handler(DATAMODE_EXIT, nullptr, 0, CV_DATAMODE_FLAGS_EXIT_HANDLER);
    if (terminator) {
      /* Tells the host to stop and end with "+++" itself. */
      rsp_send_to(cv_at_host_ctx_pipe(ctx), "%s", kQuitStr.data());
    }
  }
  if (!own_window) {
    cv_at_host_set_current(nullptr);
  }
}

void cv_at_host_datamode_hold(bool held) {
  cv_at_host_ctx *ctx = cv_at_host_get_current();
  if (ctx != nullptr && ctx->data_mode.may_hold) {
    ctx->data_mode.held = held;
  }
}

void cv_at_host_datamode_resume(modem_pipe *pipe) {
  cv_at_host_ctx *ctx = cv_at_host_get_ctx_from(pipe);
  if (ctx == nullptr || !(ctx->data_mode.held || ctx->data_mode.exit_pending)) {
    return;
  }
  const bool own_window = cv_at_host_get_current() == ctx;
  if (!own_window) {
    cv_at_host_set_current(ctx);
  }
  ctx->data_mode.held = false;
  if (ctx->at_mode == CV_DATA_MODE) {
    data_lock lock(ctx);
    raw_send_locked(ctx, 0);
  }
  held_send_done(ctx);
  if (!own_window) {
    cv_at_host_set_current(nullptr);
  }
}

void cv_at_host_datamode_end(cv_at_host_ctx *ctx) {
  if (!cv_at_host_ctx_is_valid(ctx) || ctx->at_mode == CV_AT_COMMAND_MODE) {
    return;
  }
  /* As in exit_datamode_handler: ctx is current for this call only,
   * unless it is the one served already. */
  const bool own_window = cv_at_host_get_current() == ctx;
  if (!own_window) {
    cv_at_host_set_current(ctx);
  }
  if (piece_cut(ctx)) {
    /* Back to AT command mode with "#XDATAMODE"; the ring went with the
     * piece. */
  } else if (ctx->at_mode == CV_DATA_MODE) {
    k_timer_stop(&ctx->data_inactivity_timer);
    {
      /* What the host sent before its channel went is payload. */
      data_lock lock(ctx);
      if (ctx->quit_str_match > 0) {
        write_quit_prefix_locked(ctx, ctx->quit_str_match);
        ctx->quit_str_match = 0;
      }
      raw_send_locked(ctx, 0);
    }
    if (ctx->at_mode == CV_DATA_MODE && !ctx->data_mode.terminator_mode && ctx->data_mode.data_len > 0) {
      /* A fixed-length transfer cut short fails. */
      exit_datamode_handler(ctx, -ECONNABORTED);
    }
  }
  exit_datamode(ctx);
  ctx->null_dropped_count = 0;
  ctx->null_match_count = 0;
  if (!own_window) {
    cv_at_host_set_current(nullptr);
  }
}

size_t cv_at_host_datamode_rx(cv_at_host_ctx *ctx, const uint8_t *data, size_t len) {
  ctx->data_mode.rx_at = k_uptime_get();
  bool done = false;
  size_t i = 0;
  {
    data_lock lock(ctx);
    if (!ctx->data_mode.terminator_mode) {
      const size_t want = ctx->data_mode.data_len > 0 ? std::min(len, ctx->data_mode.data_len) : len;
      i = write_data_buf_locked(ctx, data, want, true);
      if (ctx->data_mode.data_len > 0) {
        ctx->data_mode.data_len -= i;
        if (ctx->data_mode.data_len == 0) {
          raw_send_locked(ctx, 0);
          done = true;
        }
      }
      if (i < want && !done) {
        return i;  // held with a full ring: the rest stays with the caller
      }
    } else {
      /* Runs without a quit character go in whole; each "+" and what
       * follows a partial match is looked at on its own. Data mode ends
       * at the third "+" in a row, also across chunks (quit_str_match). */
      while (i < len && !done && ctx->at_mode == CV_DATA_MODE && !ctx->data_mode.sending) {
        if (ctx->quit_str_match == 0) {
          const void *plus = std::memchr(data + i, kQuitStr[0], len - i);
          const size_t run = plus ? static_cast<size_t>(static_cast<const uint8_t *>(plus) - (data + i)) : len - i;
          if (run > 0) {
            i += write_data_buf_locked(ctx, data + i, run, true);
            continue;
          }
        }
        const char c = static_cast<char>(data[i++]);
        for (;;) {
          if (c != kQuitStr[ctx->quit_str_match] && ctx->data_mode.on_hold &&
              ring_buf_space_get(&ctx->data_rb) < ctx->quit_str_match + 1u) {
            /* A pending match and c are payload now, and the ring lacks
             * room for them: hand it on first. */
            raw_send_locked(ctx, CV_DATAMODE_FLAGS_MORE_DATA);
            if (ctx->data_mode.sending) {
              i--;  // c and the match wait for the piece
              break;
            }
          }
          if (c == kQuitStr[ctx->quit_str_match]) {
            if (++ctx->quit_str_match == kQuitStr.size()) {
              raw_send_locked(ctx, 0);
              ctx->quit_str_match = 0;
              done = true;
            }
            break;
          }
          if (ctx->quit_str_match == 0) {
            write_data_buf_locked(ctx, &data[i - 1], 1, false);
            break;
          }
          /* A partial match was payload after all; look at c afresh. */
          write_quit_prefix_locked(ctx, ctx->quit_str_match);
          ctx->quit_str_match = 0;
        }
      }
    }
  }
  /* The handler may have ended data mode meanwhile (null mode); the host's
   * end of transfer ends either, once a held rest has been handed on. */
  if (done) {
    if (ctx->data_mode.held || ctx->data_mode.sending) {
      ctx->data_mode.exit_pending = true;
    } else {
      exit_datamode(ctx);
    }
  }
  return i;
}

size_t cv_at_host_nullmode_rx(cv_at_host_ctx *ctx, const uint8_t *data, size_t len) {
  ctx->data_mode.rx_at = k_uptime_get();
  size_t i = 0;
  while (i < len && ctx->at_mode == CV_NULL_MODE) {
    nullmode_rx_byte(ctx, data[i++]);
  }
  return i;
}

size_t cv_at_host_datamode_rx_want(const cv_at_host_ctx *ctx, size_t room) {
  if (ctx->data_mode.exit_pending || ctx->data_mode.sending) {
    return 0;
  }
  if ((ctx->data_mode.may_hold || ctx->data_mode.on_hold) && ctx->at_mode == CV_DATA_MODE) {
    /* What is read always fits: a handler that holds leaves the rest of a
     * chunk nowhere to go. A full ring takes one byte, which hands it on. */
    const size_t space = ring_buf_space_get(&ctx->data_rb);
    room = std::min(room, ctx->data_mode.held ? space : std::max<size_t>(space, 1));
  }
  if (!ctx->data_mode.terminator_mode && ctx->data_mode.data_len > 0) {
    return std::min(room, ctx->data_mode.data_len);
  }
  return room;
}

void inactivity_timer_handler(k_timer *timer) {
  cv_at_host_ctx *ctx = CONTAINER_OF(timer, cv_at_host_ctx, data_inactivity_timer);
  LOG_DBG("%s: Time limit reached", __func__);
  if (!ring_buf_is_empty(&ctx->data_rb)) {
    k_work_submit_to_queue(&cv_work_q, &ctx->raw_send_scheduled_work);
  }
}

void raw_send_scheduled(k_work *work) {
  cv_at_host_ctx *ctx = CONTAINER_OF(work, cv_at_host_ctx, raw_send_scheduled_work);
  if (!cv_at_host_ctx_is_valid(ctx)) {
    return;
  }
  if (ctx->data_mode.sending) {
    /* The hold thread's piece is back, or the time limit passed while it
     * was out (the rest is handed on after it anyway). */
    if (ctx->data_mode.piece_done) {
      cv_at_host_set_current(ctx);
      piece_back(ctx);
      held_send_done(ctx);
      cv_at_host_set_current(nullptr);
    }
    return;
  }
  /* Nothing collected: a pending match stays pending (a late run after a
   * piece came back finds nothing more to hand on). */
  if (ctx->at_mode != CV_DATA_MODE || (ctx->data_mode.on_hold && ring_buf_is_empty(&ctx->data_rb))) {
    return;
  }
  cv_at_host_set_current(ctx);
  {
    data_lock lock(ctx);
    /* On the hold thread's way a pending match that does not fit stays
     * pending: handing the ring on could not take the rest. */
    if (ctx->quit_str_match > 0 &&
        (!ctx->data_mode.on_hold || ring_buf_space_get(&ctx->data_rb) >= ctx->quit_str_match)) {
      write_quit_prefix_locked(ctx, ctx->quit_str_match);
      ctx->quit_str_match = 0;
    }
    raw_send_locked(ctx, 0);
  }
  if (ctx->data_mode.may_hold) {
    held_send_done(ctx);
  }
  cv_at_host_set_current(nullptr);
}

void cv_at_host_datamode_cut(cv_at_host_ctx *ctx) {
  if (ctx == nullptr || ctx->at_mode == CV_AT_COMMAND_MODE || !ctx->data_mode.sending) {
    return;
  }
  const bool own_window = cv_at_host_get_current() == ctx;
  if (!own_window) {
    cv_at_host_set_current(ctx);
  }
  if (piece_cut(ctx)) {
    ctx->at_mode = CV_AT_COMMAND_MODE;
    ctx->data_mode.handler_result = 0;
  }
  if (!own_window) {
    cv_at_host_set_current(nullptr);
  }
}

void cv_at_host_datamode_rate_changed(cv_at_host_ctx *ctx) {
  const uint16_t min = min_time_limit();
  if (ctx && ctx->data_mode.time_limit != 0 && ctx->data_mode.time_limit < min) {
    LOG_INF("Time limit %d raised to the minimum %d", ctx->data_mode.time_limit, min);
    ctx->data_mode.time_limit = min;
  }
}

int handle_at_datactrl(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  cv_at_host_ctx *ctx = cv_at_host_get_current();
  if (ctx == nullptr) {
    return -EINVAL;
  }
  const uint16_t min = min_time_limit();
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      uint16_t time_limit = 0;
      int err = at_parser_uint16_get(parser, 1, &time_limit);
      if (err != 0) {
        return err;
      }
      if (time_limit < min) {
        LOG_ERR("Invalid time_limit val=%d min=%d", time_limit, min);
        return -EINVAL;
      }
      ctx->data_mode.time_limit = time_limit;
      return 0;
    }
    case AT_PARSER_CMD_TYPE_READ:
      rsp_send("\r\n#XDATACTRL: %d,%d\r\n", ctx->data_mode.time_limit, min);
      return 0;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XDATACTRL=<time_limit>\r\n");
      return 0;
    default:
      return -EINVAL;
  }
}

namespace {
}  // namespace

CV_AT_CMD(xdatactrl, "AT#XDATACTRL", handle_at_datactrl, cv_at_runs_here);
