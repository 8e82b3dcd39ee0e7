/*
 * The scheduler of the single simulated CPU: threads, the ready queue,
 * context switches between host threads, interrupt delivery at kernel
 * boundaries, kernel time (virtual or real) with its time-outs, init
 * levels, fatal errors, reboot and the kernel run itself.
 */
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kernel_internal.h"

namespace rtos {

// Simulates one CPU by letting a single host thread at a time act as Kernel::current while the
// others sleep on their own condition variable under the kernel mutex. A blocking call queues its
// thread and enters swap_locked, which wakes the next ready thread or runs the idle loop on the
// caller's own host thread. Handlers run inside boundary() or that idle loop, with the mutex
// released and isr_depth raised. Functions ending in _locked need the mutex held. A run starts in
// rtos_kernel_run, passes through the init steps to main, and ends in rtos_kernel_halt, which
// parks its caller.
Kernel *g_kernel = nullptr;
// Count of outside agents still working. While it is above zero, virtual time does not jump ahead
// in the idle loop.
std::atomic<int> g_outside_busy{0};

namespace {

// Stays null on host threads that the kernel did not start, which is how kernel calls recognise a
// foreign caller.
thread_local k_kernel_thread *tls_self = nullptr;

constexpr int kMaxProbes = 16;
// A null fn marks a free slot in g_probes.
struct Probe {
  rtos_idle_probe_t fn;
  void *arg;
};
std::mutex g_probe_mutex;
Probe g_probes[kMaxProbes];

init_entry *g_init_list = nullptr;
rtos_reset_hook_t g_reset_hook = nullptr;

int64_t wall_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

k_ticks_t wall_ticks(Kernel &k) {
  // Multiplies before dividing to keep sub-second precision, and rounds down: with 1000 ticks per
  // second, 1,500,000 ns gives tick 1.
  return (wall_ns() - k.wall_start_ns) * CONFIG_SYS_CLOCK_TICKS_PER_SEC / 1000000000;
}

k_kernel_thread *thread_of(sys_dnode_t *n) { return CONTAINER_OF(n, k_kernel_thread, qnode); }

/* Inserts t into a priority-ordered list, after all threads of equal or higher priority. */
void insert_by_prio(sys_dlist_t *list, k_kernel_thread *t) {
  // A lower number means a higher priority. With 1, 3, 3 queued, a new 2 goes before the first 3,
  // while a new 3 goes to the end, which keeps equal priorities first come, first served.
  for (sys_dnode_t *n = sys_dlist_peek_head(list); n; n = sys_dlist_peek_next(list, n)) {
    if (thread_of(n)->prio > t->prio) {
      sys_dlist_insert(n, &t->qnode);
      return;
    }
  }
  sys_dlist_append(list, &t->qnode);
}

/* Parks the calling host thread for good (its run has ended). */
[[noreturn]] void park_forever(Lock &lk) {
  // Nobody else can reach this local variable, so no notify ends the wait. Waiting still releases
  // the kernel lock, which the other threads need.
  std::condition_variable cv;
  for (;;) {
    cv.wait(lk);
  }
}

bool outside_input_pending() {
  if (g_outside_busy.load() > 0) {
    return true;
  }
  // Held while the probes run, so a probe must not register or unregister probes itself: that
  // would deadlock on this mutex.
  std::lock_guard<std::mutex> g(g_probe_mutex);
  for (auto &p : g_probes) {
    if (p.fn && p.fn(p.arg)) {
      return true;
    }
  }
  return false;
}

/* Highest-priority pending, enabled interrupt line, or -1. Invoked with the lock held. */
int next_irq_locked(Kernel &k) {
  uint64_t pend = k.irq_pending.load();
  int best = -1;
  unsigned int best_prio = ~0u;
  while (pend) {
    int line = __builtin_ctzll(pend);
    pend &= pend - 1;
    const IrqLine &l = k.irqs[line];
    // The strict comparison lets the lower line number win a tie. A disabled line is passed over
    // but keeps its pending bit, so it can be delivered once enabled.
    if (l.enabled && l.handler && l.prio < best_prio) {
      best = line;
      best_prio = l.prio;
    }
  }
  return best;
}

/* Runs due time-outs and pending interrupts, in interrupt context. Returns
 * whether anything ran. Invoked with the lock held; releases it around
 * handlers. */
bool run_interrupts_locked(Kernel &k, Lock &lk) {
  bool ran = false;
  for (;;) {
    if (k.halted) {
      park_forever(lk);
    }
    // Handlers do not nest, and irq_lock holds back time-outs as well as interrupts. Both stay
    // queued for a later boundary.
    if (k.irq_depth > 0 || k.isr_depth > 0) {
      return ran;
    }
    k_ticks_t now = now_locked(k);
    sys_dnode_t *head = sys_dlist_peek_head(&k.timeouts);
    if (head) {
      _timeout *t = CONTAINER_OF(head, _timeout, node);
      if (t->deadline <= now) {
        sys_dlist_remove(&t->node);
        sys_dnode_t *nh = sys_dlist_peek_head(&k.timeouts);
        // Refreshed before the handler runs, because boundary() reads this copy without the lock
        // to decide whether anything is due.
        k.next_deadline = nh ? CONTAINER_OF(nh, _timeout, node)->deadline : INT64_MAX;
        k.isr_depth++;
        lk.unlock();
        // Runs unlocked because time-out functions such as thread_timeout_fn take the kernel lock
        // themselves.
        t->fn(t);
        lk.lock();
        k.isr_depth--;
        ran = true;
        // Starts over, since the handler may have changed the time-out list. Due time-outs
        // therefore all run before the next interrupt line is served.
        continue;
      }
    }
    int line = next_irq_locked(k);
    if (line < 0) {
      return ran;
    }
    // Cleared before the handler runs, so that a raise during the handler sets the bit again and
    // leads to another pass.
    k.irq_pending.fetch_and(~(1ull << line));
    // Copied because the lock is dropped for the call, and irq_connect_dynamic may rewrite the
    // table entry meanwhile.
    IrqLine l = k.irqs[line];
    k.isr_depth++;
    lk.unlock();
    l.handler(l.arg);
    lk.lock();
    k.isr_depth--;
    ran = true;
  }
}

/* Gives the CPU to the next ready thread; runs the idle loop while none is
 * ready. Returns when the calling thread holds the CPU again, or at once
 * for an exiting thread. Invoked with the lock held. */
void swap_locked(Kernel &k, Lock &lk, bool exiting) {
  k_kernel_thread *me = tls_self;
  if (me && !exiting) {
    // The interrupt lock depth belongs to the thread: it is saved here and loaded again when the
    // thread is next picked.
    me->irq_depth = k.irq_depth;
  }
  for (;;) {
    if (k.halted) {
      park_forever(lk);
    }
    sys_dnode_t *n = sys_dlist_peek_head(&k.ready_q);
    if (n) {
      k_kernel_thread *next = thread_of(n);
      sys_dlist_remove(n);
      next->state = ThreadState::kRunning;
      k.current = next;
      k.irq_depth = next->irq_depth;
      // The caller can pick itself, either when it yields with no better candidate or when it
      // became ready while running the idle loop. It already has the CPU, so nobody needs waking.
      if (next == me) {
        return;
      }
      next->cv.notify_one();
      if (exiting) {
        return;
      }
      // The predicate covers a switch back that happens before this thread sleeps. Waiting
      // releases the kernel lock, which lets the chosen thread go on.
      me->cv.wait(lk, [&] { return k.current == me || k.halted; });
      if (k.halted) {
        park_forever(lk);
      }
      return;
    }
    /* Idle: nothing is ready. Deliver interrupts and time; else wait. */
    k.current = nullptr;
    // A thread that blocks inside irq_lock must not keep interrupts off while the CPU idles. Its
    // own depth was saved above.
    k.irq_depth = 0;
    if (run_interrupts_locked(k, lk)) {
      continue;
    }
    if (k.mode == RTOS_TIME_VIRTUAL) {
      // Probes are outside code and run without the kernel lock, so they may call functions that
      // take it, such as rtos_kick.
      lk.unlock();
      bool pending = outside_input_pending();
      lk.lock();
      if (pending) {
        // Outside work is under way, so virtual time stands still and the loop looks again after
        // at most 200 microseconds of real time.
        k.idle_cv.wait_for(lk, std::chrono::microseconds(200));
        continue;
      }
      // Checked again because an interrupt or a kick may have arrived while the lock was released
      // for the probes.
      if (k.irq_pending.load() != 0 || k.kicked) {
        k.kicked = false;
        continue;
      }
      sys_dnode_t *head = sys_dlist_peek_head(&k.timeouts);
      if (head) {
        // With nothing else to do, virtual time jumps to the next deadline: from tick 100 with a
        // deadline at 250, now becomes 250 and the next pass fires it. std::max keeps the clock
        // from running backwards when the deadline has already passed.
        k.now = std::max(k.now, CONTAINER_OF(head, _timeout, node)->deadline);
        continue;
      }
      k.idle_cv.wait(lk, [&] { return k.irq_pending.load() != 0 || k.kicked || k.halted; });
      k.kicked = false;
    } else {
      if (k.irq_pending.load() != 0 || k.kicked) {
        k.kicked = false;
        continue;
      }
      sys_dnode_t *head = sys_dlist_peek_head(&k.timeouts);
      if (head) {
        k_ticks_t dl = CONTAINER_OF(head, _timeout, node)->deadline;
        // For a deadline 5 ticks away at 1000 ticks per second this gives 5,000,000 ns. A result
        // of zero or less skips the wait, and the next pass runs the time-out.
        int64_t wait_ns = (dl - now_locked(k)) * 1000000000 / CONFIG_SYS_CLOCK_TICKS_PER_SEC;
        if (wait_ns > 0) {
          k.idle_cv.wait_for(lk, std::chrono::nanoseconds(wait_ns + 30000));
        }
      } else {
        k.idle_cv.wait(lk, [&] { return k.irq_pending.load() != 0 || k.kicked || k.halted; });
      }
      k.kicked = false;
    }
  }
}

/* Host entry of every firmware thread. */
void host_thread_main(k_kernel_thread *t) {
  Kernel &k = *t->kernel;
  tls_self = t;
  {
    Lock lk(k.m);
    // The host thread exists from creation on, but runs no firmware code until the scheduler makes
    // it current.
    t->cv.wait(lk, [&] { return k.current == t || k.halted; });
    if (k.halted) {
      park_forever(lk);
    }
    k.irq_depth = t->irq_depth;
  }
  boundary();
  t->entry(t->p1, t->p2, t->p3);
  Lock lk(k.m);
  if (t->essential) {
    // Released first because the panic path ends in rtos_kernel_halt, which takes the same lock.
    lk.unlock();
    k_panic();
  }
  t->state = ThreadState::kDead;
  // Readies every joiner with result 0. The record itself is not freed here, so a later
  // k_thread_join can still read kDead.
  while (unpend_first_locked(k, &t->join_q, 0)) {
  }
  // With exiting set this returns after handing the CPU over, and the host thread then ends.
  swap_locked(k, lk, true);
}

// Ends a wait, a sleep or a delayed start. It is called without the lock, so another wake-up may
// get in first; the state test then makes this a no-op.
void thread_timeout_fn(_timeout *to) {
  k_kernel_thread *t = CONTAINER_OF(to, k_kernel_thread, timeout);
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  if (t->state == ThreadState::kPending || t->state == ThreadState::kSleeping || t->state == ThreadState::kNew) {
    if (t->pended_on) {
      sys_dlist_remove(&t->qnode);
      t->pended_on = nullptr;
    }
    // Tells the blocked call that its time ran out, as opposed to a wake-up through
    // unpend_thread_locked, which stores its own result.
    t->swap_retval = -EAGAIN;
    ready_thread_locked(k, t);
  }
}

// Links the public k_thread to a new kernel-side record. The stack size is only stored for
// queries, since the host stack is sized separately.
k_kernel_thread *new_thread_record(Kernel &k, k_thread *thread, const char *name, int prio, size_t stack) {
  auto *t = new k_kernel_thread();
  t->kernel = &k;
  t->thread = thread;
  thread->impl = t;
  t->prio = prio;
  std::snprintf(t->name, sizeof(t->name), "%s", name ? name : "");
  t->stack_size = stack;
  t->state = ThreadState::kNew;
  // Both nodes start unlinked, so that the linked tests and removals elsewhere work on a thread
  // that was never queued.
  sys_dnode_init(&t->qnode);
  sys_dnode_init(&t->timeout.node);
  z_waitq_init(&t->join_q);
  return t;
}

void start_host_thread(k_kernel_thread *t) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  /* Host code (libc, sanitizers) needs far more stack than the firmware's figure. */
  pthread_attr_setstacksize(&attr, 1024 * 1024);
  // No one joins these host threads, so detaching lets the system reclaim each one when it ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  pthread_create(
      &tid, &attr,
      [](void *arg) -> void * {
        host_thread_main(static_cast<k_kernel_thread *>(arg));
        return nullptr;
      },
      t);
  pthread_attr_destroy(&attr);
}

