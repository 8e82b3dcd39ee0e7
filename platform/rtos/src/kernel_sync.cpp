/*
 * Synchronisation objects: semaphores, mutexes, condition variables,
 * events, message queues, queues/FIFOs, memory slabs and polling.
 *
 * Each call is a kernel boundary: pending interrupts run first. Calls that
 * may block refuse to wait in interrupt context.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kernel_internal.h"

using namespace rtos;

namespace {

/* Enters a kernel call: runs pending interrupts, then takes the lock. */
Lock enter() {
  // Must come before the lock, because boundary() takes the same non-recursive mutex.
  boundary();
  return Lock(g_kernel->m);
}

// True when the caller must get an answer at once. A handler counts as such whatever time-out it
// passes.
bool no_wait(k_timeout_t t) { return t.ticks == 0 || k_is_in_isr(); }

void ensure_dlist(sys_dlist_t *l) {
  // A null link means the list was never initialised, as in a zeroed static object, so it is set
  // up on first use.
  if (l->next == nullptr) {
    sys_dlist_init(l);
  }
}

/* The lock-order check: the mutexes each thread holds, in the order taken,
 * and every "held before taken" pair seen. Its own host lock, so it works
 * whether or not the kernel lock is held. */
struct mutex_order {
  std::mutex m;
  // Tested without the mutex first, so the check costs one relaxed load while it is off.
  std::atomic<bool> on{false};
  std::map<const k_thread *, std::vector<const k_mutex *>> held;
  // Holds (A, B) when some thread held A while asking for B.
  std::set<std::pair<const k_mutex *, const k_mutex *>> seen;
  // Stores each pair with the smaller address first, so one conflict counts once whichever side
  // finds it.
  std::set<std::pair<const k_mutex *, const k_mutex *>> inverted;
};
// Allocated and never deleted, so it remains usable for host threads that still run while static
// objects are destroyed.
mutex_order &g_order = *new mutex_order;

/* A thread is about to take a mutex it does not own. */
void order_taking(const k_thread *me, const k_mutex *mutex) {
  if (!g_order.on.load(std::memory_order_relaxed)) {
    return;
  }
  std::lock_guard<std::mutex> g(g_order.m);
  for (const k_mutex *h : g_order.held[me]) {
    if (h == mutex) {
      continue;
    }
    g_order.seen.insert({h, mutex});
    // If one thread asks for B while holding A and another asks for A while holding B, both pairs
    // are present and an inversion is recorded, even if the two never actually block each other.
    if (g_order.seen.count({mutex, h})) {
      g_order.inverted.insert({std::min(h, mutex), std::max(h, mutex)});
    }
  }
}

void order_taken(const k_thread *me, const k_mutex *mutex) {
  if (!g_order.on.load(std::memory_order_relaxed)) {
    return;
  }
  std::lock_guard<std::mutex> g(g_order.m);
  // Recorded only once the mutex is owned, whereas the order pairs are noted before the wait.
  g_order.held[me].push_back(mutex);
}

void order_released(const k_thread *owner, const k_mutex *mutex) {
  if (!g_order.on.load(std::memory_order_relaxed)) {
    return;
  }
  std::lock_guard<std::mutex> g(g_order.m);
  auto &v = g_order.held[owner];
  // Searches the whole list because mutexes need not be released in reverse order. One taken
  // before the check was started is simply not found.
  if (auto it = std::find(v.begin(), v.end(), mutex); it != v.end()) {
    v.erase(it);
  }
}

}  // namespace

void rtos_mutex_order_check_start(void) {
  std::lock_guard<std::mutex> g(g_order.m);
  // Starts from nothing, so pairs from an earlier check cannot combine with new ones.
  g_order.held.clear();
  g_order.seen.clear();
  g_order.inverted.clear();
  g_order.on = true;
}

// Stops the recording but keeps the results, so the inversions can still be counted afterwards.
void rtos_mutex_order_check_stop(void) { g_order.on = false; }

size_t rtos_mutex_order_inversions(void) {
  std::lock_guard<std::mutex> g(g_order.m);
  return g_order.inverted.size();
}

/* ------------------------------------------------------------ spinlocks */

