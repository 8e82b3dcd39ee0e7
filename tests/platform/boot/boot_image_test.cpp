// Validation of images in the second-stage bootloader's format: the good
// case, keys, sizes, the TLV rules (unknown types skipped, hash and
// signature required, strict DER), and single-bit flips of everything the
// signature covers (header, image, protected TLVs), of the TLVs and of the
// signature itself.
#include <map>

#include "boot_fixture.h"

namespace boot_test {
namespace {

// Signs images, puts them in the primary slot and checks what boot_image_validate returns, by
// exact error code except in the bit-flip test. The flash is shared and keeps its contents between
// tests, so each test that validates an image calls reset_flash first. Offsets follow the layout
// make_image yields: a 0x200-byte header, the body, 16 bytes of protected TLVs when this list is
// passed, then the unprotected TLVs. Signature parsing and version order are tested on plain
// values, without flash.
const std::vector<sign::tlv> kProtected = {{0x50, {1, 2, 3, 4, 5, 6, 7, 8}}};

int validate_primary(image_header *hdr = nullptr) {
  const flash_area *fa = area(FLASH_AREA_ID_IMAGE_PRIMARY);
  // The limit leaves out the slot's last sector: 0x6E000 - 0x1000 = 0x6D000 bytes, the same as
  // kSecondarySize.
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
  // 4 bytes of TLV info + 4 of entry header + 8 of value.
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
  // The image is well formed and properly signed, but by a key outside the loader's list, hence
  // -EPERM and not the -EBADMSG of a malformed image.
  EXPECT_EQ(validate_primary(), -EPERM);
  reset_flash({}, {});
  EXPECT_EQ(validate_primary(), -ENOENT);
  bytes img = make_image("1.0.0", 3000, 2);
  reset_flash(img, {});
  // One byte less than the whole image, TLVs included, is the largest limit that must still refuse
  // it.
  EXPECT_EQ(boot_image_validate(area(FLASH_AREA_ID_IMAGE_PRIMARY), &kCrypto, keys().list,
                                static_cast<uint32_t>(img.size()) - 1, nullptr),
            -EBADMSG);
  // With no keys to match, even a correctly signed image is refused.
  EXPECT_EQ(boot_image_validate(area(FLASH_AREA_ID_IMAGE_PRIMARY), &kCrypto, {}, kPrimarySize, nullptr), -EPERM);
  // A copy is changed so that the kCrypto shared by the other tests stays intact.
  boot_crypto greedy = kCrypto;
  greedy.sha256_ctx_size = BOOT_SHA256_CTX_MAX + 1;
  EXPECT_EQ(boot_image_validate(area(FLASH_AREA_ID_IMAGE_PRIMARY), &greedy, keys().list, kPrimarySize, nullptr),
            -EINVAL);
}

/* The image with the unprotected TLV entries replaced by entries (the TLV
 * info's total length follows). */
bytes with_tlvs(const bytes &img, size_t tlv_off, const std::vector<std::pair<uint16_t, bytes>> &entries) {
  // Keeps everything up to and including the 4-byte TLV info. The signature does not cover the
  // unprotected entries, so the original hash, key hash and signature still validate when copied
  // into a rebuilt area.
  bytes out(img.begin(), img.begin() + static_cast<long>(tlv_off) + 4);
  for (const auto &[type, value] : entries) {
    // Type and length are little-endian: type 0x40 with a 12-byte value starts 40 00 0C 00.
    out.push_back(static_cast<uint8_t>(type));
    out.push_back(static_cast<uint8_t>(type >> 8));
    out.push_back(static_cast<uint8_t>(value.size()));
    out.push_back(static_cast<uint8_t>(value.size() >> 8));
    out.insert(out.end(), value.begin(), value.end());
  }
  // The total counts the info's own 4 bytes: a single 32-byte value gives 4 + 4 + 32 = 40.
  const size_t tot = out.size() - tlv_off;
  out[tlv_off + 2] = static_cast<uint8_t>(tot);
  out[tlv_off + 3] = static_cast<uint8_t>(tot >> 8);
  return out;
}

/* TLV values of the unprotected area by type (each type once). */
std::map<uint16_t, bytes> tlvs_of(const bytes &img, size_t tlv_off) {
  std::map<uint16_t, bytes> out;
  const size_t end = tlv_off + (img[tlv_off + 2] | img[tlv_off + 3] << 8);
  // Expects a well-formed area: the bound covers the entry header, and the value length is taken
  // as it stands.
  for (size_t off = tlv_off + 4; off + 4 <= end;) {
    const uint16_t type = static_cast<uint16_t>(img[off] | img[off + 1] << 8);
    const size_t len = img[off + 2] | img[off + 3] << 8;
    out[type] = bytes(img.begin() + static_cast<long>(off) + 4, img.begin() + static_cast<long>(off + 4 + len));
    off += 4 + len;
  }
  return out;
}

TEST(BootImage, TlvAreaMagicsAndEntries) {
  const size_t body = 2000;
  const bytes good = make_image("1.0.0", body, 4, nullptr, kProtected);
  // The protected area starts at 512 + 2000 = 2512 and the unprotected one at 2528.
  const size_t prot = 0x200 + body, tlv = prot + 16;
  EXPECT_EQ(good[prot] | good[prot + 1] << 8, 0x6908);
  EXPECT_EQ(good[tlv] | good[tlv + 1] << 8, 0x6907);
  std::map<uint16_t, bytes> t = tlvs_of(good, tlv);
  ASSERT_EQ(t.size(), 3u);
  // Key hash: SHA-256 of the DER SubjectPublicKeyInfo.
  EXPECT_EQ(t[IMAGE_TLV_KEYHASH], sign::sha256(keys().trusted.public_key_der()));
  bytes der_hash(32);
  // The loader starts from the raw point but must arrive at the hash of the DER form, or no listed
  // key would match a signed image.
  ASSERT_EQ(boot_key_hash(&kCrypto, keys().trusted_pub.data(), der_hash.data()), 0);
  EXPECT_EQ(der_hash, t[IMAGE_TLV_KEYHASH]);
  EXPECT_EQ(t[IMAGE_TLV_ECDSA_P256][0], 0x30);

  const bytes unknown(12, 0xA5);
  // A missing hash makes the image malformed, -EBADMSG, while entries that leave no matching key
  // or no acceptable signature give -EPERM.
  struct Case {
    const char *name;
    std::vector<std::pair<uint16_t, bytes>> entries;
    int expect;
  } cases[] = {
      {"unknown types around the known ones",
       {{0x40, unknown}, {IMAGE_TLV_SHA256, t[IMAGE_TLV_SHA256]}, {0x30, {}},
        {IMAGE_TLV_KEYHASH, t[IMAGE_TLV_KEYHASH]}, {IMAGE_TLV_ECDSA_P256, t[IMAGE_TLV_ECDSA_P256]}, {0x99, unknown}},
       0},
      {"no hash", {{IMAGE_TLV_KEYHASH, t[IMAGE_TLV_KEYHASH]}, {IMAGE_TLV_ECDSA_P256, t[IMAGE_TLV_ECDSA_P256]}},
       -EBADMSG},
      {"no signature", {{IMAGE_TLV_SHA256, t[IMAGE_TLV_SHA256]}, {IMAGE_TLV_KEYHASH, t[IMAGE_TLV_KEYHASH]}}, -EPERM},
      {"no key hash", {{IMAGE_TLV_SHA256, t[IMAGE_TLV_SHA256]}, {IMAGE_TLV_ECDSA_P256, t[IMAGE_TLV_ECDSA_P256]}},
       -EPERM},
      {"raw r||s in place of DER",
       {{IMAGE_TLV_SHA256, t[IMAGE_TLV_SHA256]}, {IMAGE_TLV_KEYHASH, t[IMAGE_TLV_KEYHASH]},
        {IMAGE_TLV_ECDSA_P256, bytes(64, 0x11)}},
       -EPERM},
      {"key hash of the raw point",
       {{IMAGE_TLV_SHA256, t[IMAGE_TLV_SHA256]}, {IMAGE_TLV_KEYHASH, sign::sha256(keys().trusted_pub)},
        {IMAGE_TLV_ECDSA_P256, t[IMAGE_TLV_ECDSA_P256]}},
       -EPERM},
  };
  for (const Case &c : cases) {
    reset_flash(with_tlvs(good, tlv, c.entries), {});
    EXPECT_EQ(validate_primary(), c.expect) << c.name;
  }
  // The old magics are no longer this format.
  for (size_t off : {prot, tlv}) {
    // A fresh copy each pass leaves only one of the two magics wrong, so both checks are
    // exercised.
    bytes old = good;
    old[off] = static_cast<uint8_t>(off == prot ? 0x08 : 0x07);
    old[off + 1] = 0x5C;
    reset_flash(old, {});
    EXPECT_EQ(validate_primary(), -EBADMSG) << off;
  }
}

TEST(BootImage, DerSignatureParsing) {
  auto der = [](std::initializer_list<uint8_t> b) { return bytes(b); };
  bytes r32(32, 0x7F), r_hi(32, 0x80);
  bytes good = sign::signature_der([&] {
    bytes raw = r32;
    raw.insert(raw.end(), r_hi.begin(), r_hi.end());
    return raw;
  }());
  uint8_t raw[64];
  ASSERT_EQ(boot_signature_from_der(good.data(), good.size(), raw), 0);
  EXPECT_EQ(bytes(raw, raw + 32), r32);
  EXPECT_EQ(bytes(raw + 32, raw + 64), r_hi);
  // The sequence header takes 2 bytes and the tag of r one, so its length is at 3. Its 32 bytes
  // fill 4 to 35, the tag of s is at 36 and its length at 37.
  EXPECT_EQ(good[3], 32);  // r: no leading zero
  EXPECT_EQ(good[37], 33); // s: leading zero for the high bit
  // Short integers are right-aligned.
  ASSERT_EQ(boot_signature_from_der(der({0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07}).data(), 8, raw), 0);
  EXPECT_EQ(raw[31], 5);
  // raw still held 0x7F here from the first decode, so a zero proves that the padding is written
  // and not just assumed.
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(raw[63], 7);
  // Variants of the eight bytes accepted above, each breaking one rule of strict DER.
  const bytes bad[] = {
      der({0x31, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07}),        // not a SEQUENCE
      der({0x30, 0x07, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07}),        // sequence longer than the data
      der({0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07, 0x00}),  // trailing byte
      der({0x30, 0x06, 0x03, 0x01, 0x05, 0x02, 0x01, 0x07}),        // not an INTEGER
      der({0x30, 0x06, 0x02, 0x01, 0x85, 0x02, 0x01, 0x07}),        // negative
      der({0x30, 0x07, 0x02, 0x02, 0x00, 0x05, 0x02, 0x01, 0x07}),  // needless leading zero
      der({0x30, 0x05, 0x02, 0x00, 0x02, 0x01, 0x07}),              // empty integer
      der({0x30, 0x81, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07}),  // long-form length
      der({0x30, 0x03, 0x02, 0x01, 0x05}),                          // one integer only
  };
  for (const bytes &b : bad) {
    EXPECT_EQ(boot_signature_from_der(b.data(), b.size(), raw), -EBADMSG) << testing::PrintToString(b);
  }
  // The sequence length is consistent, 0x26 = 38 = 2 + 33 + 3, so only the size of r, too big for
  // its 32-byte half of raw, can cause the refusal.
  bytes too_long = {0x30, 0x26, 0x02, 0x21};  // 33 significant bytes
  too_long.insert(too_long.end(), 33, 0x01);
  too_long.insert(too_long.end(), {0x02, 0x01, 0x07});
  EXPECT_EQ(boot_signature_from_der(too_long.data(), too_long.size(), raw), -EBADMSG);
}

TEST(BootImage, VersionOrder) {
  // The pairs show that an earlier field outranks all later ones, as a minor step beats revision
  // 65535, and that the build number decides when the rest is equal.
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
  // The untouched image must pass first, otherwise the refusals below would prove nothing.
  ASSERT_EQ(validate_primary(), 0);
  const size_t prot = 0x200 + body;
  const size_t tlv = prot + 16;
  // TLV info, hash and key hash TLVs, then the DER signature TLV.
  const size_t sig = tlv + 4 + 36 + 36 + 4;
  // The DER length varies with the leading zeros of r and s, so it is taken from the image's end,
  // where the signature entry is last.
  const size_t sig_len = good.size() - sig;
  ASSERT_EQ(good[sig - 4], IMAGE_TLV_ECDSA_P256);
  ASSERT_EQ(good[sig - 2], sig_len);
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
      {"DER signature", sig, sig_len, 1, true},
  };
  size_t flips = 0;
  for (const Region &r : regions) {
    for (size_t off = r.start; off < r.start + r.len; off += r.stride) {
      for (int bit = 0; bit < 8; bit++) {
        // Sampled regions flip one bit per visited byte. Their strides 29, 53 and 5 all leave 5
        // modulo 8, so the bit moves on each step (0, 5, 2, 7 and so on in the image) and eight
        // steps reach every position.
        if (!r.all_bits && bit != static_cast<int>(off % 8)) {
          continue;
        }
        g_mem[kPrimary + off] ^= static_cast<uint8_t>(1u << bit);
        // Any error will do, since the code depends on which field the flip hits.
        ASSERT_NE(validate_primary(), 0) << r.name << " byte " << off << " bit " << bit;
        // The same XOR restores the byte, so flips never add up.
        g_mem[kPrimary + off] ^= static_cast<uint8_t>(1u << bit);
        flips++;
      }
    }
  }
  // Catches a region table or stride that would leave the loops nearly idle.
  EXPECT_GT(flips, 1000u);
  // Passing again shows that every flip was undone, so each refusal came from its one bit.
  ASSERT_EQ(validate_primary(), 0);
}

}  // namespace
}  // namespace boot_test
