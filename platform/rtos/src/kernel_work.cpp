/*
 * Work queues (plain and delayable work, cancel and flush with waiting),
 * the system work queue, and kernel timers.
 *
 * Work item state lives in the item's flag bits (queued, running,
 * cancelling, delayed); a second submit of a queued item is merged.
 */
#include <cstring>

#include "kernel_internal.h"

using namespace rtos;

// Runs deferred handlers on queue threads and drives timers from kernel time-outs. A submit
// appends an item to a queue's pending list and wakes a thread from notifyq; the queue loop takes
// items off in submit order and calls their handlers with the kernel lock dropped. Delayable items
// first sit on a time-out whose callback submits them. Cancel and flush callers that have to sleep
// join the kernel-wide work_waiters list, which the loop checks after each handler. Timers use the
// same time-outs, but their expiry functions run straight from the time-out callback, not on a
// queue. A queue accepts items only once it is started.
k_work_q k_sys_work_q;

namespace {

K_THREAD_STACK_DEFINE(sys_work_q_stack, 1024);

/* A thread waiting for a work item to stop running (cancel) or to finish (flush). */
struct WorkWaiter {
  sys_dnode_t node;
  k_work *work;
  k_sem *sem;
  // True waits until the item is neither queued, running nor delayed; false waits only for the
  // running handler to end.
  bool flush;
};

Lock enter() {
  boundary();
  return Lock(g_kernel->m);
}

bool queue_started(const k_work_q *q) { return (q->flags & (1u << K_WORK_QUEUE_STARTED_BIT)) != 0; }

/* Queues work on q. Invoked with the lock held. Returns the submit result. */
int submit_locked(Kernel &k, k_work_q *q, k_work *work) {
  // A cancelled item whose handler is still running refuses new submits until the loop clears the
  // flag.
  if (work->flags & K_WORK_CANCELING) {
    return -EBUSY;
  }
  if (work->flags & K_WORK_QUEUED) {
    return 0;
  }
  // 1 means newly queued, 2 queued again while its handler runs, and the 0 above already queued.
  // An item submitted twice and then once more from its own handler gives 1, 0, 2.
  int ret = 1;
  if (work->flags & K_WORK_RUNNING) {
    /* Stay on the queue that runs it, so it never runs twice at once. */
    q = work->queue;
    ret = 2;
  }
  if (q == nullptr) {
    return -EINVAL;
  }
  if (!queue_started(q)) {
    return -ENODEV;
  }
  // Draining refuses new items as well, even from handlers on this queue, so the pending list can
  // only shrink until it is empty.
  if (q->flags & ((1u << K_WORK_QUEUE_DRAIN_BIT) | (1u << K_WORK_QUEUE_PLUGGED_BIT))) {
    return -EBUSY;
  }
  z_waitq_ensure(&q->notifyq);
  work->queue = q;
  work->flags |= K_WORK_QUEUED;
  sys_slist_append(&q->pending, &work->node);
  unpend_first_locked(k, &q->notifyq, 0);
  return ret;
}

/* Releases the waiters of a work item that is no longer busy. Invoked with the lock held. */
void wake_work_waiters_locked(Kernel &k, k_work *work) {
  sys_dnode_t *n = sys_dlist_peek_head(&k.work_waiters);
  while (n) {
    // Fetched before the removal below unlinks n, and before the woken thread can end the stack
    // frame that holds the node.
    sys_dnode_t *next = sys_dlist_peek_next(&k.work_waiters, n);
    auto *w = CONTAINER_OF(n, WorkWaiter, node);
    // A flush waiter keeps sleeping if the handler queued or scheduled its item again; a cancel
    // waiter is released as soon as RUNNING is clear.
    bool done = w->flush ? (work->flags & (K_WORK_QUEUED | K_WORK_RUNNING | K_WORK_DELAYED)) == 0
                         : (work->flags & K_WORK_RUNNING) == 0;
    if (w->work == work && done) {
      sys_dlist_remove(n);
      w->sem->count = 1;
      unpend_first_locked(k, &w->sem->wait_q, 0);
    }
    n = next;
  }
}

[[noreturn]] void work_queue_loop(k_work_q *q) {
  Kernel &k = *g_kernel;
  for (;;) {
    Lock lk = enter();
    sys_snode_t *node = sys_slist_get(&q->pending);
    if (node == nullptr) {
      // An empty list also means no handler is active, since this same thread runs them. The drain
      // is therefore complete, and all drainq waiters are released together.
      if (q->flags & (1u << K_WORK_QUEUE_DRAIN_BIT)) {
        q->flags &= ~(1u << K_WORK_QUEUE_DRAIN_BIT);
        while (unpend_first_locked(k, &q->drainq, 0)) {
        }
      }
      pend_current_locked(k, lk, &q->notifyq, K_FOREVER);
      // A wake-up carries no item: a drain also wakes this thread with nothing new queued, so the
      // list is looked at again.
      continue;
    }
    k_work *work = CONTAINER_OF(node, k_work, node);
    // QUEUED is cleared before the handler runs so that the handler can submit its own item again;
    // the item then has both flags set.
    work->flags &= ~K_WORK_QUEUED;
    work->flags |= K_WORK_RUNNING;
    q->flags |= 1u << K_WORK_QUEUE_BUSY_BIT;
    k_work_handler_t handler = work->handler;
    lk.unlock();

    // Runs without the lock, so the handler may call the work functions or sleep. The item must
    // stay valid after the handler returns, because its flags are written below.
    handler(work);

    lk.lock();
    q->flags &= ~(1u << K_WORK_QUEUE_BUSY_BIT);
    // QUEUED and DELAYED are left alone: they may have been set by the handler or by another
    // thread meanwhile and belong to the next run.
    work->flags &= ~(K_WORK_RUNNING | K_WORK_CANCELING);
    wake_work_waiters_locked(k, work);
    bool yield = (q->flags & (1u << K_WORK_QUEUE_NO_YIELD_BIT)) == 0;
    lk.unlock();
    if (yield) {
      k_yield();
    }
  }
}

void work_queue_entry(void *p1, void *, void *) { work_queue_loop(static_cast<k_work_q *>(p1)); }

/* Delayable work's time-out: the delay is over, queue the item. */
void delayable_timeout_fn(_timeout *t) {
  auto *dw = CONTAINER_OF(t, k_work_delayable, timeout);
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  // The flag is tested under the lock, so an expiry that comes after a cancel has cleared it
  // submits nothing.
  if (dw->work.flags & K_WORK_DELAYED) {
    dw->work.flags &= ~K_WORK_DELAYED;
    submit_locked(k, dw->queue, &dw->work);
  }
}

/* Schedules dw; invoked with the lock held. */
int schedule_locked(Kernel &k, k_work_q *q, k_work_delayable *dw, k_timeout_t delay) {
  if (q == nullptr) {
    return -EINVAL;
  }
  // Kept for the time-out callback and for k_work_flush_delayable, which have no queue argument of
  // their own.
  dw->queue = q;
  if (delay.ticks == 0) {
    return submit_locked(k, q, &dw->work);
  }
  // Waiting forever arms no time-out, so the item stays idle and 0 is returned.
  if (delay.ticks == K_TICKS_FOREVER) {
    return 0;
  }
  dw->work.flags |= K_WORK_DELAYED;
  add_timeout_locked(k, &dw->timeout, delayable_timeout_fn, deadline_of_locked(k, delay));
  return 1;
}

/* Cancels a queued or delayed item; invoked with the lock held. Returns busy state. */
int cancel_locked(Kernel &k, k_work *work) {
  if (work->flags & K_WORK_QUEUED) {
    sys_slist_find_and_remove(&work->queue->pending, &work->node);
    work->flags &= ~K_WORK_QUEUED;
  }
  if (work->flags & K_WORK_DELAYED) {
    // Only schedule_locked sets DELAYED, and only on the work member of a k_work_delayable, so the
    // conversion to the outer type is valid here.
    auto *dw = k_work_delayable_from_work(work);
    abort_timeout_locked(k, &dw->timeout);
    work->flags &= ~K_WORK_DELAYED;
  }
  // A running handler is not interrupted. An item that runs and is queued again loses the queued
  // run and returns RUNNING and CANCELING; one that was only queued or delayed returns 0.
  if (work->flags & K_WORK_RUNNING) {
    work->flags |= K_WORK_CANCELING;
  }
  return static_cast<int>(work->flags & (K_WORK_RUNNING | K_WORK_CANCELING | K_WORK_QUEUED | K_WORK_DELAYED));
}

/* Waits until work is no longer running (or busy at all, for flush). Invoked with the lock held; may sleep. */
bool wait_for_work_locked(Kernel &k, Lock &lk, k_work *work, k_work_sync *sync, bool flush) {
  uint32_t busy = flush ? (K_WORK_QUEUED | K_WORK_RUNNING | K_WORK_DELAYED) : K_WORK_RUNNING;
  if ((work->flags & busy) == 0) {
    return false;
  }
  // Interrupts and callers without a current thread cannot sleep, so they get true while the item
  // is still busy.
  if (k_is_in_isr() || self() == nullptr) {
    return true;
  }
  z_waitq_init(&sync->sem.wait_q);
  sys_dlist_init(&sync->sem.poll_events);
  sync->sem.count = 0;
  sync->sem.limit = 1;
  // The waiter lives on this stack, and the semaphore in the caller's sync object. Both stay in
  // use until wake_work_waiters_locked unlinks the node, which is why the wait has no time limit.
  // Called from the item's own handler, it would block the one thread that can end the wait.
  WorkWaiter w{{nullptr, nullptr}, work, &sync->sem, flush};
  sys_dlist_append(&k.work_waiters, &w.node);
  pend_current_locked(k, lk, &sync->sem.wait_q, K_FOREVER);
  return true;
}

}  // namespace

