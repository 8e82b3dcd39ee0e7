/*
 * The AT host: one context per serial channel (the UART, or a CMUX channel),
 * line reception and dispatch, responses and URCs, and the handler contract
 * every command family follows.
 *
 * Contexts are bound to modem pipes; all binding decisions and every
 * context's receive work run on cv_work_q. The context list and every
 * context's URC and idle-work lists are guarded by cv_at_host_lock, which is
 * never held while a pipe is written.
 */
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "at_parser/at_parser.h"
#include "modem/modem_pipe.h"
#include "rtos/kernel.h"
#include "rtos/ring_buffer.h"

/* ------------------------------------------------------------ contexts */

enum cv_operation_mode : uint8_t {
  CV_AT_COMMAND_MODE = 0,
  CV_DATA_MODE = 1,
  CV_NULL_MODE = 2,
  /* What the mode queries return for a context not in the list; never stored. */
  CV_INVALID_MODE = 3,
};

enum cv_pipe_event : uint8_t {
  CV_PIPE_EVENT_NONE = 0,
  CV_PIPE_EVENT_OPENED = 1,
  CV_PIPE_EVENT_CLOSED = 2,
};

enum cv_event : uint8_t {
  CV_EVENT_NONE = 0,
  CV_EVENT_URC = 1,
  CV_EVENT_AT_MODE = 2,
};

enum cv_datamode_operation : uint8_t {
  DATAMODE_SEND = 0,
  DATAMODE_EXIT = 1,
  /* On cv_work_q while a piece is out on the channel's hold thread and
   * data mode ends under it (channel or multiplexer closed): the handler's
   * send is to give up without waiting longer, at once and without
   * blocking. DATAMODE_EXIT follows once the piece is back. */
  DATAMODE_CANCEL = 2,
};

/* Data-mode handler flags. */
inline constexpr uint8_t CV_DATAMODE_FLAGS_MORE_DATA = 1u << 0;
inline constexpr uint8_t CV_DATAMODE_FLAGS_EXIT_HANDLER = 1u << 1;

/* Data-mode callback: DATAMODE_SEND returns the bytes taken (0 none, or a
 * negative errno); the results of DATAMODE_EXIT and DATAMODE_CANCEL are
 * ignored. */
using cv_datamode_handler_t = int (*)(uint8_t op, const uint8_t *data, int len, uint8_t flags);

struct cv_socket;

/* A channel's socket poll state; the host initialises the works, the
 * socket family owns the rest. */
struct async_poll_ctx {
  k_work poll_work;
  k_work idle_work;
  /* Delivers "#XSENDNTF" when the channel is idle; one per channel, so that
   * a work item is never in two channels' idle lists at once. */
  k_work send_ntf_work;
  uint8_t xapoll_events_requested;
  uint8_t adr_flags;
  uint8_t adr_hex : 1;
  cv_socket *datamode_sock;
  /* The send flags of the channel's data mode on datamode_sock. */
  int datamode_send_flags;
  /* Destination of the channel's "#XSENDTO" (empty: none) and its port. */
  char udp_url[129];
  uint16_t udp_port;
  /* The socket a receive without time-out of this channel waits on (none:
   * no such wait), and what that receive was asked. */
  cv_socket *recv_wait_sock;
  /* Ends that receive at its time-out, if it has one. */
  k_work_delayable recv_wait_timeout;
  int recv_wait_flags;
  uint16_t recv_wait_mode;
  uint16_t recv_wait_max_len;
  bool recv_wait_from;
};

struct cv_at_host_ctx;
/* Ends a command's wait when the host sends a byte on its channel. */
using cv_at_host_wait_end_t = void (*)(cv_at_host_ctx *ctx);

