/*
 * Commands whose work can wait on a peer, the host or the modem. Every
 * channel's lines run on cv_work_q, so a handler that waits there would
 * freeze every channel. The command table marks such commands with
 * cv_at_cb_wrapper_wait: their handler runs on a hold thread of its own
 * while the command stays executing on its channel (its later bytes wait,
 * as after any command that goes on), and cv_work_q goes on serving the
 * other channels. When the handler returns, its answer goes to its channel
 * as it would have from cv_work_q, and the channel reads on.
 *
 * A channel's data-mode pieces go the same way (cv_at_host_hold_datamode_send):
 * the family's handler sends a piece of the ring there while cv_work_q
 * leaves that ring alone, and the piece's end goes back to cv_work_q.
 *
 * One hold thread per channel the multiplexer can open: a channel runs one
 * command or one data-mode piece at a time, so it always finds a free
 * thread. The threads have cv_work_q's priority; the handler sees its own
 * channel as the current context.
 */
#include <array>
#include <cstring>

#include "cv_at_host.h"
#include "cv_at_host_internal.h"
#include "cv_cmux.h"
#include "cv_main.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_at_host_hold, LOG_LEVEL_DBG);

namespace {

constexpr size_t kHoldThreads = CV_CMUX_DLCI_COUNT;
constexpr size_t kHoldStackSize = 2048;
/* A waiting command answers through the channel; what its handler leaves
 * in the answer buffer is its final result. */
constexpr size_t kAnswerSize = 160;

struct hold_thread {
  k_work_q queue;
  k_work work;
  /* The channel the thread runs a command for (none: free). Set on
   * cv_work_q, cleared by the thread when the command has answered. */
  cv_at_host_ctx *volatile ctx;
  cv_at_callback *cb;
  size_t filter_len;
  /* A data-mode piece to hand to the channel's handler. */
  k_work datamode_work;
  cv_datamode_handler_t datamode_handler;
  const uint8_t *datamode_data;
  uint8_t datamode_flags;
  /* The channel went while the command ran: its context goes after it. */
  volatile bool destroy_pending;
  char answer[kAnswerSize];
};

hold_thread holds[kHoldThreads];
std::array<k_thread_stack_t, kHoldThreads> hold_stacks = [] {
  std::array<k_thread_stack_t, kHoldThreads> s;
  s.fill({kHoldStackSize});
  return s;
}();
const k_work_queue_config hold_config = {"cv_at_hold", false, false};
/* Hold threads running a command now: none, and the current context is
 * cv_work_q's alone. */
atomic_t hold_running;

/* The one way a hold thread lets go of its channel, after a command
 * (ended: its final result went) or a data-mode piece (piece_ret: its
 * result). Against cv_at_host_hold_defer: a channel that went before is
 * destroyed here, and its result goes nowhere; else the piece's result is
 * left in the context while the thread still holds it (the send work on
 * cv_work_q takes it), or the ended command lets go of the channel. */
void hold_release(hold_thread &h, cv_at_host_ctx *ctx, bool ended, const int *piece_ret) {
  bool gone;
  {
    cv_at_host_lock_guard lock;
    gone = h.destroy_pending;
    h.destroy_pending = false;
    if (!gone && piece_ret != nullptr) {
      ctx->data_mode.piece_ret = *piece_ret;
      ctx->data_mode.piece_done = true;
      (void)k_work_submit_to_queue(&cv_work_q, &ctx->raw_send_scheduled_work);
    }
    h.ctx = nullptr;
    atomic_dec(&hold_running);
  }
  if (gone) {
    cv_at_host_destroy_later(ctx);
  } else if (ended) {
    cv_at_host_cmd_done(ctx);
  }
}

void hold_run(k_work *work) {
  hold_thread &h = *CONTAINER_OF(work, hold_thread, work);
  cv_at_host_ctx *ctx = h.ctx;
  h.answer[CV_AT_ANSWER_OFFSET] = '\0';
  const int ret = cv_at_cb_wrapper(h.answer + CV_AT_ANSWER_OFFSET, sizeof(h.answer) - CV_AT_ANSWER_OFFSET - 1,
                                   reinterpret_cast<char *>(ctx->at_buf), h.filter_len, h.cb);
  h.answer[sizeof(h.answer) - 1] = '\0';
  const bool ended = cv_at_host_cmd_answer(ctx, h.answer, sizeof(h.answer), ret);
  if (ended && !h.destroy_pending) {
    /* URCs the command queued go right after its answer, before the
     * channel's next line. */
    cv_at_host_send_urcs(ctx);
  }
  hold_release(h, ctx, ended, nullptr);
}

/* Sends one data-mode piece (the context's piece_len bytes). */
void hold_datamode_run(k_work *work) {
  hold_thread &h = *CONTAINER_OF(work, hold_thread, datamode_work);
  cv_at_host_ctx *ctx = h.ctx;
  const int ret =
      h.datamode_handler(DATAMODE_SEND, h.datamode_data, static_cast<int>(ctx->data_mode.piece_len), h.datamode_flags);
  hold_release(h, ctx, false, &ret);
}

}  // namespace

