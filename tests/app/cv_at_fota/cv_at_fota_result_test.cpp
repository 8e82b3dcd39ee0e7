// The FOTA result after a reboot, as the host sees it right after "Ready":
// a bootloader update judged by the active bootloader's version, the
// family name of a cloud-started update, and no report (and the persisted
// type kept) while nothing was activated.
#include <gtest/gtest.h>

#include <string>

#include "app_test_env.h"
#include "cv_at_fota.h"
#include "cv_settings.h"

namespace {

using app_test::boot;
using app_test::settle;

/* Persists an update in progress as the FOTA command leaves it. */
void persist(uint8_t type, bool vlkcloud, uint32_t bl_version_before) {
  boot([&] {
    cv_fota_type = type;
    cv_fota_vlkcloud = vlkcloud;
    cv_fota_bl_version_before = bl_version_before;
    EXPECT_EQ(cv_settings_fota_save(), 0);
  });
}

std::string boot_output() {
  std::string out;
  EXPECT_EQ(boot([&] { out = settle(); }), 0);
  return out;
}

TEST(CvFotaResult, BootloaderUpdateJudgedByTheActiveVersion) {
  struct Case {
    const char *what;
    uint32_t before, now;
    int version_read;  // result of the firmware-info read
    bool vlkcloud;
    std::string out;
  };
  const Case cases[] = {
      {"raised", 1, 2, 0, false, "Ready\r\n\r\n#XFOTA: 5,0\r\n"},
      {"unchanged", 2, 2, 0, false, "Ready\r\n\r\n#XFOTA: 5,1,1\r\n"},
      {"lower (unsigned compare)", 3, 2, 0, false, "Ready\r\n\r\n#XFOTA: 5,1,1\r\n"},
      {"version unreadable", 1, 2, -EIO, false, "Ready\r\n\r\n#XFOTA: 5,1,-5\r\n"},
      {"started by the cloud", 1, 2, 0, true, "Ready\r\n\r\n#XVLKCLOUDFOTA: 5,0\r\n"},
      {"started by the cloud, failed", 2, 2, 0, true, "Ready\r\n\r\n#XVLKCLOUDFOTA: 5,1,1\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    app_test::reset_all();
    persist(CV_FOTA_TYPE_MCUBOOT_BL, c.vlkcloud, c.before);
    app_test::boot_ctl.bl_version = c.now;
    app_test::boot_ctl.fw_info_result = c.version_read;
    EXPECT_EQ(boot_output(), c.out);
    // Reported once: the type and cloud flag are stored cleared, the
    // version kept.
    EXPECT_EQ(cv_fota_type, CV_FOTA_TYPE_NONE);
    EXPECT_FALSE(cv_fota_vlkcloud);
    EXPECT_EQ(cv_fota_bl_version_before, c.before);
    EXPECT_EQ(boot_output(), "Ready\r\n");
  }
}

TEST(CvFotaResult, NothingActivatedNothingReported) {
  app_test::reset_all();
  // A modem update whose result the modem has not reported yet: no
  // report, and the persisted type stays for a later start.
  persist(CV_FOTA_TYPE_MFW, false, 0);
  EXPECT_EQ(boot_output(), "Ready\r\n");
  EXPECT_EQ(cv_fota_type, CV_FOTA_TYPE_MFW);
  EXPECT_EQ(boot_output(), "Ready\r\n");
  EXPECT_EQ(cv_fota_type, CV_FOTA_TYPE_MFW);
}

}  // namespace
