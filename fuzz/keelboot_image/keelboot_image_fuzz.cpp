// libFuzzer target for the first-stage bootloader's look at a second-stage
// slot: the input is the content of slot s0 from its vector table on (the
// chip's flash, the rest of the slot erased). As the boot flow does, finds
// the firmware-info record at the allowed offsets and validates the image
// it describes (record bounds, validation record, key hash, signature)
// against an OTP record with one key, the key the corpus images are signed
// with. Depends on the chip's 32-bit address layout: 32-bit only.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bl_storage.h"
#include "bl_validation.h"
#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_log.h"
#include "fw_info.h"
#include "rtos/device.h"
#include "rtos/errno.h"
#include "rtos/flash.h"
#include "soc/chip.h"
#include "soc/flash.h"
#include "soc/memmap.h"

namespace {

constexpr uint32_t kS0 = 0x8000;
constexpr uint32_t kSlotSize = 0xC000;
constexpr uint32_t kBootOffset = CONFIG_SB_IMAGE_BOOT_OFFSET;

// First 16 bytes of the SHA-256 of the corpus images' signing key (DER).
const uint8_t kKeyHash[SB_PUBLIC_KEY_HASH_LEN] = {0xE3, 0xE4, 0x2A, 0x60, 0xE0, 0x20, 0xB6, 0x46, 0xB4, 0xC0, 0x5C, 0xF3, 0x09, 0x82, 0xF3, 0x08};

template <typename T>
void put(std::vector<uint8_t> &b, const T &v) {
  const size_t off = b.size();
  b.resize(off + sizeof(T));
  std::memcpy(b.data() + off, &v, sizeof(T));
}

void otp_setup() {
  std::vector<uint8_t> rec(sizeof(bl_storage_data), 0);
  bl_storage_data head{};
  head.s0_address = kS0;
  head.s1_address = 0x14000;
  head.num_public_keys = 1;
  std::memcpy(rec.data(), &head, sizeof(head));
  put(rec, bl_storage_key_valid_token(0));
  rec.insert(rec.end(), kKeyHash, kKeyHash + sizeof(kKeyHash));
  put(rec, bl_storage_counter_collection_header{BL_COLLECTION_TYPE_MONOTONIC_COUNTERS, 1});
  put(rec, monotonic_counter{BL_MONOTONIC_COUNTERS_DESC_VERSION, 8});
  for (int i = 0; i < 8; i++) {
    put(rec, uint16_t{0xFFFF});
  }
  CHECK(soc_flash_erase_range(SOC_UICR_BASE, SOC_UICR_SIZE) == 0);
  CHECK(soc_flash_program(BL_STORAGE_ADDRESS, rec.data(), static_cast<uint32_t>(rec.size())) == 0);
}

}  // namespace

namespace {

void setup() {
  fuzz_log_quiet();
  soc_reset(true);
  CHECK(soc_flash_erase_range(0, SOC_FLASH_SIZE) == 0);
  otp_setup();
}

void step(const uint8_t *data, size_t size) {
  // The slot erased, then the input programmed from the vector table on
  // (padded with erased bytes to whole words).
  size = std::min<size_t>(size, kSlotSize - kBootOffset);
  std::vector<uint8_t> words((size + 3) & ~size_t{3}, 0xFF);
  if (size != 0) {
    std::memcpy(words.data(), data, size);
  }
  CHECK(soc_flash_erase_range(kS0, kSlotSize) == 0);
  if (!words.empty()) {
    CHECK(soc_flash_program(kS0 + kBootOffset, words.data(), static_cast<uint32_t>(words.size())) == 0);
  }

  const fw_info *info = fw_info_find(kS0 + kBootOffset);
  if (info == nullptr) {
    return;
  }
  // A record found lies inside the slot's flash.
  const auto rec = soc_chip_addr(info);
  CHECK(rec >= kS0 + kBootOffset && rec + sizeof(fw_info) <= kS0 + kSlotSize);
  int detail = 0;
  const bl_validation_result r = bl_validation_check(info->address, info->address, info, false, &detail);
  CHECK(r == BL_VALIDATION_VALID || r == BL_VALIDATION_INVALID || r == BL_VALIDATION_SKIPPED);
  if (r == BL_VALIDATION_VALID) {
    CHECK(info->address == kS0 && info->size <= kSlotSize);
  }
  // The ext-API walk of the record stays inside it or reports nothing.
  (void)skip_ext_apis(info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_kernel_run(setup, step, data, size);
  return 0;
}