int cv_at_host_hold_init(void) {
  atomic_clear(&hold_running);
  for (hold_thread &h : holds) {
    h.ctx = nullptr;
    h.destroy_pending = false;
    k_work_init(&h.work, hold_run);
    k_work_init(&h.datamode_work, hold_datamode_run);
    k_work_queue_init(&h.queue);
    k_work_queue_start(&h.queue, &hold_stacks[&h - holds], kHoldStackSize, CV_WORK_Q_PRIORITY, &hold_config);
  }
  return 0;
}

cv_at_host_ctx *cv_at_host_hold_ctx(void) {
  if (atomic_get(&hold_running) == 0) {
    return nullptr;
  }
  const k_tid_t self = k_current_get();
  for (hold_thread &h : holds) {
    if (k_work_queue_thread_get(&h.queue) == self) {
      return h.ctx;
    }
  }
  return nullptr;
}

bool cv_at_host_hold_running(void) { return cv_at_host_hold_ctx() != nullptr; }

bool cv_at_host_hold_busy(const cv_at_host_ctx *ctx) {
  for (const hold_thread &h : holds) {
    if (h.ctx == ctx) {
      return true;
    }
  }
  return false;
}

bool cv_at_host_hold_defer(const cv_at_host_ctx *ctx) {
  cv_at_host_lock_guard lock;
  for (hold_thread &h : holds) {
    if (h.ctx == ctx) {
      h.destroy_pending = true;
      /* An answer waiting for a bracket goes nowhere now. */
      k_event_post(const_cast<k_event *>(&ctx->pipe_event), CV_AT_HOST_BRACKET_END_BIT);
      return true;
    }
  }
  return false;
}

int cv_at_cb_wrapper_wait(char *buf, size_t len, char *at_cmd, size_t filter_len, cv_at_callback *cb) {
  /* Only the line a channel's receive work dispatched moves; a command a
   * handler sends itself, or one on a hold thread, runs where it is. */
  cv_at_host_ctx *ctx = cv_at_host_get_current();
  hold_thread *free_thread = nullptr;
  if (cv_at_host_hold_ctx() == nullptr && ctx && !cv_at_host_hold_busy(ctx) &&
      std::strcmp(reinterpret_cast<const char *>(ctx->at_buf), at_cmd) == 0) {
    for (hold_thread &h : holds) {
      if (h.ctx == nullptr) {
        free_thread = &h;
        break;
      }
    }
  }
  if (free_thread == nullptr) {
    return cv_at_cb_wrapper(buf, len, at_cmd, filter_len, cb);
  }
  free_thread->ctx = ctx;
  free_thread->cb = cb;
  free_thread->filter_len = filter_len;
  atomic_inc(&hold_running);
  (void)k_work_submit_to_queue(&free_thread->queue, &free_thread->work);
  return -AT_COMMAND_CONTINUE_RET;
}

bool cv_at_host_hold_datamode_send(cv_at_host_ctx *ctx, cv_datamode_handler_t handler, const uint8_t *data,
                                   uint32_t len, uint8_t flags) {
  if (cv_at_host_hold_ctx() != nullptr || cv_at_host_hold_busy(ctx)) {
    return false;
  }
  for (hold_thread &h : holds) {
    if (h.ctx == nullptr) {
      h.datamode_handler = handler;
      h.datamode_data = data;
      h.datamode_flags = flags;
      ctx->data_mode.piece_len = len;
      ctx->data_mode.piece_done = false;
      h.ctx = ctx;
      atomic_inc(&hold_running);
      (void)k_work_submit_to_queue(&h.queue, &h.datamode_work);
      return true;
    }
  }
  return false;
}