struct RunArgs {
  int (*main_fn)(void);
  Kernel *k;
};

k_thread g_main_thread;

// Collects the registered steps of one level, up to the size of the array, then sorts and runs
// them on the calling thread.
void run_init_level(int level) {
  /* Steps run by priority, then name, for a fixed order independent of link order. */
  constexpr int kMaxSteps = 256;
  init_entry *steps[kMaxSteps];
  int n = 0;
  for (init_entry *e = g_init_list; e && n < kMaxSteps; e = e->next) {
    if (e->level == level) {
      steps[n++] = e;
    }
  }
  std::sort(steps, steps + n, [](const init_entry *a, const init_entry *b) {
    return a->prio != b->prio ? a->prio < b->prio : std::strcmp(a->name, b->name) < 0;
  });
  for (int i = 0; i < n; i++) {
    steps[i]->init_fn();
  }
}

// Runs on the main thread itself, so init steps can use kernel calls. PRE_KERNEL steps come before
// the work queue starts, the later levels after it.
void main_thread_entry(void *a, void *, void *) {
  auto *args = static_cast<RunArgs *>(a);
  Kernel &k = *args->k;
  run_init_level(PRE_KERNEL_1);
  run_init_level(PRE_KERNEL_2);
  {
    Lock lk(k.m);
    // While this flag is set, reschedule_locked does nothing, so a thread created by an early step
    // becomes ready but cannot preempt the init sequence.
    k.pre_kernel = false;
  }
  sys_work_q_start();
  run_init_level(POST_KERNEL);
  run_init_level(APPLICATION);
  int rc = args->main_fn ? args->main_fn() : 0;
  // Returning from main ends the whole run, even if other threads are still active. The call does
  // not return.
  rtos_kernel_halt(rc);
}

}  // namespace

