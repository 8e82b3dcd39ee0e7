/*
 * Checks the ring buffer through its copying calls and through claims, which lend out a pointer
 * into the ring and are settled by a finish call. The rings are small enough to fill and wrap
 * within a few calls, and one larger ring tests the arithmetic near 32768. The statements of a
 * test build on each other, as each one moves the read or write position for the next.
 */
#include "rtos/ring_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "rtos/errno.h"

namespace {

RING_BUF_DECLARE(static_ring, 8);

TEST(RingBuffer, DeclaredRingStartsEmpty) {
  EXPECT_TRUE(ring_buf_is_empty(&static_ring));
  EXPECT_EQ(ring_buf_capacity_get(&static_ring), 8u);
  EXPECT_EQ(ring_buf_space_get(&static_ring), 8u);
}

TEST(RingBuffer, PutGetWrapsAround) {
  // In the second pass the 7 bytes go to index 7 to 9 and then 0 to 3, so the data wraps early.
  uint8_t mem[10];
  ring_buf rb;
  ring_buf_init(&rb, sizeof(mem), mem);
  std::vector<uint8_t> in(25);
  std::iota(in.begin(), in.end(), 1);
  std::vector<uint8_t> out;
  size_t written = 0;
  /* Bounded: every pass moves at least one byte. */
  for (int pass = 0; pass < 50 && out.size() < in.size(); ++pass) {
    // The ring may take fewer than offered: the third pass offers 7 but finds 4 free. Adding the
    // returned count keeps the input in step.
    written += ring_buf_put(&rb, in.data() + written, std::min<uint32_t>(7, in.size() - written));
    uint8_t tmp[4];
    const uint32_t n = ring_buf_get(&rb, tmp, sizeof(tmp));
    out.insert(out.end(), tmp, tmp + n);
  }
  EXPECT_EQ(out, in);
  EXPECT_TRUE(ring_buf_is_empty(&rb));
}

TEST(RingBuffer, FullRingRefusesAndReportsSizes) {
  uint8_t mem[6];
  ring_buf rb;
  ring_buf_init(&rb, sizeof(mem), mem);
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ring_buf_put(&rb, data, 8), 6u);
  EXPECT_EQ(ring_buf_space_get(&rb), 0u);
  EXPECT_EQ(ring_buf_size_get(&rb), 6u);
  EXPECT_EQ(ring_buf_put(&rb, data, 1), 0u);
  uint8_t peek[3];
  EXPECT_EQ(ring_buf_peek(&rb, peek, 3), 3u);
  EXPECT_EQ(peek[2], 3);
  EXPECT_EQ(ring_buf_size_get(&rb), 6u);
  // A null destination drops the bytes without copying them.
  EXPECT_EQ(ring_buf_get(&rb, nullptr, 2), 2u);
  EXPECT_EQ(ring_buf_space_get(&rb), 2u);
  ring_buf_reset(&rb);
  EXPECT_TRUE(ring_buf_is_empty(&rb));
  EXPECT_EQ(ring_buf_space_get(&rb), 6u);
}

TEST(RingBuffer, ClaimsGiveContiguousRunsAndFinishChecksTheClaim) {
  uint8_t mem[8];
  ring_buf rb;
  ring_buf_init(&rb, sizeof(mem), mem);
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  ring_buf_put(&rb, data, 6);
  ring_buf_get(&rb, nullptr, 5);
  ring_buf_put(&rb, data, 5); /* 2 bytes at the end, 3 from the start */

  uint8_t *p;
  EXPECT_EQ(ring_buf_get_claim(&rb, &p, 100), 3u); /* 6, 1, 2 up to the end */
  EXPECT_EQ(p, mem + 5);
  // 4 is more than the 3 bytes claimed, so the call fails and the size below is still 6.
  EXPECT_EQ(ring_buf_get_finish(&rb, 4), -EINVAL);
  EXPECT_EQ(ring_buf_size_get(&rb), 6u);
  // Finishing 2 of the 3 claimed bytes gives the third back; the next claim returns it, as the run
  // ends at index 7.
  EXPECT_EQ(ring_buf_get_finish(&rb, 2), 0);
  EXPECT_EQ(ring_buf_get_claim(&rb, &p, 100), 1u);
  EXPECT_EQ(*p, 2);
  EXPECT_EQ(ring_buf_get_finish(&rb, 1), 0);
  EXPECT_EQ(ring_buf_get_claim(&rb, &p, 100), 3u);
  EXPECT_EQ(p, mem);
  EXPECT_EQ(ring_buf_get_finish(&rb, 0), 0);

  EXPECT_EQ(ring_buf_put_claim(&rb, &p, 100), 5u);
  EXPECT_EQ(p, mem + 3);
  // Claimed space counts as taken even before any of it is finished.
  EXPECT_EQ(ring_buf_space_get(&rb), 0u);
  EXPECT_EQ(ring_buf_put_finish(&rb, 6), -EINVAL);
  EXPECT_EQ(ring_buf_put_finish(&rb, 2), 0);
  // 3 bytes were left and 2 of the 5 claimed were kept; the other 3 are free again.
  EXPECT_EQ(ring_buf_size_get(&rb), 5u);
  EXPECT_EQ(ring_buf_space_get(&rb), 3u);
}

TEST(RingBuffer, LargeRingReachesFullCapacity) {
  std::vector<uint8_t> mem(32768);
  ring_buf rb;
  ring_buf_init(&rb, mem.size(), mem.data());
  std::vector<uint8_t> in(40000, 0xA5);
  EXPECT_EQ(ring_buf_put(&rb, in.data(), in.size()), 32768u);
  EXPECT_EQ(ring_buf_get(&rb, nullptr, 30000), 30000u);
  // 2768 bytes remain after the get, so 30000 more fill the ring exactly.
  EXPECT_EQ(ring_buf_put(&rb, in.data(), 30000), 30000u);
  EXPECT_EQ(ring_buf_size_get(&rb), 32768u);
  uint8_t *p;
  // The read position is 30000, so the claim stops at the end of the memory, 32768 - 30000 = 2768
  // bytes on.
  EXPECT_EQ(ring_buf_get_claim(&rb, &p, UINT32_MAX), 2768u);
}

}  // namespace
