// A crypto engine that does not start makes validation skip the image (its
// record stays valid); once the engine starts, the same image is accepted.
// A program of its own: the engine's library is initialised once per boot.
#include "bl_crypto.h"
#include "boot_chain_fixture.h"
#include "soc/regs/misc.h"

namespace boot_chain_test {
namespace {

void ignore_fault(void *, const soc_fault_info *) {}

TEST(BlValidationEngine, EngineThatDoesNotStartSkipsTheImage) {
  chip_setup();
  sign::key k = sign::key::generate();
  otp_load(otp_record({{sign::otp_key_hash(k)}}, {version_counter()}));
  install(kS0, signed_s_image(k, kS0, 1));
  const fw_info *info = fw_info_find(kS0 + CONFIG_SB_IMAGE_BOOT_OFFSET);
  ASSERT_NE(info, nullptr);

  // The identification register faults: it reads 0, not the engine's signature.
  soc_fault_set_handler(ignore_fault, nullptr);
  soc_fault_inject_bus(SOC_CRYPTOCELL_S.SIGNATURE().addr);
  int detail = 0;
  EXPECT_EQ(bl_validation_check(kS0, kS0, info, false, &detail), BL_VALIDATION_SKIPPED);
  EXPECT_EQ(detail, -EFAULT);
  EXPECT_EQ(info->valid, CONFIG_FW_INFO_VALID_VAL);
  soc_fault_set_handler(nullptr, nullptr);

  EXPECT_EQ(bl_validation_check(kS0, kS0, info, false, &detail), BL_VALIDATION_VALID);
  EXPECT_EQ(SOC_CRYPTOCELL_S.ENABLE().read(), 0u);  // switched off after use
}

}  // namespace
}  // namespace boot_chain_test
