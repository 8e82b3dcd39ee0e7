/*
 * Statistics of the standard C heap, read from the host C library.
 */
#include <malloc.h>

#include <algorithm>
#include <atomic>

#include "rtos/sys_heap.h"

namespace {
std::atomic<size_t> max_seen{0};
}  // namespace

int rtos_libc_heap_stats(size_t *free, size_t *allocated, size_t *max_allocated) {
  const struct mallinfo2 info = mallinfo2();
  size_t prev = max_seen.load();
  while (info.uordblks > prev && !max_seen.compare_exchange_weak(prev, info.uordblks)) {
  }
  if (free != nullptr) {
    *free = info.fordblks;
  }
  if (allocated != nullptr) {
    *allocated = info.uordblks;
  }
  if (max_allocated != nullptr) {
    *max_allocated = std::max(max_seen.load(), info.uordblks);
  }
  return 0;
}
