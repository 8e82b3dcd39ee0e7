// Command lines through the UART test pipe: the grammar check, line
// assembly (echo, editing, quotes, long lines), final-result framing and
// the handler contract of registered commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_test_env.h"
#include "cv_at_cmd_general.h"

namespace {

using app_test::boot;
using app_test::modem;
using app_test::send;
using app_test::settle;

/* ------------------------------------------------------ grammar check */

TEST(AtHostGrammar, AcceptedAndRejectedForms) {
  struct Case {
    const char *cmd;
    bool ok;
  };
  // Accepted are bare AT, ATE0 and ATE1, and a +, # or % name that ends there or goes on with a
  // lone ? or with =. After = a ? must be the whole rest or part of a parameter list: AT+CFUN=?
  // and AT+CFUN=1,? pass, AT+CFUN=?1 does not. A blank, a hyphen or a second command after the
  // name is rejected.
  const Case cases[] = {
      {"AT", true},           {"at", true},           {"aT", true},           {"ATE0", true},
      {"ate1", true},         {"AT+CGMR", true},      {"at+cgmr", true},      {"AT#XSOCKET?", true},
      {"AT%XTIME=?", true},   {"AT+CFUN=1", true},    {"AT+CFUN=", true},     {"AT#X_1=\"a,b\"", true},
      {"AT+CFUN=1,?", true},  {"A", false},           {"", false},            {"ATI", false},
      {"AT&F", false},        {"ATD123", false},      {"ATi", false},         {"ATE", false},
      {"ATE2", false},        {"ATE01", false},       {"AT+", false},         {"AT#", false},
      {"AT+CGMR ", false},    {"AT +CGMR", false},    {"AT+CFUN?1", false},   {"AT+CFUN=?1", false},
      {"AT+CFUN=?", true},    {"AT+CFUN??", false},   {"AT+CFUN=??", false},  {"AT#X-Y", false},
      {"BT+CGMR", false},     {"AT+CGMR;+CFUN?", false},
  };
  for (const Case &c : cases) {
    // The length goes in without the terminator; the command text is printed when a case fails.
    EXPECT_EQ(cv_at_host_cmd_grammar_check(c.cmd, std::strlen(c.cmd)), c.ok) << c.cmd;
  }
}

/* ----------------------------------------------------- line assembly */

struct LineCase {
  const char *name;
  // Raw bytes fed to the UART, with the CR that ends a line.
  std::string in;
  bool echo;
  // Everything the UART sends back: the echo, if it is on, followed by the framed result.
  std::string out;
  std::vector<std::string> lines;  // what the modem executed
};

// An open quote turns a CR into data, so deleting that quote must also undo its effect: AT+X="
// with a backspace and CR is sent as AT+X=. A T completes AT only directly after a single fresh A,
// so A, backspace, T and AAT both end without any output, not even ERROR.
std::vector<LineCase> line_cases() {
  // 3 + 4997 characters, 905 more than the 4095 that are echoed, so the modem must receive text
  // that the terminal did not see.
  const std::string line5000 = "AT+" + std::string(4997, 'X');  // 5000 characters
  // The case with a NUL passes its length, 7 + 1 + 3 + 1 = 12; built from the literal alone, the
  // string would stop at the NUL and lose XYZ and the CR.
  return {
      {"lower case passes as typed", "at+cgmr\r", false, "\r\nOK\r\n", {"at+cgmr"}},
      {"noise before AT is skipped, echoed", "xyzAT\r", true, "xyzAT\r\r\nOK\r\n", {"AT"}},
      {"noise not echoed without echo", "xyzAT\r", false, "\r\nOK\r\n", {"AT"}},
      {"CR inside quotes stays in the line", "AT+X=\"a\rb\"\r", false, "\r\nOK\r\n", {"AT+X=\"a\rb\""}},
      {"backspace edits", "AT+CGMX\bR\r", true, "AT+CGMX\bR\r\r\nOK\r\n", {"AT+CGMR"}},
      {"delete edits", "AT+CGMX\x7fR\r", false, "\r\nOK\r\n", {"AT+CGMR"}},
      {"backspace over a quote closes it", "AT+X=\"\b\r", false, "\r\nOK\r\n", {"AT+X="}},
      {"backspace after A resets the line", "A\bT\r", false, "", {}},
      {"A A T CR gives nothing", "AAT\r", false, "", {}},
      {"basic command rejected", "ATI\r", false, "\r\nERROR\r\n", {}},
      {"blank after the name rejected", "AT+CGMR \r", false, "\r\nERROR\r\n", {}},
      {"NUL ends the command early", std::string("AT+CGMR\0XYZ\r", 12), false, "\r\nOK\r\n", {"AT+CGMR"}},
      {"two lines in one read", "AT\rAT+CGMR\r", false, "\r\nOK\r\n\r\nOK\r\n", {"AT", "AT+CGMR"}},
      {"200 characters", "AT+" + std::string(197, 'Z') + "\r", false, "\r\nOK\r\n", {"AT+" + std::string(197, 'Z')}},
      {"echo stops at 4095 characters, the CR still goes", line5000 + "\r", true,
       line5000.substr(0, 4095) + "\r" + "\r\nOK\r\n", {line5000}},
      {"8191st character overflows", "AT+" + std::string(8188, 'Q') + "R\rAT\r", false,
       "\r\nERROR\r\n\r\nOK\r\n", {"AT"}},
  };
}

TEST(AtHostLine, AssemblyEchoAndEditing) {
  const auto cases = line_cases();
  app_test::reset_all();
  boot([&] {
    // Takes the start-up text out of the pipe, which would otherwise be counted as output of the
    // first case.
    EXPECT_EQ(settle(), "Ready\r\n");
    for (const LineCase &c : cases) {
      cv_at_host_echo(c.echo);
      // The list grows with each executed line, so it is emptied to compare this case alone.
      modem.modem_lines.clear();
      EXPECT_EQ(send(c.in), c.out) << c.name;
      EXPECT_EQ(modem.modem_lines, c.lines) << c.name;
      cv_at_host_ctx *ctx = cv_at_host_get_urc_ctx();
      // The buffer must be back at its initial size after every case, the 5000-character and the
      // overflowing line included, and no typed character may be left over for the next case.
      EXPECT_EQ(ctx->at_buf_size, CV_AT_BUF_SIZE_INIT) << c.name;
      EXPECT_EQ(ctx->at_cmd_len, 0u) << c.name;
    }
  });
}

TEST(AtHostLine, InformationLineGetsCrlfBeforeFinalResult) {
  struct Case {
    std::string answer;
    std::string out;
  };
  // An answer that fits gets a CRLF in front, and one more before the final result when
  // information text precedes it. Since OK is looked for ahead of ERROR, an OK inside the text
  // attracts that second CRLF. Without a final result the text passes with the leading CRLF only.
  const Case cases[] = {
      {"+CGMR: 1.0\r\nOK\r\n", "\r\n+CGMR: 1.0\r\n\r\nOK\r\n"},
      {"OK\r\n", "\r\nOK\r\n"},
      {"+CME ERROR: 10\r\n", "\r\n+CME ERROR: 10\r\n"},
      {"+X: 1\r\n+CMS ERROR: 500\r\n", "\r\n+X: 1\r\n\r\n+CMS ERROR: 500\r\n"},
      {"+X: OK\r\n\r\nERROR\r\n", "\r\n+X: \r\nOK\r\n\r\nERROR\r\n"},  // the last "OK" wins
      {"OK\r\n+X: 1\r\nERROR\r\n", "\r\nOK\r\n+X: 1\r\nERROR\r\n"},  // a final OK wins
      {"no final\r\n", "\r\nno final\r\n"},
      {"", "\r\nERROR\r\n"},  // no answer at all: the host still gets a final result
      {std::string(2100, 'x'), "\r\nERROR\r\n"},  // too long for the 2047 bytes
  };
  app_test::reset_all();
  boot([&] {
    settle();
    for (const Case &c : cases) {
      // The command stays the same and only the modem's answer changes, so differences in output
      // come from the framing alone.
      modem.answer = [&](const std::string &) { return c.answer; };
      EXPECT_EQ(send("AT+CGMR\r"), c.out) << c.answer;
    }
  });
}

/* ------------------------------------------------ handler contract */

int g_calls;

/* AT#XTEST=<mode>: what the handler returns or does. */
int handle_test(at_parser_cmd_type type, at_parser *parser, uint32_t count) {
  // Counted before the type is looked at, so that a rejected read command counts as a call too.
  g_calls++;
  if (type == AT_PARSER_CMD_TYPE_READ) {
    return -EINVAL;
  }
  int32_t mode = 0;
  // Index 0 is the command name, so a parameter exists only from a count of 2. A bare AT#XTEST
  // keeps mode 0 and ends with OK.
  if (count > 1) {
    at_parser_int32_get(parser, 1, &mode);
  }
  switch (mode) {
    case 0:
      return 0;
    case 1:
      // A positive result carries the kind of error in its upper 16 bits and the code in the
      // lower: 2 with 10 becomes +CME ERROR: 10, 3 with 500 becomes +CMS ERROR: 500, and 1 gives a
      // plain ERROR without a code.
      return (2 << 16) | 10;
    case 2:
      return (3 << 16) | 500;
    case 3:
      return 1 << 16;
    case 4:
      return -ENOEXEC;
    case 5:
      rsp_send("\r\n#XTEST: self\r\n");
      // The host adds no final result after this value, so the line sent above is the whole
      // output.
      return -AT_COMMAND_SILENT_RET;
    case 6:
      rsp_send("\r\n#XTEST: 1\r\n");
      rsp_send("\r\n#XTEST: 2\r\n");
      return 0;
    default:
      return -EINVAL;
  }
}

TEST(AtHostLine, HandlerResultsFollowTheContract) {
  struct Case {
    const char *line;
    std::string out;
    // Expected handler runs: 0 where the name merely begins with the registered one.
    int calls;
  };
  const Case cases[] = {
      {"AT#XTEST=0\r", "\r\nOK\r\n", 1},
      {"AT#XTEST\r", "\r\nOK\r\n", 1},
      {"at#xtest=0\r", "\r\nOK\r\n", 1},
      {"AT#XTEST=1\r", "\r\n+CME ERROR: 10\r\n", 1},
      {"AT#XTEST=2\r", "\r\n+CMS ERROR: 500\r\n", 1},
      {"AT#XTEST=3\r", "\r\nERROR\r\n", 1},
      {"AT#XTEST=4\r", "\r\nERROR\r\n", 1},
      {"AT#XTEST=5\r", "\r\n#XTEST: self\r\n", 1},
      {"AT#XTEST=6\r", "\r\n#XTEST: 1\r\n\r\n#XTEST: 2\r\n\r\nOK\r\n", 1},
      {"AT#XTEST?\r", "\r\nERROR\r\n", 1},
      {"AT#XTESTX\r", "\r\nERROR\r\n", 0},  // longer name: not this command
      {"AT#XTEST1=0\r", "\r\nERROR\r\n", 0},
  };
  app_test::reset_all();
  // The name is registered in upper case, yet at#xtest=0 must reach the handler as well.
  modem.custom = {{"AT#XTEST", handle_test}};
  boot([&] {
    settle();
    for (const Case &c : cases) {
      g_calls = 0;
      modem.modem_lines.clear();
      EXPECT_EQ(send(c.line), c.out) << c.line;
      EXPECT_EQ(g_calls, c.calls) << c.line;
      // No line may reach the modem, neither a handled one nor one whose longer name is answered
      // with ERROR.
      EXPECT_TRUE(modem.modem_lines.empty()) << c.line;
      // The context must be released after each outcome, silent and failed ones included, or later
      // input would be held back.
      EXPECT_TRUE(is_idle_ctx(cv_at_host_get_urc_ctx())) << c.line;
    }
  });
}

/* A command that finishes later: input waits until its family is done. */
modem_pipe *g_pending_pipe;
int handle_later(at_parser_cmd_type, at_parser *, uint32_t) {
  // Kept because the answer is sent after the handler has returned, when the test has to address
  // the channel itself.
  g_pending_pipe = cv_at_host_get_current_pipe();
  // Leaves the channel busy and without a final result until the matching done call.
  return -AT_COMMAND_CONTINUE_RET;
}

TEST(AtHostLine, ContinuingCommandHoldsInputUntilDone) {
  app_test::reset_all();
  modem.custom = {{"AT#XLATER", handle_later}};
  boot([] {
    settle();
    EXPECT_EQ(send("AT#XLATER\r"), "");
    EXPECT_FALSE(is_idle_ctx(cv_at_host_get_urc_ctx()));
    EXPECT_EQ(send("AT\r"), "");  // read only once the command is done
    EXPECT_TRUE(modem.modem_lines.empty());
    // The late answer brings its own OK, as the host adds none for a continuing command.
    rsp_send_to(g_pending_pipe, "\r\n#XLATER: 1\r\n\r\nOK\r\n");
    // Must follow the answer: it releases the channel, and the waiting AT is then read and gives
    // the second OK.
    cv_at_host_cmd_done_pipe(g_pending_pipe);
    EXPECT_EQ(settle(), "\r\n#XLATER: 1\r\n\r\nOK\r\n\r\nOK\r\n");
    EXPECT_EQ(modem.modem_lines, (std::vector<std::string>{"AT"}));
    cv_at_host_cmd_done_pipe(g_pending_pipe);  // unpaired: ignored, counter stays 0
    EXPECT_EQ(atomic_get(&cv_at_host_get_urc_ctx()->executing_lock), 0);
  });
}

TEST(AtHostLine, CmuxUrcChannelCommand) {
  // The order matters, because the setting persists between lines: the first read shows the
  // initial 0, and the later one shows the 99 stored just before it. The refused 5 and the quoted
  // parameter both end in ERROR.
  const std::pair<const char *, std::string> cases[] = {
      {"AT#XCMUXURC?\r", "\r\n#XCMUXURC: 0\r\n\r\nOK\r\n"},
      {"AT#XCMUXURC=5\r", "\r\nERROR\r\n"},
      {"AT#XCMUXURC=99\r", "\r\nOK\r\n"},
      {"AT#XCMUXURC?\r", "\r\n#XCMUXURC: 99\r\n\r\nOK\r\n"},
      {"AT#XCMUXURC=?\r", "\r\n#XCMUXURC=<channel>\r\n\r\nOK\r\n"},
      {"AT#XCMUXURC=\"a\"\r", "\r\nERROR\r\n"},
  };
  app_test::reset_all();
  modem.custom = {{"AT#XCMUXURC", handle_at_xcmuxurc}};
  boot([&] {
    settle();
    for (const auto &[line, out] : cases) {
      EXPECT_EQ(send(line), out) << line;
    }
    // CMUX does not run: the setting changes nothing yet.
    urc_send("\r\n#XU: 1\r\n");
    // The URC still arrives on the UART, although 99 is set at this point.
    EXPECT_EQ(settle(), "\r\n#XU: 1\r\n");
  });
}

}  // namespace