namespace {
std::atomic<size_t> g_spinlock_nestings{0};
}  // namespace

// Relaxed order is enough, since the number is a plain count that guards no other data.
void z_spinlock_nested(k_spinlock *) { g_spinlock_nestings.fetch_add(1, std::memory_order_relaxed); }

void rtos_spinlock_nesting_check_start(void) { g_spinlock_nestings.store(0, std::memory_order_relaxed); }

size_t rtos_spinlock_nestings(void) { return g_spinlock_nestings.load(std::memory_order_relaxed); }

/* ------------------------------------------------------------ semaphores */

int k_sem_init(k_sem *sem, unsigned int initial_count, unsigned int limit) {
  // Rejects a semaphore that could never be given, or that would start above its own limit.
  if (limit == 0 || initial_count > limit) {
    return -EINVAL;
  }
  z_waitq_init(&sem->wait_q);
  sys_dlist_init(&sem->poll_events);
  sem->count = initial_count;
  sem->limit = limit;
  return 0;
}

// Takes a unit if there is one, else waits. A thread woken with 0 already owns its unit, because
// k_sem_give passes it on without raising the count; there is nothing to check again.
int k_sem_take(k_sem *sem, k_timeout_t timeout) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&sem->wait_q);
  if (sem->count > 0) {
    sem->count--;
    return 0;
  }
  if (no_wait(timeout)) {
    return -EBUSY;
  }
  return pend_current_locked(k, lk, &sem->wait_q, timeout);
}

void k_sem_give(k_sem *sem) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&sem->wait_q);
  ensure_dlist(&sem->poll_events);
  // A waiter gets the unit directly, so a third thread cannot grab it first. The count and the
  // pollers are touched only when nobody waits.
  if (unpend_first_locked(k, &sem->wait_q, 0) == nullptr) {
    // A give at the limit leaves the count unchanged: with a limit of 1, two gives in a row allow
    // only one take.
    if (sem->count < sem->limit) {
      sem->count++;
    }
    poll_notify_locked(k, &sem->poll_events, K_POLL_STATE_SEM_AVAILABLE);
  }
  reschedule_locked(k, lk);
}

void k_sem_reset(k_sem *sem) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&sem->wait_q);
  sem->count = 0;
  // Waiters fail with -EAGAIN, the same result as a time-out, so they cannot tell the two apart.
  while (unpend_first_locked(k, &sem->wait_q, -EAGAIN)) {
  }
  reschedule_locked(k, lk);
}

unsigned int k_sem_count_get(k_sem *sem) { return __atomic_load_n(&sem->count, __ATOMIC_RELAXED); }

/* --------------------------------------------------------------- mutexes */

int k_mutex_init(k_mutex *mutex) {
  z_waitq_init(&mutex->wait_q);
  mutex->owner = nullptr;
  mutex->lock_count = 0;
  return 0;
}

// Recursive for its owner. Any other caller takes a free mutex at once or queues by priority.
int k_mutex_lock(k_mutex *mutex, k_timeout_t timeout) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&mutex->wait_q);
  k_thread *me = k_current_get();
  // The count is tested too, so that a caller without a kernel thread, whose handle is null, does
  // not match the null owner of a free mutex.
  if (mutex->owner == me && mutex->lock_count > 0) {
    mutex->lock_count++;
    return 0;
  }
  /* A lock that never waits cannot close a deadlock. */
  if (!no_wait(timeout)) {
    order_taking(me, mutex);
  }
  if (mutex->lock_count == 0) {
    mutex->owner = me;
    mutex->lock_count = 1;
    order_taken(me, mutex);
    return 0;
  }
  if (no_wait(timeout)) {
    return -EBUSY;
  }
  /* The unlocking owner hands the mutex over before waking us. */
  int rc = pend_current_locked(k, lk, &mutex->wait_q, timeout);
  // Owner and count were already set for this thread by the unlocking side, so only the order
  // record is still to do.
  if (rc == 0) {
    order_taken(me, mutex);
  }
  return rc;
}

