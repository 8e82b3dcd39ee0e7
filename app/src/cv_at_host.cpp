/*
 * AT host contexts: one heap-allocated context per serial channel, their
 * creation and destruction, the binding of pipes to contexts through pipe
 * events and the host work, the current context, and the getters and the
 * channel lock the command families use.
 *
 * Pipe callbacks only post events, compare-and-set a context's pipe and
 * queue messages; every creation, destruction and binding decision is taken
 * by the host work on cv_work_q.
 */
#include "cv_at_host.h"

#include <cstdlib>
#include <cstring>

#include "cv_at_host_internal.h"
#include "cv_at_socket.h"
#include "cv_cmux.h"
#include "cv_init_prio.h"
#include "cv_main.h"
#include "cv_ppp.h"
#include "cv_uart_handler.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_at_host, LOG_LEVEL_DBG);

k_spinlock cv_at_host_lock;
K_MSGQ_DEFINE(cv_at_host_msgq, sizeof(cv_at_host_msg), CV_AT_HOST_MSGQ_LEN, 4);

namespace {

void cv_at_host_work_fn(k_work *work);
K_WORK_DEFINE(cv_at_host_work, cv_at_host_work_fn);

/* All contexts, oldest first; the head is the default URC context. */
sys_slist_t instance_list;

constexpr uint32_t event_bit(modem_pipe_event event) { return 1u << event; }
/* Posted to a context's pipe_event when its running command lets go. */
constexpr uint32_t kCommandEndBit = 1u << 31;

cv_at_host_ctx *ctx_of(sys_snode_t *node) { return CONTAINER_OF(node, cv_at_host_ctx, node); }

/* Invoked with cv_at_host_lock held. */
bool ctx_valid_locked(const cv_at_host_ctx *ctx) {
  SYS_SLIST_FOR_EACH_NODE(&instance_list, n) {
    if (n == &ctx->node) {
      return true;
    }
  }
  return false;
}

/* The first context other than `except` bound to pipe. Invoked with
 * cv_at_host_lock held. */
cv_at_host_ctx *ctx_with_pipe_locked(const modem_pipe *pipe, const cv_at_host_ctx *except) {
  SYS_SLIST_FOR_EACH_NODE(&instance_list, n) {
    cv_at_host_ctx *ctx = ctx_of(n);
    if (ctx != except && cv_at_host_ctx_pipe(ctx) == pipe) {
      return ctx;
    }
  }
  return nullptr;
}

/* The oldest context that is not going, else the oldest (none: no
 * context). A context the host closed while a hold thread ran its command
 * keeps the poison value until it is destroyed and is never handed a pipe
 * again; as the last one left it still keeps the unaddressed URCs in the
 * global ring for the context that comes. */
cv_at_host_ctx *first_ctx() {
  cv_at_host_lock_guard lock;
  sys_snode_t *head = sys_slist_peek_head(&instance_list);
  if (head == nullptr || atomic_ptr_get(&ctx_of(head)->pipe) != CV_AT_HOST_PIPE_POISON) {
    return head ? ctx_of(head) : nullptr;
  }
  SYS_SLIST_FOR_EACH_NODE(&instance_list, n) {
    if (atomic_ptr_get(&ctx_of(n)->pipe) != CV_AT_HOST_PIPE_POISON) {
      return ctx_of(n);
    }
  }
  return ctx_of(head);
}

void at_pipe_event_handler(modem_pipe *pipe, modem_pipe_event event, void *user_data);
void null_pipe_handler(modem_pipe *pipe, modem_pipe_event event, void *user_data);

bool is_host_event(const cv_at_host_msg &m) { return m.pipe_event == CV_PIPE_EVENT_NONE; }

/* Makes room in the full queue without losing a pipe event: host events are
 * notifications, so one per context is enough, and a context whose last one
 * has to go gets its idle timer started so that it is notified again. Pipe
 * events keep their order. Returns false when the queue holds nothing but
 * pipe events and msg is one too (msg is then dropped). Invoked with
 * cv_at_host_lock held; callable from an interrupt. */
bool msgq_compact_and_put_locked(const cv_at_host_msg &msg) {
  cv_at_host_msg kept[CV_AT_HOST_MSGQ_LEN + 1];
  size_t n = 0;
  auto has_host_event = [&](const cv_at_host_ctx *ctx) {
    for (size_t i = 0; i < n; i++) {
      if (is_host_event(kept[i]) && kept[i].ctx == ctx) {
        return true;
      }
    }
    return false;
  };
  cv_at_host_msg m;
  while (n < CV_AT_HOST_MSGQ_LEN && k_msgq_get(&cv_at_host_msgq, &m, K_NO_WAIT) == 0) {
    if (!is_host_event(m) || !has_host_event(m.ctx)) {
      kept[n++] = m;
    }
  }
  bool placed = true;
  if (!is_host_event(msg) || !has_host_event(msg.ctx)) {
    kept[n++] = msg;
  }
  if (n > CV_AT_HOST_MSGQ_LEN) {
    size_t victim = n;
    for (size_t i = 0; i < n; i++) {
      if (is_host_event(kept[i])) {
        victim = i;
        break;
      }
    }
    if (victim == n) {
      victim = n - 1; /* only pipe events: the new one cannot be kept */
      placed = false;
    } else if (kept[victim].ctx && ctx_valid_locked(kept[victim].ctx)) {
      cv_at_host_check_idle_timer(kept[victim].ctx, true);
    }
    std::memmove(&kept[victim], &kept[victim + 1], (n - victim - 1) * sizeof(kept[0]));
    n--;
  }
  for (size_t i = 0; i < n; i++) {
    k_msgq_put(&cv_at_host_msgq, &kept[i], K_NO_WAIT);
  }
  return placed;
}

/* Whether a message equal to msg waits in the queue; leaves the queue as
 * it was. Invoked with cv_at_host_lock held; callable from an interrupt. */
bool msgq_holds_locked(const cv_at_host_msg &msg) {
  cv_at_host_msg kept[CV_AT_HOST_MSGQ_LEN];
  size_t n = 0;
  bool found = false;
  cv_at_host_msg m;
  while (n < CV_AT_HOST_MSGQ_LEN && k_msgq_get(&cv_at_host_msgq, &m, K_NO_WAIT) == 0) {
    found = found || (m.ctx == msg.ctx && m.pipe == msg.pipe && m.pipe_event == msg.pipe_event &&
                      m.cv_event == msg.cv_event);
    kept[n++] = m;
  }
  for (size_t i = 0; i < n; i++) {
    k_msgq_put(&cv_at_host_msgq, &kept[i], K_NO_WAIT);
  }
  return found;
}

/* Puts msg into the queue unless an equal message already waits there (the
 * host work sees that one after this call). Callable from an interrupt. */
bool msgq_put_unless_held(const cv_at_host_msg &msg) {
  cv_at_host_lock_guard lock;
  return msgq_holds_locked(msg) || k_msgq_put(&cv_at_host_msgq, &msg, K_NO_WAIT) == 0;
}

/* Queues a message for the host work and submits it; a retry does not queue
 * a message that still waits. Callable from an interrupt. */
void send_msg(const cv_at_host_msg &msg, bool retry = false) {
  const bool queued = retry ? msgq_put_unless_held(msg) : k_msgq_put(&cv_at_host_msgq, &msg, K_NO_WAIT) == 0;
  if (!queued) {
    LOG_ERR("AT host msgq full, purging");
    bool placed;
    {
      cv_at_host_lock_guard lock;
      placed = msgq_compact_and_put_locked(msg);
    }
    if (!placed) {
      LOG_ERR("AT host msgq full of pipe events, dropped event %d pipe=%p", msg.pipe_event,
              static_cast<void *>(msg.pipe));
    }
  }
  int err = k_work_submit_to_queue(&cv_work_q, &cv_at_host_work);
  if (err == -ENODEV) {
    /* The queue does not run yet: retry from the idle timer. */
    if (msg.ctx && cv_at_host_ctx_is_valid(msg.ctx)) {
      cv_at_host_check_idle_timer(msg.ctx, true);
    }
  } else if (err < 0) {
    LOG_ERR("Failed to schedule AT host work: %d", err);
  }
}

/* Rewrites the queued messages that name ctx, which is going away: its
 * notifications are dropped, its pipe events are kept without the context
 * (as the host work would treat them once ctx is gone). */
void msgq_forget_ctx(const cv_at_host_ctx *ctx) {
  cv_at_host_lock_guard lock;
  cv_at_host_msg kept[CV_AT_HOST_MSGQ_LEN];
  size_t n = 0;
  cv_at_host_msg m;
  while (n < CV_AT_HOST_MSGQ_LEN && k_msgq_get(&cv_at_host_msgq, &m, K_NO_WAIT) == 0) {
    if (m.ctx == ctx) {
      if (is_host_event(m)) {
        continue;
      }
      m.ctx = nullptr;
    }
    kept[n++] = m;
  }
  for (size_t i = 0; i < n; i++) {
    k_msgq_put(&cv_at_host_msgq, &kept[i], K_NO_WAIT);
  }
}

/* Callable from an interrupt. */
void opened_handling(cv_at_host_ctx *ctx, modem_pipe *pipe) {
  if (!ctx) {
    send_msg({nullptr, pipe, CV_PIPE_EVENT_OPENED, CV_EVENT_NONE});
    return;
  }
  if (atomic_ptr_cas(&ctx->pipe, nullptr, pipe) || atomic_ptr_get(&ctx->pipe) == pipe) {
    return;
  }
  send_msg({ctx, pipe, CV_PIPE_EVENT_OPENED, CV_EVENT_NONE});
}

/* Callable from an interrupt. */
void closed_handling(cv_at_host_ctx *ctx, modem_pipe *pipe) {
  if (atomic_ptr_cas(&ctx->pipe, pipe, nullptr)) {
    send_msg({ctx, pipe, CV_PIPE_EVENT_CLOSED, CV_EVENT_NONE});
  }
}

void at_pipe_event_handler(modem_pipe *pipe, modem_pipe_event event, void *user_data) {
  auto *ctx = static_cast<cv_at_host_ctx *>(user_data);
  if (!cv_at_host_ctx_is_valid(ctx)) {
    LOG_ERR("Pipe event: invalid context");
    return;
  }
  k_event_post(&ctx->pipe_event, event_bit(event));
  switch (event) {
    case MODEM_PIPE_EVENT_RECEIVE_READY:
      if (cv_at_host_ctx_pipe(ctx) == pipe) {
        int err = k_work_submit_to_queue(&cv_work_q, &ctx->rx_work);
        if (err < 0) {
          LOG_ERR("Failed to submit RX work: %d", err);
        }
      } else {
        LOG_ERR("Data on unassigned pipe=%p ctx=%p", static_cast<void *>(pipe), static_cast<void *>(ctx));
      }
      break;
    case MODEM_PIPE_EVENT_CLOSED:
      closed_handling(ctx, pipe);
      break;
    case MODEM_PIPE_EVENT_OPENED:
      opened_handling(ctx, pipe);
      break;
    case MODEM_PIPE_EVENT_TRANSMIT_IDLE:
      break;
  }
}

void null_pipe_handler(modem_pipe *pipe, modem_pipe_event event, void *) {
  if (event == MODEM_PIPE_EVENT_OPENED) {
    LOG_DBG("%s: Null pipe opened pipe=%p", __func__, static_cast<void *>(pipe));
    opened_handling(nullptr, pipe);
  }
}

/* Creates (or reuses) the context of pipe. On cv_work_q or the init thread;
 * returns the context or none. */
cv_at_host_ctx *create(modem_pipe *pipe) {
  if (!pipe) {
    LOG_ERR("Cannot create AT host without pipe");
    return nullptr;
  }
  if (cv_at_host_ctx *bound = cv_at_host_get_ctx_from(pipe)) {
    /* A repeated open of a pipe that already has its context. */
    LOG_DBG("%s: Pipe %p already in ctx %p", __func__, static_cast<void *>(pipe), static_cast<void *>(bound));
    return bound;
  }
  const bool urc_pending = cv_at_host_urc_ring_has_data();

  cv_at_host_ctx *urc_ctx = cv_at_host_get_urc_ctx();
  if (urc_ctx && atomic_ptr_cas(&urc_ctx->pipe, nullptr, pipe)) {
    LOG_DBG("%s: Reusing first AT host ctx=%p pipe=%p", __func__, static_cast<void *>(urc_ctx),
            static_cast<void *>(pipe));
    /* What the context's last channel left running ended with it: its
     * command, its receive wait, and the URCs queued for that channel. */
    (void)cv_at_host_hold_cut_loose(urc_ctx);
    atomic_set(&urc_ctx->executing_lock, 0);
    urc_ctx->wait_end = nullptr;
    cv_at_socket_recv_wait_drop(urc_ctx);
    sys_slist_t urcs;
    {
      cv_at_host_lock_guard lock;
      urcs = urc_ctx->buffered_urcs;
      sys_slist_init(&urc_ctx->buffered_urcs);
    }
    cv_at_host_urc_list_free(&urcs);
    modem_pipe_attach(pipe, at_pipe_event_handler, urc_ctx);
    if (urc_pending) {
      cv_at_host_notify(urc_ctx, CV_EVENT_URC);
    }
    return urc_ctx;
  }

  auto *ctx = static_cast<cv_at_host_ctx *>(std::calloc(1, sizeof(cv_at_host_ctx)));
  if (!ctx) {
    LOG_ERR("Failed to allocate %s", "AT host context");
    return nullptr;
  }
  ctx->at_buf = static_cast<uint8_t *>(std::malloc(CV_AT_BUF_SIZE_INIT));
  if (!ctx->at_buf) {
    LOG_ERR("Failed to allocate %s", "AT command buffer");
    std::free(ctx);
    return nullptr;
  }
  ctx->at_buf_size = CV_AT_BUF_SIZE_INIT;
  k_mutex_init(&ctx->mutex_data);
  k_event_init(&ctx->pipe_event);
  ctx->at_mode = CV_AT_COMMAND_MODE;
  atomic_ptr_set(&ctx->pipe, pipe);
  k_work_init(&ctx->raw_send_scheduled_work, raw_send_scheduled);
  k_work_init(&ctx->rx_work, at_pipe_rx_work_fn);
  k_work_init(&ctx->poll_ctx.poll_work, cv_at_socket_poll_work_handler);
  k_work_init(&ctx->poll_ctx.idle_work, cv_at_socket_poll_idle_handler);
  k_work_init(&ctx->poll_ctx.send_ntf_work, cv_at_socket_send_ntf_handler);
  k_work_init_delayable(&ctx->poll_ctx.recv_wait_timeout, cv_at_socket_recv_wait_timeout_handler);
  k_timer_init(&ctx->data_inactivity_timer, inactivity_timer_handler, nullptr);
  k_timer_init(&ctx->idle_timer, idle_timer_handler, nullptr);
  sys_slist_init(&ctx->idle_work_list);
  sys_slist_init(&ctx->buffered_urcs);
  {
    cv_at_host_lock_guard lock;
    sys_slist_append(&instance_list, &ctx->node);
  }
  modem_pipe_attach(pipe, at_pipe_event_handler, ctx);
  LOG_INF("Created AT host ctx=%p pipe=%p", static_cast<void *>(ctx), static_cast<void *>(pipe));
  return ctx;
}

/* Destroys ctx unless it is current or the only one. The context leaves the
 * list first, so that no pipe callback or interrupt (socket poll) finds it
 * any more; then every work item it embeds is cancelled and waited for, and
 * queued messages naming it are rewritten, before its memory is freed. May
 * sleep; not from the context's own work items. */
void destroy(cv_at_host_ctx *ctx) {
  if (!cv_at_host_ctx_is_valid(ctx)) {
    return;
  }
  if (ctx == cv_at_host_current_ctx) {
    LOG_ERR("Cannot destroy current AT host context");
    atomic_ptr_cas(&ctx->pipe, CV_AT_HOST_PIPE_POISON, nullptr);
    return;
  }
  if (cv_at_host_hold_defer(ctx)) {
    /* Its command or data-mode piece still runs on a hold thread: the
     * context keeps the poison value, so that no pipe is bound to it, and
     * goes once that has ended (cv_at_host_destroy_later); its answer goes
     * nowhere. A piece is told to give up. */
    cv_at_host_datamode_cut(ctx);
    return;
  }
  bool only;
  {
    cv_at_host_lock_guard lock;
    only = sys_slist_peek_head(&instance_list) == &ctx->node && sys_slist_peek_next(&ctx->node) == nullptr;
  }
  if (only) {
    atomic_ptr_set(&ctx->pipe, nullptr);
    LOG_DBG("%s: Cannot destroy first AT host", __func__);
    return;
  }
  if (cv_datamode_handler_t handler = ctx->data_mode.handler) {
    /* The channel went in data mode: its family learns of the end, as when
     * it ends data mode itself, and gives back what that data mode used.
     * ctx is still listed, so what the handler queues for it goes with it. */
    ctx->data_mode.handler = nullptr;
    cv_at_host_ctx *const served = cv_at_host_current_ctx;
    cv_at_host_set_current(ctx);
    handler(DATAMODE_EXIT, nullptr, 0, CV_DATAMODE_FLAGS_EXIT_HANDLER);
    cv_at_host_set_current(served);
  }
  sys_slist_t urcs;
  {
    cv_at_host_lock_guard lock;
    sys_slist_find_and_remove(&instance_list, &ctx->node);
    urcs = ctx->buffered_urcs;
    sys_slist_init(&ctx->buffered_urcs);
  }
  k_timer_stop(&ctx->idle_timer);
  k_timer_stop(&ctx->data_inactivity_timer);
  k_work_sync sync;
  k_work_cancel_sync(&ctx->rx_work, &sync);
  k_work_cancel_sync(&ctx->raw_send_scheduled_work, &sync);
  k_work_cancel_sync(&ctx->poll_ctx.poll_work, &sync);
  k_work_cancel_sync(&ctx->poll_ctx.idle_work, &sync);
  k_work_cancel_sync(&ctx->poll_ctx.send_ntf_work, &sync);
  k_work_cancel_delayable_sync(&ctx->poll_ctx.recv_wait_timeout, &sync);
  msgq_forget_ctx(ctx);
  cv_at_host_urc_list_free(&urcs);
  LOG_INF("Destroyed AT host ctx=%p", static_cast<void *>(ctx));
  std::free(ctx->data_rb_buf);
  std::free(ctx->at_buf);
  std::free(ctx);
}

void handle_opened_msg(cv_at_host_ctx *ctx, modem_pipe *pipe) {
  if (!ctx) {
    create(pipe);
    return;
  }
  void *cur = atomic_ptr_get(&ctx->pipe);
  if (cur && cur != pipe) {
    LOG_ERR("Pipe mismatch on ctx=%p pipe=%p event_pipe=%p", static_cast<void *>(ctx), cur,
            static_cast<void *>(pipe));
  } else if (atomic_ptr_cas(&ctx->pipe, nullptr, pipe)) {
    modem_pipe_attach(pipe, at_pipe_event_handler, ctx);
    LOG_DBG("%s: AT ctx %p reopened pipe %p", __func__, static_cast<void *>(ctx), static_cast<void *>(pipe));
  } else {
    LOG_ERR("Ctx already attached ctx=%p pipe=%p event_pipe=%p", static_cast<void *>(ctx), cur,
            static_cast<void *>(pipe));
  }
}

void handle_closed_msg(cv_at_host_ctx *ctx, modem_pipe *pipe) {
  if (!pipe) {
    /* From cv_at_host_destroy_later: the hold thread has let go of a
     * context closed under it. Kept as the only one, it is free for the
     * next pipe, without the command that ran. */
    if (ctx && atomic_ptr_get(&ctx->pipe) == CV_AT_HOST_PIPE_POISON) {
      atomic_set(&ctx->executing_lock, 0);
      ctx->wait_end = nullptr;
      destroy(ctx);
    }
    return;
  }
  if (!ctx) {
    if (pipe->callback == at_pipe_event_handler) {
      modem_pipe_attach(pipe, null_pipe_handler, nullptr);
      LOG_DBG("%s: Detached from pipe %p", __func__, static_cast<void *>(pipe));
    }
    return;
  }
  if (!atomic_ptr_cas(&ctx->pipe, nullptr, CV_AT_HOST_PIPE_POISON)) {
    LOG_DBG("%s: Ignoring close: pipe=%p ctx=%p cur=%p", __func__, static_cast<void *>(pipe),
            static_cast<void *>(ctx), atomic_ptr_get(&ctx->pipe));
    return;
  }
  if (pipe && pipe->user_data == ctx) {
    LOG_DBG("%s: Detached ctx from pipe %p", __func__, static_cast<void *>(pipe));
    modem_pipe_attach(pipe, null_pipe_handler, nullptr);
  }
  destroy(ctx);
}

/* is_idle_ctx for a context known to be valid. */
bool idle_valid_ctx(cv_at_host_ctx *ctx) {
  return ctx->at_mode == CV_AT_COMMAND_MODE && atomic_get(&ctx->executing_lock) == 0 &&
         !k_timer_is_running(&ctx->idle_timer);
}

/* ctx is valid (or none): checked by the host work, and contexts are only
 * destroyed on cv_work_q. */
void handle_host_event(cv_at_host_ctx *ctx) {
  if (!ctx) {
    return;
  }
  if (!idle_valid_ctx(ctx)) {
    cv_at_host_check_idle_timer(ctx, false);
    return;
  }
  cv_at_host_set_current(ctx);
  cv_at_host_send_urcs(ctx);
  cv_at_host_run_idle_works(ctx);
  cv_at_host_set_current(nullptr);
}

void cv_at_host_work_fn(k_work *) {
  cv_at_host_msg msg;
  while (k_msgq_get(&cv_at_host_msgq, &msg, K_NO_WAIT) == 0) {
    cv_at_host_ctx *ctx = cv_at_host_ctx_is_valid(msg.ctx) ? msg.ctx : nullptr;
    if (msg.pipe_event == CV_PIPE_EVENT_OPENED) {
      handle_opened_msg(ctx, msg.pipe);
    } else if (msg.pipe_event == CV_PIPE_EVENT_CLOSED) {
      handle_closed_msg(ctx, msg.pipe);
    }
    if (msg.cv_event == CV_EVENT_URC || msg.cv_event == CV_EVENT_AT_MODE) {
      handle_host_event(ctx);
    }
  }
}

/* Fresh module state for a kernel run (contexts of an earlier run are
 * abandoned with it). */
void host_reset_state() {
  sys_slist_init(&instance_list);
  cv_at_host_current_ctx = nullptr;
  k_msgq_init(&cv_at_host_msgq, cv_at_host_msgq.buffer_start, sizeof(cv_at_host_msg), CV_AT_HOST_MSGQ_LEN);
  k_work_init(&cv_at_host_work, cv_at_host_work_fn);
  cv_at_host_rsp_reset();
}

/* Lowers executing_lock, never below 0; true when it reached 0. */
bool executing_unlock(cv_at_host_ctx *ctx) {
  for (;;) {
    atomic_val_t v = atomic_get(&ctx->executing_lock);
    if (v <= 0) {
      LOG_ERR("Command done without a running command ctx=%p", static_cast<void *>(ctx));
      return false;
    }
    if (atomic_cas(&ctx->executing_lock, v, v - 1)) {
      if (v == 1 && atomic_get(&ctx->end_waiters) != 0) {
        k_event_post(&ctx->pipe_event, kCommandEndBit);
      }
      return v == 1;
    }
  }
}

}  // namespace

