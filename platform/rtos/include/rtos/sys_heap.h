/*
 * Heaps: a first-fit allocator over a fixed buffer (sys_heap), the kernel
 * heap object over it (k_heap), the RTOS system heap (k_malloc and friends)
 * and statistics of the standard C heap.
 *
 * Blocks are 8-byte aligned and carry an 8-byte header, so the usable space
 * of a heap is smaller than its buffer. Freed blocks merge with free
 * neighbours at once.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos/kernel.h"

struct sys_memory_stats {
  /* Usable bytes in free blocks. */
  size_t free_bytes;
  /* Usable bytes in allocated blocks. */
  size_t allocated_bytes;
  /* Highest allocated_bytes since the heap was initialised. */
  size_t max_allocated_bytes;
};

struct sys_heap {
  uint8_t *base;
  uint32_t size;
  sys_memory_stats stats;
};

/* ------------------------------------------------------------ sys_heap */

/* Lays a heap over bytes bytes at mem (anything there is discarded).
 * Not thread-safe: the callers lock (k_heap does). */
void sys_heap_init(sys_heap *heap, void *mem, size_t bytes);
/* 8-byte aligned block of at least bytes bytes; null when none fits or bytes is 0. */
void *sys_heap_alloc(sys_heap *heap, size_t bytes);
/* Block aligned to align (a power of two); null when none fits. */
void *sys_heap_aligned_alloc(sys_heap *heap, size_t align, size_t bytes);
/* Frees a block of this heap; null is ignored. */
void sys_heap_free(sys_heap *heap, void *mem);
/* Resizes in place where possible, else moves the content. Null ptr
 * allocates; 0 bytes frees and returns null; on failure the old block stays
 * and null is returned. */
void *sys_heap_realloc(sys_heap *heap, void *ptr, size_t bytes);
/* Usable size of an allocated block. */
size_t sys_heap_usable_size(sys_heap *heap, void *mem);
/* 0, or -EINVAL for a null heap or stats. */
int sys_heap_runtime_stats_get(sys_heap *heap, sys_memory_stats *stats);

/* -------------------------------------------------------------- k_heap */

/* A kernel heap: a sys_heap guarded by irq_lock, so every call is callable
 * from an interrupt. It never waits: any timeout acts as K_NO_WAIT. */
struct k_heap {
  sys_heap heap;
  void *mem;
  size_t bytes;
  bool initialized;
};

/* A heap over a static buffer of bytes bytes, usable without k_heap_init. */
#define K_HEAP_DEFINE(name, bytes)                                     \
  alignas(8) static uint8_t _k_heap_mem_##name[(bytes)];               \
  k_heap name = {{nullptr, 0, {0, 0, 0}}, _k_heap_mem_##name, (bytes), false}

void k_heap_init(k_heap *h, void *mem, size_t bytes);
void *k_heap_alloc(k_heap *h, size_t bytes, k_timeout_t timeout);
void *k_heap_aligned_alloc(k_heap *h, size_t align, size_t bytes, k_timeout_t timeout);
/* Zeroed num * size bytes; null on overflow or when full. */
void *k_heap_calloc(k_heap *h, size_t num, size_t size, k_timeout_t timeout);
void *k_heap_realloc(k_heap *h, void *ptr, size_t bytes, k_timeout_t timeout);
void k_heap_free(k_heap *h, void *mem);
/* 0, or -EINVAL for a null heap or stats. */
int k_heap_runtime_stats_get(k_heap *h, sys_memory_stats *stats);

/* ------------------------------------------------------ RTOS system heap */

/* 4096 bytes for the libraries, 3072 for the application, 192 for name
 * resolution. */
#define CONFIG_HEAP_MEM_POOL_SIZE (4096 + 3072 + 192)

/* The system heap; callable from an interrupt, never waits. */
void *k_malloc(size_t size);
void *k_calloc(size_t nmemb, size_t size);
void *k_aligned_alloc(size_t align, size_t size);
void *k_realloc(void *ptr, size_t size);
void k_free(void *ptr);
/* Statistics of the system heap. 0, or -EINVAL for null stats. */
int k_malloc_runtime_stats_get(sys_memory_stats *stats);

/* ------------------------------------------------------- standard C heap */

/* Statistics of the C heap (malloc, calloc, realloc, free) that the
 * firmware uses for its own objects. On the host this is the C library's
 * heap of the whole process, simulation included: free is the free space
 * inside its arenas, allocated the bytes in use, max_allocated the highest
 * allocated seen by any call of this function. Any pointer may be null.
 * Returns 0. */
int rtos_libc_heap_stats(size_t *free, size_t *allocated, size_t *max_allocated);