int k_mutex_unlock(k_mutex *mutex) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&mutex->wait_q);
  if (mutex->lock_count == 0) {
    return -EINVAL;
  }
  // Only the owner may unlock. A mutex nobody holds has already been reported as -EINVAL.
  if (mutex->owner != k_current_get()) {
    return -EPERM;
  }
  // Inner unlocks of a recursive lock only count down: after three locks, the third unlock
  // releases it.
  if (--mutex->lock_count > 0) {
    return 0;
  }
  order_released(mutex->owner, mutex);
  // Ownership goes straight to the first waiter, so the mutex is never free in between and a
  // running thread cannot overtake the queue.
  k_kernel_thread *next = unpend_first_locked(k, &mutex->wait_q, 0);
  if (next) {
    mutex->owner = next->thread;
    mutex->lock_count = 1;
  } else {
    mutex->owner = nullptr;
  }
  reschedule_locked(k, lk);
  return 0;
}

/* ---------------------------------------------------- condition variables */

int k_condvar_init(k_condvar *cv) {
  z_waitq_init(&cv->wait_q);
  return 0;
}

int k_condvar_signal(k_condvar *cv) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&cv->wait_q);
  // With nobody waiting the signal is lost, since a condition variable keeps no memory of it.
  // Callers have to test their condition under the mutex.
  unpend_first_locked(k, &cv->wait_q, 0);
  reschedule_locked(k, lk);
  return 0;
}

// Wakes all waiters before it reschedules, and returns how many there were.
int k_condvar_broadcast(k_condvar *cv) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&cv->wait_q);
  int woken = 0;
  while (unpend_first_locked(k, &cv->wait_q, 0)) {
    woken++;
  }
  reschedule_locked(k, lk);
  return woken;
}

int k_condvar_wait(k_condvar *cv, k_mutex *mutex, k_timeout_t timeout) {
  Kernel &k = *g_kernel;
  int rc;
  {
    Lock lk = enter();
    z_waitq_ensure(&cv->wait_q);
    if (no_wait(timeout)) {
      // The mutex has not been touched yet, so the caller still holds it, as it does on every
      // other way out.
      return -EAGAIN;
    }
    /* Release the mutex completely and wait, atomically with respect to signals. */
    uint32_t depth = mutex->lock_count;
    mutex->lock_count = 0;
    k_kernel_thread *next = unpend_first_locked(k, &mutex->wait_q, 0);
    if (next) {
      mutex->owner = next->thread;
      mutex->lock_count = 1;
    } else {
      mutex->owner = nullptr;
    }
    // The kernel lock has been held since the mutex was given up, so a signal sent by the next
    // owner finds this thread already queued.
    rc = pend_current_locked(k, lk, &cv->wait_q, timeout);
    // k_mutex_lock enters the kernel by itself and would deadlock on the host lock if it were
    // still held.
    lk.unlock();
    k_mutex_lock(mutex, K_FOREVER);
    lk.lock();
    // Relocking gives a count of 1. The saved depth is put back so that the caller's nested
    // unlocks still balance.
    mutex->lock_count = depth;
  }
  return rc;
}

/* ---------------------------------------------------------------- events */

namespace {

constexpr uint32_t kEventWaitAll = 1u << 0;

// With bits 0b0110 set and 0b0011 desired, the any test succeeds on bit 1, but the all test fails
// because bit 0 is missing.
bool event_match(uint32_t events, uint32_t desired, bool all) {
  return all ? (events & desired) == desired : (events & desired) != 0;
}

/* Wakes every waiter whose condition the current bits meet. Invoked with the lock held. */
void event_wake_locked(Kernel &k, k_event *event) {
  k_kernel_thread *t = waitq_head(&event->wait_q);
  while (t) {
    // Fetched first, because waking t takes its node off this list and puts it on the ready queue.
    sys_dnode_t *nn = sys_dlist_peek_next(&event->wait_q.waitq, &t->qnode);
    uint32_t desired = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t->swap_data));
    if (event_match(event->events, desired, (t->swap_arg & kEventWaitAll) != 0)) {
      unpend_thread_locked(k, t, 0);
      // swap_data carries the desired bits in and the matched bits out. Writing it after the
      // wake-up is fine, as the waiter cannot run until the lock is released.
      t->swap_data = reinterpret_cast<void *>(static_cast<uintptr_t>(event->events & desired));
    }
    t = nn ? CONTAINER_OF(nn, k_kernel_thread, qnode) : nullptr;
  }
}

