// The AT client against the simulated modem core and its AT service:
// responses and their result codes, over-long responses, scanning, the
// functional-mode hook, notifications, the asynchronous command and the
// custom-command table with its match.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "modem_test.h"
#include "sim_modem/at.h"
#include "vlk_modem_at.h"

using namespace modem_test;

namespace {

// Starts the library with the AT service and a command "AT#XSAY=<key>"
// answering the canned response of that key.
std::map<std::string, std::string> g_say;
// A test calls this before its first command, as the client answers -EPERM until vlk_modem_init
// has run. A failed ASSERT_EQ in here returns from start() only, and the calling test goes on.
void start() {
  sim_modem_at_service_install();
  sim_modem_at_register("AT#XSAY", [](const std::string &line) {
    // The key is the rest of the line: "AT#XSAY=cme" looks up "cme", and an unknown key answers
    // ERROR. The command must carry its "=", as substr throws on a line shorter than the prefix.
    auto it = g_say.find(line.substr(std::strlen("AT#XSAY=")));
    return it == g_say.end() ? std::string("ERROR\r\n") : it->second;
  });
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
  // Tests compare the history with their own commands, so it has to start empty after the init.
  sim_modem_at_history_clear();
}

TEST(ModemAtClient, ModemAnswersComeBackWhole) {
  run([] {
    start();
    char buf[128];
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT+CGMR"), 0);
    EXPECT_STREQ(buf, "mfw_zt40_1.3.6\r\nOK\r\n");
    // A result holds the kind of error in its upper 16 bits and the number below: plain ERROR is 1
    // << 16 = 65536, +CME is 2 << 16 and +CMS is 3 << 16, each with its code.
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT#XNOSUCH"), 65536);
    EXPECT_STREQ(buf, "ERROR\r\n");
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT+CFUN=%d", 4), 0);
    EXPECT_EQ(sim_modem_at_cfun(), 4);
    EXPECT_EQ(sim_modem_at_history(), (std::vector<std::string>{"AT+CGMR", "AT#XNOSUCH", "AT+CFUN=4"}))
        << "the text reaches the modem as formatted";
    EXPECT_EQ(vlk_modem_at_printf("AT+CMEE=%d", 1), 0);
    EXPECT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    // The command is a printf format, so "%%" sends a single "%". The expected value is 131072 +
    // 518 = 131590.
    EXPECT_EQ(vlk_modem_at_printf("AT%%XSYSTEMMODE=1,0,0,0"), (2 << 16) | 518) << "+CME ERROR from the modem";
  });
}

TEST(ModemAtClient, ResultCodesOfResponses) {
  g_say = {{"ok", "OK\r\n"},
           {"err", "ERROR\r\n"},
           {"cme", "+CME ERROR: 513\r\n"},
           {"cms", "+CMS ERROR: 500\r\n"},
           {"none", "+X: 1\r\n"},
           {"okinside", "+X: ERROR\r\nOK\r\n"},
           {"cmeneg", "+CME ERROR:  -3\r\n"}};
  run([] {
    start();
    struct Case {
      const char *key;
      int result;
    };
    // A response without a result line ("none") counts as ERROR, while an "ERROR" inside an
    // information line ("okinside") does not outweigh the closing OK. In "cmeneg" the upper bits
    // of -3 are all set already, so or-ing in 2 << 16 changes nothing and the result is plain -3.
    const Case cases[] = {{"ok", 0},          {"err", 65536},     {"cme", (2 << 16) | 513}, {"cms", (3 << 16) | 500},
                          {"none", 65536},    {"okinside", 0},    {"cmeneg", (2 << 16) | -3}};
    for (const Case &c : cases) {
      char buf[64];
      EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT#XSAY=%s", c.key), c.result) << c.key;
      EXPECT_EQ(vlk_modem_at_printf("AT#XSAY=%s", c.key), c.result) << c.key;
    }
  });
}

TEST(ModemAtClient, OverlongResponseIsCutAndReleased) {
  g_say = {{"long", std::string(296, 'x') + "OK\r\n"}};  // 300 bytes and its NUL
  run([] {
    start();
    char buf[120];
    std::memset(buf, '#', sizeof(buf));
    // The cut copy fills all 100 bytes and gets no NUL, so the next check compares by length and
    // not as a C string.
    EXPECT_EQ(vlk_modem_at_cmd(buf, 100, "AT#XSAY=long"), -E2BIG);
    EXPECT_EQ(std::string(buf, 100), std::string(100, 'x'));
    EXPECT_EQ(buf[100], '#') << "exactly 100 bytes copied";
    char exact[301];
    EXPECT_EQ(vlk_modem_at_cmd(exact, sizeof(exact), "AT#XSAY=long"), 0) << "the NUL counts and fits";
    // 300 bytes would hold the text but not its NUL, which is one byte too few.
    EXPECT_EQ(vlk_modem_at_cmd(exact, 300, "AT#XSAY=long"), -E2BIG);
  });
}

TEST(ModemAtClient, ArgumentsAndState) {
  run([] {
    char buf[16];
    // Before the init each of the four calls is refused with -EPERM, though its arguments are
    // valid.
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT"), -EPERM);
    EXPECT_EQ(vlk_modem_at_printf("AT"), -EPERM);
    uint16_t mode = 0;
    EXPECT_EQ(vlk_modem_at_scanf("AT+CFUN?", "+CFUN: %hu", &mode), -EPERM);
    EXPECT_EQ(vlk_modem_at_cmd_async([](const char *) {}, "AT"), -EPERM);
    start();
    // Null pointers give -EFAULT and a zero length -EINVAL. The plain "AT" at the end shows that
    // none of these refusals left the client blocked.
    EXPECT_EQ(vlk_modem_at_cmd(nullptr, 4, "AT"), -EFAULT);
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), nullptr), -EFAULT);
    EXPECT_EQ(vlk_modem_at_cmd(buf, 0, "AT"), -EINVAL);
    EXPECT_EQ(vlk_modem_at_printf(nullptr), -EFAULT);
    EXPECT_EQ(vlk_modem_at_scanf(nullptr, "%hu", &mode), -EFAULT);
    EXPECT_EQ(vlk_modem_at_scanf("AT", nullptr), -EFAULT);
    EXPECT_EQ(vlk_modem_at_cmd_async(nullptr, "AT"), -EFAULT);
    EXPECT_EQ(vlk_modem_at_cmd_async([](const char *) {}, nullptr), -EFAULT);
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT"), 0);
  });
}

