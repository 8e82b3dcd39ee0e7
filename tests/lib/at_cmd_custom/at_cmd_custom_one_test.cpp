// A program with a single table entry: the start-up line is singular.
#include <gtest/gtest.h>

#include "at_cmd_custom.h"
#include "fake_modem_at.h"
#include "log_capture.h"
#include "rtos/kernel.h"

namespace {

int only_callback(char *buf, size_t len, char *) { return at_cmd_custom_respond(buf, len, "OK\r\n"); }

}  // namespace

VLK_MODEM_AT_CMD_CUSTOM(xonly, "AT#XONLY", only_callback);

TEST(AtCmdCustomOne, OneEntryIsLoggedAsEntry) {
  // Must precede the kernel run: start-up itself hands over the table, and a later reset would
  // erase that recorded call.
  fake_modem_at::reset();
  ASSERT_EQ(rtos_kernel_run(
                [] {
                  EXPECT_TRUE(log_capture::contains("Custom AT commands enabled with 1 entry."));
                  return 0;
                },
                RTOS_TIME_VIRTUAL),
            0);
  ASSERT_EQ(fake_modem_at::custom_set_calls.size(), 1u);
  // With one entry, the table's start is the entry itself, so the addresses must match.
  EXPECT_EQ(fake_modem_at::custom_set_calls[0].table, &xonly);
  EXPECT_EQ(fake_modem_at::custom_set_calls[0].len, 1u);
}
