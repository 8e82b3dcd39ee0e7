// keelboot's boot flow on the simulated chip with a flash file: the slot
// order, the version counter, invalidation of bad images, slots skipped
// (not invalidated) when they cannot be judged, and the protection check.
#include <unistd.h>

#include <string>

#include "../subsys/bootloader/boot_chain_fixture.h"
#include "keelboot.h"
#include "rtos/printk.h"
#include "soc/regs/core.h"
#include "soc/regs/spu.h"

namespace boot_chain_test {
namespace {

std::string g_console;

struct Keelboot : ::testing::Test {
  sign::key key = sign::key::generate();
  std::string flash_path = "/tmp/keelboot-test-" + std::to_string(getpid()) + ".flash";

  void SetUp() override {
    ASSERT_EQ(soc_flash_attach(flash_path.c_str()), 0);
    chip_setup();
    program(0x200, keelboot_record());
    g_console.clear();
    rtos_console_sink_set([](const char *d, size_t n, void *) { g_console.append(d, n); }, nullptr);
  }
  void TearDown() override {
    rtos_console_sink_set(nullptr, nullptr);
    soc_flash_detach();
    unlink(flash_path.c_str());
  }

  void provision(std::vector<otp_counter> counters = {version_counter()}, uint16_t type = BL_COLLECTION_TYPE_MONOTONIC_COUNTERS,
                 bytes hash = {}) {
    otp_load(otp_record({{hash.empty() ? sign::otp_key_hash(key) : hash}}, counters, type));
  }

  /* Runs the flow; returns the vector table it jumped to, or 0. The run
   * ends with 0 (a jump, or no image to boot) unless the flow gave up with
   * the code `end`. */
  uint32_t boot(int end = 0) {
    EXPECT_EQ(rtos_kernel_run(keelboot_main, RTOS_TIME_VIRTUAL), end) << "how the flow ended";
    uint32_t target;
    if (!soc_core_branch_take(&target)) {
      return 0;
    }
    uint32_t vtor = SOC_SCS.VTOR().read();
    EXPECT_EQ(target, read_word(vtor + 4));
    return vtor;
  }