namespace rtos {

void work_reset_for_run() {
  // Clears the started flag too, so submits get -ENODEV until sys_work_q_start has run.
  std::memset(&k_sys_work_q, 0, sizeof(k_sys_work_q));
}

void sys_work_q_start() {
  static const k_work_queue_config cfg = {"sysworkq", false, true};
  k_work_queue_init(&k_sys_work_q);
  k_work_queue_start(&k_sys_work_q, sys_work_q_stack, K_THREAD_STACK_SIZEOF(sys_work_q_stack), K_PRIO_COOP(15),
                     &cfg);
}

}  // namespace rtos

/* ---------------------------------------------------------- work items */

void k_work_init(k_work *work, k_work_handler_t handler) {
  std::memset(work, 0, sizeof(*work));
  work->handler = handler;
}

int k_work_busy_get(const k_work *work) {
  // Takes no lock, which lets k_work_cancel_sync call it with the lock held. For other callers the
  // result is a snapshot that may already be out of date.
  return static_cast<int>(__atomic_load_n(&work->flags, __ATOMIC_RELAXED) &
                          (K_WORK_RUNNING | K_WORK_CANCELING | K_WORK_QUEUED | K_WORK_DELAYED));
}

int k_work_submit_to_queue(k_work_q *queue, k_work *work) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  int ret = submit_locked(k, queue, work);
  reschedule_locked(k, lk);
  return ret;
}

