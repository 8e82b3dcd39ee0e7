/*
 * corvane-assemble: builds a module's flash and OTP files from the boot
 * chain's images.
 *
 *   corvane-assemble --s-key S.pem --app-key A.pem --flash OUT --otp OUT
 *       [--s0-version N (1)] [--s1-version N (1)] [--s1-empty]
 *       [--app-version M.m.r+b (1.0.0)] [--with-app] [--app-size BYTES]
 *       [--secondary-app-version V] [--secondary-s1-version N] [--app-info-version N (1)]
 *
 * Flash: keelboot's vector table and firmware-info record with its five
 * EXT_APIs at 0x0; the mcuboot builds for s0 and s1 (vector table, record
 * with the two EXT_API requests, the primary signer's public key), each
 * with its validation record signed by the s-slot key; the primary slot's
 * signed, confirmed image (the secure image's vector table at 0x20200 and,
 * with --with-app, the application's at 0x28000 and its firmware-info
 * record at 0x28200, version --app-info-version). OTP: the UICR page with
 * the crystal words and the provisioning record (slot addresses, the
 * s-slot key's hash, counter 1 with 32 slots).
 *
 * Update tests: --app-size makes the primary image's code that long, filled
 * with a pattern of its version (so that sectors of two versions differ);
 * --secondary-app-version puts a signed primary image of that version into
 * the secondary slot, --secondary-s1-version the s1 build of that version
 * in the second-stage image format (loaded at s1's vector table), both
 * without an upgrade request.
 */
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bl_crypto_client.h"
#include "bl_storage.h"
#include "bl_validation.h"
#include "fw_info.h"
#include "keelboot.h"
#include "mcuboot_glue.h"
#include "sign/sign.h"
#include "soc/memmap.h"