// Replaces only the bits selected by mask: with 0x0A set, events 0x05 and mask 0x0C leave 0x06.
// Returns the bits from before the change.
uint32_t event_update(k_event *event, uint32_t events, uint32_t mask) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&event->wait_q);
  uint32_t prev = event->events;
  /* Atomic: k_event_test reads the bits without the lock. */
  __atomic_store_n(&event->events, (prev & ~mask) | (events & mask), __ATOMIC_RELEASE);
  // Bits are not consumed by a wake-up, so one update can release several waiters.
  event_wake_locked(k, event);
  reschedule_locked(k, lk);
  return prev;
}

uint32_t event_wait(k_event *event, uint32_t events, bool reset, k_timeout_t timeout, bool all) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&event->wait_q);
  // The reset comes before the test, so only events posted from now on can satisfy this wait.
  if (reset) {
    __atomic_store_n(&event->events, 0u, __ATOMIC_RELEASE);
  }
  if (event_match(event->events, events, all)) {
    return event->events & events;
  }
  if (no_wait(timeout)) {
    return 0;
  }
  k_kernel_thread *me = self();
  me->swap_data = reinterpret_cast<void *>(static_cast<uintptr_t>(events));
  me->swap_arg = all ? kEventWaitAll : 0;
  int rc = pend_current_locked(k, lk, &event->wait_q, timeout);
  if (rc != 0) {
    // Zero stands for no match, which covers both a time-out and a call that may not wait.
    return 0;
  }
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(me->swap_data));
}

}  // namespace

void k_event_init(k_event *event) {
  z_waitq_init(&event->wait_q);
  event->events = 0;
}
// With the mask equal to the events, bits are only added. k_event_set uses a full mask and so
// replaces the whole word.
uint32_t k_event_post(k_event *event, uint32_t events) { return event_update(event, events, events); }
uint32_t k_event_set(k_event *event, uint32_t events) { return event_update(event, events, ~0u); }
uint32_t k_event_set_masked(k_event *event, uint32_t events, uint32_t mask) {
  return event_update(event, events, mask);
}
uint32_t k_event_clear(k_event *event, uint32_t events) { return event_update(event, 0, events); }
uint32_t k_event_wait(k_event *event, uint32_t events, bool reset, k_timeout_t timeout) {
  return event_wait(event, events, reset, timeout, false);
}
uint32_t k_event_test(k_event *event, uint32_t events) {
  boundary();
  // The acquire load pairs with the release stores of event_update, so data written before an
  // event was posted is visible to whoever sees the bit.
  return __atomic_load_n(&event->events, __ATOMIC_ACQUIRE) & events;
}
uint32_t k_event_wait_all(k_event *event, uint32_t events, bool reset, k_timeout_t timeout) {
  return event_wait(event, events, reset, timeout, true);
}

/* -------------------------------------------------------- message queues */

namespace {

// Readers and writers share one wait queue. A reader waits only on an empty queue and a writer
// only on a full one, so looking at the head's tag tells which kind is waiting.
constexpr uint32_t kMsgqWriter = 1;
constexpr uint32_t kMsgqReader = 2;

void msgq_copy_in_locked(k_msgq *q, const void *data) {
  std::memcpy(q->write_ptr, data, q->msg_size);
  q->write_ptr += q->msg_size;
  // The buffer is a ring. With 8-byte messages and room for 4, the pointer reaches offset 32 after
  // the last slot and goes back to 0.
  if (q->write_ptr == q->buffer_end) {
    q->write_ptr = q->buffer_start;
  }
  q->used_msgs++;
}

}  // namespace

void k_msgq_init(k_msgq *q, char *buffer, size_t msg_size, uint32_t max_msgs) {
  z_waitq_init(&q->wait_q);
  q->msg_size = msg_size;
  q->max_msgs = max_msgs;
  q->buffer_start = buffer;
  q->buffer_end = buffer + msg_size * max_msgs;
  q->read_ptr = buffer;
  q->write_ptr = buffer;
  q->used_msgs = 0;
}

