/*
 * The kernel: one simulated CPU shared by threads and interrupt handlers,
 * kernel time in ticks of 1/32768 s, work queues, timers and the
 * synchronisation objects.
 *
 * Every firmware thread is a host thread that runs only while it holds the
 * CPU. Blocking calls, yields and the end of a work item hand the CPU to the
 * highest-priority ready context (lower number first, first come first
 * served within a priority). Interrupts raised by the simulated peripherals
 * run as handler calls that take the CPU at the next kernel boundary, before
 * any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos/atomic.h"
#include "rtos/errno.h"
#include "rtos/slist.h"

/* ---------------------------------------------------------------- time */

#define CONFIG_SYS_CLOCK_TICKS_PER_SEC 32768

using k_ticks_t = int64_t;

struct k_timeout_t {
  k_ticks_t ticks;
};

inline constexpr k_ticks_t K_TICKS_FOREVER = -1;

constexpr k_ticks_t k_ms_to_ticks_ceil64(int64_t ms) {
  return ms <= 0 ? 0 : (ms * CONFIG_SYS_CLOCK_TICKS_PER_SEC + 999) / 1000;
}
constexpr k_ticks_t k_us_to_ticks_ceil64(int64_t us) {
  return us <= 0 ? 0 : (us * CONFIG_SYS_CLOCK_TICKS_PER_SEC + 999999) / 1000000;
}
constexpr uint32_t k_ms_to_ticks_ceil32(uint32_t ms) { return static_cast<uint32_t>(k_ms_to_ticks_ceil64(ms)); }
/* Whole seconds and the rest converted apart, so that the product does not
 * overflow for any uptime whose result fits (t * 1000000 would from 8.9
 * years of ticks on). */
constexpr int64_t k_ticks_to_unit_floor64(k_ticks_t t, int64_t per_sec) {
  return t / CONFIG_SYS_CLOCK_TICKS_PER_SEC * per_sec + t % CONFIG_SYS_CLOCK_TICKS_PER_SEC * per_sec /
                                                            CONFIG_SYS_CLOCK_TICKS_PER_SEC;
}
constexpr int64_t k_ticks_to_ms_floor64(k_ticks_t t) { return k_ticks_to_unit_floor64(t, 1000); }
constexpr uint32_t k_ticks_to_ms_floor32(k_ticks_t t) { return static_cast<uint32_t>(k_ticks_to_ms_floor64(t)); }
constexpr int64_t k_ticks_to_us_floor64(k_ticks_t t) { return k_ticks_to_unit_floor64(t, 1000000); }

#define K_NO_WAIT (k_timeout_t{0})
#define K_FOREVER (k_timeout_t{K_TICKS_FOREVER})
#define K_TICKS(t) (k_timeout_t{(t)})
#define K_MSEC(ms) (k_timeout_t{k_ms_to_ticks_ceil64(ms)})
#define K_USEC(us) (k_timeout_t{k_us_to_ticks_ceil64(us)})
#define K_SECONDS(s) K_MSEC(static_cast<int64_t>(s) * 1000)
#define K_MINUTES(m) K_SECONDS(static_cast<int64_t>(m) * 60)
#define K_HOURS(h) K_MINUTES(static_cast<int64_t>(h) * 60)
#define K_TIMEOUT_EQ(a, b) ((a).ticks == (b).ticks)

/* Uptime since the kernel started. */
int64_t k_uptime_ticks(void);
int64_t k_uptime_get(void);
uint32_t k_uptime_get_32(void);
uint32_t k_cycle_get_32(void);
/* Milliseconds since *reftime; updates *reftime to now. */
int64_t k_uptime_delta(int64_t *reftime);

/* ------------------------------------------------------------- threads */

struct k_thread;
using k_tid_t = k_thread *;
using k_thread_entry_t = void (*)(void *p1, void *p2, void *p3);

/* Thread stacks record only their size: the host thread has its own stack. */
struct k_thread_stack_t {
  size_t size;
};
#define K_THREAD_STACK_DEFINE(sym, sz) k_thread_stack_t sym[1] = {{(sz)}}
#define K_KERNEL_STACK_DEFINE(sym, sz) K_THREAD_STACK_DEFINE(sym, sz)
#define K_THREAD_STACK_SIZEOF(sym) ((sym)[0].size)
#define K_KERNEL_STACK_SIZEOF(sym) K_THREAD_STACK_SIZEOF(sym)