/* ------------------------------------------------------ internal calls */

cv_at_host_ctx *cv_at_host_current_ctx;

void cv_at_host_destroy_later(cv_at_host_ctx *ctx) { send_msg({ctx, nullptr, CV_PIPE_EVENT_CLOSED, CV_EVENT_NONE}); }

void cv_at_host_notify(cv_at_host_ctx *ctx, cv_event event) {
  send_msg({ctx, nullptr, CV_PIPE_EVENT_NONE, static_cast<uint8_t>(event)});
}

void cv_at_host_notify_retry(cv_at_host_ctx *ctx, cv_event event) {
  send_msg({ctx, nullptr, CV_PIPE_EVENT_NONE, static_cast<uint8_t>(event)}, true);
}

bool cv_at_host_executing_unlock(cv_at_host_ctx *ctx) { return executing_unlock(ctx); }

void cv_at_host_wait_command_end(cv_at_host_ctx *ctx, int32_t limit_ms) {
  const int64_t end = k_uptime_get() + limit_ms;
  /* Counted before the first look: an end after it sees the waiter and
   * posts the event. */
  atomic_inc(&ctx->end_waiters);
  for (;;) {
    /* Cleared before the look, so an end right after it still wakes. */
    k_event_clear(&ctx->pipe_event, kCommandEndBit);
    if (atomic_get(&ctx->executing_lock) == 0) {
      break;
    }
    const int64_t left = end - k_uptime_get();
    if (left <= 0 || k_event_wait(&ctx->pipe_event, kCommandEndBit, false, K_MSEC(left)) == 0) {
      break;
    }
  }
  atomic_dec(&ctx->end_waiters);
}