int k_msgq_put(k_msgq *q, const void *data, k_timeout_t timeout) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&q->wait_q);
  if (q->used_msgs < q->max_msgs) {
    k_kernel_thread *reader = waitq_head(&q->wait_q);
    // A waiting reader means the ring is empty, so the message can go directly into the reader's
    // buffer without breaking the order.
    if (reader && reader->swap_arg == kMsgqReader) {
      std::memcpy(reader->swap_data, data, q->msg_size);
      unpend_thread_locked(k, reader, 0);
      reschedule_locked(k, lk);
      return 0;
    }
    msgq_copy_in_locked(q, data);
    return 0;
  }
  if (no_wait(timeout)) {
    return -ENOMSG;
  }
  k_kernel_thread *me = self();
  // Stores the caller's pointer, not a copy. k_msgq_get reads the message through it later, so the
  // data must stay valid while this call blocks.
  me->swap_data = const_cast<void *>(data);
  me->swap_arg = kMsgqWriter;
  return pend_current_locked(k, lk, &q->wait_q, timeout);
}

int k_msgq_put_front(k_msgq *q, const void *data) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&q->wait_q);
  // Never waits, unlike k_msgq_put: a full queue is an immediate -ENOMSG.
  if (q->used_msgs >= q->max_msgs) {
    return -ENOMSG;
  }
  k_kernel_thread *reader = waitq_head(&q->wait_q);
  if (reader && reader->swap_arg == kMsgqReader) {
    std::memcpy(reader->swap_data, data, q->msg_size);
    unpend_thread_locked(k, reader, 0);
    reschedule_locked(k, lk);
    return 0;
  }
  // Steps back one slot with wrap-around: with 8-byte messages and 4 slots, reading position 0
  // becomes offset 24.
  if (q->read_ptr == q->buffer_start) {
    q->read_ptr = q->buffer_end;
  }
  q->read_ptr -= q->msg_size;
  std::memcpy(q->read_ptr, data, q->msg_size);
  q->used_msgs++;
  return 0;
}

int k_msgq_get(k_msgq *q, void *data, k_timeout_t timeout) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&q->wait_q);
  if (q->used_msgs > 0) {
    std::memcpy(data, q->read_ptr, q->msg_size);
    q->read_ptr += q->msg_size;
    if (q->read_ptr == q->buffer_end) {
      q->read_ptr = q->buffer_start;
    }
    q->used_msgs--;
    // A waiting writer means the ring was full. Its message fills the slot just freed, behind the
    // older ones, which keeps the order of sending.
    k_kernel_thread *writer = waitq_head(&q->wait_q);
    if (writer && writer->swap_arg == kMsgqWriter) {
      msgq_copy_in_locked(q, writer->swap_data);
      unpend_thread_locked(k, writer, 0);
      reschedule_locked(k, lk);
    }
    return 0;
  }
  if (no_wait(timeout)) {
    return -ENOMSG;
  }
  k_kernel_thread *me = self();
  // The sender copies straight into this buffer before waking the thread, so a result of 0 means
  // the data is already there.
  me->swap_data = data;
  me->swap_arg = kMsgqReader;
  return pend_current_locked(k, lk, &q->wait_q, timeout);
}

int k_msgq_peek(k_msgq *q, void *data) {
  Lock lk = enter();
  if (q->used_msgs == 0) {
    return -ENOMSG;
  }
  std::memcpy(data, q->read_ptr, q->msg_size);
  return 0;
}

void k_msgq_purge(k_msgq *q) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&q->wait_q);
  k_kernel_thread *writer;
  // Blocked writers fail with -ENOMSG and their messages are dropped. The loop ends when the queue
  // is empty or a reader is at its head.
  while ((writer = waitq_head(&q->wait_q)) && writer->swap_arg == kMsgqWriter) {
    unpend_thread_locked(k, writer, -ENOMSG);
  }
  q->used_msgs = 0;
  // Equal pointers with a zero count describe an empty ring at any position, so the write pointer
  // need not move.
  q->read_ptr = q->write_ptr;
  reschedule_locked(k, lk);
}