int k_work_submit(k_work *work) { return k_work_submit_to_queue(&k_sys_work_q, work); }

bool k_work_flush(k_work *work, k_work_sync *sync) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  return wait_for_work_locked(k, lk, work, sync, true);
}

int k_work_cancel(k_work *work) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  return cancel_locked(k, work);
}

bool k_work_cancel_sync(k_work *work, k_work_sync *sync) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  // Read before cancelling, which clears the queued and delayed flags; an item that was merely
  // queued still reports true.
  bool was_busy = k_work_busy_get(work) != 0;
  cancel_locked(k, work);
  wait_for_work_locked(k, lk, work, sync, false);
  return was_busy;
}

/* --------------------------------------------------------- work queues */

void k_work_queue_init(k_work_q *queue) {
  std::memset(queue, 0, sizeof(*queue));
  sys_slist_init(&queue->pending);
  z_waitq_init(&queue->notifyq);
  z_waitq_init(&queue->drainq);
}

void k_work_queue_start(k_work_q *queue, k_thread_stack_t *stack, size_t stack_size, int prio,
                        const k_work_queue_config *cfg) {
  {
    Lock lk = enter();
    z_waitq_ensure(&queue->notifyq);
    z_waitq_ensure(&queue->drainq);
    // Set before the thread exists, so items can be submitted from here on; they wait in the
    // pending list.
    queue->flags |= 1u << K_WORK_QUEUE_STARTED_BIT;
    if (cfg && cfg->no_yield) {
      queue->flags |= 1u << K_WORK_QUEUE_NO_YIELD_BIT;
    }
  }
  uint32_t options = (cfg && cfg->essential) ? K_ESSENTIAL : 0;
  // Created with K_FOREVER so that it does not run yet; it is made ready below, after its name is
  // set.
  k_thread_create(&queue->thread, stack, stack_size, work_queue_entry, queue, nullptr, nullptr, prio, options,
                  K_FOREVER);
  if (cfg && cfg->name) {
    k_thread_name_set(&queue->thread, cfg->name);
  }
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  ready_thread_locked(k, queue->thread.impl);
  reschedule_locked(k, lk);
}