/* ------------------------------------------------------------- binding */

int cv_at_host_init(void) {
  host_reset_state();
  (void)cv_at_host_hold_init();
  modem_pipe *pipe = cv_uart_pipe_get();
  if (!pipe) {
    LOG_ERR("No UART pipe");
    return -ENODEV;
  }
  cv_at_host_ctx *ctx = create(pipe);
  if (!ctx) {
    LOG_ERR("Failed to create AT host context");
    return -ENOMEM;
  }
  int err = modem_pipe_open(pipe, K_FOREVER);
  if (err) {
    LOG_ERR("Failed to open AT pipe: %d", err);
    modem_pipe_release(pipe);
    destroy(ctx);
    return err;
  }
  LOG_INF("AT host init done");
  return 0;
}
SYS_INIT(cv_at_host_init, APPLICATION, CV_INIT_PRIO_AT_HOST);

void cv_at_host_attach(modem_pipe *pipe) {
  modem_pipe_attach(pipe, null_pipe_handler, nullptr);
  if (modem_pipe_event_test(pipe, MODEM_PIPE_EVENT_OPENED)) {
    opened_handling(nullptr, pipe);
  }
}

int cv_at_host_set_pipe(cv_at_host_ctx *ctx, modem_pipe *pipe) {
  if (!ctx || !pipe) {
    LOG_ERR("Invalid pipe ctx=%p pipe=%p", static_cast<void *>(ctx), static_cast<void *>(pipe));
    return -EINVAL;
  }
  if (!cv_at_host_ctx_is_valid(ctx)) {
    LOG_ERR("Pipe: context destroyed");
    return -EINVAL;
  }
  void *old = atomic_ptr_set(&ctx->pipe, pipe);
  LOG_DBG("%s: Setting pipe=%p old=%p ctx=%p", __func__, static_cast<void *>(pipe), old, static_cast<void *>(ctx));
  if (old && old != CV_AT_HOST_PIPE_POISON && old != pipe) {
    modem_pipe_attach(static_cast<modem_pipe *>(old), null_pipe_handler, nullptr);
  }
  cv_at_host_ctx *other;
  {
    cv_at_host_lock_guard lock;
    other = ctx_with_pipe_locked(pipe, ctx);
  }
  if (other && atomic_ptr_cas(&other->pipe, pipe, CV_AT_HOST_PIPE_POISON)) {
    LOG_DBG("%s: Pipe %p already in ctx %p, destroying old ctx", __func__, static_cast<void *>(pipe),
            static_cast<void *>(other));
    destroy(other);
  }
  modem_pipe_attach(pipe, at_pipe_event_handler, ctx);
  return 0;
}