TEST(ModemAtClient, ScanReadsTheResponse) {
  run([] {
    start();
    // 99 is no expected mode, so the 0 checked below can only come from the scan.
    uint16_t mode = 99;
    EXPECT_EQ(vlk_modem_at_scanf("AT+CFUN?", "+CFUN: %hu", &mode), 1);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(vlk_modem_at_printf("AT%%XSYSTEMMODE=1,1,0,2"), 0);
    int v[4] = {};
    // vlk_modem_at_scanf sends its command as it stands, hence the single "%" there; only the
    // second string is a format and needs "%%".
    EXPECT_EQ(vlk_modem_at_scanf("AT%XSYSTEMMODE?", "%%XSYSTEMMODE: %d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]), 4);
    EXPECT_EQ(v[3], 2);
    EXPECT_EQ(vlk_modem_at_scanf("AT+CFUN=9", "+CFUN: %hu", &mode), -EBADMSG) << "an ERROR response matches nothing";
    // The response starts with "%", so "+X%d" fails at its first character; no converted value
    // means -EBADMSG, not 0.
    EXPECT_EQ(vlk_modem_at_scanf("AT%XSYSTEMMODE?", "+X%d", &v[0]), -EBADMSG);
  });
}

std::vector<int> g_modes;
void on_cfun(int mode) { g_modes.push_back(mode); }

TEST(ModemAtClient, CfunHandlerRunsOnlyAfterAnAcceptedSet) {
  run([] {
    start();
    g_modes.clear();
    vlk_modem_at_cfun_handler_set(on_cfun);
    char buf[64];
    // The test and read forms also begin with AT+CFUN but set nothing, so the handler must stay
    // silent.
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT+CFUN=?"), 0);
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT+CFUN?"), 0);
    EXPECT_TRUE(g_modes.empty());
    // The hook ignores letter case, as the 4 in the expected list comes from this line. The
    // refused mode 7 leaves no entry.
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "at+cfun=4"), 0);
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT+CFUN=7"), 65536);
    EXPECT_EQ(vlk_modem_at_printf(" AT+CFUN=0"), 65536) << "the modem refuses; no handler call either way";
    EXPECT_EQ(vlk_modem_at_printf("AT+CFUN=%d", 21), 0);
    uint16_t dummy;
    // The modem accepts this set and answers without a "+CFUN:" line: the scan fails, yet the
    // handler still gets its 1.
    EXPECT_EQ(vlk_modem_at_scanf("AT+CFUN=1", "+CFUN: %hu", &dummy), -EBADMSG);
    EXPECT_EQ(g_modes, (std::vector<int>{4, 21, 1}));
    vlk_modem_at_cfun_handler_set(nullptr);
    EXPECT_EQ(vlk_modem_at_printf("AT+CFUN=4"), 0);
    EXPECT_EQ(g_modes.size(), 3u);
  });
}