k_kernel_thread *self() { return tls_self; }

k_ticks_t now_locked(Kernel &k) {
  if (k.mode == RTOS_TIME_REAL) {
    return wall_ticks(k);
  }
  return k.now;
}

k_ticks_t deadline_of_locked(Kernel &k, k_timeout_t timeout) {
  // A negative count is treated as zero: at tick 100, 5 gives 105 and -1 gives 100. Callers check
  // for K_TICKS_FOREVER themselves.
  return now_locked(k) + (timeout.ticks < 0 ? 0 : timeout.ticks);
}

// The caller must have taken t off its wait queue first, because the same qnode links it into the
// ready queue. Ready, running and dead threads are left alone, so a repeated wake-up does no harm.
void ready_thread_locked(Kernel &k, k_kernel_thread *t) {
  if (t->state == ThreadState::kReady || t->state == ThreadState::kRunning || t->state == ThreadState::kDead) {
    return;
  }
  // Cancels a time-out that is still armed, so it cannot end some later wait of this thread.
  abort_timeout_locked(k, &t->timeout);
  t->state = ThreadState::kReady;
  insert_by_prio(&k.ready_q, t);
  if (k.current == nullptr) {
    k.idle_cv.notify_all();
  }
}

k_kernel_thread *waitq_head(_wait_q_t *wq) {
  if (z_wait_q_empty(wq)) {
    return nullptr;
  }
  return thread_of(sys_dlist_peek_head(&wq->waitq));
}

