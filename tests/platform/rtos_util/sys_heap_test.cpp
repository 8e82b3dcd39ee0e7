/*
 * Checks a heap that lives inside a caller's buffer, through the pointers it returns and the byte
 * counts it reports. The fixture sets up a fresh 1024-byte heap before each of its tests, and
 * stats_of reads the counters that tests compare before and after their operations. The recurring
 * figure 1024 - 8 is the free count of an empty heap, so reaching it again shows that freed blocks
 * and their 8-byte headers were merged back. The last test builds its own heap on a misaligned
 * buffer.
 */
#include "rtos/sys_heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

sys_memory_stats stats_of(sys_heap *h) {
  sys_memory_stats s{};
  EXPECT_EQ(sys_heap_runtime_stats_get(h, &s), 0);
  return s;
}

class SysHeap : public ::testing::Test {
 protected:
  void SetUp() override { sys_heap_init(&heap, mem, sizeof(mem)); }
  // The alignment keeps the exact byte counts valid: a misaligned start would lose bytes to
  // trimming.
  alignas(8) uint8_t mem[1024];
  sys_heap heap;
};

TEST_F(SysHeap, AllocationsAreAlignedDisjointAndCounted) {
  const auto empty = stats_of(&heap);
  EXPECT_EQ(empty.free_bytes, 1024u - 8);
  EXPECT_EQ(empty.allocated_bytes, 0u);
  std::vector<uint8_t *> blocks;
  for (size_t size : {1, 7, 8, 13, 100}) {
    auto *p = static_cast<uint8_t *>(sys_heap_alloc(&heap, size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_GE(sys_heap_usable_size(&heap, p), size);
    std::memset(p, 0xEE, size);
    blocks.push_back(p);
  }
  const auto s = stats_of(&heap);
  // Sizes round up to multiples of 8: 1, 7 and 8 take 8 each, 13 takes 16 and 100 takes 104, 144
  // in total.
  EXPECT_EQ(s.allocated_bytes, 8u + 8 + 8 + 16 + 104);
  // Headers count as neither free nor allocated: 832 + 144 + 5 * 8 = 1016.
  EXPECT_EQ(s.free_bytes + s.allocated_bytes + 8 * blocks.size(), empty.free_bytes);
  for (auto *p : blocks) {
    sys_heap_free(&heap, p);
  }
  const auto after = stats_of(&heap);
  EXPECT_EQ(after.free_bytes, empty.free_bytes);
  // The maximum is a high-water mark, so the frees above must not lower it.
  EXPECT_EQ(after.max_allocated_bytes, s.allocated_bytes);
}

TEST_F(SysHeap, FreedNeighboursCoalesceForALargeBlock) {
  void *a = sys_heap_alloc(&heap, 300);
  void *b = sys_heap_alloc(&heap, 300);
  void *c = sys_heap_alloc(&heap, 300);
  ASSERT_TRUE(a && b && c);
  // Each 300 takes 304 plus a header, 312; three use 936 of 1024, and the 88 left cannot hold a
  // fourth.
  EXPECT_EQ(sys_heap_alloc(&heap, 300), nullptr);
  /* Free in an order that merges with the previous and the next block. */
  sys_heap_free(&heap, a);
  sys_heap_free(&heap, c);
  // Both neighbours are free by now, so this call has to join on both sides; otherwise the 1000
  // bytes below would not fit.
  sys_heap_free(&heap, b);
  void *big = sys_heap_alloc(&heap, 1000);
  EXPECT_EQ(big, a);
  EXPECT_EQ(sys_heap_alloc(&heap, 0), nullptr);
  EXPECT_EQ(sys_heap_alloc(&heap, 2000), nullptr);
}

TEST_F(SysHeap, ReallocGrowsInPlaceShrinksAndMoves) {
  auto *a = static_cast<uint8_t *>(sys_heap_alloc(&heap, 128));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 128; ++i) {
    a[i] = static_cast<uint8_t>(i);
  }
  auto *grown = static_cast<uint8_t *>(sys_heap_realloc(&heap, a, 512));
  EXPECT_EQ(grown, a); /* the free rest follows it */
  auto *shrunk = static_cast<uint8_t *>(sys_heap_realloc(&heap, grown, 128));
  EXPECT_EQ(shrunk, a);
  // Takes the space right behind the shrunk block, so growing to 256 can no longer happen in
  // place.
  void *blocker = sys_heap_alloc(&heap, 16);
  auto *moved = static_cast<uint8_t *>(sys_heap_realloc(&heap, shrunk, 256));
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, a);
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(moved[i], i);
  }
  EXPECT_EQ(sys_heap_realloc(&heap, moved, 5000), nullptr);
  // Size 0 frees the block, which is why moved is never passed to sys_heap_free, yet
  // allocated_bytes ends at 0.
  EXPECT_EQ(sys_heap_realloc(&heap, moved, 0), nullptr);
  sys_heap_free(&heap, blocker);
  EXPECT_EQ(stats_of(&heap).allocated_bytes, 0u);
  EXPECT_EQ(stats_of(&heap).free_bytes, 1024u - 8);
}