cv_at_host_ctx *cv_at_host_take_pipe(modem_pipe *pipe, bool host_closed) {
  cv_at_host_ctx *ctx = cv_at_host_get_urc_ctx();
  if (!ctx || atomic_ptr_get(&ctx->pipe) == CV_AT_HOST_PIPE_POISON ||
      (host_closed && atomic_ptr_get(&ctx->pipe) == nullptr)) {
    ctx = create(pipe);
    if (ctx && cv_at_host_urc_ring_has_data()) {
      cv_at_host_notify(ctx, CV_EVENT_URC);  // what waited in the global ring
    }
    return ctx;
  }
  return cv_at_host_set_pipe(ctx, pipe) == 0 ? ctx : nullptr;
}

void cv_at_host_release(cv_at_host_ctx *ctx) {
  if (!cv_at_host_ctx_is_valid(ctx)) {
    return;
  }
  modem_pipe *pipe = cv_at_host_ctx_pipe(ctx);
  if (!pipe) {
    return;
  }
  /* A write under way to the context (another thread's URC delivery) ends
   * before its pipe goes, so that what it took from the URC ring is not
   * lost. */
  cv_at_host_rsp_writes_wait();
  modem_pipe_release(pipe);
  closed_handling(ctx, pipe);
  LOG_DBG("%s: Releasing pipe=%p ctx=%p", __func__, static_cast<void *>(pipe), static_cast<void *>(ctx));
}

