/*
 * The crash kit's heap statistics over the RTOS heap.
 */
#include "crashkit/heap_stats.h"

#include "rtos/kernel.h"
#include "rtos/sys_heap.h"

namespace {

memfault_heap_stats g_stats;

/* Counts one allocation result. Callable from an interrupt. */
void *count(void *p) {
  unsigned int key = irq_lock();
  g_stats.allocations++;
  // A failed request still counts in allocations, so two successes and one failure with nothing
  // freed give 3 allocations, 1 failure and 2 blocks in use.
  if (!p) {
    g_stats.failed_allocations++;
  } else if (++g_stats.in_use_blocks > g_stats.max_in_use_blocks) {
    g_stats.max_in_use_blocks = g_stats.in_use_blocks;
  }
  irq_unlock(key);
  return p;
}

}  // namespace

void *memfault_heap_stats_k_malloc(size_t size) { return count(k_malloc(size)); }

void *memfault_heap_stats_k_calloc(size_t nmemb, size_t size) { return count(k_calloc(nmemb, size)); }

void memfault_heap_stats_k_free(void *ptr) {
  if (!ptr) {
    return;
  }
  k_free(ptr);
  unsigned int key = irq_lock();
  // Stops the count at zero: without the check, freeing a block that was not counted here would
  // wrap the unsigned value to 4294967295.
  if (g_stats.in_use_blocks) {
    g_stats.in_use_blocks--;
  }
  irq_unlock(key);
}

void memfault_heap_stats_get(memfault_heap_stats *stats) {
  unsigned int key = irq_lock();
  *stats = g_stats;
  irq_unlock(key);
}