struct cv_at_host_ctx {
  sys_snode_t node;
  /* The bound pipe, none, or CV_AT_HOST_PIPE_POISON; accessed atomically only. */
  atomic_ptr_t pipe;
  /* Bit (1 << event) per pipe event of the bound pipe. */
  k_event pipe_event;
  uint8_t at_mode;
  struct {
    cv_datamode_handler_t handler;
    int handler_result;
    uint16_t time_limit;
    size_t data_len;
    bool terminator_mode;
    /* The handler may hold the channel (cv_at_host_datamode_hold): reads
     * then take no more than the ring has room for. */
    bool may_hold;
    /* The handler took what it could and waits for its peer: the ring keeps
     * the rest and the channel's bytes stay in the pipe until it resumes. */
    bool held;
    /* The host's transfer ended while held: data mode ends once the ring
     * has been handed on. */
    bool exit_pending;
    /* The handler's pieces go to a hold thread (on_hold: every handler
     * that does not hold the channel itself); while one is there (sending)
     * cv_work_q leaves the ring alone and the channel reads nothing. The
     * hold thread leaves the piece's result in piece_ret and sets
     * piece_done under cv_at_host_lock; cv_work_q reads them after. */
    bool on_hold;
    std::atomic<bool> sending;
    std::atomic<bool> piece_done;
    int piece_ret;
    uint32_t piece_len;
    /* The flags of the hand-on the piece belongs to, and whether its
     * single retry after a send that took nothing was used. */
    uint8_t piece_flags;
    bool piece_retried;
    /* The family ended data mode while a piece was out: done once the
     * piece is back, with this result. */
    bool exit_deferred;
    int exit_deferred_result;
    /* Uptime (ms) of the entry into data mode or of the last payload read
     * since, in data or null mode: how long the host has been quiet. */
    int64_t rx_at;
  } data_mode;
  uint8_t *at_buf;
  size_t at_buf_size;
  ring_buf data_rb;
  uint8_t *data_rb_buf;
  uint8_t quit_str_match;
  k_mutex mutex_data;
  k_work rx_work;
  k_work raw_send_scheduled_work;
  k_timer data_inactivity_timer;
  k_timer idle_timer;
  bool inside_quotes;
  atomic_t executing_lock;
  /* Threads in cv_at_host_wait_command_end: the end of a command is posted
   * to pipe_event only while one waits. */
  atomic_t end_waiters;
  /* Open output brackets (cv_at_host_lock_pipe .. cv_at_host_cmd_done_pipe)
   * of families writing on cv_work_q: while one is open, the channel's
   * hold thread writes nothing there. Its end is posted to pipe_event only
   * while the hold thread waits for it (bracket_waiters). */
  atomic_t brackets;
  atomic_t bracket_waiters;
  size_t at_cmd_len;
  size_t echo_len;
  uint8_t prev_character;
  size_t null_dropped_count;
  uint8_t null_match_count;
  bool echo_enabled;
  sys_slist_t idle_work_list;
  sys_slist_t buffered_urcs;
  async_poll_ctx poll_ctx;
  /* Set while a command waits (it returned -AT_COMMAND_CONTINUE_RET) with
   * no end of its own: the host's next byte on the channel other than CR
   * or LF ends that wait through it and stays for the next line. */
  cv_at_host_wait_end_t wait_end;
};

/* Marks a context whose close is being handled. */
inline void *const CV_AT_HOST_PIPE_POISON = reinterpret_cast<void *>(static_cast<uintptr_t>(0xDEADBEEF));

/* Message of the host work, queued by value. */
struct cv_at_host_msg {
  cv_at_host_ctx *ctx;
  modem_pipe *pipe;
  uint8_t pipe_event; /* cv_pipe_event */
  uint8_t cv_event;   /* cv_event */
};

inline constexpr size_t CV_AT_HOST_MSGQ_LEN = 10;
inline constexpr size_t CV_AT_BUF_SIZE_INIT = 128;
inline constexpr size_t CV_AT_BUF_SIZE_MAX = 8192;
inline constexpr size_t CV_DATA_RB_SIZE = 4096;

/* Guards the context list and every context's idle-work and URC lists. */
extern k_spinlock cv_at_host_lock;
extern k_msgq cv_at_host_msgq;

/* Init step (APPLICATION): the first context, on the UART pipe. */
int cv_at_host_init(void);
/* Watches a pipe that has no context (a CMUX channel). */
void cv_at_host_attach(modem_pipe *pipe);
/* Moves a context to another pipe; 0 or -EINVAL. */
int cv_at_host_set_pipe(cv_at_host_ctx *ctx, modem_pipe *pipe);
/* Binds pipe to the URC context, or to a new context when every context
 * is going (closed while its command runs on a hold thread). With
 * host_closed (the host closed the URC context's channel, which left it
 * without a pipe) the context is reused afresh: what its channel ran ended
 * with it. Otherwise it moves with its command. The context, or none. On
 * cv_work_q. */
cv_at_host_ctx *cv_at_host_take_pipe(modem_pipe *pipe, bool host_closed);
/* Gives up a context's pipe; the context goes unless it is the only one. */
void cv_at_host_release(cv_at_host_ctx *ctx);

