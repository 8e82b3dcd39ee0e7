// The signing tool's command line, run at build time with a key generated
// at build time: its second-stage image validates with that key, and its
// s-slot output carries a filled firmware-info record and a validation
// record whose signature verifies.
#include <fstream>
#include <iterator>

#include "bl_validation.h"
#include "boot_fixture.h"

namespace boot_test {
namespace {

bytes read_file(const char *path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return bytes(std::istreambuf_iterator<char>(in), {});
}

std::string read_text(const char *path) {
  bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

TEST(SignTool, SecondStageImageFromTheCommandLine) {
  sign::key k = sign::key::from_pem(read_text(SIGN_TEST_KEY));
  bytes pub = k.public_key();
  boot_key trusted[1] = {{pub.data()}};
  bytes img = read_file(SIGN_TEST_IMAGE);
  ASSERT_EQ(img.size(), kSecondarySize);  // padded to the slot
  reset_flash({}, img);
  image_header hdr{};
  ASSERT_EQ(boot_image_validate(area(FLASH_AREA_ID_IMAGE_SECONDARY), &kCrypto, trusted, kSecondarySize - kSector, &hdr),
            0);
  EXPECT_EQ(hdr.ih_ver.iv_major, 3);
  EXPECT_EQ(hdr.ih_ver.iv_minor, 1);
  EXPECT_EQ(hdr.ih_ver.iv_revision, 4);
  EXPECT_EQ(hdr.ih_ver.iv_build_num, 1u);
  EXPECT_EQ(hdr.ih_load_addr, 0x20200u);
  EXPECT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_TEST);  // the padded trailer is a test request
}

TEST(SignTool, SSlotImageFromTheCommandLine) {
  sign::key k = sign::key::from_pem(read_text(SIGN_TEST_KEY));
  bytes out = read_file(SIGN_TEST_S_IMAGE);
  ASSERT_GT(out.size(), 0x200 + sizeof(fw_info) + sizeof(fw_validation_info));
  fw_info info;
  std::memcpy(&info, out.data() + 0x200, sizeof(info));
  EXPECT_EQ(info.address, 0x14000u);
  EXPECT_EQ(info.boot_address, 0x14200u);
  EXPECT_EQ(info.version, 2u);
  EXPECT_EQ(info.valid, CONFIG_FW_INFO_VALID_VAL);
  EXPECT_EQ(info.size, 0x200 + out.size() - sizeof(fw_validation_info));
  fw_validation_info v;
  std::memcpy(&v, out.data() + out.size() - sizeof(v), sizeof(v));
  EXPECT_EQ(std::memcmp(v.magic, FW_VALIDATION_INFO_MAGIC, sizeof(v.magic)), 0);
  EXPECT_EQ(v.address, 0x14200u);
  EXPECT_EQ(bytes(v.public_key, v.public_key + 64), k.public_key());
  bytes data(out.begin(), out.end() - sizeof(v));
  bytes d1 = sign::sha256(data);
  EXPECT_EQ(bytes(v.hash, v.hash + 32), d1);
  bytes d2 = sign::sha256(d1);
  EXPECT_EQ(p256_verify(d2.data(), 32, v.public_key, v.signature), 0);
  EXPECT_EQ(read_file(SIGN_TEST_KEYHASH), sign::otp_key_hash(k));
}

}  // namespace
}  // namespace boot_test