void unpend_thread_locked(Kernel &k, k_kernel_thread *t, int retval) {
  if (t->pended_on) {
    sys_dlist_remove(&t->qnode);
    t->pended_on = nullptr;
  }
  // Becomes the return value of pend_current_locked in the woken thread once it gets the CPU.
  t->swap_retval = retval;
  ready_thread_locked(k, t);
}

k_kernel_thread *unpend_first_locked(Kernel &k, _wait_q_t *wq, int retval) {
  k_kernel_thread *t = waitq_head(wq);
  if (t) {
    unpend_thread_locked(k, t, retval);
  }
  return t;
}

// Blocks the caller on wq, or as a plain sleeper when wq is null, and returns with the lock held
// again. The lock is held from the caller's own check until the thread is queued, so no wake-up is
// lost in between.
int pend_current_locked(Kernel &k, Lock &lk, _wait_q_t *wq, k_timeout_t timeout) {
  k_kernel_thread *me = tls_self;
  if (me == nullptr || k.isr_depth > 0 || k.current != me) {
    /* Interrupt handlers and foreign host threads never block. */
    return -EAGAIN;
  }
  if (wq) {
    z_waitq_ensure(wq);
    insert_by_prio(&wq->waitq, me);
    me->pended_on = wq;
    me->state = ThreadState::kPending;
  } else {
    me->state = ThreadState::kSleeping;
  }
  // Preset to the time-out result; a waker overwrites it before the thread runs again.
  me->swap_retval = -EAGAIN;
  if (timeout.ticks != K_TICKS_FOREVER) {
    add_timeout_locked(k, &me->timeout, thread_timeout_fn, deadline_of_locked(k, timeout));
  }
  swap_locked(k, lk, false);
  return me->swap_retval;
}

// Hands the CPU to a more urgent ready thread, if there is one. In interrupt context it does
// nothing, and boundary() calls it after the handlers are done.
void reschedule_locked(Kernel &k, Lock &lk) {
  k_kernel_thread *me = tls_self;
  if (k.pre_kernel || k.isr_depth > 0 || me == nullptr || k.current != me || me->sched_locked > 0) {
    return;
  }
  sys_dnode_t *n = sys_dlist_peek_head(&k.ready_q);
  if (n == nullptr) {
    return;
  }
  k_kernel_thread *next = thread_of(n);
  /* Cooperative (negative-priority) threads are never preempted. */
  if (next->prio < me->prio && me->prio >= 0) {
    me->state = ThreadState::kReady;
    // The preempted thread queues behind others of its priority. A running 5 gives way to a ready
    // 3, but not to another 5.
    insert_by_prio(&k.ready_q, me);
    swap_locked(k, lk, false);
  }
}

void add_timeout_locked(Kernel &k, _timeout *t, _timeout_func_t fn, k_ticks_t deadline) {
  // Arming an armed time-out moves it, since one node cannot be in the list twice.
  if (timeout_linked(t)) {
    sys_dlist_remove(&t->node);
  }
  t->fn = fn;
  t->deadline = deadline;
  sys_dnode_t *n;
  for (n = sys_dlist_peek_head(&k.timeouts); n; n = sys_dlist_peek_next(&k.timeouts, n)) {
    // Stops at the first later deadline, so time-outs with equal deadlines fire in the order they
    // were armed.
    if (CONTAINER_OF(n, _timeout, node)->deadline > deadline) {
      break;
    }
  }
  if (n) {
    sys_dlist_insert(n, &t->node);
  } else {
    sys_dlist_append(&k.timeouts, &t->node);
  }
  sys_dnode_t *head = sys_dlist_peek_head(&k.timeouts);
  // Mirrors the head of the list for the lock-free test in boundary(), so each change to the list
  // has to refresh it.
  k.next_deadline = CONTAINER_OF(head, _timeout, node)->deadline;
  k.idle_cv.notify_all();
}