#define K_ESSENTIAL 0x1
#define K_PRIO_COOP(x) (-16 + (x))
#define K_PRIO_PREEMPT(x) (x)
#define K_LOWEST_APPLICATION_THREAD_PRIO 14
#define K_IDLE_PRIO 15

struct k_kernel_thread;  // host side, kernel-private

struct k_thread {
  k_kernel_thread *impl;
  void *custom_data;
};

/* Creates a thread; it becomes ready after delay. Returns the thread id. */
k_tid_t k_thread_create(k_thread *thread, k_thread_stack_t *stack, size_t stack_size, k_thread_entry_t entry,
                        void *p1, void *p2, void *p3, int prio, uint32_t options, k_timeout_t delay);
int k_thread_name_set(k_tid_t thread, const char *name);
const char *k_thread_name_get(k_tid_t thread);
k_tid_t k_current_get(void);
int k_thread_priority_get(k_tid_t thread);
void k_thread_priority_set(k_tid_t thread, int prio);
void k_thread_abort(k_tid_t thread);
int k_thread_join(k_tid_t thread, k_timeout_t timeout);
size_t k_thread_stack_size_get(k_tid_t thread);
void k_thread_system_pool_assign(k_tid_t thread);
bool k_thread_is_essential(k_tid_t thread);

/* Sleeps; returns 0 (or the remaining ms when woken early). */
int32_t k_sleep(k_timeout_t timeout);
int32_t k_msleep(int32_t ms);
int32_t k_usleep(int32_t us);
void k_wakeup(k_tid_t thread);
void k_yield(void);
/* Spins for the given time; interrupts still run. */
void k_busy_wait(uint32_t usec_to_wait);
bool k_is_in_isr(void);
bool k_is_preempt_thread(void);
void k_sched_lock(void);
void k_sched_unlock(void);

/* ---------------------------------------------------------- interrupts */

#define CONFIG_NUM_IRQS 64

using isr_t = void (*)(const void *arg);

/* Binds an interrupt line to its handler. */
void irq_connect_dynamic(unsigned int irq, unsigned int priority, isr_t routine, const void *parameter,
                         uint32_t flags);
#define IRQ_CONNECT(irq, prio, isr, arg, flags) \
  irq_connect_dynamic((irq), (prio), reinterpret_cast<isr_t>(isr), (arg), (flags))
#define IRQ_DIRECT_CONNECT(irq, prio, isr, flags) IRQ_CONNECT(irq, prio, isr, nullptr, flags)
void irq_enable(unsigned int irq);
void irq_disable(unsigned int irq);
bool irq_is_enabled(unsigned int irq);
void irq_priority_set(unsigned int irq, unsigned int prio, uint32_t flags);
unsigned int irq_priority_get(unsigned int irq);
/* Marks an interrupt pending (the NVIC's set-pending); callable from any host thread. */
void NVIC_SetPendingIRQ(unsigned int irq);
void NVIC_ClearPendingIRQ(unsigned int irq);
bool NVIC_GetPendingIRQ(unsigned int irq);

/* Locks out every interrupt handler; nests. */
unsigned int irq_lock(void);
void irq_unlock(unsigned int key);

/* A spinlock is the interrupt lock here, so taking one that the caller
 * already holds goes through (a real spinlock would deadlock); such a
 * nested take is counted (rtos_spinlock_nestings). */
struct k_spinlock {
  int depth;
};
struct k_spinlock_key_t {
  unsigned int key;
};
void z_spinlock_nested(k_spinlock *l);
static inline k_spinlock_key_t k_spin_lock(k_spinlock *l) {
  const unsigned int key = irq_lock();
  if (l->depth++ > 0) {
    z_spinlock_nested(l);
  }
  return {key};
}
static inline void k_spin_unlock(k_spinlock *l, k_spinlock_key_t key) {
  l->depth--;
  irq_unlock(key.key);
}
/* Nested spinlock takes since the check was started (a host test aid;
 * callable from any host thread). */
void rtos_spinlock_nesting_check_start(void);
size_t rtos_spinlock_nestings(void);

/* ------------------------------------------------------ wait queues (internal) */

struct _wait_q_t {
  sys_dlist_t waitq;
};
#define Z_WAIT_Q_INIT(obj, field) {{&(obj).field.waitq, &(obj).field.waitq}}

/* --------------------------------------------------------------- timeouts */

