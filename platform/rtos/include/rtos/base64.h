/*
 * Base64 encoding and decoding (RFC 4648): the standard alphabet with
 * padding, and the URL-safe alphabet ("-", "_") without padding.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Encodes slen bytes of src with the standard alphabet and "=" padding,
 * followed by a NUL. *olen is the text length without the NUL.
 * 0, or -ENOMEM when dst (dlen bytes) cannot hold text and NUL; *olen is
 * then the size dst needs (including the NUL). */
int base64_encode(uint8_t *dst, size_t dlen, size_t *olen, const uint8_t *src, size_t slen);

/* Decodes slen characters of src into dst (dlen bytes); *olen is the number
 * of bytes written. The input may use either alphabet (even mixed), and the
 * padding may be left out, so base64url text decodes as well.
 * 0; -EINVAL for a character outside both alphabets, misplaced or surplus
 * padding, or a length that no encoding produces; -ENOMEM when dst is too
 * small (*olen is then the size needed). */
int base64_decode(uint8_t *dst, size_t dlen, size_t *olen, const uint8_t *src, size_t slen);

/* Encodes with the URL-safe alphabet and no padding, followed by a NUL;
 * results as base64_encode. */
int base64url_encode(uint8_t *dst, size_t dlen, size_t *olen, const uint8_t *src, size_t slen);

/* Decodes base64url text (padding optional); results as base64_decode. */
int base64url_decode(uint8_t *dst, size_t dlen, size_t *olen, const uint8_t *src, size_t slen);