std::vector<std::string> g_notifs;
bool g_notif_in_isr = true;
void on_notif(const char *text) {
  g_notifs.push_back(text);
  // The flag is and-ed over the calls, so one call outside an interrupt turns it false for good.
  g_notif_in_isr = g_notif_in_isr && k_is_in_isr();
}

TEST(ModemAtClient, NotificationsReachTheHandler) {
  run([] {
    start();
    g_notifs.clear();
    EXPECT_EQ(vlk_modem_at_notif_handler_set(on_notif), 0);
    EXPECT_EQ(vlk_modem_at_printf("AT+CEREG=1"), 0);
    EXPECT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    sim_modem_at_notify("%XTIME: \"12\"\r\n");
    settle();
    // The two +CEREG texts come from the commands above, the last from sim_modem_at_notify; they
    // arrive in order and keep their line ends.
    EXPECT_EQ(g_notifs, (std::vector<std::string>{"+CEREG: 2\r\n", "+CEREG: 1\r\n", "%XTIME: \"12\"\r\n"}));
    EXPECT_TRUE(g_notif_in_isr);
    EXPECT_EQ(vlk_modem_at_notif_handler_set(nullptr), 0);
    sim_modem_at_notify("+X: dropped\r\n");
    settle();
    EXPECT_EQ(g_notifs.size(), 3u);
  });
}

std::vector<std::string> g_async;
void on_async(const char *text) { g_async.push_back(text); }