struct _timeout;
using _timeout_func_t = void (*)(_timeout *t);
struct _timeout {
  sys_dnode_t node;
  _timeout_func_t fn;
  k_ticks_t deadline;
};

/* ------------------------------------------------------------ semaphores */

struct k_sem {
  _wait_q_t wait_q;
  unsigned int count;
  unsigned int limit;
  sys_dlist_t poll_events;
};
#define K_SEM_MAX_LIMIT UINT32_MAX
#define Z_SEM_INITIALIZER(obj, initial, lim) \
  {Z_WAIT_Q_INIT(obj, wait_q), (initial), (lim), SYS_DLIST_STATIC_INIT(&obj.poll_events)}
#define K_SEM_DEFINE(name, initial, lim) k_sem name = Z_SEM_INITIALIZER(name, initial, lim)

int k_sem_init(k_sem *sem, unsigned int initial_count, unsigned int limit);
/* 0, -EBUSY without waiting, -EAGAIN on time-out or reset. */
int k_sem_take(k_sem *sem, k_timeout_t timeout);
void k_sem_give(k_sem *sem);
void k_sem_reset(k_sem *sem);
unsigned int k_sem_count_get(k_sem *sem);

/* --------------------------------------------------------------- mutexes */

struct k_mutex {
  _wait_q_t wait_q;
  k_thread *owner;
  uint32_t lock_count;
};
#define Z_MUTEX_INITIALIZER(obj) {Z_WAIT_Q_INIT(obj, wait_q), nullptr, 0}
#define K_MUTEX_DEFINE(name) k_mutex name = Z_MUTEX_INITIALIZER(name)

int k_mutex_init(k_mutex *mutex);
/* Recursive for its owner. 0, -EBUSY without waiting, -EAGAIN on time-out. */
int k_mutex_lock(k_mutex *mutex, k_timeout_t timeout);
/* 0, -EPERM when not the owner, -EINVAL when not locked. */
int k_mutex_unlock(k_mutex *mutex);

/* ----------------------------------------------------------- condition vars */

struct k_condvar {
  _wait_q_t wait_q;
};
int k_condvar_init(k_condvar *cv);
int k_condvar_signal(k_condvar *cv);
int k_condvar_broadcast(k_condvar *cv);
int k_condvar_wait(k_condvar *cv, k_mutex *mutex, k_timeout_t timeout);

/* ---------------------------------------------------------------- events */

struct k_event {
  _wait_q_t wait_q;
  uint32_t events;
};
#define Z_EVENT_INITIALIZER(obj) {Z_WAIT_Q_INIT(obj, wait_q), 0}
#define K_EVENT_DEFINE(name) k_event name = Z_EVENT_INITIALIZER(name)

void k_event_init(k_event *event);
/* Adds bits; returns the previous bits. */
uint32_t k_event_post(k_event *event, uint32_t events);
/* Replaces all bits. */
uint32_t k_event_set(k_event *event, uint32_t events);
uint32_t k_event_set_masked(k_event *event, uint32_t events, uint32_t mask);
uint32_t k_event_clear(k_event *event, uint32_t events);
/* Waits for any (all) of the bits; reset clears all bits first. Returns the
 * matching bits, 0 on time-out. */
uint32_t k_event_wait(k_event *event, uint32_t events, bool reset, k_timeout_t timeout);
uint32_t k_event_wait_all(k_event *event, uint32_t events, bool reset, k_timeout_t timeout);
/* The given events that are set now: k_event_wait without waiting, but
 * without taking the kernel lock (a read of the bits). */
uint32_t k_event_test(k_event *event, uint32_t events);

/* -------------------------------------------------------- message queues */