/* Getters: any thread; those marked also from an interrupt. */
cv_at_host_ctx *cv_at_host_get_ctx_from(modem_pipe *pipe); /* also interrupts */
cv_at_host_ctx *cv_at_host_get_current(void);
cv_at_host_ctx *cv_at_host_get_urc_ctx(void);
modem_pipe *cv_at_host_get_pipe(cv_at_host_ctx *ctx);
modem_pipe *cv_at_host_get_current_pipe(void);
modem_pipe *cv_at_host_get_urc_pipe(void);
async_poll_ctx *cv_at_host_get_async_poll_ctx(modem_pipe *pipe); /* also interrupts */
modem_pipe *cv_at_host_get_pipe_from_poll_ctx(async_poll_ctx *poll_ctx);
/* True when ctx is in the context list. Also interrupts. */
bool cv_at_host_ctx_is_valid(const cv_at_host_ctx *ctx);

uint8_t cv_at_host_mode_get(cv_at_host_ctx *ctx);
bool in_datamode_ctx(cv_at_host_ctx *ctx);
bool in_datamode_pipe(modem_pipe *pipe);
bool in_at_mode_ctx(cv_at_host_ctx *ctx);
bool is_idle_ctx(cv_at_host_ctx *ctx);
bool is_idle_pipe(modem_pipe *pipe);
bool is_open_ctx(cv_at_host_ctx *ctx);
bool is_open_pipe(modem_pipe *pipe);

/* Channel lock for multi-line output and commands that finish later. The
 * pipe forms are the output bracket: between them the caller is the
 * channel's one writer, and an answer of the channel's hold thread waits
 * for the bracket's end. */
void cv_at_host_lock_ctx(cv_at_host_ctx *ctx);
void cv_at_host_cmd_done(cv_at_host_ctx *ctx);
void cv_at_host_lock_pipe(modem_pipe *pipe);
void cv_at_host_cmd_done_pipe(modem_pipe *pipe);
/* Lets the host's next byte on ctx's channel end the command's wait
 * (none: the wait has ended). Runs on cv_work_q. */
void cv_at_host_wait_end_set(cv_at_host_ctx *ctx, cv_at_host_wait_end_t fn);

/* ------------------------------------------------------- command lines */

/* Handler result: the handler has sent its complete answer itself. */
inline constexpr int AT_COMMAND_SILENT_RET = 2000;
/* Handler result (negated): the command stays executing until its family
 * calls cv_at_host_cmd_done after sending the final result. */
inline constexpr int AT_COMMAND_CONTINUE_RET = 2001;

/* Every custom command handler: 0 "OK", > 0 a modem error code
 * (type << 16 | value), -AT_COMMAND_SILENT_RET, -AT_COMMAND_CONTINUE_RET,
 * or a negative errno ("ERROR"). */
using cv_at_callback = int(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);

/* Common wrapper of the command table entries. */
int cv_at_cb_wrapper(char *buf, size_t len, char *at_cmd, size_t filter_len, cv_at_callback *cb);

/* The wrapper of a command whose work can wait on a peer, the host or the
 * modem: its handler runs on a hold thread while the command stays
 * executing on its channel only, and cv_work_q serves the other channels;
 * its answer goes to its channel when the handler returns. With no hold
 * thread free it answers ERROR at once: it never runs on cv_work_q. */
int cv_at_cb_wrapper_wait(char *buf, size_t len, char *at_cmd, size_t filter_len, cv_at_callback *cb);
/* The one mark of whether a command's work can wait on a peer, the host or
 * the modem, given with its table entry: cv_at_runs_here (answered on
 * cv_work_q), cv_at_waits (on its channel's hold thread), or a test of the
 * line for a command of which only some forms wait. */
using cv_at_wait_mark = bool(const char *at_cmd);
inline bool cv_at_runs_here(const char *) { return false; }
inline bool cv_at_waits(const char *) { return true; }
/* Runs the line's handler cb as waits marks the line. */
inline int cv_at_cb_run(char *buf, size_t len, char *at_cmd, size_t filter_len, cv_at_callback *cb,
                        cv_at_wait_mark *waits) {
  return waits(at_cmd) ? cv_at_cb_wrapper_wait(buf, len, at_cmd, filter_len, cb)
                       : cv_at_cb_wrapper(buf, len, at_cmd, filter_len, cb);
}
/* Defines command table entry `entry` for the command text `name`,
 * answered by `handler`, with the wait mark `waits`. Used at namespace
 * scope; the entry's glue function has internal linkage. */