TEST(ModemAtClient, AsyncCommandHoldsTheToken) {
  // The lambdas capture nothing, so what they share with the test has to be static. It outlives
  // the run, which is why sync_rc is set anew before each use.
  static waiter sync_caller;
  static int sync_rc;
  static char sync_buf[64];
  run([] {
    start();
    g_async.clear();
    EXPECT_EQ(vlk_modem_at_cmd_async(on_async, "AT+CGM%c", 'I'), 0);
    settle();
    EXPECT_EQ(g_async, (std::vector<std::string>{"VLK\r\nOK\r\n"}));

    // A synchronous command waits for its response: no asynchronous one.
    sim_modem_at_responses_hold(true);
    // 1 is neither success nor an error expected here, so it stands for "has not returned yet".
    sync_rc = 1;
    sync_caller.start(5, [] { sync_rc = vlk_modem_at_cmd(sync_buf, sizeof(sync_buf), "AT+CGMM"); });
    settle();
    EXPECT_EQ(sync_rc, 1) << "still waiting";
    // The asynchronous call never queues behind another command: it returns -EINPROGRESS at once,
    // where a synchronous one would wait.
    EXPECT_EQ(vlk_modem_at_cmd_async(on_async, "AT+CGMR"), -EINPROGRESS);
    sim_modem_at_responses_hold(false);
    EXPECT_EQ(sync_caller.join(), 0);
    EXPECT_EQ(sync_rc, 0);
    EXPECT_STREQ(sync_buf, "ZT40\r\nOK\r\n");

    // An asynchronous command in flight: the next one is refused, and a
    // synchronous caller waits for its callback.
    sim_modem_at_responses_hold(true);
    EXPECT_EQ(vlk_modem_at_cmd_async(on_async, "AT+CGMR"), 0);
    EXPECT_EQ(vlk_modem_at_cmd_async(on_async, "AT+CGMR"), -EINPROGRESS);
    sync_rc = 1;
    // This caller has to wait for the token that the asynchronous command keeps until its callback
    // has run.
    sync_caller.start(5, [] { sync_rc = vlk_modem_at_cmd(sync_buf, sizeof(sync_buf), "AT+CGSN"); });
    settle();
    EXPECT_EQ(sync_rc, 1);
    sim_modem_at_responses_hold(false);
    EXPECT_EQ(sync_caller.join(), 0);
    EXPECT_EQ(sync_rc, 0);
    EXPECT_EQ(g_async.back(), "mfw_zt40_1.3.6\r\nOK\r\n");
    EXPECT_EQ(sim_modem_at_history().back(), "AT+CGSN") << "the synchronous command went after the callback";
  });
}

TEST(ModemAtClient, FaultEndsAWaitingCommand) {
  static waiter caller;
  static int rc;
  run([] {
    start();
    sim_modem_at_responses_hold(true);
    rc = 1;
    caller.start(5, [] {
      char buf[32];
      rc = vlk_modem_at_cmd(buf, sizeof(buf), "AT+CGMR");
    });
    settle();
    EXPECT_EQ(rc, 1);
    // The fault wakes the waiting caller with -ESHUTDOWN although its response is still held;
    // commands sent afterwards get -EPERM until the next init.
    sim_modem_fault(0x123, 0x1000);
    EXPECT_EQ(caller.join(), 0);
    EXPECT_EQ(rc, -ESHUTDOWN);
    EXPECT_EQ(vlk_modem_at_printf("AT"), -EPERM);
    // The hold is lifted before the restart so that the command after it can be answered.
    sim_modem_at_responses_hold(false);
    (void)vlk_modem_shutdown();
    ASSERT_EQ(vlk_modem_init(&kParams), 0);
    char buf[32];
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT+CGMI"), 0) << "a new start has a fresh token";
    EXPECT_STREQ(buf, "VLK\r\nOK\r\n");
  });
}

// A modem that stops answering: the caller gives up after 30 s, and one
// behind it gets the mutex then and gives up on the token 30 s later, as
// the unanswered command keeps it. The late answer is dropped and gives
// the token back: the next command gets its own answer. Virtual time.
TEST(ModemAtClient, AnUnansweredCommandEndsAtItsBound) {
  static waiter first, second;
  static int rc[2];
  static int64_t ended[2];
  run([] {
    start();
    sim_modem_at_responses_hold(true);
    rc[0] = rc[1] = 1;
    const int64_t t0 = k_uptime_get();
    first.start(5, [] {
      char buf[32];
      rc[0] = vlk_modem_at_cmd(buf, sizeof(buf), "AT+CGMR");
      ended[0] = k_uptime_get();
    });
    // The first caller must be waiting for its response before the second starts, or the two could
    // swap roles and results.
    settle();
    second.start(5, [] {
      rc[1] = vlk_modem_at_printf("AT+CGMM");
      ended[1] = k_uptime_get();
    });
    // The first wait ends at 30000 ms and the second at 30000 + 30000 = 60000 ms, so 61000 ms
    // covers both with a second to spare.
    k_msleep(61000);
    EXPECT_EQ(rc[0], -ETIMEDOUT);
    EXPECT_NEAR(ended[0] - t0, 30000, 50);
    // -EAGAIN tells a command that never got the token from one that was sent and not answered,
    // -ETIMEDOUT. So AT+CGMM is missing from the history below.
    EXPECT_EQ(rc[1], -EAGAIN);
    EXPECT_NEAR(ended[1] - t0, 60000, 50);
    sim_modem_at_responses_hold(false);
    EXPECT_EQ(first.join(), 0);
    EXPECT_EQ(second.join(), 0);
    settle();
    char buf[32];
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT+CGMI"), 0);
    EXPECT_STREQ(buf, "VLK\r\nOK\r\n") << "not the late answer to AT+CGMR";
    EXPECT_EQ(sim_modem_at_history(), (std::vector<std::string>{"AT+CGMR", "AT+CGMI"}));
  });
}