/* ------------------------------------------------------------- getters */

bool cv_at_host_ctx_is_valid(const cv_at_host_ctx *ctx) {
  if (!ctx) {
    return false;
  }
  cv_at_host_lock_guard lock;
  return ctx_valid_locked(ctx);
}

bool cv_at_host_ctx_is_valid_locked(const cv_at_host_ctx *ctx) { return ctx && ctx_valid_locked(ctx); }

cv_at_host_ctx *cv_at_host_get_ctx_from(modem_pipe *pipe) {
  if (!pipe) {
    return nullptr;
  }
  cv_at_host_lock_guard lock;
  return ctx_with_pipe_locked(pipe, nullptr);
}

cv_at_host_ctx *cv_at_host_get_current(void) {
  /* A hold thread's current context is its channel's, none once the
   * thread was cut loose from it: nothing of its late work reaches the
   * channel's next user. */
  cv_at_host_ctx *held = nullptr;
  if (cv_at_host_hold_thread_ctx(&held)) {
    return held;
  }
  return cv_at_host_current_ctx ? cv_at_host_current_ctx : cv_at_host_get_urc_ctx();
}

cv_at_host_ctx *cv_at_host_get_urc_ctx(void) {
  if (!cv_cmux_is_started()) {
    return first_ctx();
  }
  /* While PPP holds the named channel, URCs go to a channel in AT
   * command mode as without a name. */
  if (urc_channel >= 1 && urc_channel <= CV_CMUX_DLCI_COUNT && !cv_ppp_owns_pipe(cv_cmux_get_dlci(urc_channel))) {
    return cv_at_host_get_ctx_from(cv_cmux_get_dlci(urc_channel));
  }
  for (uint8_t address = 1; address <= CV_CMUX_DLCI_COUNT; address++) {
    cv_at_host_ctx *ctx = cv_at_host_get_ctx_from(cv_cmux_get_dlci(address));
    if (ctx && in_at_mode_ctx(ctx)) {
      return ctx;
    }
  }
  return first_ctx();
}

