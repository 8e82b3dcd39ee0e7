// The signing tool's command line, run at build time with a key generated
// at build time: its second-stage image validates with that key, openssl
// verifies its DER signature over header, image and protected TLVs and
// finds its key hash to be the SHA-256 of the DER public key; its s-slot
// output carries a filled firmware-info record and a validation record
// whose signature verifies.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

void write_file(const std::string &path, const bytes &b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
}

/* Runs a shell command; its exit status. */
int run(const std::string &cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(SignTool, OpensslVerifiesTheImageSignatureAndKeyHash) {
  const bytes img = read_file(SIGN_TEST_IMAGE);
  ASSERT_GT(img.size(), 0x200u);
  auto u16 = [&](size_t off) { return static_cast<size_t>(img[off] | img[off + 1] << 8); };
  auto u32 = [&](size_t off) { return u16(off) | u16(off + 2) << 16; };
  const size_t hashed = u16(8) + u32(12) + u16(10);
  ASSERT_EQ(u16(hashed), 0x6907u);
  const size_t end = hashed + u16(hashed + 2);
  bytes key_hash, sig;
  for (size_t off = hashed + 4; off + 4 <= end;) {
    const size_t type = u16(off), len = u16(off + 2);
    bytes value(img.begin() + static_cast<long>(off) + 4, img.begin() + static_cast<long>(off + 4 + len));
    if (type == 0x01) {
      key_hash = value;
    } else if (type == 0x22) {
      sig = value;
    }
    off += 4 + len;
  }
  ASSERT_EQ(key_hash.size(), 32u);
  ASSERT_FALSE(sig.empty());

  const std::string dir = std::filesystem::temp_directory_path() / ("sign_tool_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  write_file(dir + "/signed.bin", bytes(img.begin(), img.begin() + static_cast<long>(hashed)));
  write_file(dir + "/sig.der", sig);
  const std::string quiet = " >" + dir + "/out.txt 2>&1";
  ASSERT_EQ(run("openssl ec -in " SIGN_TEST_KEY " -pubout -out " + dir + "/pub.pem" + quiet), 0);
  ASSERT_EQ(run("openssl ec -in " SIGN_TEST_KEY " -pubout -outform DER -out " + dir + "/pub.der" + quiet), 0);
  EXPECT_EQ(run("openssl dgst -sha256 -verify " + dir + "/pub.pem -signature " + dir + "/sig.der " + dir +
                "/signed.bin" + quiet),
            0)
      << read_text((dir + "/out.txt").c_str());
  EXPECT_EQ(sign::sha256(read_file((dir + "/pub.der").c_str())), key_hash);
  // The same check fails for one changed byte of the signed data.
  bytes changed(img.begin(), img.begin() + static_cast<long>(hashed));
  changed[0x200] ^= 1;
  write_file(dir + "/signed.bin", changed);
  EXPECT_NE(run("openssl dgst -sha256 -verify " + dir + "/pub.pem -signature " + dir + "/sig.der " + dir +
                "/signed.bin" + quiet),
            0);
  std::filesystem::remove_all(dir);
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
