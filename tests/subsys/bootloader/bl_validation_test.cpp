// Validation of s-slot images by the first-stage bootloader on the
// simulated chip: record and bound checks, the roll-back counter, key
// revocation, the classification of failures (image bad or not judged),
// and single-bit flips of the signed data and the signature.
#include <memory>

#include "bl_crypto.h"
#include "boot_chain_fixture.h"

namespace boot_chain_test {
namespace {

// One set of three generated key pairs. Its position in k is also its index in the OTP record, so
// k[i] is the key that key_is_valid(i) reports on.
struct Keys {
  sign::key k[3] = {sign::key::generate(), sign::key::generate(), sign::key::generate()};
};
// The set is generated on the first call and then shared, so the hashes put into OTP and the keys
// used for signing agree for the whole run.
const Keys &keys() {
  static Keys keys;
  return keys;
}

std::vector<otp_key> three_keys() {
  return {{sign::otp_key_hash(keys().k[0])}, {sign::otp_key_hash(keys().k[1])}, {sign::otp_key_hash(keys().k[2])}};
}

class BlValidationTest : public ::testing::Test {
 protected:
  // otp_load erases the UICR before programming it, so each test starts with all three keys valid
  // and an unused version counter, even if an earlier test revoked keys.
  void SetUp() override {
    chip_setup();
    otp_load(otp_record(three_keys(), {version_counter()}));
  }

  // The search starts at the vector table, where install puts the image, and not at the slot's
  // base.
  static const fw_info *info_of(uint32_t slot) { return fw_info_find(slot + CONFIG_SB_IMAGE_BOOT_OFFSET); }

