/*
 * Lock-free allocation of numbered resources from a 32-bit mask in which
 * bit n set means resource n is free. Safe against interrupts and other
 * threads: the whole mask changes only by compare-and-swap.
 */
#pragma once

#include <cstdint>

#include "vlkx_glue.h"

/* Takes the highest free flag. Returns its number, or -ENOMEM when none is
 * free. Callable from any context. */
int vlkx_flag32_alloc(vlkx_atomic_t *p_mask);

/* Returns a flag. 0, or -EINVAL when it is already free (or not 0..31).
 * Callable from any context. */
int vlkx_flag32_free(vlkx_atomic_t *p_mask, uint8_t flag);
