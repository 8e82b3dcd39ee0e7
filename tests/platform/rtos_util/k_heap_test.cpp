/*
 * Exercises a heap defined at file level and the system heap from inside short kernel runs. The
 * lambdas return 0 or the number of the step that failed, which run hands back to the assertion.
 * test_heap is shared by two tests, so each leaves it empty; results checked after a run are kept
 * in statics.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "rtos/kernel.h"
#include "rtos/sys_heap.h"

namespace {

K_HEAP_DEFINE(test_heap, 1024);

int run(int (*fn)(void)) { return rtos_kernel_run(fn, RTOS_TIME_VIRTUAL); }

TEST(KHeap, DefinedHeapAllocatesUntilFullAndReinitDiscards) {
  ASSERT_EQ(run([] {
    sys_memory_stats s;
    void *blocks[16];
    int n = 0;
    // Each 100-byte request counts as 104, so nine take 936 bytes and a tenth cannot fit in 1024.
    // That call has to return nullptr in spite of K_FOREVER, as no other thread here would free a
    // block.
    while (n < 16 && (blocks[n] = k_heap_alloc(&test_heap, 100, K_FOREVER)) != nullptr) {
      ++n;
    }
    if (n != 9 || k_heap_runtime_stats_get(&test_heap, &s) != 0 || s.allocated_bytes != 9 * 104) {
      return 1;
    }
    k_heap_free(&test_heap, blocks[3]);
    // The heap is full but for the hole just freed, so the same address must come back.
    if (k_heap_alloc(&test_heap, 100, K_NO_WAIT) != blocks[3]) {
      return 2;
    }
    /* Re-initialising over the same memory starts empty. */
    k_heap_init(&test_heap, test_heap.mem, test_heap.bytes);
    k_heap_runtime_stats_get(&test_heap, &s);
    if (s.allocated_bytes != 0 || s.max_allocated_bytes != 0 || s.free_bytes != 1016) {
      return 3;
    }
    return 0;
  }), 0);
}

TEST(KHeap, CallocZeroesAndRefusesOverflow) {
  ASSERT_EQ(run([] {
    auto *p = static_cast<uint8_t *>(k_heap_alloc(&test_heap, 64, K_NO_WAIT));
    // Dirties the memory first, so that zeroes found later come from k_heap_calloc if it hands out
    // the same place.
    std::memset(p, 0xFF, 64);
    k_heap_free(&test_heap, p);
    auto *z = static_cast<uint8_t *>(k_heap_calloc(&test_heap, 8, 8, K_NO_WAIT));
    for (int i = 0; i < 64; ++i) {
      if (z[i] != 0) {
        return 1;
      }
    }
    k_heap_free(&test_heap, z);
    // The product is 2^32: a 32-bit size_t would wrap it to 0, and a wider one sees far more than
    // the heap holds.
    return k_heap_calloc(&test_heap, 0x10000, 0x10000, K_NO_WAIT) == nullptr ? 0 : 2;
  }), 0);
}

TEST(KMalloc, SystemHeapWorksFromAnInterruptAndCountsUse) {
  static void *from_isr;
  static sys_memory_stats during, after;
  static k_timer timer;
  ASSERT_EQ(run([] {
    k_timer_init(&timer, [](k_timer *) { from_isr = k_calloc(10, 20); }, nullptr);
    k_timer_start(&timer, K_MSEC(1), K_NO_WAIT);
    // Sleeps past the 1 ms expiry, so from_isr is set before the statistics are read.
    k_sleep(K_MSEC(2));
    k_malloc_runtime_stats_get(&during);
    k_free(from_isr);
    k_malloc_runtime_stats_get(&after);
    return 0;
  }), 0);
  ASSERT_NE(from_isr, nullptr);
  EXPECT_EQ(during.allocated_bytes, 200u);
  EXPECT_EQ(after.allocated_bytes, 0u);
  EXPECT_EQ(after.free_bytes, CONFIG_HEAP_MEM_POOL_SIZE - 8u);
  // The peak stays after the free; 10 * 20 bytes were in use.
  EXPECT_GE(after.max_allocated_bytes, 200u);
}

TEST(KMalloc, CapacityIsThePoolLessBookkeeping) {
  ASSERT_EQ(run([] {
    if (k_malloc(CONFIG_HEAP_MEM_POOL_SIZE) != nullptr) {
      return 1;
    }
    void *p = k_malloc(CONFIG_HEAP_MEM_POOL_SIZE - 8);
    void *a = k_aligned_alloc(64, 8);
    // p holds the whole pool, so it has to go before the aligned request can succeed.
    k_free(p);
    a = k_aligned_alloc(64, 8);
    const bool aligned = a != nullptr && reinterpret_cast<uintptr_t>(a) % 64 == 0;
    k_free(a);
    return p != nullptr && aligned ? 0 : 2;
  }), 0);
}

}  // namespace
