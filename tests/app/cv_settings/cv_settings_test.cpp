// The "cv" settings over boots of the module: the load, every save, and the
// rejection of bad stored values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app_test_env.h"
#include "cv_at_dfu.h"
#include "cv_at_fota.h"
#include "cv_main.h"
#include "cv_settings.h"
#include "rtos/settings.h"

namespace {

using app_test::boot;
using app_test::settle;

struct values {
  bool bootloader_mode;
  int segment;
  uint32_t bl_ver;
  uint8_t fota_type;
  uint8_t eio;
  bool vlkcloud;
  bool operator==(const values &) const = default;
};

values current() {
  return {cv_bootloader_mode_requested, full_mfw_dfu_segment_type, cv_fota_bl_version_before, cv_fota_type,
          cv_modem_init_eio_retry_count, cv_fota_vlkcloud};
}

/* A boot that only looks at the loaded values (and whether start-up failed). */
values boot_and_read(bool *init_failed = nullptr) {
  values v{};
  boot([&] {
    v = current();
    if (init_failed) {
      *init_failed = cv_init_failed;
    }
  });
  return v;
}

TEST(CvSettings, EmptyStoreLeavesEverythingZero) {
  app_test::reset_all();
  bool failed = true;
  EXPECT_EQ(boot_and_read(&failed), (values{false, 0, 0, 0, 0, false}));
  EXPECT_FALSE(failed);
}

TEST(CvSettings, EverySaveFunctionPersists) {
  app_test::reset_all();
  boot([] {
    cv_bootloader_mode_requested = true;
    full_mfw_dfu_segment_type = DFU_FULL_MFW_SEGMENT_FIRMWARE;
    cv_fota_bl_version_before = 0x01020304;
    cv_fota_type = CV_FOTA_TYPE_MCUBOOT_BL;
    cv_modem_init_eio_retry_count = 1;
    cv_fota_vlkcloud = true;
    EXPECT_EQ(cv_settings_bootloader_mode_save(), 0);
    EXPECT_EQ(cv_settings_full_mfw_dfu_segment_type_save(), 0);
    EXPECT_EQ(cv_settings_fota_save(), 0);
    EXPECT_EQ(cv_settings_modem_eio_retried_save(), 0);
  });
  // A boot with the bootloader request set clears it while starting, and
  // the modem's bootloader mode then expects the bootloader segment first.
  bool failed = true;
  EXPECT_EQ(boot_and_read(&failed), (values{false, 0, 0x01020304, 2, 1, true}));
  EXPECT_FALSE(failed);
}

TEST(CvSettings, WrongSizeIsRejectedAndUnknownKeysIgnored) {
  app_test::reset_all();
  boot([] {
    const uint16_t two_bytes = CV_FOTA_TYPE_APP;
    EXPECT_EQ(settings_save_one("cv/fota_type", &two_bytes, sizeof(two_bytes)), 0);
    EXPECT_EQ(settings_save_one("cv/unknown", "x", 1), 0);
    const uint32_t ver = 9;
    EXPECT_EQ(settings_save_one("cv/bl_fota_ver", &ver, sizeof(ver)), 0);
  });
  bool failed = true;
  const values v = boot_and_read(&failed);
  EXPECT_EQ(v.fota_type, CV_FOTA_TYPE_NONE);
  EXPECT_EQ(v.bl_ver, 9u);  // the rest of the subtree still loads
  EXPECT_FALSE(failed);
  int set_result = 1;
  boot([&] {
    uint16_t wrong = 1;
    set_result = settings_set("fota_type", sizeof(wrong),
                              [](void *arg, void *data, size_t len) -> ssize_t {
                                std::memcpy(data, arg, len);
                                return static_cast<ssize_t>(len);
                              },
                              &wrong);
  });
  EXPECT_EQ(set_result, -EINVAL);
}

TEST(CvSettings, FotaSaveStopsAtTheFirstFailure) {
  app_test::reset_all();
  int err = 0;
  boot([&] {
    cv_fota_bl_version_before = 5;
    // A type a boot leaves as stored (a boot handles an application
    // update's result and clears it).
    cv_fota_type = CV_FOTA_TYPE_MCUBOOT_BL;
    cv_fota_vlkcloud = true;
    // Only the first write fails: the later ones would land.
    flash_ram_fail_op(app_test::flash_dev(), 1);
    err = cv_settings_fota_save();
  });
  EXPECT_NE(err, 0);
  const values v = boot_and_read();
  EXPECT_EQ(v.fota_type, CV_FOTA_TYPE_NONE);
  EXPECT_FALSE(v.vlkcloud);
  EXPECT_EQ(v.bl_ver, 0u);
}

}  // namespace
