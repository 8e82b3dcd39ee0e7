/*
 * Image format of the second-stage bootloader and its validation.
 *
 * A slot holds, from offset 0: the 32-byte image_header (padded to
 * ih_hdr_size), ih_img_size bytes of image, an optional protected TLV area
 * of ih_protect_tlv_size bytes (its own info header included), and the TLV
 * area. Each TLV area starts with an image_tlv_info {magic, total length
 * including the info}; entries are image_tlv {type, length} + value and
 * must fill the area exactly.
 *
 * All fields are little-endian.
 *
 * The SHA-256 hash covers header, image and protected TLVs. The TLV area
 * carries that hash (IMAGE_TLV_SHA256), the SHA-256 of the signing public
 * key in its DER SubjectPublicKeyInfo form (IMAGE_TLV_KEYHASH) and an ECDSA
 * P-256 signature of the hash as an ASN.1 DER SEQUENCE of the INTEGERs r
 * and s (IMAGE_TLV_ECDSA_P256). Other TLV types in the unprotected area are
 * skipped. The trusted keys are raw P-256 points, X then Y, given by the
 * caller, never built in.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rtos/flash_map.h"

inline constexpr uint32_t IMAGE_MAGIC = 0x96F3B83D;
inline constexpr uint16_t IMAGE_HEADER_SIZE = 32;

inline constexpr uint16_t IMAGE_TLV_INFO_MAGIC = 0x6907;
inline constexpr uint16_t IMAGE_TLV_PROT_INFO_MAGIC = 0x6908;
inline constexpr uint16_t IMAGE_TLV_KEYHASH = 0x01;    /* 32 bytes */
inline constexpr uint16_t IMAGE_TLV_SHA256 = 0x10;     /* 32 bytes */
inline constexpr uint16_t IMAGE_TLV_ECDSA_P256 = 0x22; /* DER, at most BOOT_SIG_DER_MAX bytes */

inline constexpr size_t BOOT_KEY_SIZE = 64;
/* Raw signature handed to the verifier: r then s. */
inline constexpr size_t BOOT_SIG_SIZE = 64;
/* DER SEQUENCE of two INTEGERs of up to 33 bytes each. */
inline constexpr size_t BOOT_SIG_DER_MAX = 72;
/* The DER SubjectPublicKeyInfo of a P-256 key (id-ecPublicKey, prime256v1,
 * uncompressed point) up to the point's X coordinate; the key hash covers
 * this prefix, then X and Y. */
inline constexpr uint8_t BOOT_P256_SPKI_PREFIX[] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
    0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
inline constexpr size_t BOOT_HASH_SIZE = 32;
/* Largest hash context a crypto provider may ask for. */
inline constexpr size_t BOOT_SHA256_CTX_MAX = 256;

struct image_version {
  uint8_t iv_major;
  uint8_t iv_minor;
  uint16_t iv_revision;
  uint32_t iv_build_num;
};

struct image_header {
  uint32_t ih_magic;
  uint32_t ih_load_addr;
  uint16_t ih_hdr_size;
  uint16_t ih_protect_tlv_size;
  uint32_t ih_img_size;
  uint32_t ih_flags;
  image_version ih_ver;
  uint32_t _pad1;
};
static_assert(sizeof(image_header) == IMAGE_HEADER_SIZE);

struct image_tlv_info {
  uint16_t it_magic;
  uint16_t it_tlv_tot;
};

struct image_tlv {
  uint16_t it_type;
  uint16_t it_len;
};

/* Hash and signature functions of the running image's crypto provider.
 * Results 0 or non-zero. */
struct boot_crypto {
  size_t sha256_ctx_size;
  int (*sha256_init)(void *ctx);
  int (*sha256_update)(void *ctx, const uint8_t *data, uint32_t len);
  int (*sha256_finalize)(void *ctx, uint8_t *digest);
  int (*p256_verify)(const uint8_t *hash, uint32_t hash_len, const uint8_t *public_key, const uint8_t *signature);
};

struct boot_key {
  const uint8_t *key; /* BOOT_KEY_SIZE bytes */
};

/* Reads the header at offset 0: -ENOENT when the magic is absent, -EIO. */
int boot_image_read_header(const flash_area *fa, image_header *hdr);

/* Bytes the image occupies (header, image, both TLV areas); -EBADMSG when
 * the TLV areas are malformed or the sizes overflow. */
int boot_image_total_size(const flash_area *fa, const image_header *hdr, uint32_t *size);

/* -1, 0, 1 as a is older than, equal to or newer than b (all four fields). */
int boot_version_cmp(const image_version *a, const image_version *b);

/* Turns a DER ECDSA signature (SEQUENCE {INTEGER r, INTEGER s}, strict
 * DER: definite short lengths, minimal positive integers, nothing after
 * the sequence) into r then s, 32 bytes each. 0 or -EBADMSG. */
int boot_signature_from_der(const uint8_t *der, size_t len, uint8_t raw[BOOT_SIG_SIZE]);

/* SHA-256 of the DER SubjectPublicKeyInfo of a raw P-256 key. */
int boot_key_hash(const boot_crypto *crypto, const uint8_t key[BOOT_KEY_SIZE], uint8_t digest[BOOT_HASH_SIZE]);

/* Validates the image in fa, which must end within max_size bytes:
 * 0, -ENOENT (no image), -EBADMSG (malformed, too large, hash mismatch),
 * -EPERM (no trusted key or the signature does not verify), -EIO, -EINVAL.
 * hdr (may be null) receives the header. */
int boot_image_validate(const flash_area *fa, const boot_crypto *crypto, std::span<const boot_key> keys,
                        uint32_t max_size, image_header *hdr);
