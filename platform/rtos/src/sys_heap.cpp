/*
 * First-fit heap over a fixed buffer with immediate coalescing.
 *
 * The buffer is a sequence of blocks, each with an 8-byte header {size of
 * the block with its header, used bit in bit 0; size of the previous
 * block}. Allocation walks the blocks in address order and takes the first
 * free one that fits, splitting off the rest when it can form a block.
 */
#include "rtos/sys_heap.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kHdr = 8;
constexpr uint32_t kMinBlock = 16;
constexpr uint32_t kUsed = 1;

struct hdr {
  uint32_t size_used;
  uint32_t prev_size;
};

hdr *at(sys_heap *h, uint32_t off) { return reinterpret_cast<hdr *>(h->base + off); }
uint32_t size_of(sys_heap *h, uint32_t off) { return at(h, off)->size_used & ~kUsed; }
bool is_used(sys_heap *h, uint32_t off) { return (at(h, off)->size_used & kUsed) != 0; }
void set_size(sys_heap *h, uint32_t off, uint32_t size, bool used) {
  at(h, off)->size_used = size | (used ? kUsed : 0);
}
/* Updates the back link of the block after off, if any. */
void link_next(sys_heap *h, uint32_t off) {
  const uint32_t next = off + size_of(h, off);
  if (next < h->size) {
    at(h, next)->prev_size = size_of(h, off);
  }
}

/* Block size for a request; 0 when it cannot fit any heap. */
uint32_t block_size(size_t bytes) {
  if (bytes == 0 || bytes > UINT32_MAX - 2 * kHdr) {
    return 0;
  }
  return std::max<uint32_t>(kMinBlock, (static_cast<uint32_t>(bytes) + 7u) / 8u * 8u + kHdr);
}

/* Cuts block off to size bytes; the rest becomes a free block merged with a
 * free successor. The block keeps its used state. */
void split(sys_heap *h, uint32_t off, uint32_t size) {
  const uint32_t total = size_of(h, off);
  if (total - size < kMinBlock) {
    return;
  }
  const bool used = is_used(h, off);
  set_size(h, off, size, used);
  const uint32_t rest = off + size;
  set_size(h, rest, total - size, false);
  at(h, rest)->prev_size = size;
  link_next(h, rest);
  /* The cut costs one header of usable space (block was free) or frees
   * the rest (block was used). */
  if (used) {
    h->stats.allocated_bytes -= total - size;
    h->stats.free_bytes += total - size - kHdr;
  } else {
    h->stats.free_bytes -= kHdr;
  }
  const uint32_t next = rest + total - size;
  if (next < h->size && !is_used(h, next)) {
    set_size(h, rest, total - size + size_of(h, next), false);
    link_next(h, rest);
    h->stats.free_bytes += kHdr;
  }
}

/* Marks a free block used and cuts it to size. */
void *take(sys_heap *h, uint32_t off, uint32_t size) {
  split(h, off, size);
  const uint32_t got = size_of(h, off);
  set_size(h, off, got, true);
  h->stats.free_bytes -= got - kHdr;
  h->stats.allocated_bytes += got - kHdr;
  h->stats.max_allocated_bytes = std::max(h->stats.max_allocated_bytes, h->stats.allocated_bytes);
  return h->base + off + kHdr;
}

/* Offset of the block holding mem, or UINT32_MAX when mem is no allocated
 * block of this heap. */
uint32_t block_of(sys_heap *h, void *mem) {
  const auto p = static_cast<uint8_t *>(mem);
  if (p < h->base + kHdr || p >= h->base + h->size || (p - h->base) % 8 != 0) {
    return UINT32_MAX;
  }
  const auto off = static_cast<uint32_t>(p - h->base) - kHdr;
  return is_used(h, off) ? off : UINT32_MAX;
}

}  // namespace

void sys_heap_init(sys_heap *heap, void *mem, size_t bytes) {
  auto addr = reinterpret_cast<uintptr_t>(mem);
  const uintptr_t aligned = (addr + 7u) & ~uintptr_t{7};
  const size_t lost = aligned - addr;
  const size_t usable = bytes > lost ? (bytes - lost) & ~size_t{7} : 0;
  heap->base = reinterpret_cast<uint8_t *>(aligned);
  heap->size = static_cast<uint32_t>(std::min<size_t>(usable, UINT32_MAX & ~7u));
  heap->stats = {};
  if (heap->size < kMinBlock) {
    heap->size = 0;
    return;
  }
  set_size(heap, 0, heap->size, false);
  at(heap, 0)->prev_size = 0;
  heap->stats.free_bytes = heap->size - kHdr;
}

