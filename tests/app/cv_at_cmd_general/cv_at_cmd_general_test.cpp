// The general commands through the AT host with the modem library faked:
// the customer version, the device UUID, the boot information, the modem
// reset's answers, the final call, deep sleep and shutdown up to System OFF.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app_test_env.h"
#include "cv_at_cmd_general.h"
#include "cv_at_fota.h"
#include "cv_ctrl_pin.h"
#include "cv_settings.h"
#include "modem_jwt.h"
#include "soc/power.h"
#include "soc/regs/gpio.h"

namespace {

using app_test::boot;
using app_test::modem;
using app_test::send;
using app_test::settle;

/* The device UUID read, faked. */
int uuid_result;
// Both the faked read and the expected answer use this one text, so the two cannot drift apart.
const char *uuid_text = "12345678-1234-4abc-8def-0123456789ab";

/* What System OFF saw. */
bool off_entered;
// Copied in the System OFF handler. reset_module() clears the flag above but not this, so the
// contents count only once the flag is set.
soc_systemoff_snapshot off_snapshot;

void register_commands() {
  modem.custom = {
      {"AT#XCVVER", handle_at_cvver},     {"AT#XUUID", handle_at_uuid},
      {"AT#XRESET", handle_at_reset},     {"AT#XSHUTDOWN", handle_at_shutdown},
      {"AT#XMODEMRESET", handle_at_modemreset}, {"AT#XSLEEP", handle_at_sleep},
      {"AT#XBOOTINFO", handle_at_xbootinfo},    {"AT#XDBGSTATSMEM", handle_at_memstats},
  };
}

/* A module whose modem reports functional mode cfun. */
void reset_module(int cfun = 1) {
  app_test::reset_all();
  register_commands();
  uuid_result = 0;
  off_entered = false;
  // The lambda outlives this call, so it captures cfun by value. Lines other than the mode query
  // get a bare OK, "AT+CFUN=0" included, and the reported mode stays at cfun even after that.
  modem.answer = [cfun](const std::string &line) -> std::string {
    if (line == "AT+CFUN?") {
      return "+CFUN: " + std::to_string(cfun) + "\r\nOK\r\n";
    }
    return "OK\r\n";
  };
  // The handler is a lambda without captures and gets no user data, so it hands its result to the
  // tests through the file-level variables.
  soc_power_set_systemoff_handler(
      [](void *, const soc_systemoff_snapshot *snap) {
        off_entered = true;
        off_snapshot = *snap;
      },
      nullptr);
}

// Counts whole-line matches: a query "AT+CFUN?" does not add to the count of "AT+CFUN=0".
int count_lines(const std::string &line) {
  int n = 0;
  for (const std::string &l : modem.modem_lines) {
    n += l == line;
  }
  return n;
}

}  // namespace

// Stands in for the library function and therefore sits outside the unnamed namespace, where the
// command handler can link to it. On an error the buffer stays untouched. On success 36 characters
// and the NUL are copied.
int modem_jwt_get_uuids(vlk_device_uuid *dev, vlk_modem_fw_uuid *) {
  if (uuid_result == 0 && dev) {
    std::strcpy(dev->str, uuid_text);
  }
  return uuid_result;
}

