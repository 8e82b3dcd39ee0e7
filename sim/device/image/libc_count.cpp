/*
 * The firmware's use of the C heap, counted at its calls. Every image is
 * linked with --wrap for malloc, calloc, realloc and free: the image's own
 * calls come here, count the usable size of each block handed out or given
 * back, and go on to the C library, which does all the allocating as
 * before. Calls of the simulation and of host libraries are not counted.
 */
#include <malloc.h>

#include <atomic>
#include <cstddef>

#include "sim/image.h"

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t nmemb, size_t size);
void *__real_realloc(void *ptr, size_t size);
void __real_free(void *ptr);
void *__wrap_malloc(size_t size);
void *__wrap_calloc(size_t nmemb, size_t size);
void *__wrap_realloc(void *ptr, size_t size);
void __wrap_free(void *ptr);
}

namespace {

std::atomic<size_t> allocated{0};
std::atomic<size_t> max_allocated{0};

void count_in(void *p) {
  if (p == nullptr) {
    return;
  }
  const size_t n = malloc_usable_size(p);
  const size_t now = allocated.fetch_add(n) + n;
  size_t prev = max_allocated.load();
  while (now > prev && !max_allocated.compare_exchange_weak(prev, now)) {
  }
}

/* A block that came from elsewhere (a host library's own allocation freed
 * by the firmware) was never counted: the sum stays at zero for it. */
void count_out(size_t n) {
  size_t prev = allocated.load();
  while (!allocated.compare_exchange_weak(prev, prev > n ? prev - n : 0)) {
  }
}

}  // namespace

void *__wrap_malloc(size_t size) {
  void *p = __real_malloc(size);
  count_in(p);
  return p;
}

void *__wrap_calloc(size_t nmemb, size_t size) {
  void *p = __real_calloc(nmemb, size);
  count_in(p);
  return p;
}

void *__wrap_realloc(void *ptr, size_t size) {
  const size_t old = ptr != nullptr ? malloc_usable_size(ptr) : 0;
  void *p = __real_realloc(ptr, size);
  if (p == nullptr && size != 0) {
    return nullptr;  // failed: the old block stays as it was
  }
  count_out(old);
  count_in(p);
  return p;
}

void __wrap_free(void *ptr) {
  if (ptr != nullptr) {
    count_out(malloc_usable_size(ptr));
  }
  __real_free(ptr);
}

void sim_image_libc_use(size_t *now, size_t *most) {
  if (now != nullptr) {
    *now = allocated.load();
  }
  if (most != nullptr) {
    *most = max_allocated.load();
  }
}