namespace {

using sign::bytes;

constexpr uint32_t kKeelbootSize = 0x1000;
constexpr uint32_t kPrimaryVector = 0x20200;
constexpr uint32_t kSecureReset = kPrimaryVector + 0x401;
constexpr uint32_t kAppVector = 0x28000;
constexpr uint32_t kAppReset = kAppVector + 0x401;
constexpr uint32_t kAppInfo = kAppVector + 0x200;
constexpr uint32_t kAppImageSize = 0x300; /* vector table and record */
constexpr uint32_t kStack = 0x20010000;
constexpr uint16_t kCounterSlots = 32;

template <typename T>
void put(bytes &b, size_t off, const T &v) {
  if (b.size() < off + sizeof(T)) {
    b.resize(off + sizeof(T), 0xFF);
  }
  std::memcpy(b.data() + off, &v, sizeof(T));
}
void put_bytes(bytes &b, size_t off, const bytes &v) {
  if (b.size() < off + v.size()) {
    b.resize(off + v.size(), 0xFF);
  }
  std::memcpy(b.data() + off, v.data(), v.size());
}

fw_info info_header(uint32_t total, uint32_t size, uint32_t version, uint32_t address, uint32_t boot, uint32_t apis,
                    uint32_t reqs) {
  fw_info i{};
  i.magic[0] = CONFIG_FW_INFO_MAGIC_COMMON;
  i.magic[1] = CONFIG_FW_INFO_MAGIC_FIRMWARE_INFO;
  i.magic[2] = fw_info_compat_word(FW_INFO_CRYPTO_ID_NONE);
  i.total_size = total;
  i.size = size;
  i.version = version;
  i.address = address;
  i.boot_address = boot;
  i.valid = CONFIG_FW_INFO_VALID_VAL;
  i.ext_api_num = apis;
  i.ext_api_request_num = reqs;
  return i;
}

fw_info_ext_api ext_header(uint32_t len, uint32_t id, uint32_t flags, uint32_t version) {
  return {{CONFIG_FW_INFO_MAGIC_COMMON, CONFIG_FW_INFO_MAGIC_EXT_API, fw_info_compat_word(0)}, len, id, flags, version};
}

/* keelboot from 0x0: vector table, record with its EXT_APIs. */
bytes keelboot_image() {
  bytes b(kKeelbootSize, 0x00);
  put(b, 0, KEELBOOT_INITIAL_SP);
  put(b, 4, KEELBOOT_RESET_HANDLER);
  struct api {
    uint32_t id, flags;
    std::vector<uint32_t> table;
  } apis[] = {
      {BL_SECP256R1_EXT_API_ID, 1, {KEELBOOT_FN_SECP256R1_VALIDATE}},
      {BL_SHA256_EXT_API_ID, 0,
       {KEELBOOT_FN_SHA256_INIT, KEELBOOT_FN_SHA256_UPDATE, KEELBOOT_FN_SHA256_FINALIZE, KEELBOOT_FN_SHA256_VERIFY, 116}},
      {BL_ROT_VERIFY_EXT_API_ID, 2, {KEELBOOT_FN_ROT_VERIFY}},
      {BL_VALIDATE_FW_EXT_API_ID, 3, {KEELBOOT_FN_VALIDATE_FIRMWARE}},
      {EXT_API_PROVIDE_EXT_API_ID, 0, {KEELBOOT_FN_EXT_API_PROVIDE}},
  };
  size_t off = KEELBOOT_INFO_OFFSET;
  put(b, off, info_header(0xEC, kKeelbootSize, 1, 0, 0, 5, 0));
  off += sizeof(fw_info);
  for (const api &a : apis) {
    uint32_t len = static_cast<uint32_t>(sizeof(fw_info_ext_api) + 4 * a.table.size());
    put(b, off, ext_header(len, a.id, a.flags, 1));
    off += sizeof(fw_info_ext_api);
    for (uint32_t w : a.table) {
      put(b, off, w);
      off += 4;
    }
  }
  if (off != KEELBOOT_INFO_OFFSET + 0xEC) {
    throw sign::sign_error("keelboot record size");
  }
  return b;
}

/* An mcuboot build for slot, from its vector table, signed for keelboot. */
bytes mcuboot_image(uint32_t slot, uint32_t version, const sign::key &s_key, const bytes &app_pub) {
  const uint32_t slot_addr = mcuboot_slot_address(slot);
  const uint32_t vt = mcuboot_vector_table(slot);
  bytes b(MCUBOOT_IMAGE_SIZE - MCUBOOT_BOOT_OFFSET, 0x00);
  put(b, 0, MCUBOOT_INITIAL_SP);
  put(b, 4, vt + MCUBOOT_RESET_OFFSET);
  put(b, MCUBOOT_INFO_OFFSET, info_header(0x8C, MCUBOOT_IMAGE_SIZE, version, slot_addr, vt, 0, 2));
  fw_info_ext_api_request reqs[] = {
      {ext_header(40, BL_SECP256R1_EXT_API_ID, 1, 1), 0xFF, 1, BL_SECP256R1_EXT_API_WORD},
      {ext_header(40, BL_SHA256_EXT_API_ID, 0, 1), 0xFF, 1, BL_SHA256_EXT_API_WORD},
  };
  put(b, MCUBOOT_INFO_OFFSET + sizeof(fw_info), reqs);
  put_bytes(b, MCUBOOT_KEY_OFFSET, app_pub);
  sign::validation_options opt;
  opt.slot_address = slot_addr;
  opt.version = version;
  return sign::sign_validation(b, s_key, opt);
}

/* The primary slot: the signed, confirmed secure (+ application) image. */
bytes primary_image(const sign::key &app_key, const std::string &version, bool with_app, uint32_t app_size,
                    bool pad, uint32_t app_info_version) {
  const sign::image_version ver = sign::parse_version(version);
  bytes body(0x100, 0x00);
  if (app_size > body.size()) {
    body.resize(app_size);
    for (size_t i = 8; i < body.size(); i++) {
      body[i] = static_cast<uint8_t>(i * 7 + ver.major);
    }
  }
  put(body, 0, kStack);
  put(body, 4, kSecureReset);
  if (with_app) {
    body.resize(kAppVector - kPrimaryVector + kAppImageSize, 0x00);
    put(body, kAppVector - kPrimaryVector, kStack);
    put(body, kAppVector - kPrimaryVector + 4, kAppReset);
    /* The application's own record, inside the signed image: no EXT_APIs
     * offered or requested. */
    put(body, kAppInfo - kPrimaryVector,
        info_header(sizeof(fw_info), kAppImageSize, app_info_version, kAppVector, kAppVector, 0, 0));
  }
  sign::image_options opt;
  opt.load_addr = kPrimaryVector;
  opt.version = ver;
  opt.pad = pad;
  opt.confirm = pad;
  opt.slot_size = SOC_PARTITION_PRIMARY_SIZE;
  return sign::sign_image(body, app_key, opt);
}

/* The s1 build of version as a second-stage update for the secondary slot. */
bytes s1_update_image(uint32_t version, const sign::key &s_key, const sign::key &app_key) {
  sign::image_options opt;
  opt.load_addr = mcuboot_vector_table(1);
  opt.version.major = static_cast<uint8_t>(version);
  return sign::sign_image(mcuboot_image(1, version, s_key, app_key.public_key()), app_key, opt);
}

/* The UICR page: crystal words and the provisioning record. */
bytes otp_page(const sign::key &s_key) {
  bytes page(SOC_UICR_SIZE, 0xFF);
  put(page, SOC_UICR_HFXOSRC - SOC_UICR_BASE, uint32_t{0xFFFFFFFE});
  put(page, SOC_UICR_HFXOCNT - SOC_UICR_BASE, uint32_t{0xFFFFFF20});
  bytes rec(sizeof(bl_storage_data), 0x00);
  put(rec, offsetof(bl_storage_data, s0_address), MCUBOOT_S0_ADDRESS);
  put(rec, offsetof(bl_storage_data, s1_address), MCUBOOT_S1_ADDRESS);
  put(rec, offsetof(bl_storage_data, num_public_keys), uint32_t{1});
  put(rec, rec.size(), bl_storage_key_valid_token(0));
  put_bytes(rec, rec.size(), sign::otp_key_hash(s_key));
  put(rec, rec.size(), bl_storage_counter_collection_header{BL_COLLECTION_TYPE_MONOTONIC_COUNTERS, 1});
  put(rec, rec.size(), monotonic_counter{BL_MONOTONIC_COUNTERS_DESC_VERSION, kCounterSlots});
  rec.resize(rec.size() + 2 * kCounterSlots, 0xFF);
  put_bytes(page, SOC_UICR_OTP - SOC_UICR_BASE, rec);
  return page;
}

void write_file(const std::string &path, const bytes &b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out) {
    throw sign::sign_error("cannot write " + path);
  }
}