  uint16_t counter() {
    uint16_t v = 0;
    get_monotonic_counter(BL_MONOTONIC_COUNTERS_DESC_VERSION, &v);
    return v;
  }
  uint32_t valid_word(uint32_t slot) { return read_word(slot + 0x400 + offsetof(fw_info, valid)); }
};

TEST_F(Keelboot, SlotOrderAndCounter) {
  struct Case {
    uint32_t v0, v1;
    uint32_t boots;
    uint16_t counter;
  } cases[] = {
      {1, 2, kS1 + 0x200, 4},  // newer s1 first: 2 * 2 from s1
      {2, 1, kS0 + 0x200, 5},
      {1, 1, kS0 + 0x200, 3},  // equal: s0 first
  };
  for (const Case &c : cases) {
    SetUp();
    provision();
    install(kS0, signed_s_image(key, kS0, c.v0));
    install(kS1, signed_s_image(key, kS1, c.v1));
    EXPECT_EQ(boot(), c.boots) << c.v0 << "/" << c.v1;
    EXPECT_EQ(counter(), c.counter);
    EXPECT_NE(g_console.find("LCS-awareness disabled.\n\r"), std::string::npos);
    EXPECT_NE(g_console.find("Booting (0x" + [&] { char b[16]; std::snprintf(b, sizeof b, "%x", c.boots); return std::string(b); }() + ").\r\n"),
              std::string::npos);
  }
}

TEST_F(Keelboot, OnlyOneSlotOrNone) {
  provision();
  install(kS1, signed_s_image(key, kS1, 1));
  EXPECT_EQ(boot(), kS1 + 0x200);
  erase(kS1, 0xC000);
  EXPECT_EQ(boot(), 0u);
  EXPECT_NE(g_console.find("No bootable image found. Aborting boot.\r\n"), std::string::npos);
}

TEST_F(Keelboot, NewerSlotFailingValidationIsInvalidatedAndTheOtherBoots) {
  provision();
  install(kS0, signed_s_image(key, kS0, 1));
  bytes bad = signed_s_image(key, kS1, 2);
  bad[0x300] ^= 0x01;  // inside the signed data
  install(kS1, bad);
  EXPECT_EQ(boot(), kS0 + 0x200);
  EXPECT_EQ(valid_word(kS1), FW_INFO_INVALID_VAL);
  EXPECT_EQ(valid_word(kS0), CONFIG_FW_INFO_VALID_VAL);
  EXPECT_NE(g_console.find("Failed to validate, permanently invalidating!\r\n"), std::string::npos);
  // The invalidated slot never boots again.
  g_console.clear();
  EXPECT_EQ(boot(), kS0 + 0x200);
  EXPECT_EQ(g_console.find("Firmware version 2"), std::string::npos);
  EXPECT_EQ(valid_word(kS1), FW_INFO_INVALID_VAL);
}

TEST_F(Keelboot, CounterAboveBothVersionsBootsNothing) {
  otp_counter c = version_counter();
  c.slots[0] = static_cast<uint16_t>(~7);  // version 3 from s0
  provision({c});
  install(kS0, signed_s_image(key, kS0, 2));
  install(kS1, signed_s_image(key, kS1, 2));
  EXPECT_EQ(boot(), 0u);
  EXPECT_EQ(valid_word(kS0), FW_INFO_INVALID_VAL);
  EXPECT_EQ(valid_word(kS1), FW_INFO_INVALID_VAL);
  EXPECT_NE(g_console.find("No bootable image found. Aborting boot.\r\n"), std::string::npos);
}

// A slot that cannot be judged (counter unreadable, key hash unprogrammed)
// is skipped for this boot but stays valid, so a later boot can use it.
TEST_F(Keelboot, UnjudgedSlotsAreSkippedNotInvalidated) {
  bytes holed = sign::otp_key_hash(key);
  holed[0] = holed[1] = 0xFF;
  struct Case {
    uint16_t type;
    bytes hash;
  } cases[] = {{2, {}}, {BL_COLLECTION_TYPE_MONOTONIC_COUNTERS, holed}};
  for (const Case &c : cases) {
    SetUp();
    provision({version_counter()}, c.type, c.hash);
    install(kS0, signed_s_image(key, kS0, 1));
    install(kS1, signed_s_image(key, kS1, 2));
    EXPECT_EQ(boot(), 0u);
    EXPECT_EQ(valid_word(kS0), CONFIG_FW_INFO_VALID_VAL);
    EXPECT_EQ(valid_word(kS1), CONFIG_FW_INFO_VALID_VAL);
    EXPECT_EQ(g_console.find("permanently invalidating"), std::string::npos);
    // Once the record is readable the newer slot boots.
    provision();
    EXPECT_EQ(boot(), kS1 + 0x200);
  }
}

TEST_F(Keelboot, ProtectionFailureBootsNothing) {
  provision();
  install(kS0, signed_s_image(key, kS0, 1));
  SOC_SPU_S.FLASHREGION_PERM(0).write(SOC_SPU_PERM_RESET | SOC_SPU_PERM_LOCK);  // locked otherwise
  EXPECT_EQ(boot(-EIO), 0u);
  EXPECT_NE(g_console.find("Failed to protect KEELBOOT flash, cancel startup.\r\n"), std::string::npos);
  EXPECT_EQ(g_console.find("Attempting"), std::string::npos);
}

TEST_F(Keelboot, OwnFlashIsLockedAfterBoot) {
  provision();
  install(kS0, signed_s_image(key, kS0, 1));
  EXPECT_EQ(boot(), kS0 + 0x200);
  EXPECT_EQ(soc_spu_flash_perm(0x0), 0x115u);
  EXPECT_EQ(soc_spu_flash_perm(0x8000), SOC_SPU_PERM_RESET);
}

}  // namespace
}  // namespace boot_chain_test
