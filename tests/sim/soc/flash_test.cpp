/*
 * The flash and OTP store behind the flash controller model: every word
 * is checked in the files on disk.
 */
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "soc/regs/nvmc.h"
#include "soc/regs/spu.h"
#include "soc_test_support.h"
#include <unistd.h>

namespace {

// Writes to the modelled flash and OTP through the controller's registers, then opens the backing
// files separately to see what really landed. The usual path is to choose a mode, write a word at
// its flash address, return to read mode and compare the file. Refused operations leave the file
// as it was and give a reason through soc_flash_last_refusal. The fixture attaches new files for
// each test and removes them afterwards. Later tests cut the power in the middle of operations or
// reattach a file to check what persists.
std::vector<uint8_t> file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t file_word(const std::string &path, uint32_t off) {
  std::ifstream in(path, std::ios::binary);
  uint8_t b[4];
  if (!in.seekg(off) || !in.read(reinterpret_cast<char *>(b), 4)) {
    // A missing or short file gives a marker that differs from the values the tests expect, so a
    // failed read shows up as a mismatch.
    return 0xDEADDEAD;
  }
  // The bytes are joined with the lowest first. The top one is cast to unsigned because shifting a
  // promoted int by 24 could reach its sign bit.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

class FlashTest : public SocTest {
 protected:
  void SetUp() override {
    SocTest::SetUp();
    // The process id keeps test programs running side by side apart, and the counter separates
    // tests within one process. It advances only after the second name, so both files of a test
    // share a number.
    flash_ = testing::TempDir() + std::to_string(getpid()) + "_flash_test_" + std::to_string(counter_) + ".bin";
    otp_ = testing::TempDir() + std::to_string(getpid()) + "_otp_test_" + std::to_string(counter_++) + ".bin";
    // A leftover file would be attached with its old content, and the tests count on erased
    // memory.
    std::remove(flash_.c_str());
    std::remove(otp_.c_str());
    ASSERT_EQ(soc_flash_attach(flash_.c_str()), 0);
    ASSERT_EQ(soc_otp_attach(otp_.c_str()), 0);
  }
  void TearDown() override {
    // The handler may point at a test's local record, so it goes first. The files are detached
    // before they are deleted.
    soc_flash_set_power_cut_handler(nullptr, nullptr);
    soc_flash_detach();
    std::remove(flash_.c_str());
    std::remove(otp_.c_str());
    SocTest::TearDown();
  }

  // Sets the non-secure mode register, which also governs the writes that most tests make from the
  // secure world.
  static void mode(uint32_t m) { SOC_NVMC_NS.CONFIGNS().write(m); }

  std::string flash_, otp_;
  static inline int counter_ = 0;
};

// Sixteen bytes into a page, so it is never a page start. Flash addresses serve directly as file
// offsets, while OTP addresses need their base subtracted.
constexpr uint32_t kAddr = SOC_PARTITION_SETTINGS + 0x10;

TEST_F(FlashTest, NewFilesAreErasedAndFullSize) {
  std::vector<uint8_t> f = file_bytes(flash_), o = file_bytes(otp_);
  ASSERT_EQ(f.size(), SOC_FLASH_SIZE);
  ASSERT_EQ(o.size(), SOC_UICR_SIZE);
  EXPECT_EQ(std::count(f.begin(), f.end(), 0xFF), static_cast<long>(SOC_FLASH_SIZE));
  EXPECT_EQ(std::count(o.begin(), o.end(), 0xFF), static_cast<long>(SOC_UICR_SIZE));
}

TEST_F(FlashTest, WordsLandOnlyThroughTheControllerInWriteMode) {
  soc_reg_write(kAddr, 0x12345678); /* read-only mode: refused */
  EXPECT_EQ(soc_flash_last_refusal(), SOC_FLASH_REFUSED_MODE);
  EXPECT_EQ(file_word(flash_, kAddr), 0xFFFFFFFFu);

  mode(SOC_NVMC_CONFIG_WEN);
  soc_reg_write(kAddr, 0x12345678);
  mode(SOC_NVMC_CONFIG_REN);
  EXPECT_EQ(file_word(flash_, kAddr), 0x12345678u);
  // The host pointer shows the new word as well, so firmware that reads memory directly agrees
  // with the file.
  EXPECT_EQ(*soc_host_ptr_as<uint32_t>(kAddr), 0x12345678u);
  EXPECT_EQ(soc_flash_op_count(), 1u);
  // The first write, made in read-only mode, counts as refused and not as an operation.
  EXPECT_EQ(soc_flash_refused_count(), 1u);
}

TEST_F(FlashTest, WritesOnlyClearBits) {
  mode(SOC_NVMC_CONFIG_WEN);
  soc_reg_write(kAddr, 0xFFFF00FF);
  soc_reg_write(kAddr, 0x0F0FFFFF); /* would set bits 8-15 again */
  mode(SOC_NVMC_CONFIG_REN);
  // Programming is a bitwise AND: 0xFFFF00FF & 0x0F0FFFFF = 0x0F0F00FF. Bits 8-15 stay 0 until an
  // erase.
  EXPECT_EQ(file_word(flash_, kAddr), 0x0F0F00FFu);
}

TEST_F(FlashTest, EraseNeedsEraseModeAPageStartAndTheErasedWord) {
  mode(SOC_NVMC_CONFIG_WEN);
  // Zeroes a word inside the page, so that an erase which wrongly went through would show as ones.
  soc_reg_write(kAddr, 0);
  struct row {
    uint32_t mode, addr, value;
    soc_flash_refusal refusal;
  };
  // The rows fail for an address past the page start, a value other than the erased word, and the
  // wrong mode. The second reports the alignment reason too, although its address is a page start.
  const row refused[] = {
      {SOC_NVMC_CONFIG_EEN, SOC_PARTITION_SETTINGS + 4, 0xFFFFFFFF, SOC_FLASH_REFUSED_ALIGN},
      {SOC_NVMC_CONFIG_EEN, SOC_PARTITION_SETTINGS, 0x0, SOC_FLASH_REFUSED_ALIGN},
      {SOC_NVMC_CONFIG_REN, SOC_PARTITION_SETTINGS, 0xFFFFFFFF, SOC_FLASH_REFUSED_MODE},
  };
  for (const row &r : refused) {
    mode(r.mode);
    soc_reg_write(r.addr, r.value);
    EXPECT_EQ(soc_flash_last_refusal(), r.refusal) << std::hex << r.addr;
    EXPECT_EQ(file_word(flash_, kAddr), 0u);
  }
  mode(SOC_NVMC_CONFIG_EEN);
  // One write at the page start erases the whole page, including the word 0x10 further on.
  soc_reg_write(SOC_PARTITION_SETTINGS, 0xFFFFFFFF);
  mode(SOC_NVMC_CONFIG_REN);
  EXPECT_EQ(file_word(flash_, kAddr), 0xFFFFFFFFu);
}

TEST_F(FlashTest, OtpIsWrittenBitByBitAndNeverErased) {
  mode(SOC_NVMC_CONFIG_WEN);
  soc_reg_write(SOC_UICR_OTP, 0x50FAFFFF);
  soc_reg_write(SOC_UICR_OTP, 0xFFFF0000);
  mode(SOC_NVMC_CONFIG_EEN);
  soc_reg_write(SOC_UICR_BASE, 0xFFFFFFFF);
  EXPECT_EQ(soc_flash_last_refusal(), SOC_FLASH_REFUSED_OTP_ERASE);
  mode(SOC_NVMC_CONFIG_REN);
  // The two writes combine to 0x50FAFFFF & 0xFFFF0000 = 0x50FA0000, and the refused erase has not
  // changed it.
  EXPECT_EQ(file_word(otp_, SOC_UICR_OTP - SOC_UICR_BASE), 0x50FA0000u);

  soc_cpu_world_set(false); /* the non-secure world may not program OTP */
  mode(SOC_NVMC_CONFIG_WEN);
  soc_reg_write(SOC_UICR_OTP + 4, 0);
  EXPECT_EQ(soc_flash_last_refusal(), SOC_FLASH_REFUSED_PROTECTED);
  EXPECT_EQ(file_word(otp_, SOC_UICR_OTP + 4 - SOC_UICR_BASE), 0xFFFFFFFFu);
}

TEST_F(FlashTest, BusyControllerRefusesUntilReadyIsSeen) {
  // The 2 makes the next two READYNEXT reads return 0 and the third report ready. Reading the
  // register is what moves the model on, so the write is accepted only after the polling.
  soc_nvmc_set_busy_polls(2, 3);
  mode(SOC_NVMC_CONFIG_WEN);
  soc_reg_write(kAddr, 0xAAAAAAAA);
  soc_reg_write(kAddr + 4, 0x55555555); /* READYNEXT not seen */
  EXPECT_EQ(soc_flash_last_refusal(), SOC_FLASH_REFUSED_BUSY);
  EXPECT_EQ(SOC_NVMC_NS.READYNEXT().read(), 0u);
  EXPECT_EQ(SOC_NVMC_NS.READYNEXT().read(), 0u);
  EXPECT_EQ(SOC_NVMC_NS.READYNEXT().read(), SOC_NVMC_READYNEXT_READY);
  soc_reg_write(kAddr + 4, 0x55555555);
  mode(SOC_NVMC_CONFIG_REN);
  EXPECT_EQ(file_word(flash_, kAddr), 0xAAAAAAAAu);
  EXPECT_EQ(file_word(flash_, kAddr + 4), 0x55555555u);
}

TEST_F(FlashTest, LockedSpuRegionRefusesWritesUntilReset) {
  const uint32_t region = SOC_PARTITION_S0 / SOC_SPU_FLASH_REGION_SIZE;
  SOC_SPU_S.FLASHREGION_PERM(region).write(0x115); /* execute, read, secure, locked */
  // Tries to restore the reset permissions, write access included. Once the lock bit is set, the
  // value stays at 0x115 until the reset further down.
  SOC_SPU_S.FLASHREGION_PERM(region).write(SOC_SPU_PERM_RESET); /* ignored: locked */
  EXPECT_EQ(SOC_SPU_S.FLASHREGION_PERM(region).read(), 0x115u);

  mode(SOC_NVMC_CONFIG_WEN);
  soc_reg_write(SOC_PARTITION_S0, 0);
  EXPECT_EQ(soc_flash_last_refusal(), SOC_FLASH_REFUSED_PROTECTED);
  // A protected write also raises the SPU's access error event, besides being refused.
  EXPECT_EQ(SOC_SPU_S.EVENTS_FLASHACCERR().read(), 1u);
  mode(SOC_NVMC_CONFIG_EEN);
  soc_reg_write(SOC_PARTITION_S0, 0xFFFFFFFF);
  EXPECT_EQ(soc_flash_last_refusal(), SOC_FLASH_REFUSED_PROTECTED);
  EXPECT_EQ(file_word(flash_, SOC_PARTITION_S0), 0xFFFFFFFFu);

  soc_reset();
  // After the reset the same write succeeds, which shows that the lock was lifted and the flash
  // content was kept.
  mode(SOC_NVMC_CONFIG_WEN);
  soc_reg_write(SOC_PARTITION_S0, 0);
  mode(SOC_NVMC_CONFIG_REN);
  EXPECT_EQ(file_word(flash_, SOC_PARTITION_S0), 0u);
}

TEST_F(FlashTest, NonSecureWriterNeedsNonSecureRegionAndConfigNs) {
  // Each world has its own mode register. The refusals below come in order: first the mode, then
  // the region's security attribute.
  SOC_NVMC_S.CONFIG().write(SOC_NVMC_CONFIG_WEN); /* the secure mode does not enable it */
  soc_cpu_world_set(false);
  soc_reg_write(SOC_PARTITION_APP, 0);
  EXPECT_EQ(soc_flash_last_refusal(), SOC_FLASH_REFUSED_MODE);
  mode(SOC_NVMC_CONFIG_WEN);
  soc_reg_write(SOC_PARTITION_APP, 0); /* region still secure */
  EXPECT_EQ(soc_flash_last_refusal(), SOC_FLASH_REFUSED_PROTECTED);
  // The region's permission is changed through the secure SPU address, so the test returns to the
  // secure world for that step.
  soc_cpu_world_set(true);
  const uint32_t region = SOC_PARTITION_APP / SOC_SPU_FLASH_REGION_SIZE;
  SOC_SPU_S.FLASHREGION_PERM(region).write(SOC_SPU_PERM_RESET & ~SOC_SPU_PERM_SECATTR);
  soc_cpu_world_set(false);
  soc_reg_write(SOC_PARTITION_APP, 0x1234);
  soc_cpu_world_set(true);
  EXPECT_EQ(file_word(flash_, SOC_PARTITION_APP), 0x1234u);
}

struct cut_record {
  int calls = 0;
};

TEST_F(FlashTest, PowerCutAfterTheNthOperation) {
  cut_record rec;
  soc_flash_set_power_cut_handler([](void *ctx) { static_cast<cut_record *>(ctx)->calls++; }, &rec);
  // Operations 1 and 2 complete, then power is lost. Of the four writes, i = 0 and 1 land, while 2
  // and 3 are refused and do not call the handler again.
  soc_flash_power_cut(2);
  mode(SOC_NVMC_CONFIG_WEN);
  for (uint32_t i = 0; i < 4; i++) {
    soc_reg_write(kAddr + 4 * i, i);
  }
  EXPECT_EQ(rec.calls, 1);
  EXPECT_TRUE(soc_flash_power_lost());
  EXPECT_EQ(soc_flash_last_refusal(), SOC_FLASH_REFUSED_POWER);
  EXPECT_EQ(file_word(flash_, kAddr), 0u);
  EXPECT_EQ(file_word(flash_, kAddr + 4), 1u);
  EXPECT_EQ(file_word(flash_, kAddr + 8), 0xFFFFFFFFu);
  soc_flash_power_restore();
  // Write mode is still set from before the cut, so restoring power is enough for this write to
  // land.
  soc_reg_write(kAddr + 8, 2);
  EXPECT_EQ(file_word(flash_, kAddr + 8), 2u);
}

TEST_F(FlashTest, PowerCutDuringAnEraseTearsIt) {
  mode(SOC_NVMC_CONFIG_WEN);
  soc_reg_write(SOC_PARTITION_SETTINGS, 0);
  // Marks the last word of the page as well, so that both ends show how far the erase got.
  soc_reg_write(SOC_PARTITION_SETTINGS + SOC_FLASH_PAGE_SIZE - 4, 0);
  soc_flash_power_cut(1, SOC_POWER_CUT_DURING);
  mode(SOC_NVMC_CONFIG_EEN);
  soc_reg_write(SOC_PARTITION_SETTINGS, 0xFFFFFFFF);
  EXPECT_TRUE(soc_flash_power_lost());
  EXPECT_EQ(file_word(flash_, SOC_PARTITION_SETTINGS), 0xFFFFFFFFu);
  // The start of the page is erased but its end keeps the old zero, as a torn erase would leave
  // it.
  EXPECT_EQ(file_word(flash_, SOC_PARTITION_SETTINGS + SOC_FLASH_PAGE_SIZE - 4), 0u);
}

TEST_F(FlashTest, PowerCutDuringAWriteProgramsOnlyItsLowHalf) {
  soc_flash_power_cut(1, SOC_POWER_CUT_DURING);
  mode(SOC_NVMC_CONFIG_WEN);
  soc_reg_write(kAddr, 0x12345678);
  // The low half 0x5678 is programmed and the high half remains erased as 0xFFFF.
  EXPECT_EQ(file_word(flash_, kAddr), 0xFFFF5678u);
}

TEST_F(FlashTest, ContentSurvivesDetachAndReattach) {
  mode(SOC_NVMC_CONFIG_WEN);
  soc_reg_write(kAddr, 0xC0FFEE00);
  // The pointer is taken once and used across detach and reattach, so the mapping must change
  // behind a fixed address.
  const uint32_t *view = soc_host_ptr_as<uint32_t>(kAddr);
  soc_flash_detach();
  EXPECT_EQ(*view, 0xFFFFFFFFu); /* the same view now shows the unnamed memory */
  ASSERT_EQ(soc_flash_attach(flash_.c_str()), 0);
  EXPECT_EQ(*view, 0xC0FFEE00u);
}

TEST_F(FlashTest, ProgrammerBypassOnlyClearsBits) {
  const uint8_t image[] = {0x00, 0x0F, 0xF0, 0xFF};
  EXPECT_EQ(soc_flash_program(SOC_PARTITION_PRIMARY, image, sizeof(image)), 0);
  // The four bytes read as a word with the lowest first: 00 0F F0 FF becomes 0xFFF00F00.
  EXPECT_EQ(file_word(flash_, SOC_PARTITION_PRIMARY), 0xFFF00F00u);
  // Four bytes starting two before the end would run past the flash, so the call is refused.
  EXPECT_EQ(soc_flash_program(SOC_FLASH_SIZE - 2, image, 4), -EINVAL);
  EXPECT_EQ(soc_flash_erase_range(SOC_PARTITION_PRIMARY + 8, 4), 0);
  // Erasing 4 bytes at offset 8 also clears the word at offset 0, because the erase works on whole
  // pages.
  EXPECT_EQ(file_word(flash_, SOC_PARTITION_PRIMARY), 0xFFFFFFFFu);
}

}  // namespace
