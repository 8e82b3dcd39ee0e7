// Start-up over several boots of the module with its settings kept on the
// flash: every branch of the modem start, bootloader mode and its command
// filter, the trial image, modem fault recovery and the update-result hook.
#include <gtest/gtest.h>

#include <string>

#include "app_test_env.h"
#include "boot/boot_control.h"
#include "cv_at_dfu.h"
#include "cv_at_fota.h"
#include "cv_main.h"
#include "cv_settings.h"
#include "soc/power.h"
#include "soc/regs/clock_power.h"

namespace {

using app_test::boot;
using app_test::modem;
using app_test::send;
using app_test::settle;

/* A boot that must not get as far as its body. */
int boot_rebooting() {
  return boot([] { ADD_FAILURE() << "start-up went on instead of rebooting"; });
}

/* A boot that records what the host saw after start-up. */
std::string boot_output() {
  std::string out;
  EXPECT_EQ(boot([&] { out = settle(); }), 0);
  return out;
}

TEST(CvMain, NormalStartLogsAndClearsTheResetReason) {
  app_test::reset_all();
  soc_power_resetreas_set(SOC_POWER_RESETREAS_SREQ);
  EXPECT_EQ(boot_output(), "Ready\r\n");
  EXPECT_EQ(soc_power_resetreas_get(), 0u);
  EXPECT_EQ(modem.init_calls, 1);
  EXPECT_EQ(modem.bootloader_init_calls, 0);
}

TEST(CvMain, TwoIoErrorsInARowLeadToBootloaderMode) {
  app_test::reset_all();
  modem.init_results = {-EIO, -EIO};

  EXPECT_EQ(boot_rebooting(), RTOS_EXIT_REBOOT_COLD);  // retry flag stored as 1
  EXPECT_EQ(cv_modem_init_eio_retry_count, 1);
  EXPECT_FALSE(cv_bootloader_mode_requested);

  EXPECT_EQ(boot_rebooting(), RTOS_EXIT_REBOOT_COLD);  // flag 0, request stored
  EXPECT_EQ(cv_modem_init_eio_retry_count, 0);
  EXPECT_TRUE(cv_bootloader_mode_requested);
  EXPECT_EQ(modem.init_calls, 2);

  // Bootloader mode: only the DFU commands and the reset are taken.
  int rc = boot([] {
    EXPECT_EQ(settle(), "Bootloader mode ready\r\n");
    EXPECT_TRUE(cv_bootloader_mode_enabled);
    EXPECT_EQ(send("AT+CGMR\r"), "\r\nERROR\r\n");
    EXPECT_EQ(send("AT#XDFUINIT=0,1000\r"), "\r\nERROR\r\n");  // only full modem images here
    EXPECT_EQ(send("AT\r"), "\r\nERROR\r\n");
    EXPECT_EQ(send("ATI\r"), "\r\nERROR\r\n");
    // Only the whole reset command reboots, as in normal mode.
    for (const char *line : {"AT#XRESET=?\r", "AT#XRESET?\r", "AT#XRESETX\r", "AT#XRESET=1\r"}) {
      EXPECT_EQ(send(line, 40), "\r\nERROR\r\n") << line;  // seen before any reboot
    }
    EXPECT_EQ(send("at#xreset\r", 40), "\r\nOK\r\n");  // the reboot comes 50 ms later
    k_msleep(100);
    ADD_FAILURE() << "no reboot";
  });
  EXPECT_EQ(rc, RTOS_EXIT_REBOOT_COLD);
  EXPECT_TRUE(modem.modem_lines.empty());
  EXPECT_EQ(modem.init_calls, 2);
  EXPECT_EQ(modem.bootloader_init_calls, 1);

  // The request was cleared in storage: a normal start follows.
  EXPECT_EQ(boot_output(), "Ready\r\n");
  EXPECT_FALSE(cv_bootloader_mode_enabled);
  EXPECT_EQ(modem.bootloader_init_calls, 1);
  EXPECT_EQ(modem.init_calls, 3);
}

TEST(CvMain, TryAgainCountsAsSuccessAndKeepsTheRetryFlag) {
  app_test::reset_all();
  modem.init_results = {-EIO, -EAGAIN, 0, -EIO};
  EXPECT_EQ(boot_rebooting(), RTOS_EXIT_REBOOT_COLD);
  EXPECT_EQ(boot_output(), "Ready\r\n");  // -EAGAIN
  EXPECT_EQ(cv_modem_init_eio_retry_count, 1);
  EXPECT_EQ(boot_output(), "Ready\r\n");  // a good start clears the flag in storage
  EXPECT_EQ(cv_modem_init_eio_retry_count, 0);
  EXPECT_EQ(boot_rebooting(), RTOS_EXIT_REBOOT_COLD);  // so this -EIO is the first again
  EXPECT_FALSE(cv_bootloader_mode_requested);
  EXPECT_EQ(cv_modem_init_eio_retry_count, 1);
}

TEST(CvMain, OtherModemErrorEndsStartUpSilently) {
  app_test::reset_all();
  modem.init_results = {-ENOMEM};
  EXPECT_EQ(boot_output(), "");
  EXPECT_EQ(modem.init_calls, 1);
}

/* A settings store that takes nothing around the modem's I/O errors: a
 * reboot could not tell the next start that it is a retry, so the module
 * stays up (and answers) with "INIT ERROR" instead of rebooting for ever. */
TEST(CvMain, IoErrorWithAFailingStoreComesUpWithInitError) {
  struct row {
    const char *name;
    bool retry_stored;  // a first -EIO stored the retry flag while the store still worked
  };
  for (const row &r : {row{"store fails from the start", false}, row{"store fails on the second error", true}}) {
    SCOPED_TRACE(r.name);
    app_test::reset_all();
    modem.init_results = {-EIO, -EIO, -EIO, -EIO};
    if (r.retry_stored) {
      EXPECT_EQ(boot_rebooting(), RTOS_EXIT_REBOOT_COLD);
      EXPECT_EQ(cv_modem_init_eio_retry_count, 1);
    }
    for (int start = 0; start < 2; start++) {
      std::string out;
      std::string answer;
      const int rc = boot(
          [&] {
            out = settle();
            answer = send("AT\r");
          },
          [] { flash_ram_power_cut_after(app_test::flash_dev(), 1); });
      EXPECT_EQ(rc, 0) << "start " << start;
      EXPECT_EQ(out, "INIT ERROR\r\n");
      EXPECT_EQ(answer, "\r\nOK\r\n");
      EXPECT_FALSE(cv_bootloader_mode_enabled);
    }
  }
}

TEST(CvMain, FailedBootloaderStartReboots) {
  app_test::reset_all();
  boot([] { EXPECT_EQ(bootloader_mode_request(true), 0); });
  modem.bootloader_init_result = -ETIMEDOUT;
  EXPECT_EQ(boot_rebooting(), RTOS_EXIT_REBOOT_COLD);
  EXPECT_EQ(modem.bootloader_init_calls, 1);
  EXPECT_EQ(boot_output(), "Ready\r\n");  // the request was cleared before the attempt
  EXPECT_EQ(modem.bootloader_init_calls, 1);
}

TEST(CvMain, UnclearableBootloaderRequestStartsNormally) {
  app_test::reset_all();
  boot([] { EXPECT_EQ(bootloader_mode_request(true), 0); });
  std::string out;
  boot([&] { out = settle(); }, [] { flash_ram_power_cut_after(app_test::flash_dev(), 1); });
  EXPECT_EQ(out, "Ready\r\n");
  EXPECT_EQ(modem.bootloader_init_calls, 0);
  EXPECT_EQ(modem.init_calls, 2);  // one per boot
}

TEST(CvMain, FailedSettingsGiveInitError) {
  app_test::reset_all();
  std::string out;
  boot([&] { out = settle(); }, [] { app_test::flash_data.powered_off = true; });
  EXPECT_EQ(out, "INIT ERROR\r\n");
  EXPECT_TRUE(cv_init_failed);
  EXPECT_EQ(boot_output(), "Ready\r\n");  // the flag starts false at every boot
}

TEST(CvMain, TrialImageIsConfirmedOnceAndItsResultReported) {
  struct Case {
    int swap;
    int confirm_result;
    std::string out;
    int confirm_calls;
    int confirm_calls_next_boot;  // a failed confirmation is tried again
  };
  const Case cases[] = {
      {BOOT_SWAP_TYPE_REVERT, 0, "Ready\r\n\r\n#XFOTA: 5,0\r\n", 1, 1},
      {BOOT_SWAP_TYPE_REVERT, -EIO, "Ready\r\n\r\n#XFOTA: 5,1,-5\r\n", 1, 2},
      {BOOT_SWAP_TYPE_TEST, 0, "Ready\r\n\r\n#XFOTA: 5,1,2\r\n", 0, 0},
      // No swap after the reboot (refused or reverted): a failure, reported.
      {BOOT_SWAP_TYPE_NONE, 0, "Ready\r\n\r\n#XFOTA: 5,1,1\r\n", 0, 0},
  };
  for (const Case &c : cases) {
    app_test::reset_all();
    boot([] {
      cv_fota_type = CV_FOTA_TYPE_APP;
      EXPECT_EQ(cv_settings_fota_save(), 0);
    });
    app_test::boot_ctl.swap_type = c.swap;
    app_test::boot_ctl.confirm_result = c.confirm_result;
    EXPECT_EQ(boot_output(), c.out) << c.swap;
    EXPECT_EQ(app_test::boot_ctl.confirm_calls, c.confirm_calls) << c.swap;
    EXPECT_EQ(boot_output(), "Ready\r\n") << c.swap;  // reported once
    EXPECT_EQ(app_test::boot_ctl.confirm_calls, c.confirm_calls_next_boot) << c.swap;
  }
}

TEST(CvMain, ModemFaultIsReportedAndTheModemRestarted) {
  app_test::reset_all();
  modem.init_results = {0, -EIO};
  boot([] {
    settle();
    app_test::in_isr([] {
      const vlk_modem_fault_info info{0x123, 0xabcd};
      vlk_modem_fault_handler(&info);
    });
    EXPECT_EQ(settle(), "\r\n#XMODEM: FAULT,0x123,0xabcd\r\n\r\n#XMODEM: SHUTDOWN,0\r\n\r\n#XMODEM: INIT,-5\r\n");
  });
  EXPECT_EQ(modem.shutdown_calls, 1);
  EXPECT_EQ(modem.init_calls, 2);
  ASSERT_EQ(modem.traces.size(), 1u);
  EXPECT_EQ(modem.traces[0], "1:Modem fault: reason=0x123 pc=0xabcd");
}

TEST(CvMain, ModemUpdateResultHook) {
  struct Case {
    int result;
    uint8_t stage;
    uint8_t status;
    int32_t info;
  };
  const Case cases[] = {
      {0x5500001, FOTA_STAGE_COMPLETE, FOTA_STATUS_OK, 0},
      {0x4400005, FOTA_STAGE_ACTIVATE, FOTA_STATUS_ERROR, 0x4400005},
      {0x4400003, FOTA_STAGE_COMPLETE, FOTA_STATUS_ERROR, 0x4400003},
      {0x4400004, FOTA_STAGE_COMPLETE, FOTA_STATUS_ERROR, 0x4400004},
      {0x4400001, FOTA_STAGE_COMPLETE, FOTA_STATUS_ERROR, 0x4400001},
      {0x4400002, FOTA_STAGE_COMPLETE, FOTA_STATUS_ERROR, 0x4400002},
      {0x1234, FOTA_STAGE_COMPLETE, FOTA_STATUS_ERROR, 0x1234},
  };
  for (const Case &c : cases) {
    cv_fota_init_state();
    cv_fota_type = CV_FOTA_TYPE_MFW;
    on_modem_dfu_res(c.result, nullptr);
    EXPECT_EQ(cv_fota_stage, c.stage) << c.result;
    EXPECT_EQ(cv_fota_status, c.status) << c.result;
    EXPECT_EQ(cv_fota_info, c.info) << c.result;
  }
  cv_fota_init_state();
  cv_fota_type = CV_FOTA_TYPE_APP;  // not a modem update: nothing recorded
  on_modem_dfu_res(0x5500001, nullptr);
  EXPECT_EQ(cv_fota_stage, FOTA_STAGE_INIT);

  // Through a start: the result follows "Ready".
  app_test::reset_all();
  boot([] {
    cv_fota_type = CV_FOTA_TYPE_MFW;
    cv_settings_fota_save();
  });
  modem.dfu_result = 0x4400003;
  EXPECT_EQ(boot_output(), "Ready\r\n\r\n#XFOTA: 5,1,71303171\r\n");
}

}  // namespace
