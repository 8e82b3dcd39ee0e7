/*
 * Flash write protection: locks 32 KB flash regions against writes until
 * the next reset, through the SPU's flash region permissions.
 */
#pragma once

#include <cstdint>

inline constexpr uint32_t CONFIG_FPROTECT_BLOCK_SIZE = 0x8000;

/* Write-protects [start, start + length) until reset: both multiples of
 * CONFIG_FPROTECT_BLOCK_SIZE, else -EINVAL. Each region becomes execute,
 * read, secure and locked, without write permission. 0, or -EIO when a
 * region did not take the lock. */
int fprotect_area(uint32_t start, uint32_t length);