modem_pipe *cv_at_host_get_pipe(cv_at_host_ctx *ctx) {
  return cv_at_host_ctx_is_valid(ctx) ? cv_at_host_ctx_pipe(ctx) : nullptr;
}

modem_pipe *cv_at_host_get_current_pipe(void) { return cv_at_host_get_pipe(cv_at_host_get_current()); }

modem_pipe *cv_at_host_get_urc_pipe(void) { return cv_at_host_get_pipe(cv_at_host_get_urc_ctx()); }

async_poll_ctx *cv_at_host_get_async_poll_ctx(modem_pipe *pipe) {
  cv_at_host_ctx *ctx = cv_at_host_get_ctx_from(pipe);
  return ctx ? &ctx->poll_ctx : nullptr;
}

modem_pipe *cv_at_host_get_pipe_from_poll_ctx(async_poll_ctx *poll_ctx) {
  cv_at_host_lock_guard lock;
  SYS_SLIST_FOR_EACH_NODE(&instance_list, n) {
    if (&ctx_of(n)->poll_ctx == poll_ctx) {
      return cv_at_host_ctx_pipe(ctx_of(n));
    }
  }
  return nullptr;
}

uint8_t cv_at_host_mode_get(cv_at_host_ctx *ctx) {
  return cv_at_host_ctx_is_valid(ctx) ? ctx->at_mode : static_cast<uint8_t>(CV_INVALID_MODE);
}

