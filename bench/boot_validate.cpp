// Validation of a 400 KB image in the primary slot by the second-stage
// bootloader core (flash reads in chunks, SHA-256, key hash, ECDSA P-256),
// beside its two parts alone: one SHA-256 pass over the same bytes in
// memory, and one P-256 verify of the image's own signature of its hash.
//
// Two modes:
//   boot_validate [benchmark flags]        Google Benchmark timings
//   boot_validate --count=validate|sha256|p256|setup
//                                          sets up, runs one validation (or
//                                          one SHA-256 pass, one P-256
//                                          verify, or nothing) and exits,
//                                          for counting instructions:
//     tools/insncount.py --group boot=platform/boot/libplatform_boot.a -- bench/boot_validate --count=validate
//   (a run minus the setup run gives the cost of one pass).
#include <benchmark/benchmark.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_image.h"
#include "crypto/cc310_bl.h"
#include "rtos/flash_map.h"
#include "sign/sign.h"

namespace {

constexpr size_t kFlashSize = 0x100000;
constexpr size_t kPrimary = 0x20000;
constexpr size_t kBody = 400 * 1024;

uint8_t g_mem[kFlashSize];
flash_ram_data g_data{g_mem, kFlashSize};

int sha_init(void *ctx) {
  mbedtls_sha256_init(static_cast<mbedtls_sha256_context *>(ctx));
  return mbedtls_sha256_starts_ret(static_cast<mbedtls_sha256_context *>(ctx), 0);
}
int sha_update(void *ctx, const uint8_t *data, uint32_t len) {
  return mbedtls_sha256_update_ret(static_cast<mbedtls_sha256_context *>(ctx), data, len);
}
int sha_finalize(void *ctx, uint8_t *digest) {
  return mbedtls_sha256_finish_ret(static_cast<mbedtls_sha256_context *>(ctx), digest);
}
int p256_verify(const uint8_t *hash, uint32_t len, const uint8_t *key, const uint8_t *sig) {
  vlk_cc310_bl_ecdsa_verify_context_secp256r1_t ctx;
  return static_cast<int>(vlk_cc310_bl_ecdsa_verify_secp256r1(
      &ctx, reinterpret_cast<const vlk_cc310_bl_ecc_public_key_secp256r1_t *>(key),
      reinterpret_cast<const vlk_cc310_bl_ecc_signature_secp256r1_t *>(sig), hash, len));
}
const boot_crypto kCrypto = {sizeof(mbedtls_sha256_context), sha_init, sha_update, sha_finalize, p256_verify};

/* The signed image, placed in the primary slot once, with the hash and
 * the raw signature its TLV area carries. */
struct setup {
  sign::key key = sign::key::generate();
  std::vector<uint8_t> pub = key.public_key();
  boot_key keys[1] = {{pub.data()}};
  std::vector<uint8_t> image;
  const flash_area *primary = nullptr;
  uint8_t hash[BOOT_HASH_SIZE] = {};
  uint8_t sig[BOOT_SIG_SIZE] = {};

  setup() {
    std::vector<uint8_t> body(kBody);
    for (size_t i = 0; i < body.size(); i++) {
      body[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    }
    sign::image_options opt;
    opt.version = sign::parse_version("1.0.0");
    image = sign::sign_image(body, key, opt);
    std::memset(g_mem, 0xFF, sizeof(g_mem));
    std::memcpy(g_mem + kPrimary, image.data(), image.size());
    flash_area_open(FLASH_AREA_ID_IMAGE_PRIMARY, &primary);
    if (!tlvs()) {
      std::fprintf(stderr, "boot_validate: no hash or signature in the image\n");
      std::exit(1);
    }
  }

  /* Takes the hash and the signature from the unprotected TLV area. */
  bool tlvs() {
    image_header h;
    std::memcpy(&h, image.data(), sizeof(h));
    size_t off = size_t{h.ih_hdr_size} + h.ih_img_size + h.ih_protect_tlv_size;
    image_tlv_info info;
    if (off + sizeof(info) > image.size()) {
      return false;
    }
    std::memcpy(&info, image.data() + off, sizeof(info));
    const size_t end = off + info.it_tlv_tot;
    if (info.it_magic != IMAGE_TLV_INFO_MAGIC || end > image.size()) {
      return false;
    }
    bool have_hash = false;
    bool have_sig = false;
    for (off += sizeof(info); off + sizeof(image_tlv) <= end;) {
      image_tlv t;
      std::memcpy(&t, image.data() + off, sizeof(t));
      off += sizeof(t);
      if (off + t.it_len > end) {
        return false;
      }
      if (t.it_type == IMAGE_TLV_SHA256 && t.it_len == BOOT_HASH_SIZE) {
        std::memcpy(hash, image.data() + off, BOOT_HASH_SIZE);
        have_hash = true;
      } else if (t.it_type == IMAGE_TLV_ECDSA_P256) {
        have_sig = boot_signature_from_der(image.data() + off, t.it_len, sig) == 0;
      }
      off += t.it_len;
    }
    return have_hash && have_sig;
  }
};

}  // namespace

FLASH_RAM_DEFINE(bench_flash, FLASH_CONTROLLER_NAME, &g_data);

namespace {

setup &state() {
  static bool ready = z_device_init(DEVICE_GET(bench_flash)) == 0;
  static setup s;
  (void)ready;
  return s;
}

void BM_ValidateImage400K(benchmark::State &st) {
  setup &s = state();
  for (auto _ : st) {
    int err = boot_image_validate(s.primary, &kCrypto, s.keys, 0x6D000, nullptr);
    if (err != 0) {
      st.SkipWithError("validation failed");
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(s.image.size()));
}
BENCHMARK(BM_ValidateImage400K)->Unit(benchmark::kMillisecond);

void BM_Sha256Only400K(benchmark::State &st) {
  state();
  const size_t hashed = 0x200 + kBody;  // header and image (the TLV area is not hashed)
  uint8_t digest[32];
  for (auto _ : st) {
    mbedtls_sha256_ret(g_mem + kPrimary, hashed, digest, 0);
    benchmark::DoNotOptimize(digest);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(hashed));
}
BENCHMARK(BM_Sha256Only400K)->Unit(benchmark::kMillisecond);

void BM_P256VerifyOnly(benchmark::State &st) {
  setup &s = state();
  for (auto _ : st) {
    if (p256_verify(s.hash, BOOT_HASH_SIZE, s.pub.data(), s.sig) != 0) {
      st.SkipWithError("signature did not verify");
      break;
    }
  }
}
BENCHMARK(BM_P256VerifyOnly)->Unit(benchmark::kMillisecond);

/* One pass of what --count names; 0, or 1 when the validation failed. */
int count_once(const std::string &what) {
  setup &s = state();
  if (what == "validate") {
    return boot_image_validate(s.primary, &kCrypto, s.keys, 0x6D000, nullptr) == 0 ? 0 : 1;
  }
  if (what == "sha256") {
    uint8_t digest[32];
    mbedtls_sha256_ret(g_mem + kPrimary, 0x200 + kBody, digest, 0);
    benchmark::DoNotOptimize(digest);
  }
  if (what == "p256") {
    return p256_verify(s.hash, BOOT_HASH_SIZE, s.pub.data(), s.sig) == 0 ? 0 : 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--count=", 8) == 0) {
      return count_once(argv[i] + 8);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
