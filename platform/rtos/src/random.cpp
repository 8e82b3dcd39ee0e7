/*
 * Random numbers: the host's getrandom, or a seeded splitmix64 stream for
 * repeatable tests.
 */
#include "rtos/random.h"

#include <sys/random.h>

#include <atomic>
#include <cstring>

#include "rtos/errno.h"

namespace {

std::atomic<bool> seeded{false};
std::atomic<uint64_t> stream_state{0};

/* Next 64 bits of the seeded stream; callable from any context. */
uint64_t stream_next() {
  uint64_t z = stream_state.fetch_add(0x9e3779b97f4a7c15ULL) + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

/* Fills dst; 0 or -EIO. */
int fill(void *dst, size_t len) {
  auto *out = static_cast<uint8_t *>(dst);
  if (seeded.load()) {
    while (len > 0) {
      const uint64_t v = stream_next();
      const size_t n = len < sizeof(v) ? len : sizeof(v);
      std::memcpy(out, &v, n);
      out += n;
      len -= n;
    }
    return 0;
  }
  while (len > 0) {
    const ssize_t n = getrandom(out, len, 0);
    if (n <= 0) {
      return -EIO;
    }
    out += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

void sys_rand_get(void *dst, size_t len) {
  if (fill(dst, len) != 0) {
    /* The host source does not fail in practice; never leave bytes unset. */
    std::memset(dst, 0, len);
  }
}

uint32_t sys_rand32_get(void) {
  uint32_t v;
  sys_rand_get(&v, sizeof(v));
  return v;
}

int sys_csrand_get(void *dst, size_t len) { return fill(dst, len); }

void rtos_random_seed(uint64_t seed) {
  stream_state.store(seed);
  seeded.store(true);
}

void rtos_random_unseed(void) { seeded.store(false); }
