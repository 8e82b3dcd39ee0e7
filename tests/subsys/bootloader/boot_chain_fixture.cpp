// The flash device over the chip's flash controller and the chip set-up of
// the boot-chain tests.
#include "boot_chain_fixture.h"

namespace boot_chain_test {

// The sign is tested before the cast, since a negative offset would turn into a huge unsigned one.
int nvmc_read(const device *, off_t off, void *out, size_t len) {
  if (off < 0 || static_cast<size_t>(off) + len > SOC_FLASH_SIZE) {
    return -EINVAL;
  }
  std::memcpy(out, soc_host_ptr(static_cast<uint32_t>(off)), len);
  return 0;
}

int nvmc_write(const device *, off_t off, const void *src, size_t len) {
  if (off < 0 || off % 4 != 0 || len % 4 != 0 || static_cast<size_t>(off) + len > SOC_FLASH_SIZE) {
    return -EINVAL;
  }
  // The controller call takes words and src may be unaligned, so the data is copied into word
  // storage first.
  std::vector<uint32_t> words(len / 4);
  std::memcpy(words.data(), src, len);
  vlkx_nvmc_words_write(static_cast<uint32_t>(off), words.data(), static_cast<uint32_t>(words.size()));
  return 0;
}

int nvmc_erase(const device *, off_t off, size_t size) {
  if (off < 0 || off % SOC_FLASH_PAGE_SIZE != 0 || size % SOC_FLASH_PAGE_SIZE != 0) {
    return -EINVAL;
  }
  // Pages go one by one; when one fails, those before it stay erased.
  for (size_t p = 0; p < size; p += SOC_FLASH_PAGE_SIZE) {
    if (vlkx_nvmc_page_erase(static_cast<uint32_t>(off + p)) != 0) {
      return -EIO;
    }
  }
  return 0;
}

const flash_parameters *nvmc_params(const device *) {
  // The write block of 4 matches the alignment that nvmc_write enforces, and 0xFF is what erased
  // flash reads as.
  static const flash_parameters params = {4, 0xFF};
  return &params;
}

int nvmc_page_info(const device *, off_t off, flash_pages_info *info) {
  if (off < 0 || static_cast<size_t>(off) >= SOC_FLASH_SIZE) {
    return -EINVAL;
  }
  info->index = static_cast<uint32_t>(off / SOC_FLASH_PAGE_SIZE);
  info->size = SOC_FLASH_PAGE_SIZE;
  info->start_offset = static_cast<off_t>(info->index * SOC_FLASH_PAGE_SIZE);
  return 0;
}

size_t nvmc_page_count(const device *) { return SOC_FLASH_PAGE_COUNT; }
size_t nvmc_size(const device *) { return SOC_FLASH_SIZE; }

// The initialiser is positional, so the order must follow the members of flash_driver_api.
const flash_driver_api kNvmcApi = {nvmc_read, nvmc_write, nvmc_erase, nvmc_params, nvmc_page_info, nvmc_page_count,
                                   nvmc_size};

}  // namespace boot_chain_test

// Registered under FLASH_CONTROLLER_NAME, so code that looks the controller up by that name gets
// this device.
DEVICE_DEFINE(boot_chain_test_flash, FLASH_CONTROLLER_NAME, nullptr, nullptr, nullptr, nullptr, PRE_KERNEL_1, 0,
              &boot_chain_test::kNvmcApi);

namespace boot_chain_test {

void chip_setup() {
  soc_reset(true);
  erase(0, SOC_FLASH_SIZE);
  // Initialised by hand because no kernel start-up does it here. A failed assertion leaves only
  // this function, not the calling SetUp.
  ASSERT_EQ(z_device_init(DEVICE_GET(boot_chain_test_flash)), 0);
}

}  // namespace boot_chain_test