uint32_t k_msgq_num_free_get(k_msgq *q) {
  Lock lk = enter();
  return q->max_msgs - q->used_msgs;
}

uint32_t k_msgq_num_used_get(k_msgq *q) {
  Lock lk = enter();
  return q->used_msgs;
}

/* ------------------------------------------------------ queues and FIFOs */

void k_queue_init(k_queue *queue) {
  sys_slist_init(&queue->data_q);
  z_waitq_init(&queue->wait_q);
  sys_dlist_init(&queue->poll_events);
}

namespace {

void queue_insert(k_queue *queue, void *data, bool front) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&queue->wait_q);
  ensure_dlist(&queue->poll_events);
  k_kernel_thread *waiter = waitq_head(&queue->wait_q);
  if (waiter) {
    // A waiter receives the item itself. It never enters the list, so it raises no poll event
    // either.
    waiter->swap_data = data;
    unpend_thread_locked(k, waiter, 0);
    reschedule_locked(k, lk);
    return;
  }
  // The start of the item serves as the list node. Items must have room for it there and must stay
  // valid while queued.
  auto *node = static_cast<sys_snode_t *>(data);
  if (front) {
    sys_slist_prepend(&queue->data_q, node);
  } else {
    sys_slist_append(&queue->data_q, node);
  }
  poll_notify_locked(k, &queue->poll_events, K_POLL_STATE_DATA_AVAILABLE);
  reschedule_locked(k, lk);
}

}  // namespace

void k_queue_append(k_queue *queue, void *data) { queue_insert(queue, data, false); }
void k_queue_prepend(k_queue *queue, void *data) { queue_insert(queue, data, true); }

void *k_queue_get(k_queue *queue, k_timeout_t timeout) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&queue->wait_q);
  if (!sys_slist_is_empty(&queue->data_q)) {
    return sys_slist_get(&queue->data_q);
  }
  if (no_wait(timeout)) {
    return nullptr;
  }
  k_kernel_thread *me = self();
  me->swap_data = nullptr;
  int rc = pend_current_locked(k, lk, &queue->wait_q, timeout);
  // A null result can mean a time-out or a cancelled wait, because k_queue_cancel_wait wakes with
  // 0 but leaves no item.
  return rc == 0 ? me->swap_data : nullptr;
}

// Returns whether the item was found in the list. An item already handed to a waiter is not in it.
bool k_queue_remove(k_queue *queue, void *data) {
  Lock lk = enter();
  return sys_slist_find_and_remove(&queue->data_q, static_cast<sys_snode_t *>(data));
}

int k_queue_is_empty(k_queue *queue) {
  Lock lk = enter();
  return sys_slist_is_empty(&queue->data_q) ? 1 : 0;
}

// Leaves the item queued, so another thread may still take it after this call returns.
void *k_queue_peek_head(k_queue *queue) {
  Lock lk = enter();
  return sys_slist_peek_head(&queue->data_q);
}

void k_queue_cancel_wait(k_queue *queue) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  z_waitq_ensure(&queue->wait_q);
  k_kernel_thread *waiter = waitq_head(&queue->wait_q);
  // Releases one waiter, the first in line. With nobody waiting the call leaves no trace for later
  // getters.
  if (waiter) {
    waiter->swap_data = nullptr;
    unpend_thread_locked(k, waiter, 0);
  }
  reschedule_locked(k, lk);
}

/* ---------------------------------------------------------- memory slabs */

int k_mem_slab_init(k_mem_slab *slab, void *buffer, size_t block_size, uint32_t num_blocks) {
  // A free block stores the link to the next one in its first bytes, so it has to hold a pointer
  // and keep the following blocks aligned for one.
  if (block_size < sizeof(void *) || (block_size % sizeof(void *)) != 0) {
    return -EINVAL;
  }
  z_waitq_init(&slab->wait_q);
  slab->num_blocks = num_blocks;
  slab->block_size = block_size;
  slab->buffer = static_cast<char *>(buffer);
  slab->free_list = nullptr;
  slab->num_used = 0;
  slab->max_used = 0;
  // Works from the last block to the first, so the list begins at the lowest address: three
  // 16-byte blocks link as offsets 0, 16, 32.
  for (uint32_t i = num_blocks; i-- > 0;) {
    char *blk = slab->buffer + i * block_size;
    *reinterpret_cast<char **>(blk) = slab->free_list;
    slab->free_list = blk;
  }
  return 0;
}

