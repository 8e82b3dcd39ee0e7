/*
 * Kernel-private state shared by the scheduler, the synchronisation objects
 * and the work queues.
 *
 * One mutex (kernel lock) guards all kernel state. It is held only inside
 * kernel calls, never across firmware code: handlers, timer expiries and
 * work items run with it released. Only the context holding the simulated
 * CPU touches kernel objects; outside host threads only mark interrupts
 * pending and report activity.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "rtos/kernel.h"

namespace rtos {

using Lock = std::unique_lock<std::mutex>;

enum class ThreadState { kNew, kReady, kRunning, kPending, kSleeping, kDead };

struct Kernel;

}  // namespace rtos

struct k_kernel_thread {
  rtos::Kernel *kernel;
  k_thread *thread;
  std::condition_variable cv;
  int prio;
  char name[32];
  size_t stack_size;
  bool essential;
  rtos::ThreadState state;
  sys_dnode_t qnode;       // ready queue or wait queue link
  _wait_q_t *pended_on;
  _timeout timeout;        // sleep and pend time-outs
  int swap_retval;
  void *swap_data;         // object-specific hand-over
  uint32_t swap_arg;
  unsigned int irq_depth;  // irq_lock nesting saved across a switch
  int sched_locked;
  k_thread_entry_t entry;
  void *p1, *p2, *p3;
  _wait_q_t join_q;
};

namespace rtos {

struct IrqLine {
  isr_t handler;
  const void *arg;
  unsigned int prio;
  bool enabled;
};

struct Kernel {
  std::mutex m;
  std::condition_variable idle_cv;
  std::condition_variable run_done_cv;
  bool halted = false;
  bool run_done = false;
  int run_code = 0;

  rtos_time_mode mode = RTOS_TIME_VIRTUAL;
  k_ticks_t now = 0;                       // virtual clock
  int64_t wall_start_ns = 0;               // real-time clock origin

  k_kernel_thread *current = nullptr;      // context holding the CPU (null: idle)
  sys_dlist_t ready_q;
  sys_dlist_t timeouts;                    // sorted by deadline
  bool pre_kernel = true;                  // no switching during the early init levels

  IrqLine irqs[CONFIG_NUM_IRQS] = {};
  std::atomic<uint64_t> irq_pending{0};
  unsigned int irq_depth = 0;              // current context's irq_lock nesting
  int isr_depth = 0;
  bool kicked = false;

  sys_dlist_t work_waiters;                // cancel/flush waiters
  std::atomic<k_ticks_t> next_deadline{INT64_MAX};

  Kernel() {
    sys_dlist_init(&ready_q);
    sys_dlist_init(&timeouts);
    sys_dlist_init(&work_waiters);
  }
};

extern Kernel *g_kernel;
extern std::atomic<int> g_outside_busy;

/* The kernel thread record of the calling host thread (null outside firmware). */
k_kernel_thread *self();

/* Current tick count. Invoked with the lock held. */
k_ticks_t now_locked(Kernel &k);

/* Scheduling. All invoked with the lock held (lk owns k.m). */
void ready_thread_locked(Kernel &k, k_kernel_thread *t);
/* Pends the current thread on wq (may be null: plain sleep) with a time-out;
 * returns its swap result. timeout K_NO_WAIT must be handled by the caller. */
int pend_current_locked(Kernel &k, Lock &lk, _wait_q_t *wq, k_timeout_t timeout);
/* Wakes the first waiter of wq with retval; returns it or null. */
k_kernel_thread *unpend_first_locked(Kernel &k, _wait_q_t *wq, int retval);
/* Wakes a given pended thread with retval. */
void unpend_thread_locked(Kernel &k, k_kernel_thread *t, int retval);
/* First waiter of wq without removing it. */
k_kernel_thread *waitq_head(_wait_q_t *wq);
/* Switches to a higher-priority ready thread if the current one may be preempted. */
void reschedule_locked(Kernel &k, Lock &lk);

/* Time-outs: deadline is absolute ticks. fn runs in interrupt context with the lock released. */
void add_timeout_locked(Kernel &k, _timeout *t, _timeout_func_t fn, k_ticks_t deadline);
bool abort_timeout_locked(Kernel &k, _timeout *t);
static inline bool timeout_linked(const _timeout *t) { return t->node.next != nullptr; }
/* Absolute deadline of a relative time-out. */
k_ticks_t deadline_of_locked(Kernel &k, k_timeout_t timeout);

/* Interrupt and time-out delivery at a kernel boundary; lock not held on entry. */
void boundary();

/* Poll support: an object became ready; notifies the pollers in events of type type. */
void poll_notify_locked(Kernel &k, sys_dlist_t *events, uint32_t state);

/* Work queues: called when a thread is created/started so the run can be reset. */
void work_reset_for_run();
void sys_work_q_start();

}  // namespace rtos

static inline bool z_wait_q_empty(_wait_q_t *wq) {
  return wq->waitq.next == nullptr || sys_dlist_is_empty(&wq->waitq);
}
static inline void z_waitq_init(_wait_q_t *wq) { sys_dlist_init(&wq->waitq); }
/* Statically defined objects get their wait queue on first use. */
static inline void z_waitq_ensure(_wait_q_t *wq) {
  if (wq->waitq.next == nullptr) {
    z_waitq_init(wq);
  }
}
