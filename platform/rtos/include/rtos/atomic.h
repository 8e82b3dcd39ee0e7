/*
 * Atomic operations on 32-bit words, bits and pointers. Sequentially
 * consistent; safe between firmware contexts and host threads.
 */
#pragma once

#include <cstddef>
#include <cstdint>

using atomic_t = long;
using atomic_val_t = long;
using atomic_ptr_t = void *;
using atomic_ptr_val_t = void *;

/* Expands to the bare value, so it is an initialiser and not an atomic store; once other threads
   can see the word, use atomic_set. */
#define ATOMIC_INIT(v) (v)
#define ATOMIC_PTR_INIT(v) (v)
#define ATOMIC_BITS (sizeof(atomic_val_t) * 8)
/* Rounds up to whole words: with 32-bit words, 33 bits give (33 + 31) / 32 = 2 words, and 32 bits
   give 1. */
#define ATOMIC_BITMAP_SIZE(n) (((n) + ATOMIC_BITS - 1) / ATOMIC_BITS)
#define ATOMIC_DEFINE(name, n) atomic_t name[ATOMIC_BITMAP_SIZE(n)]

static inline atomic_val_t atomic_get(const atomic_t *t) { return __atomic_load_n(t, __ATOMIC_SEQ_CST); }
/* An exchange, so the caller gets the value it replaced; when several threads call atomic_clear on
   a nonzero word, just one of them receives that value. */
static inline atomic_val_t atomic_set(atomic_t *t, atomic_val_t v) { return __atomic_exchange_n(t, v, __ATOMIC_SEQ_CST); }
static inline atomic_val_t atomic_clear(atomic_t *t) { return atomic_set(t, 0); }
static inline atomic_val_t atomic_add(atomic_t *t, atomic_val_t v) { return __atomic_fetch_add(t, v, __ATOMIC_SEQ_CST); }
static inline atomic_val_t atomic_sub(atomic_t *t, atomic_val_t v) { return __atomic_fetch_sub(t, v, __ATOMIC_SEQ_CST); }
static inline atomic_val_t atomic_inc(atomic_t *t) { return atomic_add(t, 1); }
/* Returns the count before the decrement, as the other arithmetic and bitwise operations do: the
   caller that drops the last reference sees 1, not 0. */
static inline atomic_val_t atomic_dec(atomic_t *t) { return atomic_sub(t, 1); }
static inline atomic_val_t atomic_or(atomic_t *t, atomic_val_t v) { return __atomic_fetch_or(t, v, __ATOMIC_SEQ_CST); }
static inline atomic_val_t atomic_and(atomic_t *t, atomic_val_t v) { return __atomic_fetch_and(t, v, __ATOMIC_SEQ_CST); }
static inline atomic_val_t atomic_xor(atomic_t *t, atomic_val_t v) { return __atomic_fetch_xor(t, v, __ATOMIC_SEQ_CST); }
/* Stores ~(old & v), not old & ~v, so it does not serve to clear the bits of v. */
static inline atomic_val_t atomic_nand(atomic_t *t, atomic_val_t v) { return __atomic_fetch_nand(t, v, __ATOMIC_SEQ_CST); }
/* True when the swap took place. On a mismatch the value found goes only into the local copy of
   old_value, so a retry loop must read the word again with atomic_get. */
static inline bool atomic_cas(atomic_t *t, atomic_val_t old_value, atomic_val_t new_value) {
  return __atomic_compare_exchange_n(t, &old_value, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

/* Bit numbers run on across the array: with 32-bit words, bit 37 is in word 37 / 32 = 1 under mask
   1 << (37 & 31) = 0x20. The division is unsigned, so bit must not be negative. */
static inline atomic_t *atomic_bit_word(atomic_t *t, int bit) { return t + (bit / ATOMIC_BITS); }
static inline atomic_val_t atomic_bit_mask(int bit) { return 1L << (bit & (ATOMIC_BITS - 1)); }
static inline bool atomic_test_bit(const atomic_t *t, int bit) {
  return (atomic_get(t + bit / ATOMIC_BITS) & atomic_bit_mask(bit)) != 0;
}
/* Returns the bit's earlier state: of several threads racing to claim a clear bit, only the one
   that gets false has claimed it. */
static inline bool atomic_test_and_set_bit(atomic_t *t, int bit) {
  return (atomic_or(atomic_bit_word(t, bit), atomic_bit_mask(bit)) & atomic_bit_mask(bit)) != 0;
}
static inline bool atomic_test_and_clear_bit(atomic_t *t, int bit) {
  return (atomic_and(atomic_bit_word(t, bit), ~atomic_bit_mask(bit)) & atomic_bit_mask(bit)) != 0;
}
static inline void atomic_set_bit(atomic_t *t, int bit) { atomic_or(atomic_bit_word(t, bit), atomic_bit_mask(bit)); }
static inline void atomic_clear_bit(atomic_t *t, int bit) { atomic_and(atomic_bit_word(t, bit), ~atomic_bit_mask(bit)); }
static inline void atomic_set_bit_to(atomic_t *t, int bit, bool val) {
  val ? atomic_set_bit(t, bit) : atomic_clear_bit(t, bit);
}

static inline void *atomic_ptr_get(void *const *t) { return __atomic_load_n(t, __ATOMIC_SEQ_CST); }
static inline void *atomic_ptr_set(void **t, void *v) { return __atomic_exchange_n(t, v, __ATOMIC_SEQ_CST); }
static inline void *atomic_ptr_clear(void **t) { return atomic_ptr_set(t, nullptr); }
/* Compares the address alone; a pointer that was changed and then changed back still matches. */
static inline bool atomic_ptr_cas(void **t, void *old_value, void *new_value) {
  return __atomic_compare_exchange_n(t, &old_value, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

/* Sized variants the transport uses on shared-memory fields. */
static inline bool atomic_cas8(volatile uint8_t *t, uint8_t old_value, uint8_t new_value) {
  return __atomic_compare_exchange_n(t, &old_value, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
/* Returns the value before the addition and wraps at 16 bits: adding 1 to 0xFFFF stores 0 and
   returns 0xFFFF. */
static inline uint16_t atomic_add16(volatile uint16_t *t, uint16_t v) { return __atomic_fetch_add(t, v, __ATOMIC_SEQ_CST); }