// Returns false if the time-out was not armed or was already taken off the list to fire.
bool abort_timeout_locked(Kernel &k, _timeout *t) {
  if (!timeout_linked(t)) {
    return false;
  }
  sys_dlist_remove(&t->node);
  sys_dnode_t *head = sys_dlist_peek_head(&k.timeouts);
  k.next_deadline = head ? CONTAINER_OF(head, _timeout, node)->deadline : INT64_MAX;
  return true;
}

// The point where a running thread takes interrupts and may be preempted. Firmware code that makes
// no kernel call is not interrupted.
void boundary() {
  Kernel *kp = g_kernel;
  if (kp == nullptr || tls_self == nullptr) {
    return;
  }
  Kernel &k = *kp;
  // Fast path without the lock for the common case that nothing is pending or due. After a halt it
  // is skipped, so the current thread goes on to run_interrupts_locked and is parked there.
  if (k.irq_pending.load(std::memory_order_relaxed) == 0 &&
      (k.mode == RTOS_TIME_VIRTUAL ? k.now < k.next_deadline.load(std::memory_order_relaxed)
                                   : wall_ticks(k) < k.next_deadline.load(std::memory_order_relaxed)) &&
      !k.halted) {
    return;
  }
  Lock lk(k.m);
  if (k.current != tls_self) {
    return;
  }
  if (run_interrupts_locked(k, lk)) {
    reschedule_locked(k, lk);
  }
}

}  // namespace rtos

using namespace rtos;

/* ------------------------------------------------------------- time */

int64_t k_uptime_ticks(void) {
  Kernel *k = g_kernel;
  if (!k) {
    return 0;
  }
  if (k->mode == RTOS_TIME_REAL) {
    return wall_ticks(*k);
  }
  // Read atomically because this call takes no lock.
  return __atomic_load_n(&k->now, __ATOMIC_RELAXED);
}
int64_t k_uptime_get(void) { return k_ticks_to_ms_floor64(k_uptime_ticks()); }
// Keeps the low 32 bits, so the millisecond value wraps after about 49.7 days.
uint32_t k_uptime_get_32(void) { return static_cast<uint32_t>(k_uptime_get()); }
// The cycle counter is the tick counter here, so its resolution is one tick.
uint32_t k_cycle_get_32(void) { return static_cast<uint32_t>(k_uptime_ticks()); }
// Also moves the reference: with 100 stored and the time at 130 it returns 30 and stores 130,
// ready for the next call.
int64_t k_uptime_delta(int64_t *reftime) {
  int64_t now = k_uptime_get();
  int64_t d = now - *reftime;
  *reftime = now;
  return d;
}

/* ---------------------------------------------------------- threads */

k_tid_t k_thread_create(k_thread *thread, k_thread_stack_t *, size_t stack_size, k_thread_entry_t entry, void *p1,
                        void *p2, void *p3, int prio, uint32_t options, k_timeout_t delay) {
  Kernel &k = *g_kernel;
  k_kernel_thread *t = new_thread_record(k, thread, "", prio, stack_size);
  t->entry = entry;
  t->p1 = p1;
  t->p2 = p2;
  t->p3 = p3;
  t->essential = (options & K_ESSENTIAL) != 0;
  // Safe ahead of the lock because the new host thread waits in host_thread_main until it is made
  // current.
  start_host_thread(t);
  Lock lk(k.m);
  // The thread stays in kNew with no time-out, so it does not run until something readies it.
  if (delay.ticks == K_TICKS_FOREVER) {
    return thread;
  }
  if (delay.ticks > 0) {
    add_timeout_locked(k, &t->timeout, thread_timeout_fn, deadline_of_locked(k, delay));
    return thread;
  }
  ready_thread_locked(k, t);
  // A new thread of higher priority may run before this call returns to its creator.
  reschedule_locked(k, lk);
  return thread;
}

int k_thread_name_set(k_tid_t thread, const char *name) {
  // A null handle names the calling thread.
  k_kernel_thread *t = thread ? thread->impl : tls_self;
  if (!t) {
    return -EINVAL;
  }
  std::snprintf(t->name, sizeof(t->name), "%s", name ? name : "");
  return 0;
}

const char *k_thread_name_get(k_tid_t thread) { return thread && thread->impl ? thread->impl->name : ""; }

k_tid_t k_current_get(void) {
  k_kernel_thread *t = tls_self;
  return t ? t->thread : nullptr;
}

int k_thread_priority_get(k_tid_t thread) { return thread->impl->prio; }

