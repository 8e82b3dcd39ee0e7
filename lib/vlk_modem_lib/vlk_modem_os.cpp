/*
 * The modem library's OS port on the kernel: owns the semaphore and mutex
 * pools, the sleeping-thread list and per-thread event monitor behind the
 * timed wait, the library and transmit heaps, and the binding of the IPC
 * interrupt to the chip's IPC driver.
 */
#include "vlk_modem_os.h"

#include <cerrno>
#include <cstdint>

#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "soc/memmap.h"
#include "vlk_modem.h"
#include "vlkx_ipc.h"

// Lets modem library threads sleep until an event or time-out, and lends the library semaphores,
// one mutex and two heaps. A timed wait compares the thread's last seen count with a global event
// counter: a difference returns at once, a match puts a record on a list and blocks. Notify
// advances the counter, then wakes the matching records; shutdown wakes them all. The boot step
// must have set up the list and counter before a wait or notify, and the heaps need
// vlk_modem_os_init before an allocation.
k_heap vlk_modem_lib_heap;
k_heap vlk_modem_lib_shmem_heap;

namespace {

// With more waiting threads than entries, eviction costs the evicted thread one early return from
// its next wait, not a lost event.
constexpr size_t kMonitorEntries = 10;
constexpr unsigned int kIpcIrqPrio = 1;

alignas(8) uint8_t library_heap_buf[VLK_MODEM_OS_LIB_HEAP_SIZE];

struct {
  k_sem sems[VLK_MODEM_OS_SEM_COUNT];
  // Counts slots handed out. It never goes down, so a slot stays with its handle for good.
  uint8_t used;
} vlk_modem_os_sems;

struct {
  k_mutex mutex;
  uint8_t used;
} vlk_modem_os_mutexes;

// Lives on the waiting thread's stack, so it must leave the list before vlk_modem_os_timedwait
// returns.
struct sleeping_thread {
  sys_snode_t node;
  k_sem sem;
  uint32_t context;
};

sys_slist_t sleeping_threads;
atomic_t rpc_event_cnt;

struct thread_monitor_entry {
  k_tid_t id;
  int cnt;
};
thread_monitor_entry thread_event_monitor[kMonitorEntries];

/* Interrupts locked and no switch while a list walk gives semaphores. */
struct walk_guard {
  unsigned int key;
  // A switch in mid-walk would let a woken thread unlink its record and leave the walk on a dead
  // node.
  walk_guard() : key(irq_lock()) { k_sched_lock(); }
  ~walk_guard() {
    k_sched_unlock();
    irq_unlock(key);
  }
};

k_timeout_t ms_to_timeout(int ms) {
  if (ms == VLK_MODEM_OS_FOREVER) {
    return K_FOREVER;
  }
  // Rounds up so that a wait is not shorter than asked; negative values other than the forever
  // mark become no wait.
  return K_TICKS(k_ms_to_ticks_ceil64(ms < 0 ? 0 : ms));
}

bool in_sem_pool(const void *p) {
  auto *s = static_cast<const k_sem *>(p);
  return s >= vlk_modem_os_sems.sems && s < vlk_modem_os_sems.sems + VLK_MODEM_OS_SEM_COUNT;
}

/* The monitor entry of a thread; a thread new to the table takes a free
 * entry or evicts the one furthest behind, and counts as having missed an
 * event. Invoked with interrupts locked. */
thread_monitor_entry *thread_monitor_entry_get(k_tid_t thread) {
  int now = static_cast<int>(atomic_get(&rpc_event_cnt));
  thread_monitor_entry *taken = nullptr;
  for (auto &e : thread_event_monitor) {
    if (e.id == thread) {
      return &e;
    }
    if (!taken && e.id == nullptr) {
      taken = &e;
    }
  }
  if (!taken) {
    taken = &thread_event_monitor[0];
    uint32_t behind = 0;
    for (auto &e : thread_event_monitor) {
      // Unsigned subtraction keeps the lag right when the counter wraps: now 2 and cnt -3 give 5.
      uint32_t lag = static_cast<uint32_t>(now) - static_cast<uint32_t>(e.cnt);
      if (lag > behind) {
        behind = lag;
        taken = &e;
      }
    }
  }
  taken->id = thread;
  // One behind, so the caller sees an event pending and checks its condition before it first
  // sleeps.
  taken->cnt = now - 1;
  return taken;
}

/* The IPC line's handler: the chip driver's dispatch. Interrupt context. */
void ipc_isr(const void *) { vlkx_ipc_irq_handler(); }

/* Boot step, first among the library's units. */
int on_init(void) {
  sys_slist_init(&sleeping_threads);
  atomic_set(&rpc_event_cnt, 0);
  for (auto &e : thread_event_monitor) {
    e = {};
  }
  IRQ_CONNECT(SOC_IRQ_IPC, kIpcIrqPrio, ipc_isr, nullptr, 0);
  return 0;
}

}  // namespace