/* ------------------------------------------------- custom commands */

std::vector<std::string> g_custom;
// Records which callback ran and the exact line it was given, such as "SOCKET:AT#XSOCKET=1".
// Returning 0 leaves the result to the text in buf, which is read like a modem response.
int custom_reply(const char *tag, char *buf, size_t len, char *at_cmd) {
  g_custom.push_back(std::string(tag) + ":" + at_cmd);
  std::snprintf(buf, len, "#%s: 1\r\nOK\r\n", tag);
  return 0;
}
int cb_socket(char *buf, size_t len, char *at_cmd) { return custom_reply("SOCKET", buf, len, at_cmd); }
int cb_socketopt(char *buf, size_t len, char *at_cmd) { return custom_reply("SOCKETOPT", buf, len, at_cmd); }
int cb_tie_first(char *buf, size_t len, char *at_cmd) { return custom_reply("TIE1", buf, len, at_cmd); }
int cb_tie_second(char *buf, size_t len, char *at_cmd) { return custom_reply("TIE2", buf, len, at_cmd); }
// Returns 0 with an error text: the caller still gets (2 << 16) | 7, worked out from the text.
int cb_cme(char *buf, size_t len, char *) {
  std::snprintf(buf, len, "+CME ERROR: 7\r\n");
  return 0;
}
// A negative return reaches the caller unchanged, as the AT#XFAIL case checks.
int cb_fail(char *, size_t, char *) { return -EINVAL; }
// Asks the modem itself from inside the command, on the same thread.
int cb_nested(char *buf, size_t len, char *) {
  char inner[64];
  int err = vlk_modem_at_cmd(inner, sizeof(inner), "AT+CGMM");
  if (err) {
    return err;
  }
  // "%.4s" takes just "ZT40" from the inner response and leaves out its line end and OK.
  std::snprintf(buf, len, "#XNEST: %.4s\r\nOK\r\n", inner);
  return 0;
}
int cb_cfun(char *buf, size_t len, char *) {
  std::snprintf(buf, len, "OK\r\n");
  return 0;
}

// The number is how many characters of the name are compared. The two TIE entries compare 6 of
// their 8, "AT#XTI", so they match the same lines. "AT+CFUN=" includes the "=", so the read form
// does not match it.
vlk_modem_at_cmd_custom g_table[] = {
    {"AT#XSOCKET", cb_socket, 10},  {"AT#XSOCKETOPT", cb_socketopt, 13}, {"AT#XTIEA", cb_tie_first, 6},
    {"AT#XTIEB", cb_tie_second, 6}, {"AT#XCME", cb_cme, 7},               {"AT#XFAIL", cb_fail, 8},
    {"AT#XNEST", cb_nested, 8},     {"AT+CFUN=", cb_cfun, 8},
};

