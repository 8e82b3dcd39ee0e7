/*
 * Tests the custom AT command table from link time to start-up, and the helper that formats
 * responses. Entries defined here and in two other units must come out as one sorted table, which
 * the init step passes to the fake modem call. The fake records each call and can be told to fail.
 * Its state is global, so the fixture resets it before each kernel run.
 */
#include "at_cmd_custom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "entries.h"
#include "fake_modem_at.h"
#include "log_capture.h"
#include "rtos/kernel.h"

VLK_MODEM_AT_CMD_CUSTOM(ipr, "AT+IPR", entries_callback);

namespace {

// Takes a plain function pointer, so the test bodies must be lambdas without captures.
void run(int (*fn)(void)) { ASSERT_EQ(rtos_kernel_run(fn, RTOS_TIME_VIRTUAL), 0); }

class AtCmdCustom : public ::testing::Test {
 protected:
  void SetUp() override { fake_modem_at::reset(); }
};

TEST_F(AtCmdCustom, EntriesOfAllUnitsFormOneTableInEntryNameOrder) {
  // Sorting follows the entry name, not the command text: ipr precedes xcmux, although "AT#XCMUX"
  // sorts before "AT+IPR".
  const std::vector<vlk_modem_at_cmd_custom *> expected = {
      &atcmux, &ate0,  &ate1,     &cgdata,   &cv_urcf_cfun_interceptor, &ipr,
      &xcmux,  &xcmuxcld, &xcmuxurc, &xsocket, &xsocketopt};
  std::vector<vlk_modem_at_cmd_custom *> table;
  for (auto *e = _vlk_modem_at_cmd_custom_list_start; e < _vlk_modem_at_cmd_custom_list_end; ++e) {
    table.push_back(e);
  }
  EXPECT_EQ(table, expected);
  EXPECT_STREQ(xsocketopt.cmd, "AT#XSOCKETOPT");
  EXPECT_EQ(xsocketopt.cmd_strlen, 13u);
  EXPECT_EQ(ate0.cmd_strlen, 4u);
  EXPECT_EQ(cv_urcf_cfun_interceptor.cmd_strlen, 8u);
  EXPECT_EQ(xsocket.callback, &entries_callback);
}

TEST_F(AtCmdCustom, StartUpHandsOverTheWholeTableAndLogsTheCount) {
  log_capture::clear();
  run([] {
    /* The init step has run at the APPLICATION level. */
    EXPECT_TRUE(log_capture::contains("Custom AT commands enabled with 11 entries."));
    return 0;
  });
  ASSERT_EQ(fake_modem_at::custom_set_calls.size(), 1u);
  EXPECT_EQ(fake_modem_at::custom_set_calls[0].table, _vlk_modem_at_cmd_custom_list_start);
  EXPECT_EQ(fake_modem_at::custom_set_calls[0].len, 11u);
}

TEST_F(AtCmdCustom, RefusedTableIsTheInitResultAndStillLogged) {
  run([] {
    // Start-up has already logged the same line, so it is cleared to prove that the explicit init
    // call logs it again.
    log_capture::clear();
    fake_modem_at::custom_set_result = -EINVAL;
    EXPECT_EQ(at_cmd_custom_sys_init(), -EINVAL);
    EXPECT_TRUE(log_capture::contains("Custom AT commands enabled with 11 entries."));
    fake_modem_at::custom_set_result = 0;
    EXPECT_EQ(at_cmd_custom_sys_init(), 0);
    return 0;
  });
}

TEST_F(AtCmdCustom, RespondFitsTruncatesOrRefuses) {
  run([] {
    log_capture::clear();
    char buf[16];

    std::memset(buf, 'x', sizeof(buf));
    // Four characters and the terminator fill the five bytes exactly.
    EXPECT_EQ(at_cmd_custom_respond(buf, 5, "OK\r\n"), 0);
    EXPECT_STREQ(buf, "OK\r\n");
    EXPECT_TRUE(log_capture::texts().empty());

    std::memset(buf, 'x', sizeof(buf));
    // One byte short: three characters and the terminator are kept, and the error reports needed
    // length 4 against size 4.
    EXPECT_EQ(at_cmd_custom_respond(buf, 4, "OK\r\n"), -E2BIG);
    EXPECT_STREQ(buf, "OK\r");
    EXPECT_TRUE(log_capture::contains("formatted response too big for the response buffer (4 >= 4)"));

    EXPECT_EQ(at_cmd_custom_respond(nullptr, 5, "OK\r\n"), -EFAULT);

    /* A zero-sized buffer takes nothing and is left untouched. */
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(at_cmd_custom_respond(buf, 0, "OK\r\n"), -E2BIG);
    EXPECT_EQ(buf[0], 'x');

    /* Formatting with arguments, as the command wrapper does. */
    EXPECT_EQ(at_cmd_custom_respond(buf, sizeof(buf), "+CME: %d", 513), 0);
    EXPECT_STREQ(buf, "+CME: 513");
    return 0;
  });
}

}  // namespace
