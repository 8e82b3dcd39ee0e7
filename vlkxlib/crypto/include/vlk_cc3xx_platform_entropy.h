/*
 * Entropy from the CryptoCell TRNG, read in pieces of up to 24 bytes.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vlk_cc3xx_platform_error.h"

inline constexpr size_t VLK_CC3XX_PLATFORM_ENTROPY_PIECE = 24;

/* Fills buf with length bytes; *delivered is length on success. */
int vlk_cc3xx_platform_entropy_get(uint8_t *buf, size_t length, size_t *delivered);