int usage() {
  std::fputs("usage: corvane-assemble --s-key S.pem --app-key A.pem --flash OUT --otp OUT\n"
             "         [--s0-version N] [--s1-version N] [--s1-empty] [--app-version V] [--with-app]\n"
             "         [--app-size BYTES] [--secondary-app-version V] [--secondary-s1-version N]\n"
             "         [--app-info-version N]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    std::string s_key_path, app_key_path, flash_path, otp_path, app_version = "1.0.0";
    uint32_t s0_version = 1, s1_version = 1, app_size = 0, secondary_s1_version = 0, app_info_version = 1;
    std::string secondary_app_version;
    bool s1_empty = false, with_app = false;
    for (int i = 1; i < argc; i++) {
      std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) {
          throw sign::sign_error(a + " needs a value");
        }
        return argv[++i];
      };
      if (a == "--s-key") s_key_path = value();
      else if (a == "--app-key") app_key_path = value();
      else if (a == "--flash") flash_path = value();
      else if (a == "--otp") otp_path = value();
      else if (a == "--s0-version") s0_version = static_cast<uint32_t>(std::stoul(value(), nullptr, 0));
      else if (a == "--s1-version") s1_version = static_cast<uint32_t>(std::stoul(value(), nullptr, 0));
      else if (a == "--s1-empty") s1_empty = true;
      else if (a == "--app-version") app_version = value();
      else if (a == "--with-app") with_app = true;
      else if (a == "--app-size") app_size = static_cast<uint32_t>(std::stoul(value(), nullptr, 0));
      else if (a == "--secondary-app-version") secondary_app_version = value();
      else if (a == "--secondary-s1-version") secondary_s1_version = static_cast<uint32_t>(std::stoul(value(), nullptr, 0));
      else if (a == "--app-info-version") app_info_version = static_cast<uint32_t>(std::stoul(value(), nullptr, 0));
      else return usage();
    }
    if (s_key_path.empty() || app_key_path.empty() || flash_path.empty() || otp_path.empty()) {
      return usage();
    }
    sign::key s_key = sign::key::from_file(s_key_path);
    sign::key app_key = sign::key::from_file(app_key_path);
    bytes flash(SOC_FLASH_SIZE, 0xFF);
    put_bytes(flash, SOC_PARTITION_KEELBOOT, keelboot_image());
    put_bytes(flash, mcuboot_vector_table(0), mcuboot_image(0, s0_version, s_key, app_key.public_key()));
    if (!s1_empty) {
      put_bytes(flash, mcuboot_vector_table(1), mcuboot_image(1, s1_version, s_key, app_key.public_key()));
    }
    put_bytes(flash, SOC_PARTITION_PRIMARY, primary_image(app_key, app_version, with_app, app_size, true, app_info_version));
    if (!secondary_app_version.empty() && secondary_s1_version != 0) {
      return usage();
    }
    if (!secondary_app_version.empty()) {
      put_bytes(flash, SOC_PARTITION_SECONDARY, primary_image(app_key, secondary_app_version, with_app, app_size, false, app_info_version));
    }
    if (secondary_s1_version != 0) {
      put_bytes(flash, SOC_PARTITION_SECONDARY, s1_update_image(secondary_s1_version, s_key, app_key));
    }
    write_file(flash_path, flash);
    write_file(otp_path, otp_page(s_key));
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "corvane-assemble: %s\n", e.what());
    return 1;
  }
}
