/*
 * Calls between the AT host's own units (contexts, line reception,
 * responses, data mode). Not for the command families.
 */
#pragma once

#include "cv_at_host.h"

/* Holds cv_at_host_lock for a scope (interrupts are locked out). */
class cv_at_host_lock_guard {
 public:
  cv_at_host_lock_guard() : key_(k_spin_lock(&cv_at_host_lock)) {}
  ~cv_at_host_lock_guard() { unlock(); }
  cv_at_host_lock_guard(const cv_at_host_lock_guard &) = delete;
  cv_at_host_lock_guard &operator=(const cv_at_host_lock_guard &) = delete;
  void unlock() {
    if (held_) {
      held_ = false;
      k_spin_unlock(&cv_at_host_lock, key_);
    }
  }

 private:
  k_spinlock_key_t key_;
  bool held_ = true;
};

/* Posted to a context's pipe_event when its last output bracket ends
 * while its hold thread waits to write. */
inline constexpr uint32_t CV_AT_HOST_BRACKET_END_BIT = 1u << 30;
/* Opens (true) or closes an output bracket of ctx. */
void cv_at_host_rsp_bracket(cv_at_host_ctx *ctx, bool open);

/* Lowers a context's executing_lock, never below 0; true when it reached 0. */
bool cv_at_host_executing_unlock(cv_at_host_ctx *ctx);
/* Waits at most limit_ms for the command running on ctx's channel to let
 * go of it (at once when none runs). Not on cv_work_q, where commands end;
 * may sleep. */
void cv_at_host_wait_command_end(cv_at_host_ctx *ctx, int32_t limit_ms);

/* cv_at_host_ctx_is_valid for callers that hold cv_at_host_lock already. */
bool cv_at_host_ctx_is_valid_locked(const cv_at_host_ctx *ctx);

/* The context the host serves now (receive work, idle delivery, data-mode
 * send), or none. Set and cleared only on cv_work_q. Inline: the receive
 * work and the idle delivery set it for every line. */
extern cv_at_host_ctx *cv_at_host_current_ctx;
inline void cv_at_host_set_current(cv_at_host_ctx *ctx) { cv_at_host_current_ctx = ctx; }

/* The context's pipe, none for no pipe or the poison value. Callable from an
 * interrupt. Inline: the receive work asks after every byte. */
inline modem_pipe *cv_at_host_ctx_pipe(const cv_at_host_ctx *ctx) {
  void *p = atomic_ptr_get(&ctx->pipe);
  return p == CV_AT_HOST_PIPE_POISON ? nullptr : static_cast<modem_pipe *>(p);
}

/* Notifies the host work about ctx (CV_EVENT_URC or CV_EVENT_AT_MODE).
 * Callable from an interrupt. */
void cv_at_host_notify(cv_at_host_ctx *ctx, cv_event event);
/* The same for a retry (the idle timer): while an equal notification still
 * waits in the host queue, the host work is only submitted again, so that
 * retries while cv_work_q does not run yet do not fill the queue. Callable
 * from an interrupt. */
void cv_at_host_notify_retry(cv_at_host_ctx *ctx, cv_event event);

/* ---- commands that wait (hold threads) */

/* Bytes before a command's answer text in its answer buffer: room for
 * the leading CRLF. */
inline constexpr size_t CV_AT_ANSWER_OFFSET = 2;
/* Sends the answer of a command whose handler returned ret through the
 * command wrapper, its text in buf from CV_AT_ANSWER_OFFSET on (NUL
 * inside size). True when the command has ended (the caller lowers the
 * channel's executing_lock), false when it goes on. May sleep. */
bool cv_at_host_cmd_answer(cv_at_host_ctx *ctx, char *buf, size_t size, int ret);
/* Starts the hold threads (AT host init). */
int cv_at_host_hold_init(void);
/* The context of the command or piece the calling hold thread runs; none
 * on any other thread and on a thread cut loose from its channel. */
cv_at_host_ctx *cv_at_host_hold_ctx(void);
/* True on a busy hold thread, with its channel's context in *ctx (none once
 * cut loose); false on any other thread. */
