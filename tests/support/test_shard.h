// The part of a long test's cases that one run takes: a script that runs a
// test program n times in parallel (scripts/boot-power-sweep.sh) sets
// CORVANE_TEST_SHARD to "i/n" for run i; without it a run takes every case.
// A test that splits its cases keeps case k when shard.takes(k).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

struct test_shard {
  size_t index = 0;
  size_t count = 1;

  bool takes(size_t k) const { return k % count == index; }
};

inline test_shard test_shard_from_env() {
  test_shard s;
  const char *v = std::getenv("CORVANE_TEST_SHARD");
  unsigned long i = 0, n = 0;
  if (v != nullptr && std::sscanf(v, "%lu/%lu", &i, &n) == 2 && n > 0 && i < n) {
    s.index = i;
    s.count = n;
  }
  return s;
}