void k_thread_priority_set(k_tid_t thread, int prio) {
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  k_kernel_thread *t = thread->impl;
  t->prio = prio;
  // A queued thread is taken out and inserted again, because both kinds of queue are sorted by
  // priority. A running thread is in neither, so the new number is enough.
  if (t->state == ThreadState::kReady) {
    sys_dlist_remove(&t->qnode);
    insert_by_prio(&k.ready_q, t);
  } else if (t->state == ThreadState::kPending && t->pended_on) {
    sys_dlist_remove(&t->qnode);
    insert_by_prio(&t->pended_on->waitq, t);
  }
  reschedule_locked(k, lk);
}

bool k_thread_is_essential(k_tid_t thread) { return thread->impl->essential; }
size_t k_thread_stack_size_get(k_tid_t thread) { return thread->impl->stack_size; }
void k_thread_system_pool_assign(k_tid_t) {}

// Kills a thread in whatever state it is: takes it off its queue, cancels its time-out and
// releases its joiners with 0.
void k_thread_abort(k_tid_t thread) {
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  k_kernel_thread *t = thread->impl;
  if (t->state == ThreadState::kDead) {
    return;
  }
  if (t->essential) {
    lk.unlock();
    k_panic();
  }
  if (t->state == ThreadState::kReady) {
    sys_dlist_remove(&t->qnode);
  } else if (t->pended_on) {
    sys_dlist_remove(&t->qnode);
    t->pended_on = nullptr;
  }
  abort_timeout_locked(k, &t->timeout);
  t->state = ThreadState::kDead;
  while (unpend_first_locked(k, &t->join_q, 0)) {
  }
  if (t == tls_self) {
    // Unlike host_thread_main, an aborted thread is still deep in firmware code. It must not
    // return there, so it is parked once the CPU has been handed over.
    swap_locked(k, lk, true);
    park_forever(lk);
  }
  reschedule_locked(k, lk);
}

// Gives 0 for a dead thread, -EBUSY for a zero time-out and -EDEADLK for a thread joining itself.
// Otherwise it waits on join_q, where a time-out gives -EAGAIN.
int k_thread_join(k_tid_t thread, k_timeout_t timeout) {
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  k_kernel_thread *t = thread->impl;
  if (t->state == ThreadState::kDead) {
    return 0;
  }
  if (timeout.ticks == 0) {
    return -EBUSY;
  }
  if (t == tls_self) {
    return -EDEADLK;
  }
  return pend_current_locked(k, lk, &t->join_q, timeout);
}

int32_t k_sleep(k_timeout_t timeout) {
  boundary();
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  if (timeout.ticks == 0) {
    k_kernel_thread *me = tls_self;
    if (me && k.current == me && k.isr_depth == 0) {
      // A zero sleep is a yield: the caller goes behind the ready threads of its own priority, and
      // gets the CPU straight back if none is ahead of it.
      me->state = ThreadState::kReady;
      insert_by_prio(&k.ready_q, me);
      swap_locked(k, lk, false);
    }
    return 0;
  }
  k_ticks_t deadline = deadline_of_locked(k, timeout);
  int rc = pend_current_locked(k, lk, nullptr, timeout);
  // -EAGAIN means the full time passed, while 0 comes from k_wakeup and leads to the remaining
  // time being returned. Woken at tick 120 with a deadline of 150, at 1000 ticks per second, the
  // result is 30 ms.
  if (rc == -EAGAIN || timeout.ticks == K_TICKS_FOREVER) {
    return 0;
  }
  k_ticks_t left = deadline - now_locked(k);
  return left > 0 ? static_cast<int32_t>(k_ticks_to_ms_floor64(left)) : 0;
}

int32_t k_msleep(int32_t ms) { return k_sleep(K_MSEC(ms)); }
int32_t k_usleep(int32_t us) { return k_sleep(K_USEC(us)); }

void k_wakeup(k_tid_t thread) {
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  k_kernel_thread *t = thread->impl;
  // Affects plain sleepers only; a thread pending on an object keeps waiting.
  if (t->state == ThreadState::kSleeping) {
    t->swap_retval = 0;
    ready_thread_locked(k, t);
    reschedule_locked(k, lk);
  }
}

void k_yield(void) { k_sleep(K_NO_WAIT); }

void k_busy_wait(uint32_t usec) {
  Kernel &k = *g_kernel;
  if (k.mode == RTOS_TIME_VIRTUAL) {
    /* Give outside agents the real time they need to answer what the
     * firmware is waiting for, then let the virtual clock move on. */
    for (int i = 0; i < 20000 && g_outside_busy.load() > 0; i++) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    {
      Lock lk(k.m);
      // Rounds up, so that even a short wait moves the clock. A firmware loop polling with tiny
      // delays would otherwise never see its time limit pass.
      k.now += k_us_to_ticks_ceil64(usec);
    }
    boundary();
    return;
  }
  int64_t end = wall_ns() + static_cast<int64_t>(usec) * 1000;
  while (wall_ns() < end) {
    // Interrupts are served while spinning, and a more urgent thread may take over.
    boundary();
    std::this_thread::yield();
  }
  boundary();
}

bool k_is_in_isr(void) {
  Kernel *k = g_kernel;
  // Handlers borrow the host thread of a firmware thread, so a foreign host thread gets false even
  // while one is running.
  return k && k->isr_depth > 0 && tls_self != nullptr;
}
bool k_is_preempt_thread(void) { return !k_is_in_isr() && tls_self && tls_self->prio >= 0; }

