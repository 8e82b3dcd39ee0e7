/*
 * Commands whose work can wait on a peer, the host or the modem. Every
 * channel's lines run on cv_work_q, so a handler that waits there would
 * freeze every channel. The command table marks such commands with
 * cv_at_cb_wrapper_wait: their handler runs on a hold thread while the
 * command stays executing on its channel (its later bytes wait, as after
 * any command that goes on), and cv_work_q goes on serving the other
 * channels. When the handler returns, its answer goes to its channel as it
 * would have from cv_work_q, and the channel reads on. Such a command never
 * runs on cv_work_q: when no hold thread is free (or its channel's is
 * busy) it answers ERROR at once.
 *
 * A channel's data-mode pieces go the same way (cv_at_host_hold_datamode_send):
 * the family's handler sends a piece of the ring there while cv_work_q
 * leaves that ring alone, and the piece's end goes back to cv_work_q.
 *
 * kHoldThreads threads, one per channel the multiplexer can open: each
 * channel runs one command or one piece at a time. A thread whose channel
 * goes (its context is closed, or its piece is cut short) is cut loose
 * from it: the channel's next command takes another thread, the loose
 * thread writes nothing to any channel and its result is dropped, and it
 * is free again once its handler returns. Loose threads that wait on peers
 * can take every thread for a while; commands then answer ERROR. The
 * threads have cv_work_q's priority; the handler sees its own channel as
 * the current context (none once cut loose).
 *
 * Ownership: the thread records are this unit's. A record's ctx, own,
 * busy, gone and destroy_pending change under cv_at_host_lock (taken by
 * cv_work_q when it hands work over or a context goes, and by the thread
 * when it lets go); the work's parameters are written on cv_work_q before
 * the work is submitted and read by the thread only. The ring of a piece
 * cut loose belongs to the thread from then on, which frees it.
 */
#include <array>
#include <atomic>
#include <cstdlib>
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
  cv_at_callback *cb;
  size_t filter_len;
  /* A data-mode piece to hand to the channel's handler. */
  k_work datamode_work;
  cv_datamode_handler_t datamode_handler;
  const uint8_t *datamode_data;
  uint32_t datamode_len;
  uint8_t datamode_flags;
  /* Given when the thread is cut loose: ends a command's sleep
   * (cv_at_host_hold_sleep). */
  k_sem gone_sem;
  /* The channel's context the thread works for; none while free and once
   * cut loose. */
  std::atomic<cv_at_host_ctx *> ctx{nullptr};
  /* The context the work came from, kept until the thread is free: a
   * context goes only after every thread that came from it. */
  cv_at_host_ctx *own;
  std::atomic<bool> busy{false};
  /* Cut loose: writes nothing, and its result is dropped. */
  std::atomic<bool> gone{false};
  /* The context went while the thread ran: it goes after the thread. */
  std::atomic<bool> destroy_pending{false};
  /* The command waits where another thread may end it for it
   * (cv_at_host_hold_abandon). */
  bool abandonable;
  /* The work is a data-mode piece (it reads its context's ring). */
  bool piece;
  /* The ring of a piece cut loose: the thread frees it. */
  uint8_t *loose_ring;
  char answer[kAnswerSize];
};

hold_thread holds[kHoldThreads];
std::array<k_thread_stack_t, kHoldThreads> hold_stacks = [] {
  std::array<k_thread_stack_t, kHoldThreads> s;
  s.fill({kHoldStackSize});
  return s;
}();
const k_work_queue_config hold_config = {"cv_at_hold", false, false};
/* Busy hold threads: none, and no thread is a hold thread. */
atomic_t hold_running;

/* The calling thread's record while it is busy, else none. */
hold_thread *self() {
  if (atomic_get(&hold_running) == 0) {
    return nullptr;
  }
  const k_tid_t tid = k_current_get();
  for (hold_thread &h : holds) {
    if (k_work_queue_thread_get(&h.queue) == tid) {
      return h.busy.load() ? &h : nullptr;
    }
  }
  return nullptr;
}

/* A free thread for ctx's work, taken (busy, bound to ctx); none when a
 * thread works for ctx already or none is free. On cv_work_q. */