bool in_datamode_ctx(cv_at_host_ctx *ctx) { return cv_at_host_mode_get(ctx) == CV_DATA_MODE; }
bool in_datamode_pipe(modem_pipe *pipe) { return in_datamode_ctx(cv_at_host_get_ctx_from(pipe)); }
bool in_at_mode_ctx(cv_at_host_ctx *ctx) { return cv_at_host_mode_get(ctx) == CV_AT_COMMAND_MODE; }

bool is_idle_ctx(cv_at_host_ctx *ctx) { return cv_at_host_ctx_is_valid(ctx) && idle_valid_ctx(ctx); }
bool is_idle_pipe(modem_pipe *pipe) { return is_idle_ctx(cv_at_host_get_ctx_from(pipe)); }

bool is_open_pipe(modem_pipe *pipe) { return pipe && modem_pipe_event_test(pipe, MODEM_PIPE_EVENT_OPENED); }
bool is_open_ctx(cv_at_host_ctx *ctx) { return is_open_pipe(cv_at_host_get_pipe(ctx)); }

/* -------------------------------------------------------- channel lock */

void cv_at_host_lock_ctx(cv_at_host_ctx *ctx) {
  if (!cv_at_host_ctx_is_valid(ctx)) {
    LOG_ERR("Invalid context");
    return;
  }
  if (is_idle_ctx(ctx)) {
    cv_at_host_send_urcs(ctx);
  }
  atomic_inc(&ctx->executing_lock);
}

