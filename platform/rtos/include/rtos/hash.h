/*
 * The system's 32-bit hash: MurmurHash3 (x86, 32-bit) with seed 0.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* MurmurHash3_x86_32 of the n bytes at str, seed 0. */
constexpr uint32_t sys_hash32_murmur3(const char *str, size_t n) {
  constexpr uint32_t c1 = 0xcc9e2d51;
  constexpr uint32_t c2 = 0x1b873593;
  auto rotl = [](uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
  /* Going through uint8_t stops a char of 0x80 or above from sign-extending into the higher bytes
     of the word. */
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(str[i])); };
  uint32_t h = 0;
  const size_t blocks = n / 4;
  for (size_t b = 0; b < blocks; ++b) {
    /* Assembled byte by byte, lowest first, so the hash does not depend on the host's byte order
       or on str's alignment. */
    uint32_t k = byte(4 * b) | byte(4 * b + 1) << 8 | byte(4 * b + 2) << 16 | byte(4 * b + 3) << 24;
    k = rotl(k * c1, 15) * c2;
    h = rotl(h ^ k, 13) * 5 + 0xe6546b64;
  }
  uint32_t k = 0;
  const size_t tail = blocks * 4;
  /* For n = 7, one block is done and tail is 4, so bytes 6, 5 and 4 are folded in. */
  switch (n & 3) {
    case 3:
      k ^= byte(tail + 2) << 16;
      [[fallthrough]];
    case 2:
      k ^= byte(tail + 1) << 8;
      [[fallthrough]];
    case 1:
      k ^= byte(tail);
      h ^= rotl(k * c1, 15) * c2;
      break;
    default:
      break;
  }
  /* Tells apart inputs differing only in trailing zero bytes of the tail; empty input still hashes
     to 0. */
  h ^= static_cast<uint32_t>(n);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

/* The RTOS hash function. */
constexpr uint32_t sys_hash32(const char *str, size_t n) { return sys_hash32_murmur3(str, n); }