hold_thread *take(cv_at_host_ctx *ctx) {
  cv_at_host_lock_guard lock;
  hold_thread *free_thread = nullptr;
  for (hold_thread &h : holds) {
    if (h.ctx.load() == ctx) {
      return nullptr;
    }
    if (free_thread == nullptr && !h.busy.load()) {
      free_thread = &h;
    }
  }
  if (free_thread != nullptr) {
    free_thread->busy = true;
    free_thread->gone = false;
    free_thread->destroy_pending = false;
    free_thread->loose_ring = nullptr;
    free_thread->piece = false;
    free_thread->abandonable = false;
    free_thread->own = ctx;
    free_thread->ctx = ctx;
    k_sem_reset(&free_thread->gone_sem);
    atomic_inc(&hold_running);
  }
  return free_thread;
}

/* Cuts every busy thread whose work came from ctx loose from it; a
 * piece's ring becomes the thread's (ctx takes a new one at its next data
 * mode). With destroy the context goes once the thread is done. True when
 * one was cut. */
bool cut_all(cv_at_host_ctx *ctx, bool destroy) {
  cv_at_host_lock_guard lock;
  bool cut = false;
  for (hold_thread &h : holds) {
    if (!h.busy.load() || h.own != ctx) {
      continue;
    }
    cut = true;
    if (destroy) {
      h.destroy_pending = true;
    }
    if (h.gone.exchange(true)) {
      continue;
    }
    h.ctx = nullptr;
    if (h.piece) {
      h.loose_ring = ctx->data_rb_buf;
      ctx->data_rb_buf = nullptr;
    }
    k_sem_give(&h.gone_sem);
  }
  return cut;
}

/* The one way a hold thread lets go, after a command (ended: its final
 * result went) or a data-mode piece (piece_ret: its result). A thread cut
 * loose touches no context: its result is dropped, and a context that went
 * meanwhile is destroyed now. Else the piece's result is left in the
 * context while the thread still holds it (the send work on cv_work_q
 * takes it), or the ended command lets go of the channel. */
void hold_release(hold_thread &h, bool ended, const int *piece_ret) {
  cv_at_host_ctx *const own = h.own;
  bool gone;
  bool destroy;
  uint8_t *ring;
  {
    cv_at_host_lock_guard lock;
    gone = h.gone;
    destroy = h.destroy_pending;
    ring = h.loose_ring;
    if (!gone && piece_ret != nullptr) {
      own->data_mode.piece_ret = *piece_ret;
      own->data_mode.piece_done = true;
      (void)k_work_submit_to_queue(&cv_work_q, &own->raw_send_scheduled_work);
    }
    h.ctx = nullptr;
    h.own = nullptr;
    h.loose_ring = nullptr;
    h.destroy_pending = false;
    h.busy = false;
    atomic_dec(&hold_running);
  }
  std::free(ring);
  if (gone) {
    LOG_DBG("%s: Loose hold thread %p done, result dropped", __func__, static_cast<void *>(&h));
    if (destroy) {
      cv_at_host_destroy_later(own);
    }
  } else if (ended) {
    cv_at_host_cmd_done(own);
  }
}

void hold_run(k_work *work) {
  hold_thread &h = *CONTAINER_OF(work, hold_thread, work);
  cv_at_host_ctx *ctx = h.own;
  h.answer[CV_AT_ANSWER_OFFSET] = '\0';
  const int ret = cv_at_cb_wrapper(h.answer + CV_AT_ANSWER_OFFSET, sizeof(h.answer) - CV_AT_ANSWER_OFFSET - 1,
                                   reinterpret_cast<char *>(ctx->at_buf), h.filter_len, h.cb);
  h.answer[sizeof(h.answer) - 1] = '\0';
  bool ended = true;
  if (!h.gone) {
    ended = cv_at_host_cmd_answer(ctx, h.answer, sizeof(h.answer), ret);
    if (ended && !h.gone) {
      /* URCs the command queued go right after its answer, before the
       * channel's next line. */
      cv_at_host_send_urcs(ctx);
    }
  }
  hold_release(h, ended, nullptr);
}

/* Sends one data-mode piece of datamode_len bytes. */
void hold_datamode_run(k_work *work) {
  hold_thread &h = *CONTAINER_OF(work, hold_thread, datamode_work);
  const int ret =
      h.datamode_handler(DATAMODE_SEND, h.datamode_data, static_cast<int>(h.datamode_len), h.datamode_flags);
  hold_release(h, false, &ret);
}

}  // namespace

