// The DFU commands through the AT host, with targets that refuse every call:
// finalize, schedule and write failures still answer "OK" and report -1 in
// the "#XDFU" line (a write for a type whose init failed is refused) (after the final result, without a leading CR LF); a
// failed save of the bootloader-mode request answers ERROR and does not
// reboot; a saved one answers OK, reboots, and the next start is in
// bootloader mode with the segment type reset.
#include <gtest/gtest.h>

#include <string>

#include "app_test_env.h"
#include "cv_at_dfu.h"
#include "cv_main.h"

namespace {

using app_test::boot;
using app_test::send;
using app_test::settle;

void reset_module() {
  app_test::reset_all();
  app_test::modem.custom = {
      {"AT#XDFUINIT", handle_at_xdfu_init},
      {"AT#XDFUWRITE", handle_at_xdfu_write},
      {"AT#XDFUAPPLY", handle_at_xdfu_apply},
  };
}

TEST(CvAtDfu, TargetFailuresAnswerOkAndReportMinusOne) {
  reset_module();
  EXPECT_EQ(boot([] {
              settle();
              struct Case {
                const char *line, *answer;
              };
              const Case cases[] = {
                  {"AT#XDFUAPPLY=0\r", "\r\nOK\r\n#XDFU: 0,2,-1\r\n"},
                  {"AT#XDFUAPPLY=3\r", "\r\nOK\r\n#XDFU: 3,2,-1\r\n"},
                  {"AT#XDFUAPPLY=1\r", "\r\nOK\r\n#XDFU: 1,2,-1\r\n"},
                  {"AT#XDFUAPPLY=2\r", "\r\nOK\r\n#XDFU: 2,2,-1\r\n"},
                  {"AT#XDFUINIT=0,100\r", "\r\nERROR\r\n"},
                  {"AT#XDFUINIT=1,100\r", "\r\nERROR\r\n"},
                  // No transfer after the refused init: refused before data mode.
                  {"AT#XDFUWRITE=1,0,10\r", "\r\nERROR\r\n"},
                  {"AT#XDFUWRITE=2,0,4\r", "\r\nOK\r\n"},
                  {"abcd", "\r\n#XDATAMODE: 0\r\n#XDFU: 2,1,-1\r\n"},
              };
              for (const Case &c : cases) {
                EXPECT_EQ(send(c.line), c.answer) << c.line;
              }
            }),
            0);
}

TEST(CvAtDfu, FullModemRequestRebootsIntoBootloaderModeOnlyWhenSaved) {
  reset_module();
  EXPECT_EQ(boot([] {
              settle();
              app_test::flash_data.powered_off = true;
              EXPECT_EQ(send("AT#XDFUINIT=2\r"), "\r\nERROR\r\n");  // no reboot
              app_test::flash_data.powered_off = false;
              set_full_mfw_dfu_segment_type(DFU_FULL_MFW_SEGMENT_FIRMWARE);
              EXPECT_EQ(send("AT#XDFUINIT=2\r", 500), "\r\nOK\r\n");
              ADD_FAILURE() << "no reboot";
            }),
            RTOS_EXIT_REBOOT_COLD);
  EXPECT_EQ(full_mfw_dfu_segment_type, DFU_FULL_MFW_SEGMENT_BOOTLOADER);
  EXPECT_EQ(boot([] {
              EXPECT_EQ(settle(), "Bootloader mode ready\r\n");
              EXPECT_EQ(full_mfw_dfu_segment_type, DFU_FULL_MFW_SEGMENT_BOOTLOADER);  // as loaded
              EXPECT_FALSE(cv_bootloader_mode_requested);
              EXPECT_EQ(send("AT#XDFUAPPLY=0\r"), "\r\nERROR\r\n");
              EXPECT_EQ(send("AT#XDFUAPPLY=2\r"), "\r\nOK\r\n#XDFU: 2,2,-1\r\n");
            }),
            0);
  EXPECT_EQ(app_test::modem.bootloader_init_calls, 1);
}

}  // namespace