namespace {

/* Statically defined slabs build their free list on first use. Invoked with the lock held. */
void slab_lazy_init_locked(k_mem_slab *slab) {
  // An initialised wait queue has a non-null link, so this doubles as the mark that the free list
  // exists.
  if (slab->wait_q.waitq.next != nullptr) {
    return;
  }
  z_waitq_init(&slab->wait_q);
  slab->free_list = nullptr;
  for (uint32_t i = slab->num_blocks; i-- > 0;) {
    char *blk = slab->buffer + i * slab->block_size;
    *reinterpret_cast<char **>(blk) = slab->free_list;
    slab->free_list = blk;
  }
}

}  // namespace

int k_mem_slab_alloc(k_mem_slab *slab, void **mem, k_timeout_t timeout) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  slab_lazy_init_locked(slab);
  if (slab->free_list) {
    char *blk = slab->free_list;
    slab->free_list = *reinterpret_cast<char **>(blk);
    slab->num_used++;
    // Tracks the highest number of blocks in use at one time; freeing does not lower it.
    if (slab->num_used > slab->max_used) {
      slab->max_used = slab->num_used;
    }
    *mem = blk;
    return 0;
  }
  *mem = nullptr;
  if (no_wait(timeout)) {
    return -ENOMEM;
  }
  k_kernel_thread *me = self();
  // On success the freeing thread has left its block in swap_data. On a time-out the caller keeps
  // the null stored above.
  int rc = pend_current_locked(k, lk, &slab->wait_q, timeout);
  if (rc == 0) {
    *mem = me->swap_data;
  }
  return rc;
}

void k_mem_slab_free(k_mem_slab *slab, void *mem) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  slab_lazy_init_locked(slab);
  k_kernel_thread *waiter = waitq_head(&slab->wait_q);
  if (waiter) {
    // The block changes hands without touching the free list. num_used stays the same, since one
    // user simply replaces another.
    waiter->swap_data = mem;
    unpend_thread_locked(k, waiter, 0);
    reschedule_locked(k, lk);
    return;
  }
  *static_cast<char **>(mem) = slab->free_list;
  slab->free_list = static_cast<char *>(mem);
  slab->num_used--;
}

uint32_t k_mem_slab_num_free_get(k_mem_slab *slab) {
  Lock lk = enter();
  // A static slab that was never used has to pass through this before its blocks can be counted or
  // taken.
  slab_lazy_init_locked(slab);
  return slab->num_blocks - slab->num_used;
}

uint32_t k_mem_slab_num_used_get(k_mem_slab *slab) {
  Lock lk = enter();
  return slab->num_used;
}

/* --------------------------------------------------------------- polling */

struct _poller {
  // Holds the one thread inside k_poll. All its events point to the same poller.
  _wait_q_t wq;
  // Makes sure the thread is woken once, however many of its events become ready before it runs.
  bool fired;
};

namespace rtos {

void poll_notify_locked(Kernel &k, sys_dlist_t *events, uint32_t state) {
  // The object's list was never set up, so nobody can be polling it.
  if (events->next == nullptr) {
    return;
  }
  sys_dnode_t *n;
  // Empties the list: every poller is told, and each event has to be registered again by a new
  // k_poll. The pollers then compete for the object, as nothing is reserved for them.
  while ((n = sys_dlist_get(events)) != nullptr) {
    auto *ev = CONTAINER_OF(n, k_poll_event, _node);
    // Set even if the poller has already fired, so that k_poll can return with several events
    // marked.
    ev->state |= state;
    _poller *p = ev->poller;
    if (p && !p->fired) {
      p->fired = true;
      unpend_first_locked(k, &p->wq, 0);
    }
  }
}

}  // namespace rtos