bool cv_at_host_hold_thread_ctx(cv_at_host_ctx **ctx);
/* For the destruction of ctx: true when a hold thread still runs work that
 * came from it. Every such thread is cut loose (it writes nothing, and its
 * result is dropped) and has the context destroyed once it is done. Under
 * neither host lock. */
bool cv_at_host_hold_defer(cv_at_host_ctx *ctx);
/* Cuts every hold thread running work of ctx loose from it, for a context
 * whose channel went or changed under that work: a piece's ring becomes
 * the thread's (ctx gets a new one at its next data mode), late results
 * are dropped, nothing of it is written, and ctx's next work takes another
 * thread. False when none runs. On cv_work_q. */
bool cv_at_host_hold_cut_loose(cv_at_host_ctx *ctx);
/* Hands one data-mode piece of ctx's ring to handler on a hold thread; true
 * when it went there, false when no thread is free. Its result comes back
 * in piece_ret with piece_done set, and the context's send work runs on
 * cv_work_q. On cv_work_q. */
bool cv_at_host_hold_datamode_send(cv_at_host_ctx *ctx, cv_datamode_handler_t handler, const uint8_t *data,
                                   uint32_t len, uint8_t flags);
/* Has the host work destroy a context whose channel has gone. Any thread. */
void cv_at_host_destroy_later(cv_at_host_ctx *ctx);

/* ---- responses and URC delivery */

/* (Re)starts the idle timer; unforced starts leave a running timer alone.
 * Callable from an interrupt. */
void cv_at_host_check_idle_timer(cv_at_host_ctx *ctx, bool force);
void idle_timer_handler(k_timer *timer);
/* Delivers the context's waiting URCs (global ring first when it is the URC
 * context). Takes neither host lock while writing. May sleep. */
void cv_at_host_send_urcs(cv_at_host_ctx *ctx);
/* Runs the idle works queued so far on the context. May sleep. */
void cv_at_host_run_idle_works(cv_at_host_ctx *ctx);
/* Frees a detached list of queued URCs. */
void cv_at_host_urc_list_free(sys_slist_t *list);
/* True when the global URC ring holds data. */
bool cv_at_host_urc_ring_has_data(void);
/* Writes the host's own text (final results, errors) to ctx at once, in
 * turn with every other response. 0 or a negative errno. May sleep. */
int cv_at_host_rsp_write(cv_at_host_ctx *ctx, const char *text, size_t len);
/* Waits until no write to any channel is under way (the writes' mutex).
 * May sleep. */
void cv_at_host_rsp_writes_wait(void);
/* Resets the response state of a kernel run (URC ring, channel). */
void cv_at_host_rsp_reset(void);

/* ---- line reception */

/* Handles one received byte in AT command mode; the caller has (re)started
 * the idle timer for it. Returns true when it wrote to the channel or ran a
 * command (time may have passed). May sleep (echo, dispatch). */
bool cv_at_host_rx_at_byte(cv_at_host_ctx *ctx, uint8_t c);
/* Takes the leading bytes of data that cv_at_host_rx_at_byte would only
 * store (echo off, a line open, no CR, backspace or delete, room without
 * growth), as it would; returns how many (0: none such). Never sleeps. */
size_t cv_at_host_rx_at_run(cv_at_host_ctx *ctx, const uint8_t *data, size_t len);

/* ---- data mode */

/* Received bytes in data mode / null mode (receive work): taken until the
 * end of the chunk or until the mode ends; returns the bytes taken (the
 * rest belongs to the mode the context is in now). May sleep. */
size_t cv_at_host_datamode_rx(cv_at_host_ctx *ctx, const uint8_t *data, size_t len);
size_t cv_at_host_nullmode_rx(cv_at_host_ctx *ctx, const uint8_t *data, size_t len);
/* How many bytes to read for the context's data or null mode at most:
 * a fixed-length transfer reads no further than its end. */
size_t cv_at_host_datamode_rx_want(const cv_at_host_ctx *ctx, size_t room);
/* Data-mode time limit expiry (timer context) and its send work. */
void inactivity_timer_handler(k_timer *timer);
void raw_send_scheduled(k_work *work);
