/*
 * The flag allocator, also from two host threads at once: the simulated
 * CPU would serialise callers and hide a broken allocator.
 */
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "hal_test_support.h"
#include "vlkx/vlkx_flag32.h"

namespace {

TEST(Flag32Test, AllocatesHighestFirstUntilEmpty) {
  vlkx_atomic_t mask = 0xFF;
  for (int want = 7; want >= 0; want--) {
    EXPECT_EQ(vlkx_flag32_alloc(&mask), want);
  }
  EXPECT_EQ(vlkx_flag32_alloc(&mask), -ENOMEM);
  EXPECT_EQ(mask, 0);
}

TEST(Flag32Test, FreeingAFreeFlagFails) {
  vlkx_atomic_t mask = 0xFF;
  EXPECT_EQ(vlkx_flag32_free(&mask, 3), -EINVAL);
  int f = vlkx_flag32_alloc(&mask);
  EXPECT_EQ(vlkx_flag32_free(&mask, static_cast<uint8_t>(f)), 0);
  EXPECT_EQ(vlkx_flag32_free(&mask, static_cast<uint8_t>(f)), -EINVAL);
  EXPECT_EQ(mask, 0xFF);
}

TEST(Flag32Test, BitThirtyOneIsAFlagLikeAnyOther) {
  vlkx_atomic_t mask = static_cast<vlkx_atomic_t>(0x80000001u);
  EXPECT_EQ(vlkx_flag32_alloc(&mask), 31);
  EXPECT_EQ(vlkx_flag32_alloc(&mask), 0);
  EXPECT_EQ(vlkx_flag32_free(&mask, 31), 0);
  EXPECT_EQ(static_cast<uint32_t>(mask), 0x80000000u);
}

/* Two host threads drain a full mask at the same time, round after round:
 * every flag must come out exactly once. */
TEST(Flag32Test, TwoHostThreadsNeverGetTheSameFlag) {
  constexpr int kRounds = 300;
  vlkx_atomic_t mask = 0;
  std::barrier sync(3);
  std::vector<int> got[2];
  auto worker = [&](int id) {
    for (int r = 0; r < kRounds; r++) {
      sync.arrive_and_wait(); /* the mask is full */
      for (int f; (f = vlkx_flag32_alloc(&mask)) >= 0;) {
        got[id].push_back(f);
      }
      sync.arrive_and_wait(); /* both have drained it */
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  int doubles = 0, missing = 0;
  for (int r = 0; r < kRounds; r++) {
    got[0].clear();
    got[1].clear();
    mask = static_cast<vlkx_atomic_t>(0xFFFFFFFFu);
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    uint32_t seen = 0;
    for (auto &v : got) {
      for (int f : v) {
        doubles += (seen & (1u << f)) ? 1 : 0;
        seen |= 1u << f;
      }
    }
    missing += seen != 0xFFFFFFFFu || mask != 0;
  }
  a.join();
  b.join();
  EXPECT_EQ(doubles, 0);
  EXPECT_EQ(missing, 0);
}

/* Two host threads take and return flags from a small mask; an owner table
 * catches a flag held twice. */
TEST(Flag32Test, TwoHostThreadsChurnWithoutDoubleOwnership) {
  constexpr int kIterations = 20000;
  vlkx_atomic_t mask = 0x7;
  std::atomic<int> owner[3] = {{-1}, {-1}, {-1}};
  std::atomic<int> doubles{0}, bad_frees{0};
  auto worker = [&](int id) {
    for (int i = 0; i < kIterations; i++) {
      int f = vlkx_flag32_alloc(&mask);
      if (f < 0) {
        continue;
      }
      int expected = -1;
      if (!owner[f].compare_exchange_strong(expected, id)) {
        doubles++;
      }
      owner[f] = -1;
      if (vlkx_flag32_free(&mask, static_cast<uint8_t>(f)) != 0) {
        bad_frees++;
      }
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(doubles.load(), 0);
  EXPECT_EQ(bad_frees.load(), 0);
  EXPECT_EQ(mask, 0x7);
}

}  // namespace