struct k_msgq {
  _wait_q_t wait_q;
  size_t msg_size;
  uint32_t max_msgs;
  char *buffer_start;
  char *buffer_end;
  char *read_ptr;
  char *write_ptr;
  uint32_t used_msgs;
};
#define K_MSGQ_DEFINE(name, size, max, align)                                                     \
  alignas(align) static char _k_msgq_buf_##name[(size) * (max)];                                  \
  k_msgq name = {Z_WAIT_Q_INIT(name, wait_q), (size), (max), _k_msgq_buf_##name,                 \
                 _k_msgq_buf_##name + (size) * (max), _k_msgq_buf_##name, _k_msgq_buf_##name, 0}

void k_msgq_init(k_msgq *q, char *buffer, size_t msg_size, uint32_t max_msgs);
/* 0, -ENOMSG when full without waiting, -EAGAIN on time-out. */
int k_msgq_put(k_msgq *q, const void *data, k_timeout_t timeout);
/* Puts at the head, so it is read next. 0 or -ENOMSG when full. */
int k_msgq_put_front(k_msgq *q, const void *data);
/* 0, -ENOMSG when empty without waiting, -EAGAIN on time-out. */
int k_msgq_get(k_msgq *q, void *data, k_timeout_t timeout);
int k_msgq_peek(k_msgq *q, void *data);
void k_msgq_purge(k_msgq *q);
uint32_t k_msgq_num_free_get(k_msgq *q);
uint32_t k_msgq_num_used_get(k_msgq *q);

/* ------------------------------------------------------- queues and FIFOs */

/* Items carry a link word as their first member. */
struct k_queue {
  sys_slist_t data_q;
  _wait_q_t wait_q;
  sys_dlist_t poll_events;
};
#define Z_QUEUE_INITIALIZER(obj) \
  {SYS_SLIST_STATIC_INIT(&obj.data_q), Z_WAIT_Q_INIT(obj, wait_q), SYS_DLIST_STATIC_INIT(&obj.poll_events)}

void k_queue_init(k_queue *queue);
void k_queue_append(k_queue *queue, void *data);
void k_queue_prepend(k_queue *queue, void *data);
void *k_queue_get(k_queue *queue, k_timeout_t timeout);
bool k_queue_remove(k_queue *queue, void *data);
int k_queue_is_empty(k_queue *queue);
void *k_queue_peek_head(k_queue *queue);
void k_queue_cancel_wait(k_queue *queue);

struct k_fifo {
  k_queue _queue;
};
#define K_FIFO_DEFINE(name) k_fifo name = {Z_QUEUE_INITIALIZER(name._queue)}
#define k_fifo_init(fifo) k_queue_init(&(fifo)->_queue)
#define k_fifo_put(fifo, data) k_queue_append(&(fifo)->_queue, (data))
#define k_fifo_get(fifo, timeout) k_queue_get(&(fifo)->_queue, (timeout))
#define k_fifo_is_empty(fifo) k_queue_is_empty(&(fifo)->_queue)
#define k_fifo_peek_head(fifo) k_queue_peek_head(&(fifo)->_queue)
#define k_fifo_cancel_wait(fifo) k_queue_cancel_wait(&(fifo)->_queue)

struct k_lifo {
  k_queue _queue;
};
#define K_LIFO_DEFINE(name) k_lifo name = {Z_QUEUE_INITIALIZER(name._queue)}
#define k_lifo_init(lifo) k_queue_init(&(lifo)->_queue)
#define k_lifo_put(lifo, data) k_queue_prepend(&(lifo)->_queue, (data))
#define k_lifo_get(lifo, timeout) k_queue_get(&(lifo)->_queue, (timeout))

/* ---------------------------------------------------------- memory slabs */

struct k_mem_slab {
  _wait_q_t wait_q;
  uint32_t num_blocks;
  size_t block_size;
  char *buffer;
  char *free_list;
  uint32_t num_used;
  uint32_t max_used;
};
#define K_MEM_SLAB_DEFINE(name, blk_size, nblocks, align)                                               \
  alignas(align) static char _k_mem_slab_buf_##name[(blk_size) * (nblocks)];                           \
  k_mem_slab name = {Z_WAIT_Q_INIT(name, wait_q), (nblocks), (blk_size), _k_mem_slab_buf_##name,     \
                     nullptr, 0, 0}
#define K_MEM_SLAB_DEFINE_STATIC(name, blk_size, nblocks, align) \
  static K_MEM_SLAB_DEFINE(name, blk_size, nblocks, align)

int k_mem_slab_init(k_mem_slab *slab, void *buffer, size_t block_size, uint32_t num_blocks);
/* 0, -ENOMEM when none is free without waiting, -EAGAIN on time-out. */
int k_mem_slab_alloc(k_mem_slab *slab, void **mem, k_timeout_t timeout);
void k_mem_slab_free(k_mem_slab *slab, void *mem);
uint32_t k_mem_slab_num_free_get(k_mem_slab *slab);
uint32_t k_mem_slab_num_used_get(k_mem_slab *slab);

/* --------------------------------------------------------------- timers */

struct k_timer;
using k_timer_expiry_t = void (*)(k_timer *timer);
using k_timer_stop_t = void (*)(k_timer *timer);

struct k_timer {
  _timeout timeout;
  _wait_q_t wait_q;
  k_timer_expiry_t expiry_fn;
  k_timer_stop_t stop_fn;
  k_ticks_t period;
  uint32_t status;
  void *user_data;
};
#define K_TIMER_DEFINE(name, expiry, stop) \
  k_timer name = {{{nullptr, nullptr}, nullptr, 0}, Z_WAIT_Q_INIT(name, wait_q), (expiry), (stop), 0, 0, nullptr}

void k_timer_init(k_timer *timer, k_timer_expiry_t expiry_fn, k_timer_stop_t stop_fn);
/* (Re)starts: first expiry after duration, then every period (K_NO_WAIT: one-shot). */
void k_timer_start(k_timer *timer, k_timeout_t duration, k_timeout_t period);
void k_timer_stop(k_timer *timer);
/* Expiries since the last read; resets the count. */
uint32_t k_timer_status_get(k_timer *timer);
uint32_t k_timer_status_sync(k_timer *timer);
k_ticks_t k_timer_remaining_ticks(const k_timer *timer);
uint32_t k_timer_remaining_get(k_timer *timer);
static inline bool k_timer_is_running(const k_timer *timer) { return k_timer_remaining_ticks(timer) > 0; }
static inline void k_timer_user_data_set(k_timer *timer, void *data) { timer->user_data = data; }
static inline void *k_timer_user_data_get(const k_timer *timer) { return timer->user_data; }

/* ----------------------------------------------------------- work queues */

struct k_work;
struct k_work_q;
using k_work_handler_t = void (*)(k_work *work);

enum {
  K_WORK_RUNNING_BIT = 0,
  K_WORK_CANCELING_BIT = 1,
  K_WORK_QUEUED_BIT = 2,
  K_WORK_DELAYED_BIT = 3,
  K_WORK_FLUSHING_BIT = 4,
};
enum {
  K_WORK_RUNNING = 1u << K_WORK_RUNNING_BIT,
  K_WORK_CANCELING = 1u << K_WORK_CANCELING_BIT,
  K_WORK_QUEUED = 1u << K_WORK_QUEUED_BIT,
  K_WORK_DELAYED = 1u << K_WORK_DELAYED_BIT,
  K_WORK_FLUSHING = 1u << K_WORK_FLUSHING_BIT,
};

struct k_work {
  sys_snode_t node;
  k_work_handler_t handler;
  k_work_q *queue;
  uint32_t flags;
};
#define Z_WORK_INITIALIZER(work_handler) {{nullptr}, (work_handler), nullptr, 0}
#define K_WORK_DEFINE(name, handler) k_work name = Z_WORK_INITIALIZER(handler)

struct k_work_delayable {
  k_work work;
  _timeout timeout;
  k_work_q *queue;
};
#define Z_WORK_DELAYABLE_INITIALIZER(handler) {Z_WORK_INITIALIZER(handler), {{nullptr, nullptr}, nullptr, 0}, nullptr}
#define K_WORK_DELAYABLE_DEFINE(name, handler) k_work_delayable name = Z_WORK_DELAYABLE_INITIALIZER(handler)

struct k_work_queue_config {
  const char *name;
  bool no_yield;
  bool essential;
};

enum {
  K_WORK_QUEUE_STARTED_BIT = 0,
  K_WORK_QUEUE_BUSY_BIT = 1,
  K_WORK_QUEUE_DRAIN_BIT = 2,
  K_WORK_QUEUE_PLUGGED_BIT = 3,
  K_WORK_QUEUE_NO_YIELD_BIT = 8,
};

struct k_work_q {
  k_thread thread;
  sys_slist_t pending;
  _wait_q_t notifyq;
  _wait_q_t drainq;
  uint32_t flags;
};

/* A cancel-and-wait record (kept by the caller while waiting). */
struct k_work_sync {
  k_sem sem;
};

void k_work_init(k_work *work, k_work_handler_t handler);
/* Busy state: any of K_WORK_RUNNING, _CANCELING, _QUEUED, _DELAYED. */
int k_work_busy_get(const k_work *work);
static inline bool k_work_is_pending(const k_work *work) { return k_work_busy_get(work) != 0; }
/* 0 already queued, 1 queued, 2 queued while running; -EBUSY when
 * cancelling, -ENODEV when the queue is not started, -EINVAL without a queue. */
int k_work_submit_to_queue(k_work_q *queue, k_work *work);
int k_work_submit(k_work *work);
/* Waits until the item is neither queued nor running. */
bool k_work_flush(k_work *work, k_work_sync *sync);
/* Removes the item if queued; returns the remaining busy state. */
int k_work_cancel(k_work *work);
/* Cancels and waits until it is not running; true if it was busy. */
bool k_work_cancel_sync(k_work *work, k_work_sync *sync);

void k_work_queue_init(k_work_q *queue);
void k_work_queue_start(k_work_q *queue, k_thread_stack_t *stack, size_t stack_size, int prio,
                        const k_work_queue_config *cfg);
/* Turns the calling thread into the queue's thread; never returns. */
[[noreturn]] void k_work_queue_run(k_work_q *queue, const k_work_queue_config *cfg);
int k_work_queue_drain(k_work_q *queue, bool plug);
int k_work_queue_unplug(k_work_q *queue);
static inline k_tid_t k_work_queue_thread_get(k_work_q *queue) { return &queue->thread; }

void k_work_init_delayable(k_work_delayable *dwork, k_work_handler_t handler);
static inline k_work_delayable *k_work_delayable_from_work(k_work *work) {
  return CONTAINER_OF(work, k_work_delayable, work);
}
int k_work_delayable_busy_get(const k_work_delayable *dwork);
static inline bool k_work_delayable_is_pending(const k_work_delayable *dwork) {
  return k_work_delayable_busy_get(dwork) != 0;
}
k_ticks_t k_work_delayable_remaining_get(const k_work_delayable *dwork);
/* Schedules unless already scheduled or queued (then 0, no move). 1 scheduled
 * or queued, 2 queued while running. */
int k_work_schedule_for_queue(k_work_q *queue, k_work_delayable *dwork, k_timeout_t delay);
int k_work_schedule(k_work_delayable *dwork, k_timeout_t delay);
/* Moves an existing deadline (delay 0 queues now). */
int k_work_reschedule_for_queue(k_work_q *queue, k_work_delayable *dwork, k_timeout_t delay);
int k_work_reschedule(k_work_delayable *dwork, k_timeout_t delay);
int k_work_cancel_delayable(k_work_delayable *dwork);
bool k_work_cancel_delayable_sync(k_work_delayable *dwork, k_work_sync *sync);
bool k_work_flush_delayable(k_work_delayable *dwork, k_work_sync *sync);

/* The system work queue; started before the init levels run. */
extern k_work_q k_sys_work_q;

/* ------------------------------------------------------------ polling */

enum k_poll_modes { K_POLL_MODE_NOTIFY_ONLY = 0 };

#define K_POLL_TYPE_IGNORE 0
#define K_POLL_TYPE_SIGNAL 1
#define K_POLL_TYPE_SEM_AVAILABLE 2
#define K_POLL_TYPE_DATA_AVAILABLE 4
#define K_POLL_TYPE_FIFO_DATA_AVAILABLE K_POLL_TYPE_DATA_AVAILABLE

#define K_POLL_STATE_NOT_READY 0
#define K_POLL_STATE_SIGNALED 1
#define K_POLL_STATE_SEM_AVAILABLE 2
#define K_POLL_STATE_DATA_AVAILABLE 4
#define K_POLL_STATE_FIFO_DATA_AVAILABLE K_POLL_STATE_DATA_AVAILABLE
#define K_POLL_STATE_CANCELLED 8

struct k_poll_signal {
  sys_dlist_t poll_events;
  unsigned int signaled;
  int result;
};
#define K_POLL_SIGNAL_INITIALIZER(obj) {SYS_DLIST_STATIC_INIT(&obj.poll_events), 0, 0}

struct k_poll_event {
  sys_dnode_t _node;
  struct _poller *poller;
  uint32_t tag;
  uint32_t type;
  uint32_t state;
  uint32_t mode;
  union {
    void *obj;
    k_poll_signal *signal;
    k_sem *sem;
    k_fifo *fifo;
    k_queue *queue;
  };
};
#define K_POLL_EVENT_INITIALIZER(_type, _mode, _obj) \
  {{nullptr, nullptr}, nullptr, 0, (_type), K_POLL_STATE_NOT_READY, (_mode), {(void *)(_obj)}}

void k_poll_event_init(k_poll_event *event, uint32_t type, int mode, void *obj);
/* 0 when at least one event is ready, -EAGAIN on time-out, -EINTR when cancelled. */
int k_poll(k_poll_event *events, int num_events, k_timeout_t timeout);
void k_poll_signal_init(k_poll_signal *sig);
void k_poll_signal_reset(k_poll_signal *sig);
void k_poll_signal_check(k_poll_signal *sig, unsigned int *signaled, int *result);
int k_poll_signal_raise(k_poll_signal *sig, int result);

/* ----------------------------------------------------- init levels */

enum init_level {
  INIT_LEVEL_PRE_KERNEL_1 = 0,
  INIT_LEVEL_PRE_KERNEL_2 = 1,
  INIT_LEVEL_POST_KERNEL = 2,
  INIT_LEVEL_APPLICATION = 3,
};
#define PRE_KERNEL_1 INIT_LEVEL_PRE_KERNEL_1
#define PRE_KERNEL_2 INIT_LEVEL_PRE_KERNEL_2
#define POST_KERNEL INIT_LEVEL_POST_KERNEL
#define APPLICATION INIT_LEVEL_APPLICATION

struct init_entry {
  int (*init_fn)(void);
  int level;
  int prio;
  const char *name;
  init_entry *next;
};
/* Adds an init step; steps run by level, then priority, then name. */
void z_init_register(init_entry *entry);
struct z_init_registrar {
  explicit z_init_registrar(init_entry *e) { z_init_register(e); }
};
#define Z_INIT_CAT2(a, b) a##b
#define Z_INIT_CAT(a, b) Z_INIT_CAT2(a, b)
#define SYS_INIT_NAMED(name, fn, lvl, prio)                                           \
  static init_entry Z_INIT_CAT(_init_entry_, name) = {(fn), (lvl), (prio), #name, nullptr}; \
  static z_init_registrar Z_INIT_CAT(_init_reg_, name){&Z_INIT_CAT(_init_entry_, name)}
#define SYS_INIT(fn, lvl, prio) SYS_INIT_NAMED(fn, fn, lvl, prio)

/* ----------------------------------------------------- fatal errors */

enum k_fatal_error_reason {
  K_ERR_CPU_EXCEPTION = 0,
  K_ERR_SPURIOUS_IRQ = 1,
  K_ERR_STACK_CHK_FAIL = 2,
  K_ERR_KERNEL_OOPS = 3,
  K_ERR_KERNEL_PANIC = 4,
  K_ERR_ARCH_START = 16,
};

/* Basic exception frame of the core, with the extra registers a fault saves. */
struct arch_esf {
  struct {
    uint32_t r0, r1, r2, r3, r12, lr, pc, xpsr;
  } basic;
  struct {
    uint32_t r4, r5, r6, r7, r8, r9, r10, r11;
    uint32_t psp;
    uint32_t msp;
    uint32_t exc_return;
  } extra_info;
};
using z_arch_esf_t = arch_esf;

/* Ends in the overridable k_sys_fatal_error_handler. */
[[noreturn]] void z_fatal_error(unsigned int reason, const arch_esf *esf);
/* Default handler: halts the system (the module resets). Firmware may replace it. */
extern "C" void k_sys_fatal_error_handler(unsigned int reason, const arch_esf *esf);
#define k_panic() z_fatal_error(K_ERR_KERNEL_PANIC, nullptr)
#define k_oops() z_fatal_error(K_ERR_KERNEL_OOPS, nullptr)
[[noreturn]] void z_assert_fail(const char *file, int line, const char *expr);
#ifdef CONFIG_ASSERT_OFF
#define __ASSERT(test, ...) ((void)0)
#define __ASSERT_NO_MSG(test) ((void)0)
#else
#define __ASSERT(test, ...) ((test) ? (void)0 : z_assert_fail(__FILE__, __LINE__, #test))
#define __ASSERT_NO_MSG(test) __ASSERT(test, "")
#endif

/* -------------------------------------------------------- reboot */

#define SYS_REBOOT_WARM 0
#define SYS_REBOOT_COLD 1
[[noreturn]] void sys_reboot(int type);

/* ------------------------------------------------- kernel start (simulation) */

enum rtos_time_mode {
  /* The clock jumps to the next deadline when nothing can run. */
  RTOS_TIME_VIRTUAL = 0,
  /* The clock follows the host's monotonic clock. */
  RTOS_TIME_REAL = 1,
};

/* How the kernel ends the run on reboot or halt (the module program exits;
 * tests may record it). The hook never returns. It runs in the context that
 * reboots (reason 0) or whose fatal error halts the system through the
 * default handler (reason RTOS_EXIT_FATAL | the error's reason). */
using rtos_reset_hook_t = void (*)(int type, unsigned int reason);
void rtos_set_reset_hook(rtos_reset_hook_t hook);

/* Starts a kernel run: the init levels, then main_fn as the main thread
 * (priority 0). Blocks the calling host thread until main_fn returns (its
 * result) or the run halts (rtos_kernel_halt's code). Threads still blocked
 * then stay parked for good; the next run starts with fresh kernel state. */
int rtos_kernel_run(int (*main_fn)(void), rtos_time_mode mode);
/* Ends the current run with a code; the calling context never continues. */
[[noreturn]] void rtos_kernel_halt(int code);
/* Codes of the default reset hook. */
#define RTOS_EXIT_REBOOT_WARM 0x1000
#define RTOS_EXIT_REBOOT_COLD 0x1001
#define RTOS_EXIT_FATAL 0x2000 /* | reason */
bool rtos_kernel_running(void);
rtos_time_mode rtos_time_mode_get(void);

/* Lock-order check of the kernel mutexes (a host test aid): while on, every
 * mutex a thread takes while it holds others records the order "held before
 * taken"; taking a pair in both orders counts as an inversion (two threads
 * could deadlock on it), whether or not the threads ever met. Starting
 * clears what was recorded. Callable from any host thread. */
void rtos_mutex_order_check_start(void);
void rtos_mutex_order_check_stop(void);
/* Pairs seen in both orders since the start. */
size_t rtos_mutex_order_inversions(void);

/* Outside agents (peripheral models on their own host threads) tell the
 * kernel that they are about to deliver input, so virtual time does not jump
 * past it. Nests. Callable from any host thread. */
void rtos_outside_busy(void);
void rtos_outside_idle(void);
/* An idle probe returns true while input is waiting to be picked up. */
using rtos_idle_probe_t = bool (*)(void *arg);
void rtos_register_idle_probe(rtos_idle_probe_t probe, void *arg);
void rtos_unregister_idle_probe(rtos_idle_probe_t probe, void *arg);
/* An outside agent's alarm, named by (fn, arg): fn(arg) runs in interrupt
 * context once the kernel clock reaches the tick count, and virtual time
 * stops there as for the firmware's own time-outs. Setting it again moves
 * it; a negative tick count cancels it. 0, -ENODEV without a kernel run,
 * -ENOSPC when all eight alarms are taken. Callable from any host thread. */
using rtos_outside_alarm_t = void (*)(void *arg);
int rtos_outside_alarm_set(rtos_outside_alarm_t fn, void *arg, int64_t ticks);
/* Wakes an idle CPU to re-check outside input (any host thread). */
void rtos_kick(void);

/* ------------------------------------------- the module program (simulation) */

/* The kernel functions outside agents reach, as a table. When the kernel
 * runs inside the module program (each firmware image a shared object with
 * its own kernel), a run hands this table to the program, which forwards
 * the simulated chip's interrupt lines and the agents' activity reports to
 * the image that runs. */
struct rtos_bridge_ops {
  void (*set_pending)(unsigned int irq);
  void (*clear_pending)(unsigned int irq);
  bool (*get_pending)(unsigned int irq);
  void (*enable)(unsigned int irq);
  void (*disable)(unsigned int irq);
  bool (*is_enabled)(unsigned int irq);
  void (*priority_set)(unsigned int irq, unsigned int prio, uint32_t flags);
  unsigned int (*priority_get)(unsigned int irq);
  void (*outside_busy)(void);
  void (*outside_idle)(void);
  void (*kick)(void);
  void (*register_idle_probe)(rtos_idle_probe_t probe, void *arg);
  void (*unregister_idle_probe)(rtos_idle_probe_t probe, void *arg);
  int64_t (*uptime_ticks)(void);
  int (*outside_alarm_set)(rtos_outside_alarm_t fn, void *arg, int64_t ticks);
};
const rtos_bridge_ops *rtos_bridge_ops_get(void);
/* Provided by the module program, absent elsewhere (weak references). */
extern "C" void sim_bridge_bind(const rtos_bridge_ops *ops) __attribute__((weak));
/* Ends the module's run for a reset (type: warm, cold) or a fatal error. */
extern "C" void sim_device_reset(int type, int code) __attribute__((weak));