#define CV_AT_CMD(entry, name, handler, waits)                                     \
  namespace {                                                                      \
  int handler##_wrapper_##entry(char *buf, size_t len, char *at_cmd) {             \
    return cv_at_cb_run(buf, len, at_cmd, sizeof(name) - 1, handler, waits);       \
  }                                                                                \
  }                                                                                \
  VLK_MODEM_AT_CMD_CUSTOM(entry, name, handler##_wrapper_##entry)
/* True on a hold thread that runs a command (the handler may wait there). */
bool cv_at_host_hold_running(void);
/* True on a hold thread cut loose from its channel (it went, or its piece
 * was cut short): the thread writes nothing. */
bool cv_at_host_hold_gone(void);
/* A command on a hold thread enters (on) or leaves a wait that another
 * thread may end for it with cv_at_host_hold_abandon. Leaving returns false
 * when that happened: the command's final result has been given, and what
 * it does from there is dropped. Elsewhere: true. */
bool cv_at_host_hold_abandonable(bool on);
/* Ends for it the command of ctx that waits in an abandonable wait: its
 * hold thread is cut loose (its late result is dropped, the channel's next
 * command takes another thread). True when one was ended: the caller sends
 * its final result and lets go of the channel (cv_at_host_cmd_done). */
bool cv_at_host_hold_abandon(cv_at_host_ctx *ctx);
/* Sleeps ms on a hold thread until its channel goes: false when it went
 * (at once when it has gone already), true after ms. Elsewhere just
 * sleeps. */
bool cv_at_host_hold_sleep(int32_t ms);

/* The grammar a command line must satisfy before dispatch. */
bool cv_at_host_cmd_grammar_check(const char *cmd, size_t n);

/* Receive work of a context (on cv_work_q). */
void at_pipe_rx_work_fn(k_work *work);

/* -------------------------------------------------- responses and URCs */

/* Immediate responses to the current context / the pipe's context. 0, or
 * a negative errno when nothing or not everything was written. */
int rsp_send(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int rsp_send_to(modem_pipe *pipe, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int rsp_send_ok(void);
int rsp_send_error(void);
/* URCs, held until the target context is idle. */
int urc_send(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int urc_send_to(modem_pipe *pipe, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Raw bytes to the pipe's context, written at once. */
int data_send(modem_pipe *pipe, const uint8_t *data, size_t len);
/* Runs work's handler on cv_work_q when the pipe's context is idle. */
int cv_at_host_queue_idle_work(modem_pipe *pipe, k_work *work);

/* Writes to the context's pipe, waiting while it is full. size or a
 * negative errno. May sleep. */
int cv_at_host_pipe_tx_blocking(cv_at_host_ctx *ctx, const uint8_t *buf, size_t size);

/* "#XCMUXURC". */
int handle_at_xcmuxurc(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
bool urc_mode_all_channels(void);
extern uint8_t urc_channel;

/* ---------------------------------------------------------- data mode */

/* may_hold: the handler may hold the channel while its peer is slow. */
int enter_datamode(cv_datamode_handler_t handler, size_t data_len, bool may_hold = false);
/* Called by a handler entered with may_hold, from DATAMODE_SEND on the
 * current context: held, the handler's result counts the bytes it took and
 * the rest of the ring waits, the channel reads no more payload than the
 * ring takes, and cv_work_q goes on with other work; false ends the hold
 * within the same call. */
void cv_at_host_datamode_hold(bool held);
/* Hands the ring of pipe's held context to its handler again, and ends
 * data mode when the host's transfer ended meanwhile. On cv_work_q. */
void cv_at_host_datamode_resume(modem_pipe *pipe);
void exit_datamode_handler(cv_at_host_ctx *ctx, int result);
/* Ends data or null mode of a context whose channel goes away or changes,
 * or whose host stopped sending a transfer that cannot wait longer: the
 * payload collected so far passes on, the handler learns of the end (a
 * fixed-length transfer cut short fails), and "#XDATAMODE" goes to the
 * context's pipe. Nothing in AT command mode. On cv_work_q; may sleep. */
void cv_at_host_datamode_end(cv_at_host_ctx *ctx);
/* For a context whose channel goes while a data-mode piece is out: the
 * handler is told to give up (DATAMODE_CANCEL) and of the end
 * (DATAMODE_EXIT), the piece's thread is cut loose, and data mode ends
 * without a result to the gone channel. On cv_work_q. */
void cv_at_host_datamode_cut(cv_at_host_ctx *ctx);
/* After a baud-rate change: a time limit of ctx below the new minimum is
 * raised to it. */
void cv_at_host_datamode_rate_changed(cv_at_host_ctx *ctx);
/* "#XDATACTRL". */
int handle_at_datactrl(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
