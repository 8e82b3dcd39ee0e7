/*
 * Random numbers from the host's entropy source, with a test hook that
 * replaces it by a repeatable stream.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Fills dst with len random bytes. Callable from an interrupt. */
void sys_rand_get(void *dst, size_t len);
uint32_t sys_rand32_get(void);
/* Cryptographic quality random bytes. 0, or -EIO when the source fails. */
int sys_csrand_get(void *dst, size_t len);

/* Tests: from now on every random function draws from a deterministic
 * stream seeded with seed (the same seed gives the same bytes). */
void rtos_random_seed(uint64_t seed);
/* Tests: back to the host's entropy source. */
void rtos_random_unseed(void);
