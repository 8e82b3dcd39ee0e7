/*
 * Image signing for the boot chain (host side, over mbedTLS):
 * - P-256 keys in PEM: generation, loading, the raw public point and its
 *   hashes (the 16-byte OTP key hash of the first-stage bootloader);
 * - the second-stage bootloader's image format: header, TLVs with the
 *   SHA-256 hash, the hash of the DER public key and the DER signature,
 *   optional protected TLVs, and padding to the slot with a trailer (test
 *   or confirmed);
 * - the first-stage bootloader's validation record for an s-slot image,
 *   with its firmware-info record filled in.
 * Errors are reported as sign_error exceptions.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sign {

using bytes = std::vector<uint8_t>;

struct sign_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/* A P-256 key pair. */
class key {
 public:
  key();
  ~key();
  key(const key &) = delete;
  key &operator=(const key &) = delete;
  key(key &&other) noexcept;
  key &operator=(key &&other) noexcept;

  static key generate();
  static key from_pem(const std::string &pem);
  static key from_file(const std::string &path);
  std::string to_pem() const;

  /* Raw public point, X then Y (64 bytes). */
  bytes public_key() const;
  /* The public key as DER SubjectPublicKeyInfo (what `openssl ec -pubout
   * -outform DER` writes). */
  bytes public_key_der() const;
  /* r then s (64 bytes) of a deterministic signature over a 32-byte hash. */
  bytes sign_hash(const bytes &hash) const;

 private:
  struct impl;
  impl *impl_;
};

bytes sha256(const bytes &data);

/* r then s (64 bytes) as an ASN.1 DER SEQUENCE of two INTEGERs. */
bytes signature_der(const bytes &raw);

struct image_version {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint16_t revision = 0;
  uint32_t build = 0;
};
/* "major.minor.revision+build"; missing parts are 0. */
image_version parse_version(const std::string &text);

struct tlv {
  uint16_t type;
  bytes value;
};

struct image_options {
  uint32_t header_size = 0x200;
  uint32_t load_addr = 0;
  uint32_t flags = 0;
  image_version version;
  std::vector<tlv> protected_tlvs;
  /* With pad, the output fills slot_size bytes (0xFF) and ends with a
   * trailer holding the magic: a test upgrade request, or with confirm a
   * permanent one (image_ok set); a confirmed image in the primary slot
   * boots as confirmed. */
  bool pad = false;
  bool confirm = false;
  uint32_t slot_size = 0;
};

/* Signs body (the code, without header) into the second-stage format. */
bytes sign_image(const bytes &body, const key &k, const image_options &opt);

struct validation_options {
  uint32_t slot_address = 0;
  /* Offset of the image in its slot (its vector table). */
  uint32_t boot_offset = 0x200;
  /* Firmware version to put in the record; negative keeps the record's. */
  int64_t version = -1;
  /* Non-negative: write a new record (no EXT_APIs) at this offset of the
   * image instead of filling the one found at the allowed offsets. */
  int64_t info_offset = -1;
};

/* Takes an s-slot image (from its vector table), fills its firmware-info
 * record (size, address, boot address, version, valid) and appends the
 * validation record signed with k. */
bytes sign_validation(const bytes &image, const key &k, const validation_options &opt);

/* First 16 bytes of SHA-256 of the raw public key: the OTP key hash. */
bytes otp_key_hash(const key &k);

}  // namespace sign
