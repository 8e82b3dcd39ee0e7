// The AT traffic log in redaction mode: a sensitive response block is
// hidden up to its final result line ("OK", "ERROR", "+CME ERROR: n",
// "+CMS ERROR: n"), and lines that merely begin with "OK" or "ERROR" stay
// hidden inside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_test_env.h"
#include "cv_log.h"
#include "log_capture.h"

namespace {

/* The "TX:" lines logged for text. */
std::vector<std::string> tx_log(const std::string &text) {
  log_capture::clear();
  cv_log_tx(text.data(), text.size());
  std::vector<std::string> out;
  for (const std::string &t : log_capture::texts()) {
    if (t.rfind("TX: ", 0) == 0) {
      out.push_back(t);
    }
  }
  return out;
}

TEST(CvLog, SensitiveBlocksEndOnlyAtAFinalResultLine) {
  struct Case {
    const char *what;
    std::string text;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"lines beginning with OK and ERROR",
       "\r\n%CMNG: 16842753,0,\"key\"\r\nOK then sekrit\r\nERRORS sekrit\r\nOK\r\nafter\r\n",
       {"TX: %CMNG: [+44 B redacted]", "TX: OK", "TX: after"}},
      {"ended by ERROR", "\r\n%JWT: tok\r\nOKAY\r\nERROR\r\n", {"TX: %JWT: [+8 B redacted]", "TX: ERROR"}},
      {"ended by a CME error", "\r\n%KEYGEN: abc\r\n+CME ERROR: 514\r\n",
       {"TX: %KEYGEN: [+4 B redacted]", "TX: +CME ERROR: 514"}},
      {"ended by a CMS error", "\r\n+CMT: \"\",22\r\n0791\r\n+CMS ERROR: 500\r\n",
       {"TX: +CMT: [+10 B redacted]", "TX: +CMS ERROR: 500"}},
      // An SMS text as it was once sent raw: no final result, all hidden.
      {"no final result", "\r\n#XSMS: \"26-12-15 14:30:00 UTC+00:00\",\"4930123\",\"\r\nOK sekrit\r\nERROR2\"\r\n",
       {"TX: #XSMS: [+58 B redacted]"}},
      {"plain lines", "\r\nOKAY\r\nOK\r\n", {"TX: OKAY", "TX: OK"}},
  };
  app_test::reset_all();
  app_test::boot([&cases] {
    app_test::settle();
    for (const Case &c : cases) {
      EXPECT_EQ(tx_log(c.text), c.logged) << c.what;
    }
  });
}

}  // namespace