void k_sched_lock(void) {
  if (tls_self) {
    tls_self->sched_locked++;
  }
}
void k_sched_unlock(void) {
  if (tls_self && tls_self->sched_locked > 0) {
    tls_self->sched_locked--;
    Kernel &k = *g_kernel;
    Lock lk(k.m);
    // While an outer lock remains this returns at once. The last unlock lets a waiting thread of
    // higher priority in.
    reschedule_locked(k, lk);
  }
}

/* ------------------------------------------------------- interrupts */

void irq_connect_dynamic(unsigned int irq, unsigned int priority, isr_t routine, const void *parameter, uint32_t) {
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  if (irq >= CONFIG_NUM_IRQS) {
    return;
  }
  // Leaves the enabled flag as it is, so connecting a handler does not enable its line.
  k.irqs[irq].handler = routine;
  k.irqs[irq].arg = parameter;
  k.irqs[irq].prio = priority;
}

void irq_enable(unsigned int irq) {
  Kernel &k = *g_kernel;
  {
    Lock lk(k.m);
    if (irq < CONFIG_NUM_IRQS) {
      k.irqs[irq].enabled = true;
    }
  }
  // Called after the lock is released, because boundary() takes it. A request already pending on
  // this line can be delivered here.
  boundary();
}

void irq_disable(unsigned int irq) {
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  if (irq < CONFIG_NUM_IRQS) {
    k.irqs[irq].enabled = false;
  }
}

bool irq_is_enabled(unsigned int irq) {
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  return irq < CONFIG_NUM_IRQS && k.irqs[irq].enabled;
}

void irq_priority_set(unsigned int irq, unsigned int prio, uint32_t) {
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  if (irq < CONFIG_NUM_IRQS) {
    k.irqs[irq].prio = prio;
  }
}

unsigned int irq_priority_get(unsigned int irq) {
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  return irq < CONFIG_NUM_IRQS ? k.irqs[irq].prio : 0;
}

void NVIC_SetPendingIRQ(unsigned int irq) {
  Kernel *k = g_kernel;
  if (!k || irq >= CONFIG_NUM_IRQS) {
    return;
  }
  // The bit is set before the lock is taken. Notifying under the lock then ensures that an idle
  // loop between its check and its sleep does not miss it.
  k->irq_pending.fetch_or(1ull << irq);
  std::lock_guard<std::mutex> g(k->m);
  k->idle_cv.notify_all();
}

void NVIC_ClearPendingIRQ(unsigned int irq) {
  Kernel *k = g_kernel;
  if (k && irq < CONFIG_NUM_IRQS) {
    k->irq_pending.fetch_and(~(1ull << irq));
  }
}

bool NVIC_GetPendingIRQ(unsigned int irq) {
  Kernel *k = g_kernel;
  return k && irq < CONFIG_NUM_IRQS && (k->irq_pending.load() & (1ull << irq)) != 0;
}

unsigned int irq_lock(void) {
  Kernel *k = g_kernel;
  if (!k) {
    return 0;
  }
  /* Only the CPU holder changes the depth, so no lock is needed. */
  return k->irq_depth++;
}

void irq_unlock(unsigned int key) {
  Kernel *k = g_kernel;
  if (!k) {
    return;
  }
  k->irq_depth = key;
  // Once fully unlocked, interrupts held back meanwhile are delivered. Inside a handler they are
  // left to the loop that called it.
  if (key == 0 && k->isr_depth == 0) {
    boundary();
  }
}

/* --------------------------------------------------- outside agents */

void rtos_outside_busy(void) { g_outside_busy.fetch_add(1); }

void rtos_outside_idle(void) {
  g_outside_busy.fetch_sub(1);
  rtos_kick();
}

void rtos_kick(void) {
  Kernel *k = g_kernel;
  if (!k) {
    return;
  }
  std::lock_guard<std::mutex> g(k->m);
  // The flag stays set until the idle loop consumes it, so a kick that arrives while the CPU is
  // busy is not lost.
  k->kicked = true;
  k->idle_cv.notify_all();
}

void rtos_register_idle_probe(rtos_idle_probe_t probe, void *arg) {
  std::lock_guard<std::mutex> g(g_probe_mutex);
  for (auto &p : g_probes) {
    // Takes the first free slot. If all are in use, the call changes nothing.
    if (!p.fn) {
      p = {probe, arg};
      return;
    }
  }
}

void rtos_unregister_idle_probe(rtos_idle_probe_t probe, void *arg) {
  // Probes run under this mutex, so once this function returns the removed probe is neither
  // running nor called again.
  std::lock_guard<std::mutex> g(g_probe_mutex);
  for (auto &p : g_probes) {
    if (p.fn == probe && p.arg == arg) {
      p = {nullptr, nullptr};
    }
  }
}

/* ------------------------------------------------------ init levels */

