// The assembled flash file's primary image carries the application's
// firmware-info record at 0x28200, inside the signed image: the secure
// world finds and copies it for the application from the application's
// address, as it does the second-stage slots' records.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "dfu/dfu_target_mcuboot.h"
#include "fw_info.h"
#include "soc/chip.h"
#include "soc/flash.h"
#include "soc/memmap.h"
#include "soc/regs/core.h"
#include "tfm/tfm_spm.h"
#include "tfm_ioctl_api.h"

namespace {

constexpr uint32_t kAppAddress = 0x28000;
constexpr uint32_t kAppInfo = 0x28200;

class AppFwInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(FLASH_FILE, std::ios::binary);
    flash.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(flash.size(), SOC_FLASH_SIZE);
    soc_reset(true);
    soc_flash_erase_range(0, SOC_FLASH_SIZE);
    ASSERT_EQ(soc_flash_program(0, flash.data(), static_cast<uint32_t>(flash.size())), 0);
    ASSERT_EQ(tfm_hal_platform_common_init(), TFM_HAL_SUCCESS);
    SOC_SCS.SAU_CTRL().write(SOC_SAU_CTRL_ALLNS);
    tfm_ns_client_bind(tfm_veneer_symbols());
  }

  std::vector<uint8_t> flash;
};

TEST_F(AppFwInfo, SecureWorldCopiesTheApplicationsRecord) {
  auto info = std::make_unique<fw_info>();  // heap: non-secure RAM
  soc_cpu_world_set(false);
  int rc = tfm_platform_firmware_info(kAppAddress, info.get());
  soc_cpu_world_set(true);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(info->magic[0], CONFIG_FW_INFO_MAGIC_COMMON);
  EXPECT_EQ(info->magic[1], CONFIG_FW_INFO_MAGIC_FIRMWARE_INFO);
  EXPECT_EQ(info->magic[2], 0x00005B02u);
  EXPECT_EQ(info->total_size, sizeof(fw_info));
  EXPECT_EQ(info->version, 1u);
  EXPECT_EQ(info->address, kAppAddress);
  EXPECT_EQ(info->boot_address, kAppAddress);
  EXPECT_GE(info->size, 0x200u + sizeof(fw_info));
  EXPECT_EQ(info->valid, CONFIG_FW_INFO_VALID_VAL);
  EXPECT_EQ(info->ext_api_num, 0u);
  EXPECT_EQ(info->ext_api_request_num, 0u);
}

TEST_F(AppFwInfo, RecordAtItsOffsetInsideTheSignedImage) {
  // The search from the image start stops at offset 0x200, not earlier.
  EXPECT_EQ(fw_info_find(kAppAddress), soc_host_ptr(kAppInfo));
  EXPECT_EQ(fw_info_check(kAppAddress), nullptr);
  // The primary image's header covers the record with its hash.
  mcuboot_image_header h;
  std::memcpy(&h, flash.data() + SOC_PARTITION_PRIMARY, sizeof(h));
  ASSERT_EQ(h.ih_magic, DFU_TARGET_MCUBOOT_MAGIC);
  EXPECT_GE(SOC_PARTITION_PRIMARY + h.ih_hdr_size + h.ih_img_size, kAppInfo + sizeof(fw_info));
}

}  // namespace