TEST(ModemAtClient, CustomCommandsMatchByLongestName) {
  run([] {
    start();
    ASSERT_EQ(vlk_modem_at_cmd_custom_set(g_table, std::size(g_table)), 0);
    g_modes.clear();
    vlk_modem_at_cfun_handler_set(on_cfun);
    struct Case {
      const char *line;
      int result;
      const char *ran;  // the callback's record, or null for the modem
    };
    // "AT#XSOCKETOPT=1,2" matches both the 10 and the 13 character entry, and the longer one wins
    // whatever the table order. Leading blanks and line ends are dropped before the callback sees
    // the line, but its letter case is kept. "at#xtieb=1" runs the first TIE entry although it
    // spells out the second one's name. The last four rows have null because their callbacks add
    // nothing to g_custom.
    const Case cases[] = {
        {"AT#XSOCKETOPT=1,2", 0, "SOCKETOPT:AT#XSOCKETOPT=1,2"},
        {"  at#xsocket?", 0, "SOCKET:at#xsocket?"},
        {"\t\r\nAT#XSOCKET=1", 0, "SOCKET:AT#XSOCKET=1"},
        {"AT#XSOCKETOPTX", 0, "SOCKETOPT:AT#XSOCKETOPTX"},  // the name is a prefix; the app rejects the rest
        {"AT#XSOCK", 65536, nullptr},                        // shorter than every name: the modem's ERROR
        {"AT#XTIE", 0, "TIE1:AT#XTIE"},                      // equal lengths: the first entry
        {"at#xtieb=1", 0, "TIE1:at#xtieb=1"},
        {"AT#XCME", (2 << 16) | 7, nullptr},
        {"AT#XFAIL=1", -EINVAL, nullptr},
        {"AT#XNEST", 0, nullptr},
        {"AT+CFUN=1", 0, nullptr},
    };
    for (const Case &c : cases) {
      // Both records are emptied for each case, so a match proves that this line alone ran the
      // callback and stayed away from the modem.
      g_custom.clear();
      sim_modem_at_history_clear();
      char buf[64] = {};
      EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "%s", c.line), c.result) << c.line;
      if (c.ran) {
        EXPECT_EQ(g_custom, (std::vector<std::string>{c.ran})) << c.line;
        EXPECT_TRUE(sim_modem_at_history().empty()) << c.line << " reached the modem";
      }
    }
    char buf[64];
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT#XNEST"), 0);
    EXPECT_STREQ(buf, "#XNEST: ZT40\r\nOK\r\n");
    EXPECT_TRUE(g_modes.empty()) << "a custom AT+CFUN= runs no CFUN handler";
    // cb_cfun answered "AT+CFUN=1" itself, so the modem never saw it and is still in mode 0.
    EXPECT_EQ(sim_modem_at_cfun(), 0);
    EXPECT_EQ(vlk_modem_at_printf("AT#XSOCKET=1"), 65536) << "printf never runs the table";

    // "AT#XSOCKET" has 10 characters, so a length of 12 would compare past its end and the table
    // is refused.
    vlk_modem_at_cmd_custom too_long[] = {{"AT#XSOCKET", cb_socket, 12}};
    // A null table with a count and a table with a count of 0 are both errors; only null together
    // with 0, further down, removes the table.
    EXPECT_EQ(vlk_modem_at_cmd_custom_set(nullptr, 3), -EINVAL);
    EXPECT_EQ(vlk_modem_at_cmd_custom_set(g_table, 0), -EINVAL);
    EXPECT_EQ(vlk_modem_at_cmd_custom_set(too_long, 1), -EINVAL);
    g_custom.clear();
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT#XSOCKET=1"), 0) << "a refused table keeps the old one";
    EXPECT_EQ(g_custom.size(), 1u);
    EXPECT_EQ(vlk_modem_at_cmd_custom_set(nullptr, 0), 0);
    EXPECT_EQ(vlk_modem_at_cmd(buf, sizeof(buf), "AT#XSOCKET=1"), 65536) << "no table: the modem answers";
    vlk_modem_at_cfun_handler_set(nullptr);
  });
}

}  // namespace
