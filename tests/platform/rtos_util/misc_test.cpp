/*
 * Covers three small services: random numbers, with and without a seed, the statistics of the
 * process heap, and printk to a file descriptor. The seed and the console descriptor are global
 * state, so the tests that change them put them back before they end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "rtos/printk.h"
#include "rtos/random.h"
#include "rtos/sys_heap.h"

namespace {

TEST(Random, SeededStreamRepeats) {
  uint8_t a[37], b[37], c[37];
  rtos_random_seed(1234);
  // 37 is not a multiple of 4, so the 32-bit value drawn next also checks that the stream position
  // repeats after an uneven length.
  sys_rand_get(a, sizeof(a));
  const uint32_t a32 = sys_rand32_get();
  rtos_random_seed(1234);
  // With a seed set, sys_csrand_get must follow the same stream as sys_rand_get.
  ASSERT_EQ(sys_csrand_get(b, sizeof(b)), 0);
  EXPECT_EQ(sys_rand32_get(), a32);
  EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0);
  rtos_random_seed(1235);
  sys_rand_get(c, sizeof(c));
  EXPECT_NE(std::memcmp(a, c, sizeof(a)), 0);
  rtos_random_unseed();
}

TEST(Random, HostSourceGivesFreshBytes) {
  uint8_t a[16], b[16];
  ASSERT_EQ(sys_csrand_get(a, sizeof(a)), 0);
  ASSERT_EQ(sys_csrand_get(b, sizeof(b)), 0);
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
}

TEST(LibcHeap, StatisticsTrackTheProcessHeap) {
  size_t free_b, alloc_b, max_b;
  ASSERT_EQ(rtos_libc_heap_stats(&free_b, &alloc_b, &max_b), 0);
  EXPECT_GE(max_b, alloc_b);
  EXPECT_EQ(rtos_libc_heap_stats(nullptr, nullptr, nullptr), 0);
}

TEST(Printk, WritesToTheConsoleDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int old = rtos_console_fd_get();
  rtos_console_fd_set(fds[1]);
  printk("*** Booting %s %d ***\n", "keelboot", 2);
  rtos_console_fd_set(-1);
  printk("discarded\n");
  rtos_console_fd_set(old);
  // With the last write end closed, read returns 0 instead of blocking if nothing was written.
  close(fds[1]);
  char buf[64] = {};
  const ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "*** Booting keelboot 2 ***\n");
}

}  // namespace
