/*
 * Memory map: translation both ways, the RAM predicates, read-only views.
 */
#include <cstring>
#include <memory>

#include "soc_test_support.h"

namespace {

using MemmapTest = SocTest;

// Checks the simulated chip's address map through the calls that translate chip addresses to host
// pointers and back, the two RAM predicates, the register bus and the FICR write knob. The bus and
// the host pointers must show the same bytes, so a value written one way is read the other way.
// All but the last test use the shared fixture and start from a reset chip with erased flash.
TEST_F(MemmapTest, TranslatesEveryMemoryBothWays) {
  struct row {
    uint32_t chip;
    uint32_t size;
  };
  const row rows[] = {
      {SOC_FLASH_BASE, SOC_FLASH_SIZE}, {SOC_FICR_BASE, SOC_FICR_SIZE},     {SOC_UICR_BASE, SOC_UICR_SIZE},
      {SOC_RAM_BASE, SOC_RAM_SIZE},     {SOC_MODEM_MEM_BASE, SOC_MODEM_MEM_SIZE},
  };
  for (const row &r : rows) {
    // The first two words and the last one; for a size of 0x1000 the last offset is 0xFFC.
    for (uint32_t off : {0u, 4u, r.size - 4}) {
      void *host = soc_host_ptr(r.chip + off);
      ASSERT_NE(host, nullptr) << std::hex << r.chip + off;
      EXPECT_EQ(soc_chip_addr(host), r.chip + off);
      EXPECT_EQ(static_cast<uint8_t *>(host) - static_cast<uint8_t *>(soc_host_ptr(r.chip)), off);
    }
    // One past the end must be unmapped, so no listed region may be directly followed by another
    // mapped one.
    EXPECT_EQ(soc_host_ptr(r.chip + r.size), nullptr) << std::hex << r.chip + r.size;
  }
}

TEST_F(MemmapTest, PeripheralsAndUnmappedHaveNoHostMemory) {
  for (uint32_t a : {soc_periph_ns(SOC_ID_IPC), soc_periph_s(SOC_ID_NVMC), SOC_SCS_BASE, 0x10000000u, 0xFFFFFFFCu}) {
    EXPECT_EQ(soc_host_ptr(a), nullptr) << std::hex << a;
  }
  int local = 0;
  EXPECT_EQ(soc_chip_addr(&local), 0u);
  EXPECT_EQ(soc_chip_addr(nullptr), 0u);
}

TEST_F(MemmapTest, RamPredicates) {
  EXPECT_FALSE(soc_addr_in_ram(0x1FFFFFFF));
  EXPECT_TRUE(soc_addr_in_ram(0x20000000));
  EXPECT_TRUE(soc_addr_in_ram(0x3FFFFFFF));
  EXPECT_FALSE(soc_addr_in_ram(0x40000000));
  EXPECT_FALSE(soc_addr_in_ram(SOC_PARTITION_SETTINGS));

  // Host stack, heap and static storage count as RAM although they have no chip address.
  char stack_buf[16] = "name";
  auto heap_buf = std::make_unique<char[]>(16);
  static char static_buf[16];
  EXPECT_TRUE(soc_ptr_in_ram(stack_buf));
  EXPECT_TRUE(soc_ptr_in_ram(heap_buf.get()));
  EXPECT_TRUE(soc_ptr_in_ram(static_buf));
  EXPECT_TRUE(soc_ptr_in_ram(soc_host_ptr(SOC_RAM_BASE + 0x100)));
  EXPECT_FALSE(soc_ptr_in_ram("a literal lives in flash on the chip"));
  EXPECT_FALSE(soc_ptr_in_ram(soc_host_ptr(SOC_PARTITION_SECONDARY)));
  EXPECT_FALSE(soc_ptr_in_ram(soc_host_ptr(SOC_UICR_OTP)));
  EXPECT_FALSE(soc_ptr_in_ram(nullptr));
}

TEST_F(MemmapTest, RegisterBusReadsAndWritesMemory) {
  soc_reg_write(SOC_RAM_BASE + 0x40, 0xCAFEF00D);
  uint32_t v;
  // Reads the host bytes directly, so the bus write is checked without the bus.
  std::memcpy(&v, soc_host_ptr(SOC_RAM_BASE + 0x40), 4);
  EXPECT_EQ(v, 0xCAFEF00Du);
  EXPECT_EQ(soc_reg_read(SOC_RAM_BASE + 0x40), 0xCAFEF00Du);
  EXPECT_EQ(soc_reg_read(SOC_FLASH_BASE + 0x100), SOC_FLASH_ERASED_WORD);
  EXPECT_EQ(soc_reg_read(SOC_FICR_INFO_PART) & 0xFFF, 9u);
}

TEST_F(MemmapTest, FicrIsReadOnlyExceptThroughTheKnob) {
  EXPECT_TRUE(soc_ficr_write(SOC_FICR_INFO_VARIANT, 2));
  EXPECT_EQ(soc_reg_read(SOC_FICR_INFO_VARIANT), 2u);
  EXPECT_TRUE(soc_ficr_write(SOC_FICR_INFO_VARIANT, 1));
  EXPECT_FALSE(soc_ficr_write(SOC_RAM_BASE, 1));
  EXPECT_EQ(soc_reg_read(SOC_FICR_TRIMCNF), 0xFFFFFFFFu); /* no trim pairs */
}

TEST(MemmapDeathTest, FlashViewCannotBeWrittenThroughItsPointer) {
  GTEST_FLAG_SET(death_test_style, "fast"); /* re-executing the program fails under the emulator */
  // volatile keeps the compiler from dropping a store whose result is never read.
  auto *word = static_cast<volatile uint32_t *>(soc_host_ptr(SOC_PARTITION_SETTINGS));
  EXPECT_DEATH(*word = 0, "");
}

}  // namespace