void *sys_heap_alloc(sys_heap *heap, size_t bytes) {
  const uint32_t need = block_size(bytes);
  if (need == 0) {
    return nullptr;
  }
  for (uint32_t off = 0; off < heap->size; off += size_of(heap, off)) {
    if (!is_used(heap, off) && size_of(heap, off) >= need) {
      return take(heap, off, need);
    }
  }
  return nullptr;
}

void *sys_heap_aligned_alloc(sys_heap *heap, size_t align, size_t bytes) {
  if (align == 0 || (align & (align - 1)) != 0) {
    return nullptr;
  }
  if (align <= 8) {
    return sys_heap_alloc(heap, bytes);
  }
  const uint32_t need = block_size(bytes);
  if (need == 0) {
    return nullptr;
  }
  for (uint32_t off = 0; off < heap->size; off += size_of(heap, off)) {
    if (is_used(heap, off)) {
      continue;
    }
    /* The payload moves up to the alignment; a gap in front must be able
     * to stand as a free block of its own. */
    const uintptr_t payload = reinterpret_cast<uintptr_t>(heap->base) + off + kHdr;
    uintptr_t gap = ((payload + align - 1) & ~(align - 1)) - payload;
    if (gap != 0 && gap < kMinBlock) {
      gap += align;
    }
    const uint32_t size = size_of(heap, off);
    if (gap + need > size) {
      continue;
    }
    if (gap != 0) {
      const auto front = static_cast<uint32_t>(gap);
      split(heap, off, front);
      off += front;
    }
    return take(heap, off, need);
  }
  return nullptr;
}

void sys_heap_free(sys_heap *heap, void *mem) {
  if (mem == nullptr) {
    return;
  }
  uint32_t off = block_of(heap, mem);
  if (off == UINT32_MAX) {
    return;
  }
  uint32_t size = size_of(heap, off);
  heap->stats.allocated_bytes -= size - kHdr;
  heap->stats.free_bytes += size - kHdr;
  const uint32_t next = off + size;
  if (next < heap->size && !is_used(heap, next)) {
    size += size_of(heap, next);
    heap->stats.free_bytes += kHdr;
  }
  if (off > 0 && !is_used(heap, off - at(heap, off)->prev_size)) {
    off -= at(heap, off)->prev_size;
    size += size_of(heap, off);
    heap->stats.free_bytes += kHdr;
  }
  set_size(heap, off, size, false);
  link_next(heap, off);
}

void *sys_heap_realloc(sys_heap *heap, void *ptr, size_t bytes) {
  if (ptr == nullptr) {
    return sys_heap_alloc(heap, bytes);
  }
  if (bytes == 0) {
    sys_heap_free(heap, ptr);
    return nullptr;
  }
  const uint32_t off = block_of(heap, ptr);
  const uint32_t need = block_size(bytes);
  if (off == UINT32_MAX || need == 0) {
    return nullptr;
  }
  const uint32_t size = size_of(heap, off);
  if (need <= size) {
    split(heap, off, need);
    return ptr;
  }
  const uint32_t next = off + size;
  if (next < heap->size && !is_used(heap, next) && size + size_of(heap, next) >= need) {
    /* Absorb the free successor, then give back what is not needed. */
    const uint32_t grown = size_of(heap, next);
    heap->stats.free_bytes -= grown - kHdr;
    heap->stats.allocated_bytes += grown;
    heap->stats.max_allocated_bytes = std::max(heap->stats.max_allocated_bytes, heap->stats.allocated_bytes);
    set_size(heap, off, size + grown, true);
    link_next(heap, off);
    split(heap, off, need);
    return ptr;
  }
  void *moved = sys_heap_alloc(heap, bytes);
  if (moved == nullptr) {
    return nullptr;
  }
  std::memcpy(moved, ptr, size - kHdr);
  sys_heap_free(heap, ptr);
  return moved;
}

size_t sys_heap_usable_size(sys_heap *heap, void *mem) {
  const uint32_t off = block_of(heap, mem);
  return off == UINT32_MAX ? 0 : size_of(heap, off) - kHdr;
}

int sys_heap_runtime_stats_get(sys_heap *heap, sys_memory_stats *stats) {
  if (heap == nullptr || stats == nullptr) {
    return -EINVAL;
  }
  *stats = heap->stats;
  return 0;
}
