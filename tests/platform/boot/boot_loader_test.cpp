// The boot decision and the boot-control API on the fixed flash map: test
// and permanent upgrades, confirmation, revert of an unconfirmed image,
// downgrade prevention, refused and invalid updates, the glue's hooks, and
// swaps interrupted by power cuts that resume at the next boot.
#include "boot_fixture.h"

namespace boot_test {
namespace {

/* Images of different sizes (2.5 and 3.3 sectors) so that both bounds count. */
const bytes &v1() {
  static const bytes img = make_image("1.0.0", 10000, 11);
  return img;
}
const bytes &v2() {
  static const bytes img = make_image("1.1.0", 13000, 22);
  return img;
}

void expect_primary(const bytes &img) { EXPECT_EQ(slot_bytes(kPrimary, img.size()), img); }
void expect_secondary(const bytes &img) { EXPECT_EQ(slot_bytes(kSecondary, img.size()), img); }

TEST(BootLoader, BootsAValidPrimary) {
  reset_flash(v1(), {});
  boot_loader_rsp rsp{};
  ASSERT_EQ(run_loader(&rsp), BOOT_LOADER_JUMP);
  EXPECT_EQ(rsp.image_off, kPrimary);
  EXPECT_EQ(rsp.hdr.ih_hdr_size, 0x200);
  EXPECT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_NONE);
  EXPECT_EQ(boot_write_img_confirmed_multi(0), 0);  // no trailer: nothing to confirm
}

TEST(BootLoader, NoValidPrimaryNoBoot) {
  reset_flash(make_image("1.0.0", 1000, 1, &keys().untrusted), {});
  EXPECT_EQ(run_loader(), -EPERM);
  reset_flash({}, {});
  EXPECT_EQ(run_loader(), -ENOENT);
}

TEST(BootLoader, TestUpgradeRevertsUnlessConfirmed) {
  reset_flash(v1(), v2());
  ASSERT_EQ(boot_request_upgrade_multi(0, false), 0);
  EXPECT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_TEST);
  ASSERT_EQ(run_loader(), BOOT_LOADER_JUMP);
  expect_primary(v2());
  expect_secondary(v1());
  EXPECT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_REVERT);  // on trial
  EXPECT_FALSE(trailer(FLASH_AREA_ID_IMAGE_SECONDARY).magic);

  // Not confirmed: the next boot brings the old image back, for good.
  ASSERT_EQ(run_loader(), BOOT_LOADER_JUMP);
  expect_primary(v1());
  expect_secondary(v2());
  EXPECT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_NONE);
  ASSERT_EQ(run_loader(), BOOT_LOADER_JUMP);
  expect_primary(v1());
}

TEST(BootLoader, ConfirmedTestUpgradeStays) {
  reset_flash(v1(), v2());
  ASSERT_EQ(boot_request_upgrade(false), 0);
  ASSERT_EQ(run_loader(), BOOT_LOADER_JUMP);
  ASSERT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_REVERT);
  ASSERT_EQ(boot_write_img_confirmed_multi(0), 0);
  EXPECT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_NONE);
  ASSERT_EQ(run_loader(), BOOT_LOADER_JUMP);
  expect_primary(v2());
  EXPECT_EQ(boot_write_img_confirmed(), 0);
}

TEST(BootLoader, PermanentUpgradeNeedsNoConfirmation) {
  reset_flash(v1(), v2());
  ASSERT_EQ(boot_request_upgrade_multi(0, true), 0);
  EXPECT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_PERM);
  ASSERT_EQ(run_loader(), BOOT_LOADER_JUMP);
  EXPECT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_NONE);
  ASSERT_EQ(run_loader(), BOOT_LOADER_JUMP);
  expect_primary(v2());
}