SYS_INIT_NAMED(vlk_modem_os_on_init, on_init, POST_KERNEL, 0);

void vlk_modem_os_init(void) {
  // Initialising again forgets every block handed out before; none of those may be freed
  // afterwards.
  k_heap_init(&vlk_modem_lib_heap, library_heap_buf, sizeof(library_heap_buf));
  k_heap_init(&vlk_modem_lib_shmem_heap, soc_host_ptr(VLK_MODEM_OS_SHMEM_TX_BASE), VLK_MODEM_OS_SHMEM_TX_SIZE);
}

// A woken waiter returns -ESHUTDOWN only if the library already reads as uninitialised when it
// runs.
void vlk_modem_os_shutdown(void) {
  walk_guard guard;
  for (sys_snode_t *n = sys_slist_peek_head(&sleeping_threads); n; n = sys_slist_peek_next(n)) {
    k_sem_give(&CONTAINER_OF(n, sleeping_thread, node)->sem);
  }
}

void *vlk_modem_os_alloc(size_t bytes) { return k_heap_alloc(&vlk_modem_lib_heap, bytes, K_NO_WAIT); }
void vlk_modem_os_free(void *mem) { k_heap_free(&vlk_modem_lib_heap, mem); }
void *vlk_modem_os_shm_tx_alloc(size_t bytes) { return k_heap_alloc(&vlk_modem_lib_shmem_heap, bytes, K_NO_WAIT); }
void vlk_modem_os_shm_tx_free(void *mem) { k_heap_free(&vlk_modem_lib_shmem_heap, mem); }

int vlk_modem_os_sem_init(void **sem, unsigned int initial_count, unsigned int limit) {
  // *sem is read first: a handle from this pool is reset in place, anything else takes a new slot.
  if (!in_sem_pool(*sem)) {
    __ASSERT(vlk_modem_os_sems.used < VLK_MODEM_OS_SEM_COUNT, "out of modem library semaphores");
    *sem = &vlk_modem_os_sems.sems[vlk_modem_os_sems.used++];
  }
  return k_sem_init(static_cast<k_sem *>(*sem), initial_count, limit);
}

int vlk_modem_os_sem_take(void *sem, int timeout) {
  __ASSERT(in_sem_pool(sem), "not a modem library semaphore");
  // Every kernel failure, a busy semaphore included, comes back as -EAGAIN.
  return k_sem_take(static_cast<k_sem *>(sem), ms_to_timeout(timeout)) == 0 ? 0 : -EAGAIN;
}

void vlk_modem_os_sem_give(void *sem) {
  __ASSERT(in_sem_pool(sem), "not a modem library semaphore");
  k_sem_give(static_cast<k_sem *>(sem));
}

int vlk_modem_os_mutex_init(void **mutex) {
  // Passing the same handle again initialises the mutex anew without claiming a second one.
  if (*mutex != &vlk_modem_os_mutexes.mutex) {
    __ASSERT(!vlk_modem_os_mutexes.used, "a second modem library mutex");
    vlk_modem_os_mutexes.used = 1;
    *mutex = &vlk_modem_os_mutexes.mutex;
  }
  return k_mutex_init(static_cast<k_mutex *>(*mutex));
}

int vlk_modem_os_mutex_lock(void *mutex, int timeout) {
  __ASSERT(mutex == &vlk_modem_os_mutexes.mutex, "not the modem library mutex");
  return k_mutex_lock(static_cast<k_mutex *>(mutex), ms_to_timeout(timeout)) == 0 ? 0 : -EAGAIN;
}

