// Fixture of the second-stage bootloader core tests: the fixed flash map on
// a RAM flash device, a crypto table over mbedTLS and the engine library,
// generated keys, signed images and the loader configuration.
#pragma once

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_control.h"
#include "boot/boot_loader.h"
#include "crypto/cc310_bl.h"
#include "sign/sign.h"

namespace boot_test {

using bytes = std::vector<uint8_t>;

inline constexpr size_t kFlashSize = 0x100000;
inline constexpr uint32_t kPrimary = 0x20000;
inline constexpr uint32_t kPrimarySize = 0x6E000;
inline constexpr uint32_t kSecondary = 0x8E000;
inline constexpr uint32_t kSecondarySize = 0x6D000;
inline constexpr uint32_t kSector = 4096;

extern uint8_t g_mem[kFlashSize];
const device *flash_dev();

inline int sha_init(void *ctx) {
  auto *c = static_cast<mbedtls_sha256_context *>(ctx);
  mbedtls_sha256_init(c);
  return mbedtls_sha256_starts_ret(c, 0);
}
inline int sha_update(void *ctx, const uint8_t *data, uint32_t len) {
  return mbedtls_sha256_update_ret(static_cast<mbedtls_sha256_context *>(ctx), data, len);
}
inline int sha_finalize(void *ctx, uint8_t *digest) {
  return mbedtls_sha256_finish_ret(static_cast<mbedtls_sha256_context *>(ctx), digest);
}
inline int p256_verify(const uint8_t *hash, uint32_t hash_len, const uint8_t *key, const uint8_t *sig) {
  vlk_cc310_bl_ecdsa_verify_context_secp256r1_t ctx;
  return static_cast<int>(vlk_cc310_bl_ecdsa_verify_secp256r1(
      &ctx, reinterpret_cast<const vlk_cc310_bl_ecc_public_key_secp256r1_t *>(key),
      reinterpret_cast<const vlk_cc310_bl_ecc_signature_secp256r1_t *>(sig), hash, hash_len));
}
inline const boot_crypto kCrypto = {sizeof(mbedtls_sha256_context), sha_init, sha_update, sha_finalize, p256_verify};

/* Two signing keys; only the first is trusted by the loader. */
struct test_keys {
  sign::key trusted = sign::key::generate();
  sign::key untrusted = sign::key::generate();
  bytes trusted_pub = trusted.public_key();
  boot_key list[1] = {{trusted_pub.data()}};
};
test_keys &keys();

/* A signed image with a body of body_len bytes filled from seed. */
inline bytes make_image(const char *version, size_t body_len, uint8_t seed, const sign::key *k = nullptr,
                        std::vector<sign::tlv> prot = {}) {
  bytes body(body_len);
  for (size_t i = 0; i < body_len; i++) {
    body[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  }
  sign::image_options opt;
  opt.version = sign::parse_version(version);
  opt.load_addr = kPrimary + 0x200;
  opt.protected_tlvs = std::move(prot);
  return sign::sign_image(body, k != nullptr ? *k : keys().trusted, opt);
}

/* Erases flash and places images in the slots (empty: nothing). */
void reset_flash(const bytes &primary, const bytes &secondary);

inline bytes slot_bytes(uint32_t slot, size_t len) { return bytes(g_mem + slot, g_mem + slot + len); }

inline const flash_area *area(uint8_t id) {
  const flash_area *fa = nullptr;
  EXPECT_EQ(flash_area_open(id, &fa), 0);
  return fa;
}

inline boot_trailer_state trailer(uint8_t id) {
  boot_trailer_state st{};
  EXPECT_EQ(boot_trailer_read(area(id), &st), 0);
  return st;
}

extern std::string g_log;
void capture_log(char level, const char *fmt, va_list ap);

inline boot_loader_cfg loader_cfg(boot_loader_hooks hooks = {nullptr, nullptr, capture_log}) {
  return {FLASH_AREA_ID_IMAGE_PRIMARY, FLASH_AREA_ID_IMAGE_SECONDARY, &kCrypto, keys().list, hooks};
}

inline int run_loader(boot_loader_rsp *rsp = nullptr, boot_loader_hooks hooks = {nullptr, nullptr, capture_log}) {
  boot_loader_cfg cfg = loader_cfg(hooks);
  boot_loader_rsp local;
  return boot_loader_run(&cfg, rsp != nullptr ? rsp : &local);
}

}  // namespace boot_test