TEST(BootLoader, SignerPaddedImagesCarryTheirRequest) {
  sign::image_options opt;
  opt.version = sign::parse_version("2.0.0");
  opt.slot_size = kSecondarySize;
  for (bool confirm : {false, true}) {
    opt.pad = !confirm;
    opt.confirm = confirm;
    reset_flash(v1(), sign::sign_image(bytes(5000, 0x42), keys().trusted, opt));
    EXPECT_EQ(mcuboot_swap_type(), confirm ? BOOT_SWAP_TYPE_PERM : BOOT_SWAP_TYPE_TEST);
  }
}

struct RefusedCase {
  const char *name;
  bytes secondary;
  const char *log;
};

TEST(BootLoader, RefusedUpdatesAreScrambledAndThePrimaryBoots) {
  bytes garbage = v2();
  garbage[0x300] ^= 0x10;
  const RefusedCase cases[] = {
      {"downgrade", make_image("0.9.0", 4000, 5), "Refusing a downgrade to 0.9.0+0"},
      {"untrusted key", make_image("2.0.0", 4000, 5, &keys().untrusted), "not valid: -1"},
      {"corrupted", garbage, "not valid: -77"},
  };
  for (const RefusedCase &c : cases) {
    reset_flash(v1(), c.secondary);
    ASSERT_EQ(boot_request_upgrade_multi(0, false), 0) << c.name;
    ASSERT_EQ(run_loader(), BOOT_LOADER_JUMP) << c.name;
    expect_primary(v1());
    EXPECT_NE(g_log.find(c.log), std::string::npos) << c.name << ": " << g_log;
    EXPECT_NE(g_log.find("Cleaned-up secondary slot of image 0"), std::string::npos) << c.name;
    EXPECT_EQ(g_mem[kSecondary], 0xFF) << c.name;  // header gone
    EXPECT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_NONE) << c.name;
  }
}

TEST(BootLoader, RequestUpgradeChecksTheSlot) {
  reset_flash(v1(), {});
  EXPECT_EQ(boot_request_upgrade_multi(0, false), -ENOENT);
  EXPECT_EQ(boot_request_upgrade_multi(1, false), -EINVAL);
  EXPECT_EQ(mcuboot_swap_type_multi(1), -EINVAL);
  // An image that reaches the trailer's sector cannot be swapped.
  reset_flash(v1(), make_image("2.0.0", kSecondarySize - 0x200 - 200, 9));
  EXPECT_EQ(boot_request_upgrade_multi(0, false), -EFBIG);
  // Stale words in the trailer sector are erased before the request.
  reset_flash(v1(), v2());
  std::memset(g_mem + kSecondary + kSecondarySize - 40, 0x00, 8);
  ASSERT_EQ(boot_request_upgrade_multi(0, false), 0);
  boot_trailer_state st = trailer(FLASH_AREA_ID_IMAGE_SECONDARY);
  EXPECT_TRUE(st.magic);
  EXPECT_FALSE(st.image_ok);
  EXPECT_EQ(st.swap_size, 0xFFFFFFFFu);
}

/* ------------------------------------------------------------- hooks */

boot_secondary_kind g_kind;
int g_bedrock_calls;
boot_loader_state g_seen;

boot_secondary_kind classify(const image_header *) { return g_kind; }
int bedrock(boot_loader_state *state) {
  g_bedrock_calls++;
  g_seen = *state;
  return 0;
}

