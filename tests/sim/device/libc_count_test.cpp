/*
 * The image's C heap count (sim/device/image/libc_count.cpp), linked here
 * with the same --wrap options as an image: blocks in and out, growth and
 * shrinking by realloc, a failed realloc that keeps its block, realloc to
 * zero, and a block the C library handed out past the wrappers.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "sim/image.h"

extern "C" void *__real_malloc(size_t size);

namespace {

size_t now() {
  size_t n = 0;
  sim_image_libc_use(&n, nullptr);
  return n;
}

size_t most() {
  size_t n = 0;
  sim_image_libc_use(nullptr, &n);
  return n;
}

TEST(LibcCount, CountsBlocksInAndOutAndKeepsTheMost) {
  const size_t base = now();
  void *a = std::malloc(100);
  void *b = std::calloc(10, 30);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(now(), base + malloc_usable_size(a) + malloc_usable_size(b));
  const size_t peak = now();
  EXPECT_GE(most(), peak);
  std::free(a);
  std::free(b);
  std::free(nullptr);
  EXPECT_EQ(now(), base);
  EXPECT_GE(most(), peak);  // the most stays
}

TEST(LibcCount, ReallocMovesTheCountWithTheBlock) {
  const size_t base = now();
  void *p = std::realloc(nullptr, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(now(), base + malloc_usable_size(p));
  p = std::realloc(p, 5000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(now(), base + malloc_usable_size(p));
  EXPECT_GE(most(), base + 5000);
  p = std::realloc(p, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(now(), base + malloc_usable_size(p));

  // A realloc that fails leaves the block, and its count, as they were
  // (the sanitizer build caps allocations below this size, see the test's
  // options; elsewhere the block just grows).
  const size_t before = now();
  volatile size_t big = size_t{64} << 20;
  if (void *r = std::realloc(p, big)) {
    p = r;
    EXPECT_EQ(now(), base + malloc_usable_size(p));
  } else {
    EXPECT_EQ(now(), before);
  }
  std::free(p);
  EXPECT_EQ(now(), base);
}

TEST(LibcCount, ReallocToZeroAndForeignBlocksNeverGoBelowZero) {
  const size_t base = now();
  void *p = std::malloc(200);
  ASSERT_NE(p, nullptr);
  void *q = std::realloc(p, 0);
  std::free(q);  // the C library may hand back a block for size 0, or none
  EXPECT_EQ(now(), base);

  // A block from past the wrappers (a host library's own) is not in the
  // count; giving it back through the firmware takes nothing below zero.
  void *foreign = __real_malloc(base + 4096);
  ASSERT_NE(foreign, nullptr);
  std::free(foreign);
  EXPECT_EQ(now(), 0u);
}

}  // namespace