namespace {

TEST(GeneralCommands, VersionWithACustomerVersionHasThreeFields) {
  reset_module();
  boot([] {
    settle();
    EXPECT_EQ(send("AT#XCVVER\r"), "\r\n#XCVVER: \"v2.0.0\",\"3.4.1\",\"FOTA-TEST\"\r\n\r\nOK\r\n");
  });
}

TEST(GeneralCommands, UuidAnswersTheDeviceUuidOrTheReadError) {
  reset_module();
  boot([] {
    settle();
    EXPECT_EQ(send("AT#XUUID\r"), std::string("\r\n#XUUID: ") + uuid_text + "\r\n\r\nOK\r\n");
    uuid_result = -EBADMSG;
    EXPECT_EQ(send("AT#XUUID\r"), "\r\nERROR\r\n");
    // The read works again here, so the ERROR below comes from the test form itself and not from a
    // failed read.
    uuid_result = 0;
    EXPECT_EQ(send("AT#XUUID=?\r"), "\r\nERROR\r\n");
  });
}

TEST(GeneralCommands, BootInfoReportsTheActiveSecondStage) {
  struct row {
    bool s0_active;
    int s0_result, info_result;
    uint32_t version;
    const char *cmd, *answer;
  };
  // Parameter 0 asks for the version, parameter 1 for the active slot: 0 while s0 is active, else
  // 1. A failed s0 query or firmware-info read, or a missing parameter, gives a plain ERROR.
  const row rows[] = {
      {true, 0, 0, 2, "AT#XBOOTINFO=0\r", "\r\n#XBOOTINFO: 2\r\n\r\nOK\r\n"},
      {false, 0, 0, 3, "AT#XBOOTINFO=0\r", "\r\n#XBOOTINFO: 3\r\n\r\nOK\r\n"},
      {true, 0, 0, 2, "AT#XBOOTINFO=1\r", "\r\n#XBOOTINFO: 0\r\n\r\nOK\r\n"},
      {false, 0, 0, 2, "AT#XBOOTINFO=1\r", "\r\n#XBOOTINFO: 1\r\n\r\nOK\r\n"},
      {true, -EIO, 0, 2, "AT#XBOOTINFO=1\r", "\r\nERROR\r\n"},
      {true, 0, -EPERM, 2, "AT#XBOOTINFO=0\r", "\r\nERROR\r\n"},
      {true, 0, 0, 2, "AT#XBOOTINFO\r", "\r\nERROR\r\n"},
  };
  reset_module();
  boot([&] {
    settle();
    for (const row &r : rows) {
      app_test::boot_ctl.s0_active = r.s0_active;
      app_test::boot_ctl.s0_active_result = r.s0_result;
      app_test::boot_ctl.fw_info_result = r.info_result;
      app_test::boot_ctl.bl_version = r.version;
      EXPECT_EQ(send(r.cmd), r.answer) << r.cmd << " s0 " << r.s0_active;
    }
  });
}

TEST(GeneralCommands, ModemResetAnswersAfterTheRestart) {
  struct row {
    int shutdown_result, init_result;
    const char *answer;
    int init_calls;
  };
  // The first number names the step that failed, the second its error: shutdown with -EIO gives
  // "1,-5" and no init follows, init with -ETIMEDOUT gives "2,-116". The final result is OK in all
  // three rows.
  const row rows[] = {
      {0, 0, "\r\n#XMODEMRESET: 0\r\n\r\nOK\r\n", 1},
      {-EIO, 0, "\r\n#XMODEMRESET: 1,-5\r\n\r\nOK\r\n", 0},
      {0, -ETIMEDOUT, "\r\n#XMODEMRESET: 2,-116\r\n\r\nOK\r\n", 1},
  };
  for (const row &r : rows) {
    reset_module();
    boot([&] {
      settle();
      // Counted from here, and the results below are set only now, so that the module's own start
      // neither adds to the count nor meets the failures.
      const int init_before = modem.init_calls;
      modem.shutdown_result = r.shutdown_result;
      modem.init_results = {r.init_result};
      app_test::uart.tx.clear();
      modem_pipe_test_feed(&app_test::uart, "AT#XMODEMRESET\r");
      EXPECT_EQ(settle(), r.answer);
      EXPECT_EQ(modem.shutdown_calls, 1);
      EXPECT_EQ(modem.init_calls - init_before, r.init_calls);
      EXPECT_EQ(count_lines("AT+CFUN=0"), 1) << "the modem goes offline first";
    });
  }
}

TEST(GeneralCommands, ModemResetReportsAModemUpdateResult) {
  reset_module();
  boot([] {
    settle();
    cv_fota_type = CV_FOTA_TYPE_MFW;
    modem.dfu_result = 0x5500001;
    /* The result URC waits for the command's final result. */
    EXPECT_EQ(send("AT#XMODEMRESET\r"), "\r\n#XMODEMRESET: 0\r\n\r\nOK\r\n\r\n#XFOTA: 5,0\r\n");
    EXPECT_EQ(cv_fota_type, CV_FOTA_TYPE_NONE);
  });
}

TEST(GeneralCommands, OnlyOneFinalCallAtATime) {
  reset_module();
  // Two resets: the second is refused, the first reboots.
  EXPECT_EQ(boot([] {
              settle();
              // Both commands go in one write, so the second arrives while the first reset is
              // pending. The wait of 20 ms is short enough to see both answers before the reboot.
              EXPECT_EQ(send("AT#XRESET\rAT#XRESET\r", 20), "\r\nOK\r\n\r\nERROR\r\n");
              settle(200);
              ADD_FAILURE() << "no reboot";
            }),
            RTOS_EXIT_REBOOT_COLD);
  EXPECT_EQ(count_lines("AT+CFUN=0"), 1);
  // A modem reset behind a pending reset would never answer: it is refused.
  reset_module();
  EXPECT_EQ(boot([] {
              settle();
              EXPECT_EQ(send("AT#XRESET\rAT#XMODEMRESET\r", 20), "\r\nOK\r\n\r\nERROR\r\n");
              settle(200);
            }),
            RTOS_EXIT_REBOOT_COLD);
  // Shows that the refused command stopped short of the modem library.
  EXPECT_EQ(modem.shutdown_calls, 0);
}

TEST(GeneralCommands, SavedSettingsSurviveAReset) {
  reset_module();
  EXPECT_EQ(boot([] {
              settle();
              cv_fota_bl_version_before = 7;
              EXPECT_EQ(cv_settings_fota_save(), 0);
              cv_fota_bl_version_before = 9;  // changed, not saved
              EXPECT_EQ(send("AT#XRESET\r", 20), "\r\nOK\r\n");
              settle(200);
            }),
            RTOS_EXIT_REBOOT_COLD);
  uint32_t loaded = 0;
  // No reset_module() between the two boots: this one starts from what the first stored. The
  // variable still held 9 in memory, so reading 7 proves that the start loaded the saved value.
  EXPECT_EQ(boot([&] { loaded = cv_fota_bl_version_before; }), 0);
  EXPECT_EQ(loaded, 7u);
}

TEST(GeneralCommands, DeepSleepPowersTheModemOffUnlessOffline) {
  for (int cfun : {1, 4, 0}) {
    reset_module(cfun);
    boot([&] {
      settle();
      // Drops the lines of the module's start, so the count below covers the sleep request alone.
      modem.modem_lines.clear();
      // A bad request does not spoil the pending one.
      EXPECT_EQ(send("AT#XSLEEP=1\rAT#XSLEEP=3\r", 20), "\r\nOK\r\n\r\nERROR\r\n");
      settle(500);
      EXPECT_TRUE(off_entered) << cfun;
      // Only mode 4 skips the power-off. Modes 1 and 0 both send "AT+CFUN=0" once, so a modem
      // already reporting 0 is still told.
      EXPECT_EQ(count_lines("AT+CFUN=0"), cfun == 4 ? 0 : 1) << cfun;
      // DTR asserted (low) wakes the chip.
      const uint32_t sense =
          (off_snapshot.pin_cnf[CV_CTRL_PIN_DTR] & SOC_GPIO_PIN_CNF_SENSE_Msk) >> SOC_GPIO_PIN_CNF_SENSE_Pos;
      EXPECT_EQ(sense, SOC_GPIO_SENSE_LOW);
    });
  }
}

TEST(GeneralCommands, ShutdownAlwaysPowersTheModemOff) {
  // Mode 4 is the one in which deep sleep leaves out "AT+CFUN=0"; shutdown has to send it even
  // then.
  reset_module(4);
  boot([] {
    settle();
    modem.modem_lines.clear();
    EXPECT_EQ(send("AT#XSHUTDOWN\r", 20), "\r\nOK\r\n");
    // The answer comes first: 20 ms after the command the host has its OK and System OFF is still
    // ahead.
    EXPECT_FALSE(off_entered);
    settle(500);
    EXPECT_TRUE(off_entered);
    EXPECT_EQ(count_lines("AT+CFUN=0"), 1);
  });
}

}  // namespace
