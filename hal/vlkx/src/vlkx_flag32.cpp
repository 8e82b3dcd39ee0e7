/*
 * The 32-bit flag allocator.
 */
#include "vlkx/vlkx_flag32.h"

#include "vlkx/vlkx_common.h"

// Claims and returns bits by recomputing the mask and retrying until the swap finds it unchanged.
// Allocation takes the top set bit: mask 0x06 yields flag 2 and leaves 0x02.
int vlkx_flag32_alloc(vlkx_atomic_t *p_mask) {
  VLKX_ASSERT(p_mask != nullptr);
  for (;;) {
    auto mask = static_cast<uint32_t>(vlkx_glue_atomic_get(p_mask));
    if (mask == 0) {
      return -ENOMEM;
    }
    int flag = 31 - __builtin_clz(mask);
    if (vlkx_glue_atomic_cas(p_mask, static_cast<vlkx_atomic_val_t>(mask), static_cast<vlkx_atomic_val_t>(mask & ~(1u << flag)))) {
      return flag;
    }
  }
}

int vlkx_flag32_free(vlkx_atomic_t *p_mask, uint8_t flag) {
  VLKX_ASSERT(p_mask != nullptr);
  VLKX_ASSERT(flag < 32);
  if (flag >= 32) {
    return -EINVAL;
  }
  uint32_t bit = 1u << flag;
  for (;;) {
    auto mask = static_cast<uint32_t>(vlkx_glue_atomic_get(p_mask));
    // Already free: refusing a second free keeps a resource from being counted twice.
    if (mask & bit) {
      return -EINVAL;
    }
    if (vlkx_glue_atomic_cas(p_mask, static_cast<vlkx_atomic_val_t>(mask), static_cast<vlkx_atomic_val_t>(mask | bit))) {
      return 0;
    }
  }
}