  // Passes the slot both as the address the image is linked for and as the place it is stored, so
  // this covers images run in place. Pass detail when the error code behind the class matters.
  static bl_validation_result check(uint32_t slot, int *detail = nullptr) {
    return bl_validation_check(slot, slot, info_of(slot), false, detail);
  }
};

// A successful check has a lasting effect: accepting an image signed with key 2 revokes keys 0 and
// 1 in OTP. The order of the installs therefore matters, and s0 must be checked before s1.
TEST_F(BlValidationTest, AcceptsASignedImageAndRevokesOlderKeys) {
  install(kS0, signed_s_image(keys().k[0], kS0, 1));
  int detail = 1;
  EXPECT_EQ(check(kS0, &detail), BL_VALIDATION_VALID);
  EXPECT_EQ(detail, 0);
  EXPECT_TRUE(bl_validate_firmware_local(kS0, info_of(kS0)));
  EXPECT_TRUE(key_is_valid(0) && key_is_valid(1) && key_is_valid(2));

  install(kS1, signed_s_image(keys().k[2], kS1, 1));
  EXPECT_EQ(check(kS1), BL_VALIDATION_VALID);
  EXPECT_FALSE(key_is_valid(0));
  EXPECT_FALSE(key_is_valid(1));
  EXPECT_TRUE(key_is_valid(2));
  // Key 0 is revoked now: its image is refused for good.
  EXPECT_EQ(check(kS0, &detail), BL_VALIDATION_INVALID);
  // The image itself has not changed since it was accepted. The code says that no key still in
  // force matches it, which differs from the -ESIGINV of a bad signature.
  EXPECT_EQ(detail, -EHASHINV);
}

TEST_F(BlValidationTest, VersionBelowTheCounterIsRefusedBeforeHashing) {
  install(kS0, signed_s_image(keys().k[0], kS0, 2));
  ASSERT_EQ(set_monotonic_version(3, 0), 0);
  // The enable count shows whether the crypto hardware was used. If it is the same after the
  // check, version 2 was refused against counter 3 before any hashing.
  uint32_t enables = soc_cryptocell_enable_count();
  EXPECT_EQ(check(kS0), BL_VALIDATION_INVALID);
  EXPECT_EQ(soc_cryptocell_enable_count(), enables);
  ASSERT_EQ(set_monotonic_version(4, 1), 0);
  install(kS1, signed_s_image(keys().k[0], kS1, 4));
  EXPECT_EQ(check(kS1), BL_VALIDATION_VALID);  // equal to the counter is fine
}

TEST_F(BlValidationTest, ValidationRecordUpToFourBytesAfterTheImage) {
  for (uint32_t gap = 0; gap <= 5; gap++) {
    bytes img = signed_s_image(keys().k[0], kS0, 1);
    // The filler goes in after signing, between the image and its trailing validation record. Both
    // keep their bytes and only the distance grows, so gaps 0 to 4 pass and 5 fails because the
    // record is out of reach.
    img.insert(img.end() - sizeof(fw_validation_info), gap, 0xA5);
    install(kS0, img);
    EXPECT_EQ(check(kS0), gap <= 4 ? BL_VALIDATION_VALID : BL_VALIDATION_INVALID) << gap;
  }
}

// Edits of the firmware-info record after signing: the record checks must
// refuse them (-EINVAL) before the signature is looked at.
struct RecordCase {
  const char *name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*edit)(fw_info &);
};

TEST_F(BlValidationTest, RecordAndBoundChecks) {
  // Each row breaks one rule. 0xC001 is one byte more than the 0xC000 that install erases for a
  // slot, and kS0 + 0xC000 is the first address beyond it. In the last row total_size becomes size
  // - 0x3FC, still below size, so the plain size comparison cannot catch it and the record's
  // position has to count.
  const RecordCase cases[] = {
      {"size 0xC001", [](fw_info &i) { i.size = 0xC001; }},
      {"size below total_size", [](fw_info &i) { i.total_size = i.size + 4; }},
      {"address of another slot", [](fw_info &i) { i.address = kS1; }},
      {"boot address outside", [](fw_info &i) { i.boot_address = kS0 + 0xC000; }},
      {"boot address before", [](fw_info &i) { i.boot_address = kS0 - 4; }},
      {"invalidated", [](fw_info &i) { i.valid = FW_INFO_INVALID_VAL; }},
      {"record past the image", [](fw_info &i) { i.total_size = i.size - 0x400 + 4; }},
  };
  for (const RecordCase &c : cases) {
    // A newly signed image for each row keeps the edits from adding up.
    bytes img = signed_s_image(keys().k[0], kS0, 1);
    fw_info info;
    std::memcpy(&info, img.data() + 0x200, sizeof(info));
    c.edit(info);
    put(img, 0x200, info);
    install(kS0, img);
    int detail = 0;
    EXPECT_EQ(check(kS0, &detail), BL_VALIDATION_INVALID) << c.name;
    // The edit also spoils the signature, so the class alone would pass even without the record
    // checks. The code tells the two apart.
    EXPECT_EQ(detail, -EINVAL) << c.name;
  }
  // A reset vector outside the image.
  bytes img = signed_s_image(keys().k[0], kS0, 1);
  // Offset 4 of the vector table holds the reset handler. 0x14301 has the Thumb bit set and is a
  // well-formed handler address, but it lies in s1.
  put(img, 4, uint32_t{kS1 + 0x301});
  install(kS0, img);
  EXPECT_EQ(check(kS0), BL_VALIDATION_INVALID);
  // The validation record must name the boot address.
  img = signed_s_image(keys().k[0], kS0, 1);
  // The address field is 12 bytes into the trailing record. kS0 is the slot's base, while the
  // image starts CONFIG_SB_IMAGE_BOOT_OFFSET above it.
  put(img, img.size() - sizeof(fw_validation_info) + 12, uint32_t{kS0});
  install(kS0, img);
  EXPECT_EQ(check(kS0), BL_VALIDATION_INVALID);
}

TEST_F(BlValidationTest, ExternalFormValidatesAnImageStoredElsewhere) {
  // An image linked for s0, stored in s1.
  install(kS1, signed_s_image(keys().k[1], kS0, 1));
  // The first argument is the slot the image is linked for, the second the slot it is stored in.
  // The two refusals below use the same bytes and key, so they come from the addresses.
  EXPECT_TRUE(bl_validate_firmware(kS0, kS1));
  EXPECT_FALSE(bl_validate_firmware_local(kS1, info_of(kS1)));
  EXPECT_FALSE(bl_validate_firmware(kS1, kS1));
}

// The fault to mend: what cannot be judged is skipped, not invalidated.
struct FaultCase {
  const char *name;
  std::vector<otp_key> keys;
  std::vector<otp_counter> counters;
  // Passed through to otp_record; a type other than the monotonic-counter one hides the counters
  // from the bootloader.
  uint16_t collection_type;
  bl_validation_result expect;
  int detail;
};

TEST_F(BlValidationTest, FailuresThatCannotJudgeTheImageOnlySkipIt) {
  std::vector<otp_key> holed = three_keys();
  // Blanking one halfword of key 2's hash is enough. The image is signed with key 0, whose hash is
  // intact, yet the damaged table stops the judgement.
  holed[2].hash[14] = holed[2].hash[15] = 0xFF;
  // Each of the 17 entries would match the image, so it is the number of keys that causes the
  // skip.
  std::vector<otp_key> many(17, otp_key{sign::otp_key_hash(keys().k[0])});
  std::vector<otp_key> all_revoked = three_keys();
  for (otp_key &k : all_revoked) {
    k.state = otp_key::REVOKED;
  }
  // The last two rows are the contrast: OTP is readable but offers no usable key, which counts as
  // a verdict on the image, so they expect INVALID.
  const FaultCase cases[] = {
      {"counter collection missing", three_keys(), {version_counter()}, 2, BL_VALIDATION_SKIPPED, -EINVAL},
      {"version counter missing", three_keys(), {{9, {0xFFFF}}}, 1, BL_VALIDATION_SKIPPED, -EINVAL},
      {"key hash not programmed", holed, {version_counter()}, 1, BL_VALIDATION_SKIPPED, -113},
      {"too many keys", many, {version_counter()}, 1, BL_VALIDATION_SKIPPED, -EINVAL},
      {"every key revoked", all_revoked, {version_counter()}, 1, BL_VALIDATION_INVALID, -EHASHINV},
      {"no key provisioned", {}, {version_counter()}, 1, BL_VALIDATION_INVALID, -EHASHINV},
  };
  install(kS0, signed_s_image(keys().k[0], kS0, 1));
  for (const FaultCase &c : cases) {
    // The image stays in place and only OTP changes, so a different outcome can come only from the
    // record loaded here.
    otp_load(otp_record(c.keys, c.counters, c.collection_type));
    int detail = 0;
    EXPECT_EQ(check(kS0, &detail), c.expect) << c.name;
    EXPECT_EQ(detail, c.detail) << c.name;
  }
}

TEST_F(BlValidationTest, BadSignatureWithAMatchingKeyIsInvalid) {
  bytes img = signed_s_image(keys().k[0], kS0, 1);
  // The last byte belongs to the signature. The public key before it is untouched and still
  // matches its hash, hence -ESIGINV and not -EHASHINV.
  img[img.size() - 1] ^= 0x01;
  install(kS0, img);
  int detail = 0;
  EXPECT_EQ(check(kS0, &detail), BL_VALIDATION_INVALID);
  EXPECT_EQ(detail, -ESIGINV);
}

// Every single-bit flip in the signed data (sampled per region) and in the
// signature (every bit) is refused.
TEST_F(BlValidationTest, EveryBitFlipIsRefused) {
  const bytes good = signed_s_image(keys().k[0], kS0, 1, 0x800);
  install(kS0, good);
  // Without this baseline, an image refused for some other reason would make every flip below
  // pass.
  ASSERT_EQ(check(kS0), BL_VALIDATION_VALID);
  // The image ends with the 64-byte public key followed by the 64-byte signature.
  const size_t sig = good.size() - 64;
  const size_t key = good.size() - 128;
  struct Region {
    const char *name;
    size_t start, len, stride;
    bool all_bits; /* else one bit per sampled byte */
  } regions[] = {
      {"vector table", 0, 8, 1, true},
      {"firmware info", 0x200, sizeof(fw_info), 1, false},
      {"code", 8, 0x1F8, 37, false},
      {"code after the record", 0x200 + sizeof(fw_info), 0x600 - sizeof(fw_info), 41, false},
      {"public key", key, 64, 9, false},
      {"signature", sig, 64, 1, true},
  };
  for (const Region &r : regions) {
    for (size_t off = r.start; off < r.start + r.len; off += r.stride) {
      for (int bit = 0; bit < 8; bit++) {
        // Sampled bytes get one flip, at bit off % 8. The strides above 1 are odd, so the bit
        // position moves along: in "code" offsets 8, 45 and 82 flip bits 0, 5 and 2.
        if (!r.all_bits && bit != static_cast<int>(off % 8)) {
          continue;
        }
        bytes img = good;
        img[off] ^= static_cast<uint8_t>(1u << bit);
        install(kS0, img);
        // Which failure class results depends on the region, so the test asks only that the image
        // is not accepted.
        ASSERT_NE(check(kS0), BL_VALIDATION_VALID) << r.name << " byte " << off << " bit " << bit;
      }
    }
  }
  // Refused images must leave the key state in OTP alone.
  EXPECT_TRUE(key_is_valid(0));
}

}  // namespace
}  // namespace boot_chain_test