int vlk_modem_os_mutex_unlock(void *mutex) {
  __ASSERT(mutex == &vlk_modem_os_mutexes.mutex, "not the modem library mutex");
  return k_mutex_unlock(static_cast<k_mutex *>(mutex));
}

int vlk_modem_os_timedwait(uint32_t context, int32_t *timeout) {
  if (!vlk_modem_is_initialized()) {
    return -ESHUTDOWN;
  }
  int64_t start = k_uptime_ticks();
  if (*timeout == 0) {
    // Returns before the monitor is touched, so a pending event stays pending for the next real
    // wait.
    k_yield();
    return -EAGAIN;
  }
  if (*timeout < 0) {
    *timeout = VLK_MODEM_OS_FOREVER;
  }

  sleeping_thread rec;
  k_sem_init(&rec.sem, 0, 1);
  rec.context = context;
  bool sleep;
  {
    // Check and append share one lock: an event comes either before, and changes the count, or
    // after, and finds the record.
    unsigned int key = irq_lock();
    thread_monitor_entry *e = thread_monitor_entry_get(k_current_get());
    int now = static_cast<int>(atomic_get(&rpc_event_cnt));
    sleep = e->cnt == now;
    if (sleep) {
      sys_slist_append(&sleeping_threads, &rec.node);
    } else {
      // The count covers all contexts, so an event for another context also ends this wait early;
      // callers must recheck their condition.
      e->cnt = now;
    }
    irq_unlock(key);
  }
  if (!sleep) {
    return 0;
  }

  (void)k_sem_take(&rec.sem, ms_to_timeout(*timeout));
  {
    unsigned int key = irq_lock();
    sys_slist_find_and_remove(&sleeping_threads, &rec.node);
    // Looked up afresh because another thread may have evicted the entry during the sleep.
    thread_monitor_entry_get(k_current_get())->cnt = static_cast<int>(atomic_get(&rpc_event_cnt));
    irq_unlock(key);
  }

  if (!vlk_modem_is_initialized()) {
    return -ESHUTDOWN;
  }
  if (*timeout == VLK_MODEM_OS_FOREVER) {
    return 0;
  }
  // With a time-out of 100 and 30 ms elapsed, *timeout becomes 70 and the result is 0; at 100 ms
  // or more it becomes 0 with -EAGAIN.
  int64_t elapsed = k_ticks_to_ms_floor64(k_uptime_ticks()) - k_ticks_to_ms_floor64(start);
  int64_t left = *timeout - elapsed;
  *timeout = static_cast<int32_t>(left > 0 ? left : 0);
  return *timeout == 0 ? -EAGAIN : 0;
}

void vlk_modem_os_event_notify(uint32_t context) {
  // Counted before the walk: otherwise a thread that checked in between would sleep through this
  // event.
  atomic_inc(&rpc_event_cnt);
  walk_guard guard;
  for (sys_snode_t *n = sys_slist_peek_head(&sleeping_threads); n; n = sys_slist_peek_next(n)) {
    auto *rec = CONTAINER_OF(n, sleeping_thread, node);
    if (context == VLK_MODEM_OS_EVENT_ANY || rec->context == VLK_MODEM_OS_EVENT_ANY || rec->context == context) {
      k_sem_give(&rec->sem);
    }
  }
}

int vlk_modem_os_sleep(uint32_t ms) {
  if (ms == 0 || ms == UINT32_MAX) {
    return -EINVAL;
  }
  // The wide cast keeps large values positive, such as 3000000000 ms; an early wake-up is not
  // reported.
  k_sleep(K_MSEC(static_cast<int64_t>(ms)));
  return 0;
}

void vlk_modem_os_busywait(int32_t usec) { k_busy_wait(usec > 0 ? static_cast<uint32_t>(usec) : 0); }

bool vlk_modem_os_is_in_isr(void) { return k_is_in_isr(); }

void vlk_modem_os_errno_set(int errno_val) {
  __ASSERT(errno_val > 0, "errno must be positive");
  errno = errno_val;
}
