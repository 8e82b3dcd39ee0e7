// libFuzzer target for the second-stage bootloader's image format: the
// input is the content of the primary slot (a RAM flash device, the rest of
// the slot erased). Reads the header, sizes the image over its TLV areas
// and validates it (hash, key hash, DER signature) against one trusted
// key, whose seeds in the corpus are signed images. Checks that every
// answer is one the interface names and that an image found whole lies
// within the slot.
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "boot/boot_image.h"
#include "crypto/cc310_bl.h"
#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_log.h"
#include "rtos/device.h"
#include "rtos/errno.h"
#include "rtos/flash.h"
#include "rtos/flash_map.h"

namespace {

constexpr size_t kFlashSize = 0x100000;
constexpr uint32_t kPrimary = 0x20000;
constexpr uint32_t kPrimarySize = 0x6E000;
constexpr uint32_t kSector = 4096;

uint8_t g_mem[kFlashSize];
flash_ram_data g_flash{g_mem, kFlashSize};

int sha_init(void *ctx) {
  auto *c = static_cast<mbedtls_sha256_context *>(ctx);
  mbedtls_sha256_init(c);
  return mbedtls_sha256_starts_ret(c, 0);
}
int sha_update(void *ctx, const uint8_t *data, uint32_t len) {
  return mbedtls_sha256_update_ret(static_cast<mbedtls_sha256_context *>(ctx), data, len);
}
int sha_finalize(void *ctx, uint8_t *digest) {
  return mbedtls_sha256_finish_ret(static_cast<mbedtls_sha256_context *>(ctx), digest);
}
int p256_verify(const uint8_t *hash, uint32_t hash_len, const uint8_t *key, const uint8_t *sig) {
  vlk_cc310_bl_ecdsa_verify_context_secp256r1_t ctx;
  return static_cast<int>(vlk_cc310_bl_ecdsa_verify_secp256r1(
      &ctx, reinterpret_cast<const vlk_cc310_bl_ecc_public_key_secp256r1_t *>(key),
      reinterpret_cast<const vlk_cc310_bl_ecc_signature_secp256r1_t *>(sig), hash, hash_len));
}
const boot_crypto kCrypto = {sizeof(mbedtls_sha256_context), sha_init, sha_update, sha_finalize, p256_verify};

// The public point of the key the corpus images are signed with.
const uint8_t kTrusted[BOOT_KEY_SIZE] = {0x9C, 0x90, 0x38, 0x65, 0x80, 0x4F, 0x66, 0x2F, 0x26, 0xE1, 0x8E, 0x0A, 0x06, 0x30, 0x66, 0xBF, 0x29, 0xD1, 0xB6, 0xBC, 0x3D, 0x54, 0xED, 0xC8, 0xBC, 0x73, 0x9A, 0x15, 0xFE, 0x8B, 0x2F, 0x8A, 0x94, 0x51, 0x49, 0xB9, 0x88, 0x2A, 0x67, 0xF2, 0xF7, 0x1D, 0x69, 0x46, 0xB9, 0x30, 0x2F, 0x90, 0x51, 0x09, 0x71, 0xE9, 0x5D, 0xED, 0xDB, 0x4B, 0xAF, 0x2F, 0x69, 0xFE, 0x7A, 0x15, 0x1C, 0x3F};
const boot_key kKeys[] = {{kTrusted}};

size_t g_dirty;  // bytes of the slot the last input wrote

}  // namespace

FLASH_RAM_DEFINE(fuzz_flash, FLASH_CONTROLLER_NAME, &g_flash);

namespace {

void setup() { fuzz_log_quiet(); }

void step(const uint8_t *data, size_t size) {
  size = std::min<size_t>(size, kPrimarySize);
  std::memset(g_mem + kPrimary, 0xFF, g_dirty);
  std::memcpy(g_mem + kPrimary, data, size);
  g_dirty = size;

  const flash_area *fa = nullptr;
  CHECK(flash_area_open(FLASH_AREA_ID_IMAGE_PRIMARY, &fa) == 0);

  image_header hdr{};
  const int rh = boot_image_read_header(fa, &hdr);
  CHECK(rh == 0 || rh == -ENOENT);
  if (rh == 0) {
    uint32_t total = 0;
    const int rs = boot_image_total_size(fa, &hdr, &total);
    CHECK(rs == 0 || rs == -EBADMSG);
    if (rs == 0) {
      CHECK(total >= hdr.ih_hdr_size);
      CHECK(uint64_t{hdr.ih_hdr_size} + hdr.ih_img_size + hdr.ih_protect_tlv_size <= total);
    }
  }

  image_header vhdr{};
  const int rv = boot_image_validate(fa, &kCrypto, kKeys, kPrimarySize - kSector, &vhdr);
  CHECK(rv == 0 || rv == -ENOENT || rv == -EBADMSG || rv == -EPERM);
  if (rv == 0) {
    uint32_t total = 0;
    CHECK(boot_image_total_size(fa, &vhdr, &total) == 0 && total <= kPrimarySize - kSector);
  }
  flash_area_close(fa);

  // The strict DER reader on the input itself.
  uint8_t raw[BOOT_SIG_SIZE];
  const int rd = boot_signature_from_der(data, std::min<size_t>(size, BOOT_SIG_DER_MAX), raw);
  CHECK(rd == 0 || rd == -EBADMSG);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_kernel_run(setup, step, data, size);
  return 0;
}