void cv_at_host_cmd_done(cv_at_host_ctx *ctx) {
  if (!cv_at_host_ctx_is_valid(ctx)) {
    return;
  }
  if (executing_unlock(ctx) && is_open_ctx(ctx)) {
    cv_at_host_notify(ctx, CV_EVENT_URC);
    k_work_submit_to_queue(&cv_work_q, &ctx->rx_work);
  }
}

/* A hold thread's own bracket is no other writer's: it is not counted. */
void cv_at_host_lock_pipe(modem_pipe *pipe) {
  cv_at_host_ctx *ctx = cv_at_host_get_ctx_from(pipe);
  cv_at_host_lock_ctx(ctx);
  if (ctx && !cv_at_host_hold_running()) {
    cv_at_host_rsp_bracket(ctx, true);
  }
}

void cv_at_host_wait_end_set(cv_at_host_ctx *ctx, cv_at_host_wait_end_t fn) {
  if (cv_at_host_ctx_is_valid(ctx)) {
    ctx->wait_end = fn;
  }
}

void cv_at_host_cmd_done_pipe(modem_pipe *pipe) {
  cv_at_host_ctx *ctx = cv_at_host_get_ctx_from(pipe);
  if (ctx && !cv_at_host_hold_running()) {
    cv_at_host_rsp_bracket(ctx, false);
  }
  cv_at_host_cmd_done(ctx);
}
