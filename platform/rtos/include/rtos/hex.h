/*
 * Conversions between binary data and hexadecimal text.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Value of one hex digit (either case) into *x. 0 or -EINVAL. */
int char2hex(char c, uint8_t *x);
/* Lower-case digit of a value 0..15 into *c. 0 or -EINVAL. */
int hex2char(uint8_t x, char *c);

/* Converts buflen bytes into lower-case text with a NUL; returns the digits
 * written (2 * buflen), or 0 when hex (hexlen bytes) cannot hold them and
 * the NUL. */
size_t bin2hex(const uint8_t *buf, size_t buflen, char *hex, size_t hexlen);

/* Converts hexlen digits (either case) into bytes; an odd count reads as if
 * a leading 0 digit were added. Returns the bytes written, or 0 for a
 * non-hex character, an empty input or too small a buffer. */
size_t hex2bin(const char *hex, size_t hexlen, uint8_t *buf, size_t buflen);
