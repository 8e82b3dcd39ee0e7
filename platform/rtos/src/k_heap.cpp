/*
 * Kernel heaps (sys_heap under irq_lock) and the RTOS system heap.
 */
#include <cstring>

#include "rtos/sys_heap.h"

namespace {

/* Holds irq_lock for its scope. */
class irq_guard {
 public:
  irq_guard() : key_(irq_lock()) {}
  ~irq_guard() { irq_unlock(key_); }
  irq_guard(const irq_guard &) = delete;
  irq_guard &operator=(const irq_guard &) = delete;

 private:
  // What irq_lock returned, handed back on release so that nested guards unwind in order.
  unsigned int key_;
};

/* Lays out a statically defined heap on first use; invoked with the lock held. */
sys_heap *heap_locked(k_heap *h) {
  if (!h->initialized) {
    sys_heap_init(&h->heap, h->mem, h->bytes);
    h->initialized = true;
  }
  return &h->heap;
}

// Needs no init call, since heap_locked lays it out at the first allocation.
K_HEAP_DEFINE(system_heap, CONFIG_HEAP_MEM_POOL_SIZE);

}  // namespace

void k_heap_init(k_heap *h, void *mem, size_t bytes) {
  irq_guard lock;
  h->mem = mem;
  h->bytes = bytes;
  // Clearing the flag makes heap_locked lay the heap out anew over the given memory, so blocks
  // from an earlier use of h must no longer be used.
  h->initialized = false;
  heap_locked(h);
}

// The time-out is ignored: the call does not wait for memory to be freed, and the result of the
// one attempt is returned.
void *k_heap_alloc(k_heap *h, size_t bytes, k_timeout_t) {
  irq_guard lock;
  return sys_heap_alloc(heap_locked(h), bytes);
}

void *k_heap_aligned_alloc(k_heap *h, size_t align, size_t bytes, k_timeout_t) {
  irq_guard lock;
  return sys_heap_aligned_alloc(heap_locked(h), align, bytes);
}

void *k_heap_calloc(k_heap *h, size_t num, size_t size, k_timeout_t timeout) {
  size_t bytes;
  // Without this check a product that wraps would yield a block far smaller than the caller
  // expects.
  if (__builtin_mul_overflow(num, size, &bytes)) {
    return nullptr;
  }
  void *mem = k_heap_alloc(h, bytes, timeout);
  // Cleared after k_heap_alloc has released the lock, so a large block does not keep interrupts
  // locked out meanwhile.
  if (mem != nullptr) {
    std::memset(mem, 0, bytes);
  }
  return mem;
}

void *k_heap_realloc(k_heap *h, void *ptr, size_t bytes, k_timeout_t) {
  irq_guard lock;
  return sys_heap_realloc(heap_locked(h), ptr, bytes);
}

void k_heap_free(k_heap *h, void *mem) {
  irq_guard lock;
  sys_heap_free(heap_locked(h), mem);
}

int k_heap_runtime_stats_get(k_heap *h, sys_memory_stats *stats) {
  // Tested before the guard, as heap_locked dereferences h.
  if (h == nullptr || stats == nullptr) {
    return -EINVAL;
  }
  irq_guard lock;
  return sys_heap_runtime_stats_get(heap_locked(h), stats);
}

void *k_malloc(size_t size) { return k_heap_alloc(&system_heap, size, K_NO_WAIT); }

void *k_calloc(size_t nmemb, size_t size) { return k_heap_calloc(&system_heap, nmemb, size, K_NO_WAIT); }

void *k_aligned_alloc(size_t align, size_t size) {
  return k_heap_aligned_alloc(&system_heap, align, size, K_NO_WAIT);
}

void *k_realloc(void *ptr, size_t size) { return k_heap_realloc(&system_heap, ptr, size, K_NO_WAIT); }

// Takes only blocks that came from the system heap; those of another k_heap go back through
// k_heap_free with that heap.
void k_free(void *ptr) { k_heap_free(&system_heap, ptr); }

int k_malloc_runtime_stats_get(sys_memory_stats *stats) { return k_heap_runtime_stats_get(&system_heap, stats); }