int cv_at_host_hold_init(void) {
  atomic_clear(&hold_running);
  for (hold_thread &h : holds) {
    h.ctx = nullptr;
    h.own = nullptr;
    h.busy = false;
    h.gone = false;
    h.destroy_pending = false;
    h.loose_ring = nullptr;
    h.piece = false;
    k_sem_init(&h.gone_sem, 0, 1);
    k_work_init(&h.work, hold_run);
    k_work_init(&h.datamode_work, hold_datamode_run);
    k_work_queue_init(&h.queue);
    k_work_queue_start(&h.queue, &hold_stacks[&h - holds], kHoldStackSize, CV_WORK_Q_PRIORITY, &hold_config);
  }
  return 0;
}

bool cv_at_host_hold_thread_ctx(cv_at_host_ctx **ctx) {
  hold_thread *h = self();
  if (h == nullptr) {
    return false;
  }
  *ctx = h->ctx.load();
  return true;
}

cv_at_host_ctx *cv_at_host_hold_ctx(void) {
  cv_at_host_ctx *ctx = nullptr;
  return cv_at_host_hold_thread_ctx(&ctx) ? ctx : nullptr;
}

bool cv_at_host_hold_running(void) { return self() != nullptr; }

bool cv_at_host_hold_gone(void) {
  hold_thread *h = self();
  return h != nullptr && h->gone.load();
}

bool cv_at_host_hold_sleep(int32_t ms) {
  hold_thread *h = self();
  if (h == nullptr) {
    k_msleep(ms);
    return true;
  }
  if (h->gone.load()) {
    return false;
  }
  return k_sem_take(&h->gone_sem, K_MSEC(ms)) != 0;
}

bool cv_at_host_hold_abandonable(bool on) {
  hold_thread *h = self();
  if (h == nullptr) {
    return true;
  }
  cv_at_host_lock_guard lock;
  if (!on && h->abandonable && h->gone.load()) {
    h->abandonable = false;
    return false;
  }
  h->abandonable = on;
  return true;
}

bool cv_at_host_hold_abandon(cv_at_host_ctx *ctx) {
  if (ctx == nullptr) {
    return false;
  }
  cv_at_host_lock_guard lock;
  for (hold_thread &h : holds) {
    if (h.ctx.load() == ctx && h.abandonable && !h.gone.load()) {
      h.gone = true;
      h.ctx = nullptr;
      k_sem_give(&h.gone_sem);
      return true;
    }
  }
  return false;
}

bool cv_at_host_hold_defer(cv_at_host_ctx *ctx) {
  if (!cut_all(ctx, true)) {
    return false;
  }
  /* An answer waiting for a bracket goes nowhere now. */
  k_event_post(&ctx->pipe_event, CV_AT_HOST_BRACKET_END_BIT);
  return true;
}

bool cv_at_host_hold_cut_loose(cv_at_host_ctx *ctx) { return cut_all(ctx, false); }

int cv_at_cb_wrapper_wait(char *buf, size_t len, char *at_cmd, size_t filter_len, cv_at_callback *cb) {
  /* A command a handler on a hold thread sends itself runs there. */
  if (self() != nullptr) {
    return cv_at_cb_wrapper(buf, len, at_cmd, filter_len, cb);
  }
  /* Only the line a channel's receive work dispatched moves; on cv_work_q
   * no command waits. */
  cv_at_host_ctx *ctx = cv_at_host_get_current();
  if (ctx == nullptr || std::strcmp(reinterpret_cast<const char *>(ctx->at_buf), at_cmd) != 0) {
    LOG_ERR("Command that waits outside a channel's line refused");
    return -EBUSY;
  }
  hold_thread *h = take(ctx);
  if (h == nullptr) {
    LOG_WRN("No hold thread free for the command, refused");
    return -EBUSY;
  }
  h->cb = cb;
  h->filter_len = filter_len;
  (void)k_work_submit_to_queue(&h->queue, &h->work);
  return -AT_COMMAND_CONTINUE_RET;
}

bool cv_at_host_hold_datamode_send(cv_at_host_ctx *ctx, cv_datamode_handler_t handler, const uint8_t *data,
                                   uint32_t len, uint8_t flags) {
  hold_thread *h = take(ctx);
  if (h == nullptr) {
    return false;
  }
  h->piece = true;
  h->datamode_handler = handler;
  h->datamode_data = data;
  h->datamode_len = len;
  h->datamode_flags = flags;
  ctx->data_mode.piece_len = len;
  ctx->data_mode.piece_done = false;
  (void)k_work_submit_to_queue(&h->queue, &h->datamode_work);
  return true;
}