TEST(BootLoader, GlueClassifiesSecondStageUpdates) {
  const boot_loader_hooks hooks = {classify, bedrock, capture_log};
  bytes bl = make_image("0.1.0", 3000, 7);  // older than the primary: no downgrade check applies
  reset_flash(v1(), bl);
  ASSERT_EQ(boot_request_upgrade_multi(0, false), 0);
  g_kind = BOOT_SECONDARY_BEDROCK;
  g_bedrock_calls = 0;
  EXPECT_EQ(run_loader(nullptr, hooks), BOOT_LOADER_REBOOT);
  EXPECT_EQ(g_bedrock_calls, 1);
  EXPECT_TRUE(g_seen.owner_bedrock);
  EXPECT_EQ(g_seen.secondary_hdr.ih_ver.iv_minor, 1);
  EXPECT_EQ(g_seen.secondary, area(FLASH_AREA_ID_IMAGE_SECONDARY));
  expect_primary(v1());
  EXPECT_FALSE(trailer(FLASH_AREA_ID_IMAGE_PRIMARY).magic);  // no trailer handling
  EXPECT_TRUE(trailer(FLASH_AREA_ID_IMAGE_SECONDARY).magic);

  g_kind = BOOT_SECONDARY_REFUSE;
  EXPECT_EQ(run_loader(nullptr, hooks), BOOT_LOADER_JUMP);
  EXPECT_EQ(g_bedrock_calls, 1);
  EXPECT_EQ(g_mem[kSecondary], 0xFF);
  EXPECT_FALSE(trailer(FLASH_AREA_ID_IMAGE_SECONDARY).magic);

  // A bedrock image that does not verify is never handed to the installer.
  reset_flash(v1(), make_image("0.1.0", 3000, 7, &keys().untrusted));
  ASSERT_EQ(boot_request_upgrade_multi(0, false), 0);
  g_kind = BOOT_SECONDARY_BEDROCK;
  EXPECT_EQ(run_loader(nullptr, hooks), BOOT_LOADER_JUMP);
  EXPECT_EQ(g_bedrock_calls, 1);
}

/* ------------------------------------------------------ power cuts */

// Runs the loader with the power cut at the n-th flash write or erase;
// returns whether the cut happened.
bool run_with_cut(uint32_t n) {
  flash_ram_power_cut_after(flash_dev(), n);
  run_loader();
  bool cut = flash_ram_powered_off(flash_dev());
  flash_ram_power_restore(flash_dev());
  return cut;
}

uint32_t ops_of_clean_run() {
  uint32_t before = flash_ram_op_count(flash_dev());
  EXPECT_EQ(run_loader(), BOOT_LOADER_JUMP);
  return flash_ram_op_count(flash_dev()) - before;
}

TEST(BootSwap, InterruptedUpgradeResumesAtEveryCutPoint) {
  reset_flash(v1(), v2());
  ASSERT_EQ(boot_request_upgrade_multi(0, false), 0);
  const uint32_t total = ops_of_clean_run();
  ASSERT_GT(total, 30u);
  ASSERT_LT(total, 200u);
  for (uint32_t n = 1; n <= total; n++) {
    reset_flash(v1(), v2());
    ASSERT_EQ(boot_request_upgrade_multi(0, false), 0);
    ASSERT_TRUE(run_with_cut(n)) << n;
    // A second cut while resuming, at a varying point, for good measure;
    // a resume that ends before it has booted the new image already.
    if (run_with_cut(1 + n % 7)) {
      ASSERT_EQ(run_loader(), BOOT_LOADER_JUMP) << "cut at " << n << ": " << g_log;
    }
    expect_primary(v2());
    expect_secondary(v1());
    ASSERT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_REVERT) << n;
  }
}

TEST(BootSwap, InterruptedRevertResumes) {
  reset_flash(v1(), v2());
  ASSERT_EQ(boot_request_upgrade_multi(0, false), 0);
  ASSERT_EQ(run_loader(), BOOT_LOADER_JUMP);
  const bytes after_upgrade(g_mem, g_mem + kFlashSize);
  const uint32_t total = ops_of_clean_run();  // the revert
  for (uint32_t n = 1; n <= total; n++) {
    std::memcpy(g_mem, after_upgrade.data(), kFlashSize);
    ASSERT_TRUE(run_with_cut(n)) << n;
    ASSERT_EQ(run_loader(), BOOT_LOADER_JUMP) << n;
    expect_primary(v1());
    expect_secondary(v2());
    ASSERT_EQ(mcuboot_swap_type(), BOOT_SWAP_TYPE_NONE) << n;
  }
}

}  // namespace
}  // namespace boot_test