TEST_F(SysHeap, AlignedAllocationLeavesUsableGap) {
  void *first = sys_heap_alloc(&heap, 8);
  for (size_t align : {16, 64, 256}) {
    void *p = sys_heap_aligned_alloc(&heap, align, 24);
    ASSERT_NE(p, nullptr) << align;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
    sys_heap_free(&heap, p);
  }
  // 24 is not a power of two, so it is refused as an alignment.
  EXPECT_EQ(sys_heap_aligned_alloc(&heap, 24, 8), nullptr);
  sys_heap_free(&heap, first);
  EXPECT_EQ(stats_of(&heap).free_bytes, 1024u - 8);
}

TEST_F(SysHeap, RandomOperationsKeepContentsAndAccounts) {
  struct live {
    uint8_t *p;
    size_t size;
    uint8_t fill;
  };
  std::vector<live> blocks;
  // The fixed seed repeats the same sequence of operations on every run.
  std::mt19937 rng(7);
  auto check = [](const live &b) {
    for (size_t i = 0; i < b.size; ++i) {
      ASSERT_EQ(b.p[i], b.fill);
    }
  };
  for (int op = 0; op < 3000; ++op) {
    const unsigned kind = rng() % 3;
    if (kind == 0 && !blocks.empty()) {
      const size_t i = rng() % blocks.size();
      check(blocks[i]);
      sys_heap_free(&heap, blocks[i].p);
      blocks.erase(blocks.begin() + static_cast<long>(i));
    } else if (kind == 1 && !blocks.empty()) {
      auto &b = blocks[rng() % blocks.size()];
      const size_t size = 1 + rng() % 200;
      auto *p = static_cast<uint8_t *>(sys_heap_realloc(&heap, b.p, size));
      if (p != nullptr) {
        // Only the common prefix survives a resize: 40 to 150 or 150 to 40 both compare 40 bytes.
        for (size_t i = 0; i < std::min(size, b.size); ++i) {
          ASSERT_EQ(p[i], b.fill);
        }
        b.p = p;
        b.size = size;
        std::memset(p, b.fill, size);
      } else {
        // A failed realloc must leave the old block allocated and its contents intact.
        check(b);
      }
    } else {
      const size_t size = 1 + rng() % 120;
      auto *p = static_cast<uint8_t *>(sys_heap_alloc(&heap, size));
      if (p != nullptr) {
        const auto fill = static_cast<uint8_t>(op);
        std::memset(p, fill, size);
        blocks.push_back({p, size, fill});
      }
    }
    size_t used = 0;
    for (const auto &b : blocks) {
      used += sys_heap_usable_size(&heap, b.p);
    }
    ASSERT_EQ(stats_of(&heap).allocated_bytes, used);
  }
  for (const auto &b : blocks) {
    check(b);
    sys_heap_free(&heap, b.p);
  }
  EXPECT_EQ(stats_of(&heap).free_bytes, 1024u - 8);
  // Succeeds only if everything has merged into one block, as 1016 plus its header is the whole
  // buffer.
  EXPECT_NE(sys_heap_alloc(&heap, 1016), nullptr);
}

TEST(SysHeapInit, UnalignedBufferIsTrimmed) {
  alignas(8) uint8_t mem[100];
  sys_heap heap;
  // The aligned part of mem + 3 to mem + 93 runs from mem + 8 to mem + 88; its 80 bytes hold 64
  // plus a header.
  sys_heap_init(&heap, mem + 3, 90);
  void *p = sys_heap_alloc(&heap, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  EXPECT_GE(static_cast<uint8_t *>(p), mem + 3);
  EXPECT_LE(static_cast<uint8_t *>(p) + 64, mem + 93);
}

}  // namespace