void z_init_register(init_entry *entry) {
  // Takes no lock and prepends, leaving the list in reverse order of registration; run_init_level
  // sorts it later.
  entry->next = g_init_list;
  g_init_list = entry;
}

/* ------------------------------------------------- fatal and reboot */

extern "C" __attribute__((weak)) void k_sys_fatal_error_handler(unsigned int reason, const arch_esf *) {
  std::fprintf(stderr, "Halting system (fatal error %u)\n", reason);
  // The hook and the device reset are both optional, and either may end the run itself. If they
  // return, the halt below does.
  if (g_reset_hook) {
    g_reset_hook(SYS_REBOOT_WARM, RTOS_EXIT_FATAL | reason);
  }
  if (sim_device_reset) {
    sim_device_reset(SYS_REBOOT_WARM, RTOS_EXIT_FATAL | static_cast<int>(reason));
  }
  rtos_kernel_halt(RTOS_EXIT_FATAL | static_cast<int>(reason));
}

void z_fatal_error(unsigned int reason, const arch_esf *esf) {
  std::fprintf(stderr, ">>> FATAL ERROR %u in thread %s\n", reason, tls_self ? tls_self->name : "?");
  k_sys_fatal_error_handler(reason, esf);
  // The handler above is a weak symbol that firmware may replace. If the replacement returns, the
  // run still ends here.
  rtos_kernel_halt(RTOS_EXIT_FATAL | static_cast<int>(reason));
}

void z_assert_fail(const char *file, int line, const char *expr) {
  std::fprintf(stderr, "ASSERTION FAIL [%s] @ %s:%d\n", expr, file, line);
  z_fatal_error(K_ERR_KERNEL_PANIC, nullptr);
}

void rtos_set_reset_hook(rtos_reset_hook_t hook) { g_reset_hook = hook; }

void sys_reboot(int type) {
  if (g_reset_hook) {
    g_reset_hook(type, 0);
  }
  if (sim_device_reset) {
    sim_device_reset(type, type == SYS_REBOOT_COLD ? RTOS_EXIT_REBOOT_COLD : RTOS_EXIT_REBOOT_WARM);
  }
  rtos_kernel_halt(type == SYS_REBOOT_COLD ? RTOS_EXIT_REBOOT_COLD : RTOS_EXIT_REBOOT_WARM);
}

/* ------------------------------------------------------- kernel run */

void rtos_kernel_halt(int code) {
  /* Outside a kernel run (a fatal error in plain host code) there is no run
   * to end and no thread to park: the program stops here. */
  if (g_kernel == nullptr) {
    std::fflush(nullptr);
    std::abort();
  }
  Kernel &k = *g_kernel;
  Lock lk(k.m);
  // The first halt decides the exit code. Later callers are only parked.
  if (!k.halted) {
    k.halted = true;
    k.run_code = code;
    k.run_done = true;
    k.run_done_cv.notify_all();
    k.idle_cv.notify_all();
  }
  park_forever(lk);
}

bool rtos_kernel_running(void) { return g_kernel && !g_kernel->halted; }

rtos_time_mode rtos_time_mode_get(void) { return g_kernel ? g_kernel->mode : RTOS_TIME_VIRTUAL; }

int rtos_kernel_run(int (*main_fn)(void), rtos_time_mode mode) {
  /* Each run gets fresh kernel state; the previous one (and any thread
   * parked in it) is left behind on purpose. */
  auto *k = new Kernel();
  k->mode = mode;
  k->wall_start_ns = wall_ns();
  g_kernel = k;
  work_reset_for_run();
  if (sim_bridge_bind) {
    sim_bridge_bind(rtos_bridge_ops_get());
  }

  // Static because the main host thread reads it by pointer.
  static RunArgs args;
  args = {main_fn, k};
  k_kernel_thread *t = new_thread_record(*k, &g_main_thread, "main", 0, 4096);
  t->entry = main_thread_entry;
  t->p1 = &args;
  t->essential = false;
  {
    Lock lk(k->m);
    // The main thread skips the ready queue and is made current directly, before its host thread
    // exists, so it finds the CPU already its own.
    t->state = ThreadState::kRunning;
    k->current = t;
  }
  start_host_thread(t);
  {
    Lock lk(k->m);
    t->cv.notify_one();
    // The caller of the run sleeps here as a foreign host thread until rtos_kernel_halt sets
    // run_done.
    k->run_done_cv.wait(lk, [&] { return k->run_done; });
  }
  return k->run_code;
}

const rtos_bridge_ops *rtos_bridge_ops_get(void) {
  // Static, so the pointer handed to the device side stays valid across runs.
  static const rtos_bridge_ops ops = {
      NVIC_SetPendingIRQ, NVIC_ClearPendingIRQ, NVIC_GetPendingIRQ, irq_enable, irq_disable, irq_is_enabled,
      irq_priority_set, irq_priority_get, rtos_outside_busy, rtos_outside_idle, rtos_kick,
      rtos_register_idle_probe, rtos_unregister_idle_probe, k_uptime_ticks,
      rtos_outside_alarm_set,
  };
  return &ops;
}