namespace {

/* Readiness of one event now. Invoked with the lock held. */
uint32_t poll_event_ready_locked(k_poll_event *ev) {
  switch (ev->type) {
    case K_POLL_TYPE_SIGNAL:
      return ev->signal->signaled ? K_POLL_STATE_SIGNALED : 0;
    case K_POLL_TYPE_SEM_AVAILABLE:
      return ev->sem->count > 0 ? K_POLL_STATE_SEM_AVAILABLE : 0;
    case K_POLL_TYPE_DATA_AVAILABLE:
      return !sys_slist_is_empty(&ev->queue->data_q) ? K_POLL_STATE_DATA_AVAILABLE : 0;
    default:
      // An event of any other type never becomes ready, and poll_event_list gives no list for it,
      // so k_poll in effect skips it.
      return 0;
  }
}

sys_dlist_t *poll_event_list(k_poll_event *ev) {
  switch (ev->type) {
    case K_POLL_TYPE_SIGNAL:
      return &ev->signal->poll_events;
    case K_POLL_TYPE_SEM_AVAILABLE:
      return &ev->sem->poll_events;
    case K_POLL_TYPE_DATA_AVAILABLE:
      return &ev->queue->poll_events;
    default:
      return nullptr;
  }
}

}  // namespace

void k_poll_event_init(k_poll_event *event, uint32_t type, int mode, void *obj) {
  sys_dnode_init(&event->_node);
  event->poller = nullptr;
  event->tag = 0;
  event->type = type;
  event->state = K_POLL_STATE_NOT_READY;
  event->mode = static_cast<uint32_t>(mode);
  event->obj = obj;
}

// Checks all events first and returns at once if any is ready. Otherwise it registers each one
// with its object, sleeps on a single poller and unregisters them all before it returns.
int k_poll(k_poll_event *events, int num_events, k_timeout_t timeout) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  bool any = false;
  for (int i = 0; i < num_events; i++) {
    // Overwrites whatever an earlier poll left, so an event array can be used again without being
    // reset.
    events[i].state = poll_event_ready_locked(&events[i]);
    any |= events[i].state != 0;
  }
  if (any) {
    return 0;
  }
  if (no_wait(timeout)) {
    return -EAGAIN;
  }
  // Lives on this thread's stack, which is sound only because the loop after the wait cuts every
  // reference to it.
  _poller poller;
  z_waitq_init(&poller.wq);
  poller.fired = false;
  for (int i = 0; i < num_events; i++) {
    sys_dlist_t *list = poll_event_list(&events[i]);
    if (list) {
      ensure_dlist(list);
      events[i].poller = &poller;
      sys_dlist_append(list, &events[i]._node);
    }
  }
  int rc = pend_current_locked(k, lk, &poller.wq, timeout);
  for (int i = 0; i < num_events; i++) {
    // Events that fired were already taken off their lists by poll_notify_locked. The others are
    // still linked and would otherwise point to a poller that no longer exists.
    if (sys_dnode_is_linked(&events[i]._node)) {
      sys_dlist_remove(&events[i]._node);
    }
    events[i].poller = nullptr;
  }
  return rc == 0 ? 0 : -EAGAIN;
}

void k_poll_signal_init(k_poll_signal *sig) {
  sys_dlist_init(&sig->poll_events);
  sig->signaled = 0;
  sig->result = 0;
}

// A raised signal stays raised, and each k_poll on it returns at once until this is called.
void k_poll_signal_reset(k_poll_signal *sig) { sig->signaled = 0; }

void k_poll_signal_check(k_poll_signal *sig, unsigned int *signaled, int *result) {
  *signaled = sig->signaled;
  *result = sig->result;
}

int k_poll_signal_raise(k_poll_signal *sig, int result) {
  Kernel &k = *g_kernel;
  Lock lk = enter();
  ensure_dlist(&sig->poll_events);
  sig->result = result;
  // Stays set even when no thread is polling, so a later k_poll still sees the signal.
  sig->signaled = 1;
  poll_notify_locked(k, &sig->poll_events, K_POLL_STATE_SIGNALED);
  reschedule_locked(k, lk);
  return 0;
}
