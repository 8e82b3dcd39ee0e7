/*
 * Character conversion between the GSM 7-bit default alphabet (with its
 * extension table) and 8-bit ISO 8859-15 text, and the packing of septets
 * into octets. Stateless; callable from an interrupt.
 */
#pragma once

#include <cstdint>

/* The escape septet that introduces an extension-table code. */
inline constexpr uint8_t GSM7BIT_ESCAPE = 0x1B;
/* Most septets one message carries. */
inline constexpr uint8_t GSM7BIT_MAX_SEPTETS = 160;

/* Converts num_char septets (packed, or one per byte) to 8-bit text in
 * out; returns the characters written (no NUL). With packed, out must
 * hold num_char bytes. 0 for null pointers. */
uint8_t string_conversion_gsm7bit_to_ascii(const uint8_t *data, uint8_t *out, uint8_t num_char, bool packed);

/* Converts up to data_len characters to at most 160 septets in out (160
 * bytes), packing them in place with packing. Returns the characters
 * consumed; *out_bytes gets the octet count when packed (else the septet
 * count), *out_chars the septet count (both optional). 0 for null data
 * or out. */
uint8_t string_conversion_ascii_to_gsm7bit(const uint8_t *data, uint8_t data_len, uint8_t *out, uint8_t *out_bytes,
                                           uint8_t *out_chars, bool packing);

/* Packs data_len septets in place, least significant bit first; returns
 * the octet count (0 for null). */
uint8_t string_conversion_7bit_sms_packing(uint8_t *data, uint8_t data_len);

/* Unpacks num_char septets; returns num_char (0 for null pointers). */
uint8_t string_conversion_7bit_sms_unpacking(const uint8_t *packed, uint8_t *unpacked, uint8_t num_char);
