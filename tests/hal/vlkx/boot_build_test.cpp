/*
 * The HAL as the boot images build it: secure peripheral aliases, the
 * secure mode register of the flash controller, no assertions; the clock
 * drivers without a handler.
 */
#include "hal_test_support.h"
#include "soc/regs/clock_power.h"
#include "vlkx/vlkx_clock.h"
#include "soc/regs/nvmc.h"
#include "vlkx/vlkx_nvmc.h"

namespace {

using BootBuildTest = HalTest;

TEST_F(BootBuildTest, FlashThroughTheSecureModeRegister) {
  soc_nvmc_set_busy_polls(2, 2);
  vlkx_nvmc_word_write(SOC_PARTITION_S1, 0x12345678);
  EXPECT_EQ(*soc_host_ptr_as<uint32_t>(SOC_PARTITION_S1), 0x12345678u);
  EXPECT_EQ(vlkx_nvmc_page_erase(SOC_PARTITION_S1), 0);
  EXPECT_EQ(*soc_host_ptr_as<uint32_t>(SOC_PARTITION_S1), 0xFFFFFFFFu);
  EXPECT_EQ(SOC_NVMC_S.CONFIG().read(), SOC_NVMC_CONFIG_REN);
  EXPECT_EQ(soc_flash_refused_count(), 0u);
}

TEST_F(BootBuildTest, OtpWordsThroughTheSameWrite) {
  vlkx_nvmc_word_write(SOC_UICR_OTP, 0x50FAFFFF);
  vlkx_nvmc_word_write(SOC_UICR_OTP, 0xFFFF0000);
  EXPECT_EQ(*soc_host_ptr_as<uint32_t>(SOC_UICR_OTP), 0x50FA0000u);
}

TEST_F(BootBuildTest, AssertionsAreCompiledOut) {
  EXPECT_EQ(vlkx_nvmc_page_erase(SOC_RAM_BASE), -EACCES); /* would be fatal in the application image */
}

TEST_F(BootBuildTest, ClocksWithoutAHandlerWaitAndStayOnRc) {
  ASSERT_EQ(vlkx_clock_init(nullptr), 0);
  vlkx_clock_enable(); /* no handler: the interrupt stays off */
  vlkx_clock_start(VLK_CLOCK_DOMAIN_HFCLK);
  EXPECT_EQ(SOC_CLOCK_POWER_S.HFCLKSTAT().read(), SOC_CLOCK_STAT_RUNNING | SOC_CLOCK_HFCLKSTAT_SRC_XTAL);
  EXPECT_EQ(SOC_CLOCK_POWER_S.EVENTS_HFCLKSTARTED().read(), 0u);
  vlkx_clock_start(VLK_CLOCK_DOMAIN_LFCLK);
  EXPECT_EQ(SOC_CLOCK_POWER_S.LFCLKSTAT().read(), SOC_CLOCK_STAT_RUNNING | SOC_CLOCK_LFCLK_SRC_RC);
  EXPECT_EQ(SOC_CLOCK_POWER_S.EVENTS_LFCLKSTARTED().read(), 0u);
  EXPECT_EQ(SOC_CLOCK_POWER_S.INTENSET().read(), 0u);
}

}  // namespace