void k_work_queue_run(k_work_q *queue, const k_work_queue_config *cfg) {
  {
    Lock lk = enter();
    z_waitq_ensure(&queue->notifyq);
    z_waitq_ensure(&queue->drainq);
    // The calling thread becomes the queue's thread and stays in the loop, so this function does
    // not return.
    queue->thread.impl = self();
    queue->flags |= 1u << K_WORK_QUEUE_STARTED_BIT;
    if (cfg && cfg->no_yield) {
      queue->flags |= 1u << K_WORK_QUEUE_NO_YIELD_BIT;
    }
    if (cfg && cfg->essential) {
      self()->essential = true;
    }
  }
  if (cfg && cfg->name) {
    k_thread_name_set(nullptr, cfg->name);
  }
  work_queue_loop(queue);
}

int k_work_queue_drain(k_work_q *queue, bool plug) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  if (plug) {
    // Set even when the queue is idle and the call returns 0. Unlike the drain flag, which the
    // loop clears, it stays until k_work_queue_unplug.
    queue->flags |= 1u << K_WORK_QUEUE_PLUGGED_BIT;
  }
  if (sys_slist_is_empty(&queue->pending) && (queue->flags & (1u << K_WORK_QUEUE_BUSY_BIT)) == 0) {
    return 0;
  }
  queue->flags |= 1u << K_WORK_QUEUE_DRAIN_BIT;
  // The queue thread must pass through its empty-list branch to see the drain flag, so it is woken
  // in case it sleeps.
  unpend_first_locked(k, &queue->notifyq, 0);
  pend_current_locked(k, lk, &queue->drainq, K_FOREVER);
  return 1;
}

int k_work_queue_unplug(k_work_q *queue) {
  Lock lk = enter();
  if ((queue->flags & (1u << K_WORK_QUEUE_PLUGGED_BIT)) == 0) {
    return -EALREADY;
  }
  queue->flags &= ~(1u << K_WORK_QUEUE_PLUGGED_BIT);
  return 0;
}

/* ------------------------------------------------------ delayable work */

void k_work_init_delayable(k_work_delayable *dwork, k_work_handler_t handler) {
  std::memset(dwork, 0, sizeof(*dwork));
  dwork->work.handler = handler;
}

int k_work_delayable_busy_get(const k_work_delayable *dwork) { return k_work_busy_get(&dwork->work); }

k_ticks_t k_work_delayable_remaining_get(const k_work_delayable *dwork) {
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  if (!timeout_linked(&dwork->timeout)) {
    return 0;
  }
  k_ticks_t left = dwork->timeout.deadline - now_locked(k);
  return left > 0 ? left : 0;
}

int k_work_schedule_for_queue(k_work_q *queue, k_work_delayable *dwork, k_timeout_t delay) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  // A pending deadline is kept: with 50 ticks left, a call asking for 10 returns 0 and the 50
  // stand. k_work_reschedule_for_queue replaces the deadline instead. A running item with neither
  // flag can be scheduled again.
  if (dwork->work.flags & (K_WORK_QUEUED | K_WORK_DELAYED)) {
    return 0;
  }
  int ret = schedule_locked(k, queue, dwork, delay);
  reschedule_locked(k, lk);
  return ret;
}

int k_work_schedule(k_work_delayable *dwork, k_timeout_t delay) {
  return k_work_schedule_for_queue(&k_sys_work_q, dwork, delay);
}

int k_work_reschedule_for_queue(k_work_q *queue, k_work_delayable *dwork, k_timeout_t delay) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  if (dwork->work.flags & K_WORK_DELAYED) {
    abort_timeout_locked(k, &dwork->timeout);
    dwork->work.flags &= ~K_WORK_DELAYED;
  }
  // With zero delay a queued item keeps its place, and the submit is merged and returns 0. With
  // K_FOREVER it is taken off the queue and no time-out is armed, so the pending run is dropped.
  if (delay.ticks != 0 && (dwork->work.flags & K_WORK_QUEUED)) {
    /* A queued item moves to the new deadline. */
    sys_slist_find_and_remove(&dwork->work.queue->pending, &dwork->work.node);
    dwork->work.flags &= ~K_WORK_QUEUED;
  }
  int ret = schedule_locked(k, queue, dwork, delay);
  reschedule_locked(k, lk);
  return ret;
}

int k_work_reschedule(k_work_delayable *dwork, k_timeout_t delay) {
  return k_work_reschedule_for_queue(&k_sys_work_q, dwork, delay);
}

int k_work_cancel_delayable(k_work_delayable *dwork) { return k_work_cancel(&dwork->work); }

bool k_work_cancel_delayable_sync(k_work_delayable *dwork, k_work_sync *sync) {
  return k_work_cancel_sync(&dwork->work, sync);
}

