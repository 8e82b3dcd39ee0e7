/*
 * Core registers, faults, reset requests and security attribution.
 */
#include <vector>

#include "soc/regs/clock_power.h"
#include "soc/regs/core.h"
#include "soc/regs/ipc.h"
#include "soc/regs/spu.h"
#include "soc_test_support.h"

namespace {

// Drives the modelled core registers as firmware would and checks the faults, resets, interrupt
// lines and security answers that follow. A fault goes to a handler that appends it to the
// fixture's record, so a test can make a bad access and then count and inspect the result. Many
// tests switch between the secure and non-secure world, because the same register address can
// behave differently in each. They switch back before using secure-only registers again.
struct fault_record {
  std::vector<soc_fault_info> faults;
};

class CoreTest : public SocTest {
 protected:
  void SetUp() override {
    SocTest::SetUp();
    soc_fault_set_handler([](void *c, const soc_fault_info *i) { static_cast<fault_record *>(c)->faults.push_back(*i); },
                          &rec_);
  }
  void TearDown() override {
    // Both handlers hold pointers into the fixture or a test's local variables, so they are
    // removed before those objects go away.
    soc_fault_set_handler(nullptr, nullptr);
    soc_set_reset_handler(nullptr, nullptr);
    SocTest::TearDown();
  }
  fault_record rec_;
};

TEST_F(CoreTest, InjectedBusFaultSetsStatusAndReadsZero) {
  // A non-zero value is stored first, so the 0 read during the fault cannot be mistaken for the
  // register's content.
  SOC_IPC_NS.GPMEM(0).write(0x1234);
  soc_fault_inject_bus(SOC_IPC_NS.GPMEM(0).addr);
  EXPECT_EQ(SOC_IPC_NS.GPMEM(0).read(), 0u);
  ASSERT_EQ(rec_.faults.size(), 1u);
  EXPECT_EQ(rec_.faults[0].kind, SOC_FAULT_BUS);
  EXPECT_EQ(rec_.faults[0].addr, SOC_IPC_NS.GPMEM(0).addr);
  EXPECT_FALSE(rec_.faults[0].write);
  EXPECT_EQ(SOC_SCS.CFSR().read(), SOC_CFSR_PRECISERR | SOC_CFSR_BFARVALID);
  EXPECT_EQ(SOC_SCS.BFAR().read(), SOC_IPC_NS.GPMEM(0).addr);
  EXPECT_EQ(SOC_IPC_NS.GPMEM(0).read(), 0x1234u); /* only once */
  // Fault status bits are cleared by writing ones to them.
  SOC_SCS.CFSR().write(SOC_CFSR_PRECISERR | SOC_CFSR_BFARVALID);
  EXPECT_EQ(SOC_SCS.CFSR().read(), 0u);
}

TEST_F(CoreTest, UnmappedUnalignedAndReadOnlyAccessesFault) {
  struct row {
    uint32_t addr;
    bool write;
  };
  // The third row is a word access two bytes off alignment, the fourth writes a read-only word,
  // and the last uses a non-secure alias for the SPU, which is reached by its secure address
  // elsewhere.
  const row rows[] = {{0x40070000, false}, {0x10000000, true}, {SOC_RAM_BASE + 2, false},
                      {SOC_FICR_INFO_PART, true}, {soc_periph_ns(SOC_ID_SPU), false}};
  for (const row &r : rows) {
    rec_.faults.clear();
    // The cast gives both arms of the conditional the type void, which C++ requires when one arm
    // is void.
    r.write ? soc_reg_write(r.addr, 1) : (void)soc_reg_read(r.addr);
    ASSERT_EQ(rec_.faults.size(), 1u) << std::hex << r.addr;
    EXPECT_EQ(rec_.faults[0].kind, SOC_FAULT_BUS);
  }
}

TEST_F(CoreTest, NonSecureAccessToSecureAliasIsASecurityFault) {
  soc_cpu_world_set(false);
  (void)SOC_SPU_S.FLASHREGION_PERM(0).read();
  soc_cpu_world_set(true);
  ASSERT_EQ(rec_.faults.size(), 1u);
  EXPECT_EQ(rec_.faults[0].kind, SOC_FAULT_SECURE);
  // The fault sets two bits: the attribution violation itself and the mark that the fault address
  // register is valid.
  EXPECT_EQ(SOC_SCS.SFSR().read(), SOC_SFSR_AUVIOL | SOC_SFSR_SFARVALID);
}

TEST_F(CoreTest, SystemResetRequestNeedsTheKeyAndMayBeReservedForSecure) {
  std::vector<uint32_t> resets;
  soc_set_reset_handler([](void *c, uint32_t r) { static_cast<std::vector<uint32_t> *>(c)->push_back(r); }, &resets);
  SOC_SCS.AIRCR().write(SOC_AIRCR_SYSRESETREQ); /* no key */
  EXPECT_TRUE(resets.empty());
  SOC_SCS.AIRCR().write(SOC_AIRCR_VECTKEY | SOC_AIRCR_SYSRESETREQS);
  // The upper half reads back as a status pattern, not as the key that was written. The priority
  // grouping is masked out because it is not under test.
  EXPECT_EQ(SOC_SCS.AIRCR().read() & ~SOC_AIRCR_PRIGROUP_Msk, SOC_AIRCR_VECTKEYSTAT | SOC_AIRCR_SYSRESETREQS);
  soc_cpu_world_set(false);
  SOC_SCS.AIRCR().write(SOC_AIRCR_VECTKEY | SOC_AIRCR_SYSRESETREQ); /* refused for non-secure */
  EXPECT_TRUE(resets.empty());
  soc_cpu_world_set(true);
  // Only the secure world may lift the reservation. The write carries the key, since a write
  // without it is ignored.
  SOC_SCS.AIRCR().write(SOC_AIRCR_VECTKEY); /* clear SYSRESETREQS */
  soc_cpu_world_set(false);
  SOC_SCS.AIRCR().write(SOC_AIRCR_VECTKEY | SOC_AIRCR_SYSRESETREQ);
  soc_cpu_world_set(true);
  // Exactly one entry: of the three request attempts, only the last had both the key and the
  // permission.
  EXPECT_EQ(resets, std::vector<uint32_t>{SOC_POWER_RESETREAS_SREQ});
  EXPECT_EQ(soc_reset_requested(), SOC_POWER_RESETREAS_SREQ);
}

TEST_F(CoreTest, NvicWordsDriveTheInterruptLines) {
  // Each word holds 32 lines, so interrupt 49 is bit 17 of word 1, and 42 below is bit 10.
  SOC_SCS.NVIC_ISER(1).write(1u << (49 - 32));
  EXPECT_TRUE(irq_recorder::enabled.load() & (1ull << 49));
  EXPECT_EQ(SOC_SCS.NVIC_ISER(1).read(), 1u << (49 - 32));
  SOC_SCS.NVIC_ISPR(1).write(1u << (42 - 32));
  EXPECT_TRUE(irq_recorder::is_pending(42));
  for (uint32_t n = 0; n < SOC_NVIC_WORDS; n++) {
    // Writing ones to the clear registers disables and unpends lines; zeros would change nothing.
    SOC_SCS.NVIC_ICER(n).write(0xFFFFFFFF);
    SOC_SCS.NVIC_ICPR(n).write(0xFFFFFFFF);
  }
  EXPECT_EQ(irq_recorder::enabled.load(), 0u);
  EXPECT_EQ(irq_recorder::pending.load(), 0u);
}

TEST_F(CoreTest, BankedRegistersAndSpecialRegisters) {
  SOC_SCS.VTOR().write(0x20200);
  SOC_SCS_NS.VTOR().write(0x28000);
  EXPECT_EQ(SOC_SCS.VTOR().read(), 0x20200u);
  soc_cpu_world_set(false);
  // The same address now reaches the non-secure bank, which secure code wrote through the alias.
  EXPECT_EQ(SOC_SCS.VTOR().read(), 0x28000u);
  EXPECT_EQ(SOC_SCS_NS.VTOR().read(), 0u); /* not reachable from non-secure */
  EXPECT_EQ(SOC_SCS.SAU_CTRL().read(), 0u);
  soc_core_special_write(SOC_CORE_PSP, 0x20008000);
  soc_cpu_world_set(true);
  // The stack pointer written as plain PSP in the non-secure world is visible to secure code under
  // the _NS name, while the secure PSP stays 0.
  EXPECT_EQ(soc_core_special_read(SOC_CORE_PSP_NS), 0x20008000u);
  EXPECT_EQ(soc_core_special_read(SOC_CORE_PSP), 0u);

  SOC_SCS.SYST_CSR().write(SOC_SYST_CSR_ENABLE);
  SOC_SCS.ICSR().write(SOC_ICSR_PENDSTSET);
  SOC_SCS.ICSR().write(SOC_ICSR_PENDSTCLR);
  EXPECT_EQ(SOC_SCS.ICSR().read() & SOC_ICSR_PENDSTSET, 0u);
  SOC_SCS.SHCSR().write(SOC_SHCSR_BUSFAULTENA);
  SOC_SCS.SHCSR().modify(SOC_SHCSR_MEMFAULTENA | SOC_SHCSR_BUSFAULTENA | SOC_SHCSR_USGFAULTENA, 0);
  EXPECT_EQ(SOC_SCS.SHCSR().read(), 0u);

  EXPECT_EQ(SOC_SCS.DHCSR().read(), 0u);
  soc_debugger_attach(true);
  EXPECT_EQ(SOC_SCS.DHCSR().read() & SOC_DHCSR_C_DEBUGEN, SOC_DHCSR_C_DEBUGEN);
  // Detaches again so that the debugger does not stay attached after this test.
  soc_debugger_attach(false);
}

TEST_F(CoreTest, SecurityAttributionFollowsSauAndSpu) {
  const uint32_t app = SOC_PARTITION_APP;
  const uint32_t shmem = SOC_MODEM_SHMEM_BASE;
  // A range counts as non-secure only when the SAU and the SPU both allow it, so the test opens
  // the two one after the other.
  EXPECT_FALSE(soc_security_range_nonsecure(shmem, 64)); /* SAU: all secure */
  SOC_SCS.SAU_CTRL().write(SOC_SAU_CTRL_ALLNS);
  EXPECT_FALSE(soc_security_range_nonsecure(shmem, 64)); /* SPU regions still secure */
  // Permissions are held per region, so the address is turned into an index by its distance from
  // the start of RAM.
  const uint32_t ram_region = (shmem - SOC_RAM_BASE) / SOC_SPU_RAM_REGION_SIZE;
  SOC_SPU_S.RAMREGION_PERM(ram_region).write(SOC_SPU_PERM_RESET & ~SOC_SPU_PERM_SECATTR);
  SOC_SPU_S.FLASHREGION_PERM(app / SOC_SPU_FLASH_REGION_SIZE).write(SOC_SPU_PERM_RESET & ~SOC_SPU_PERM_SECATTR);
  EXPECT_TRUE(soc_security_range_nonsecure(shmem, 64));
  EXPECT_TRUE(soc_security_range_nonsecure(app, 4));
  EXPECT_FALSE(soc_security_range_nonsecure(shmem, SOC_SPU_RAM_REGION_SIZE + 4)); /* runs into a secure region */
  EXPECT_FALSE(soc_security_range_nonsecure(shmem, 0));
  // The end wraps past the 32-bit limit: 0xFFFFFFF0 + 0x20 gives 0x10. Such a range must be
  // refused, not treated as a short one.
  EXPECT_FALSE(soc_security_range_nonsecure(0xFFFFFFF0, 0x20));
  EXPECT_TRUE(soc_security_range_nonsecure(soc_periph_ns(SOC_ID_IPC), 4));
  // For a peripheral the alias in the address matters: the same block is refused through its
  // secure address.
  EXPECT_FALSE(soc_security_range_nonsecure(soc_periph_s(SOC_ID_IPC), 4));
  EXPECT_EQ(soc_spu_flash_perm(app), SOC_SPU_PERM_RESET & ~SOC_SPU_PERM_SECATTR);
}

}  // namespace
