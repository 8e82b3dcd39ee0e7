// Validation of images in the second-stage bootloader's format: the good
// case, keys, sizes, and single-bit flips of everything the signature covers
// (header, image, protected TLVs), of the TLVs and of the signature itself.
#include "boot_fixture.h"

namespace boot_test {
namespace {

const std::vector<sign::tlv> kProtected = {{0x50, {1, 2, 3, 4, 5, 6, 7, 8}}};

int validate_primary(image_header *hdr = nullptr) {
  const flash_area *fa = area(FLASH_AREA_ID_IMAGE_PRIMARY);
  return boot_image_validate(fa, &kCrypto, keys().list, kPrimarySize - kSector, hdr);
}

TEST(BootImage, ValidImageAndItsHeader) {
  bytes img = make_image("1.2.3+4", 5000, 1, nullptr, kProtected);
  reset_flash(img, {});
  image_header hdr{};
  ASSERT_EQ(validate_primary(&hdr), 0);
  EXPECT_EQ(hdr.ih_magic, IMAGE_MAGIC);
  EXPECT_EQ(hdr.ih_hdr_size, 0x200);
  EXPECT_EQ(hdr.ih_img_size, 5000u);
  EXPECT_EQ(hdr.ih_protect_tlv_size, 16);
  EXPECT_EQ(hdr.ih_load_addr, kPrimary + 0x200);
  EXPECT_EQ(hdr.ih_ver.iv_major, 1);
  EXPECT_EQ(hdr.ih_ver.iv_minor, 2);
  EXPECT_EQ(hdr.ih_ver.iv_revision, 3);
  EXPECT_EQ(hdr.ih_ver.iv_build_num, 4u);
  uint32_t size = 0;
  ASSERT_EQ(boot_image_total_size(area(FLASH_AREA_ID_IMAGE_PRIMARY), &hdr, &size), 0);
  EXPECT_EQ(size, img.size());
}

TEST(BootImage, RefusesUntrustedKeysMissingImagesAndOversizedOnes) {
  reset_flash(make_image("1.0.0", 3000, 2, &keys().untrusted), {});
  EXPECT_EQ(validate_primary(), -EPERM);
  reset_flash({}, {});
  EXPECT_EQ(validate_primary(), -ENOENT);
  bytes img = make_image("1.0.0", 3000, 2);
  reset_flash(img, {});
  EXPECT_EQ(boot_image_validate(area(FLASH_AREA_ID_IMAGE_PRIMARY), &kCrypto, keys().list,
                                static_cast<uint32_t>(img.size()) - 1, nullptr),
            -EBADMSG);
  EXPECT_EQ(boot_image_validate(area(FLASH_AREA_ID_IMAGE_PRIMARY), &kCrypto, {}, kPrimarySize, nullptr), -EPERM);
  boot_crypto greedy = kCrypto;
  greedy.sha256_ctx_size = BOOT_SHA256_CTX_MAX + 1;
  EXPECT_EQ(boot_image_validate(area(FLASH_AREA_ID_IMAGE_PRIMARY), &greedy, keys().list, kPrimarySize, nullptr),
            -EINVAL);
}

TEST(BootImage, VersionOrder) {
  struct Case {
    const char *a, *b;
    int expect;
  } cases[] = {{"1.0.0", "1.0.0", 0}, {"1.0.0", "1.0.1", -1}, {"2.0.0", "1.9.9", 1},
               {"1.2.3+4", "1.2.3+5", -1}, {"1.3.0", "1.2.65535", 1}};
  for (const Case &c : cases) {
    sign::image_version a = sign::parse_version(c.a), b = sign::parse_version(c.b);
    image_version x{a.major, a.minor, a.revision, a.build}, y{b.major, b.minor, b.revision, b.build};
    EXPECT_EQ(boot_version_cmp(&x, &y), c.expect) << c.a << " " << c.b;
  }
}

// Every single-bit flip is refused: all bits of the header, the protected
// TLVs, the TLV info and the signature, a sample of the image and of the
// other TLV values.
TEST(BootImage, EveryBitFlipIsRefused) {
  const size_t body = 3000;
  const bytes good = make_image("1.0.0", body, 3, nullptr, kProtected);
  reset_flash(good, {});
  ASSERT_EQ(validate_primary(), 0);
  const size_t prot = 0x200 + body;
  const size_t tlv = prot + 16;
  const size_t sig = good.size() - 64;
  struct Region {
    const char *name;
    size_t start, len, stride;
    bool all_bits;
  } regions[] = {
      {"header", 0, IMAGE_HEADER_SIZE, 1, true},
      {"header padding", IMAGE_HEADER_SIZE, 0x200 - IMAGE_HEADER_SIZE, 29, false},
      {"image", 0x200, body, 53, false},
      {"protected TLVs", prot, 16, 1, true},
      {"TLV info", tlv, 4, 1, true},
      {"hash TLV", tlv + 4, 36, 5, false},
      {"key hash TLV", tlv + 40, 36, 5, false},
      {"signature TLV header", sig - 4, 4, 1, true},
      {"signature", sig, 64, 1, true},
  };
  size_t flips = 0;
  for (const Region &r : regions) {
    for (size_t off = r.start; off < r.start + r.len; off += r.stride) {
      for (int bit = 0; bit < 8; bit++) {
        if (!r.all_bits && bit != static_cast<int>(off % 8)) {
          continue;
        }
        g_mem[kPrimary + off] ^= static_cast<uint8_t>(1u << bit);
        ASSERT_NE(validate_primary(), 0) << r.name << " byte " << off << " bit " << bit;
        g_mem[kPrimary + off] ^= static_cast<uint8_t>(1u << bit);
        flips++;
      }
    }
  }
  EXPECT_GT(flips, 1000u);
  ASSERT_EQ(validate_primary(), 0);
}

}  // namespace
}  // namespace boot_test