bool k_work_flush_delayable(k_work_delayable *dwork, k_work_sync *sync) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  if (dwork->work.flags & K_WORK_DELAYED) {
    abort_timeout_locked(k, &dwork->timeout);
    dwork->work.flags &= ~K_WORK_DELAYED;
    // The rest of the delay is skipped: an item with 500 ticks left is queued now, and the wait
    // below lasts only until it has run.
    submit_locked(k, dwork->queue, &dwork->work);
  }
  return wait_for_work_locked(k, lk, &dwork->work, sync, true);
}

/* ---------------------------------------------------------------- timers */

namespace {

void timer_timeout_fn(_timeout *t) {
  auto *timer = CONTAINER_OF(t, k_timer, timeout);
  Kernel &k = *g_kernel;
  k_timer_expiry_t fn;
  {
    Lock lk(k.m);
    if (timer->period > 0) {
      // Counts from the old deadline, not from the current time, so late handling does not add up:
      // deadline 100 with period 10 gives 110 even if this runs at 103. Arming before the expiry
      // function also lets that function stop the timer.
      add_timeout_locked(k, &timer->timeout, timer_timeout_fn, t->deadline + timer->period);
    }
    timer->status++;
    fn = timer->expiry_fn;
    while (unpend_first_locked(k, &timer->wait_q, 0)) {
    }
  }
  if (fn) {
    // Called without the lock, so the expiry function may use the timer functions on its own
    // timer.
    fn(timer);
  }
}

}  // namespace

void k_timer_init(k_timer *timer, k_timer_expiry_t expiry_fn, k_timer_stop_t stop_fn) {
  std::memset(timer, 0, sizeof(*timer));
  timer->expiry_fn = expiry_fn;
  timer->stop_fn = stop_fn;
  z_waitq_init(&timer->wait_q);
}

void k_timer_start(k_timer *timer, k_timeout_t duration, k_timeout_t period) {
  Kernel &k = *g_kernel;
  {
    Lock lk = enter();
    z_waitq_ensure(&timer->wait_q);
    abort_timeout_locked(k, &timer->timeout);
    // A period of 0 marks a one-shot timer, and K_FOREVER is folded into it.
    timer->period = period.ticks == K_TICKS_FOREVER ? 0 : period.ticks;
    timer->status = 0;
    // The old time-out is already aborted and the count cleared, so starting with K_FOREVER leaves
    // the timer stopped.
    if (duration.ticks == K_TICKS_FOREVER) {
      return;
    }
    add_timeout_locked(k, &timer->timeout, timer_timeout_fn, deadline_of_locked(k, duration));
  }
  if (duration.ticks == 0) {
    boundary();
  }
}

void k_timer_stop(k_timer *timer) {
  Kernel &k = *g_kernel;
  bool was_active;
  {
    Lock lk = enter();
    was_active = abort_timeout_locked(k, &timer->timeout);
    // Threads in k_timer_status_sync are released without an expiry being counted, so they can
    // return 0.
    while (unpend_first_locked(k, &timer->wait_q, 0)) {
    }
  }
  if (was_active && timer->stop_fn) {
    timer->stop_fn(timer);
  }
}

uint32_t k_timer_status_get(k_timer *timer) {
  Lock lk = enter();
  uint32_t s = timer->status;
  // Read and cleared under one lock, so an expiry in between cannot be lost.
  timer->status = 0;
  return s;
}

uint32_t k_timer_status_sync(k_timer *timer) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  // Sleeps only if an expiry can still come; with a stopped timer, an uncollected count or in an
  // interrupt it returns at once.
  if (timer->status == 0 && timeout_linked(&timer->timeout) && !k_is_in_isr()) {
    pend_current_locked(k, lk, &timer->wait_q, K_FOREVER);
  }
  uint32_t s = timer->status;
  timer->status = 0;
  return s;
}

k_ticks_t k_timer_remaining_ticks(const k_timer *timer) {
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  if (!timeout_linked(&timer->timeout)) {
    return 0;
  }
  k_ticks_t left = timer->timeout.deadline - now_locked(k);
  // An armed timer reports at least 1, so 0 means not armed: deadline 500 at tick 500 gives 1. The
  // delayable counterpart gives 0 there.
  return left > 0 ? left : 1;
}

uint32_t k_timer_remaining_get(k_timer *timer) {
  // Rounds down, so less than a millisecond left reads as 0 although the timer is still armed.
  return static_cast<uint32_t>(k_ticks_to_ms_floor64(k_timer_remaining_ticks(timer)));
}
