/*
 * The flash controller driver against the controller model and the flash
 * file on disk.
 */
#include <cstdio>
#include <fstream>
#include <string>

#include "hal_test_support.h"
#include "soc/regs/nvmc.h"
#include "soc/regs/spu.h"
#include "vlkx/vlkx_nvmc.h"
#include <unistd.h>

namespace {

uint32_t file_word(const std::string &path, uint32_t off) {
  std::ifstream in(path, std::ios::binary);
  uint8_t b[4];
  if (!in.seekg(off) || !in.read(reinterpret_cast<char *>(b), 4)) {
    return 0xDEADDEAD;
  }
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

class NvmcTest : public HalTest {
 protected:
  void SetUp() override {
    HalTest::SetUp();
    path_ = testing::TempDir() + std::to_string(getpid()) + "_nvmc_test.bin";
    std::remove(path_.c_str());
    ASSERT_EQ(soc_flash_attach(path_.c_str()), 0);
  }
  void TearDown() override {
    soc_flash_detach();
    std::remove(path_.c_str());
    HalTest::TearDown();
  }
  std::string path_;
};

constexpr uint32_t kPage = SOC_PARTITION_SETTINGS;

TEST_F(NvmcTest, Geometry) {
  EXPECT_EQ(vlkx_nvmc_flash_size_get(), 1048576u);
  EXPECT_EQ(vlkx_nvmc_flash_page_size_get(), 4096u);
  EXPECT_EQ(vlkx_nvmc_flash_page_count_get(), 256u);
}

TEST_F(NvmcTest, WordsLandInTheFileAndOnlyClearBits) {
  const uint32_t words[] = {0x11111111, 0x22222222, 0xFFFF0000};
  vlkx_nvmc_words_write(kPage, words, 3);
  vlkx_nvmc_word_write(kPage + 8, 0x0000FFFF); /* would set the upper bits again */
  EXPECT_EQ(file_word(path_, kPage), 0x11111111u);
  EXPECT_EQ(file_word(path_, kPage + 4), 0x22222222u);
  EXPECT_EQ(file_word(path_, kPage + 8), 0u);
  EXPECT_EQ(soc_flash_refused_count(), 0u);
  EXPECT_EQ(SOC_NVMC_NS.CONFIGNS().read(), SOC_NVMC_CONFIG_REN); /* left read-only */
}

TEST_F(NvmcTest, EraseOfAPageAndRefusalOfAnUnalignedAddress) {
  vlkx_nvmc_word_write(kPage + 0x800, 0);
  for (uint32_t addr : {kPage + 4, kPage + 0x800, kPage + 0xFFC}) {
    EXPECT_EQ(vlkx_nvmc_page_erase(addr), -EACCES) << std::hex << addr;
  }
  EXPECT_EQ(file_word(path_, kPage + 0x800), 0u);
  EXPECT_EQ(vlkx_nvmc_page_erase(kPage), 0);
  EXPECT_EQ(file_word(path_, kPage + 0x800), 0xFFFFFFFFu);
  EXPECT_EQ(soc_flash_op_count(), 2u);
}

/* An address outside the flash is refused like an unaligned one, in the
 * application image too (where assertions are fatal). */
TEST_F(NvmcTest, EraseOutsideTheFlashIsRefused) {
  for (uint32_t addr : {SOC_FLASH_SIZE, SOC_FLASH_SIZE + SOC_FLASH_PAGE_SIZE, SOC_RAM_BASE, 0xFFFFF000u}) {
    EXPECT_EQ(vlkx_nvmc_page_erase(addr), -EACCES) << std::hex << addr;
  }
  EXPECT_EQ(soc_flash_op_count(), 0u);
  EXPECT_EQ(SOC_NVMC_NS.CONFIGNS().read(), SOC_NVMC_CONFIG_REN);
}

/* A controller that takes its time: a driver that did not wait for
 * READYNEXT before each word and READY before an erase would lose them. */
TEST_F(NvmcTest, WaitsForTheControllerBeforeEveryWordAndErase) {
  soc_nvmc_set_busy_polls(3, 5);
  uint32_t words[64];
  for (uint32_t i = 0; i < 64; i++) {
    words[i] = ~i;
  }
  vlkx_nvmc_words_write(kPage, words, 64);
  EXPECT_EQ(vlkx_nvmc_page_erase(kPage + SOC_FLASH_PAGE_SIZE), 0);
  vlkx_nvmc_word_write(kPage + SOC_FLASH_PAGE_SIZE, 0x5A5A5A5A);
  EXPECT_EQ(vlkx_nvmc_page_erase(kPage), 0);
  EXPECT_EQ(soc_flash_refused_count(), 0u);
  EXPECT_EQ(file_word(path_, kPage + 4 * 63), 0xFFFFFFFFu);
  EXPECT_EQ(file_word(path_, kPage + SOC_FLASH_PAGE_SIZE), 0x5A5A5A5Au);
  vlkx_nvmc_words_write(kPage, words, 64);
  EXPECT_EQ(file_word(path_, kPage + 4 * 63), ~63u);
}

TEST_F(NvmcTest, SpuLockedRegionRefusesWritesUntilReset) {
  const uint32_t s0 = SOC_PARTITION_S0;
  SOC_SPU_S.FLASHREGION_PERM(s0 / SOC_SPU_FLASH_REGION_SIZE).write(0x115);
  vlkx_nvmc_word_write(s0, 0x12345678);
  EXPECT_EQ(vlkx_nvmc_page_erase(s0), 0); /* the driver does its part; the controller refuses */
  EXPECT_EQ(soc_flash_last_refusal(), SOC_FLASH_REFUSED_PROTECTED);
  EXPECT_EQ(file_word(path_, s0), 0xFFFFFFFFu);
  vlkx_nvmc_word_write(s0 - 4, 0); /* the region below is not locked */
  EXPECT_EQ(file_word(path_, s0 - 4), 0u);

  soc_reset();
  vlkx_nvmc_word_write(s0, 0x12345678);
  EXPECT_EQ(file_word(path_, s0), 0x12345678u);
}

TEST_F(NvmcTest, NonSecureImageWritesOnlyNonSecureRegions) {
  const uint32_t region = SOC_PARTITION_SETTINGS / SOC_SPU_FLASH_REGION_SIZE;
  SOC_SPU_S.FLASHREGION_PERM(region).write(SOC_SPU_PERM_RESET & ~SOC_SPU_PERM_SECATTR);
  soc_cpu_world_set(false);
  vlkx_nvmc_word_write(kPage, 0xA5A5A5A5);
  vlkx_nvmc_word_write(SOC_PARTITION_S1, 0); /* secure region */
  soc_cpu_world_set(true);
  EXPECT_EQ(file_word(path_, kPage), 0xA5A5A5A5u);
  EXPECT_EQ(file_word(path_, SOC_PARTITION_S1), 0xFFFFFFFFu);
}

TEST(NvmcDeathTest, AssertionsAreFatalInTheApplicationImage) {
  GTEST_FLAG_SET(death_test_style, "fast"); /* re-executing the program fails under the emulator */
  EXPECT_DEATH(vlkx_nvmc_word_write(SOC_RAM_BASE, 0), "ASSERTION FAIL");
}

}  // namespace
