/*
 * The crash kit's heap statistics: wrappers of the RTOS heap that count
 * blocks in use, for the cloud client's default memory hooks.
 */
#pragma once

#include <cstddef>
#include <cstdint>

void *memfault_heap_stats_k_malloc(size_t size);
void *memfault_heap_stats_k_calloc(size_t nmemb, size_t size);
void memfault_heap_stats_k_free(void *ptr);

struct memfault_heap_stats {
  uint32_t in_use_blocks;
  uint32_t max_in_use_blocks;
  uint32_t allocations;
  uint32_t failed_allocations;
};
void memfault_heap_stats_get(memfault_heap_stats *stats);
