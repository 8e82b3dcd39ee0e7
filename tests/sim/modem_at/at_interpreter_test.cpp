// The modem core's AT interpreter on the host: command table, response
// layouts, +CMEE results, registration notifications, the scenario's "at"
// section and the table's matching rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_modem/at.h"
#include "sim_modem/modem.h"

namespace {

// Sends command lines to the simulated modem's AT interpreter and compares the exact response
// text, the notifications and the parsed parameters. The interpreter keeps its state between calls
// (functional mode, report level, system mode, history), so the order of commands within a test
// matters. The fixture brings that state to a known start before each test: it attaches and resets
// the modem, loads an empty scenario, installs the AT service and clears the history. The parser
// test at the end needs none of this and runs without the fixture.
class SimModemAt : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_modem_attach();
    sim_modem_reset();
    ASSERT_TRUE(sim_modem_scenario_load_json("{}"));
    sim_modem_at_service_install();
    sim_modem_at_history_clear();
  }
  // Notifications sent so far (deferred ones included).
  std::vector<std::string> notifications() {
    // Waits for deferred work first; without it a report still on its way would be absent from the
    // list.
    sim_modem_sync();
    return sim_modem_at_notifications();
  }
};

TEST_F(SimModemAt, ResponsesHaveTheModemLayout) {
  struct Case {
    const char *line;
    const char *response;
  };
  // Rows run in order against one modem. The refused %XSYSTEMMODE rows must leave 1,0,1,0 in
  // place, and the read after the accepted row must show 1,1,0,1. That change is accepted here
  // because the functional mode is still 0.
  const Case cases[] = {
      {"AT", "OK\r\n"},
      {"at", "OK\r\n"},
      {"ATE0", "ERROR\r\n"},
      {"AT?", "ERROR\r\n"},
      {"AT+CGMR", "mfw_zt40_1.3.6\r\nOK\r\n"},
      {"at+cgmr", "mfw_zt40_1.3.6\r\nOK\r\n"},
      {"AT+CGMR=?", "OK\r\n"},
      {"AT+CGMR?", "ERROR\r\n"},
      {"AT+CGMRX", "ERROR\r\n"},
      {"AT+CGMI", "VLK\r\nOK\r\n"},
      {"AT+CGMM", "ZT40\r\nOK\r\n"},
      {"AT+CGSN", "352656100367872\r\nOK\r\n"},
      {"AT+CGSN=1", "+CGSN: \"352656100367872\"\r\nOK\r\n"},
      {"AT+CGSN=9", "ERROR\r\n"},
      {"AT+CFUN?", "+CFUN: 0\r\nOK\r\n"},
      {"AT+CFUN=?", "+CFUN: (0,1,2,4,20,21,30,31,40,41,44)\r\nOK\r\n"},
      {"AT+CFUN=7", "ERROR\r\n"},
      {"AT+CFUN=", "ERROR\r\n"},
      {"AT+CFUN=1x", "ERROR\r\n"},
      {"AT+CFUN=1,2", "ERROR\r\n"},
      {"AT+CFUN", "ERROR\r\n"},
      {"AT+CEREG?", "+CEREG: 0,0\r\nOK\r\n"},
      {"AT+CEREG=6", "ERROR\r\n"},
      {"AT+CMEE?", "+CMEE: 0\r\nOK\r\n"},
      {"AT+CMEE=2", "ERROR\r\n"},
      {"AT%XSYSTEMMODE?", "%XSYSTEMMODE: 1,0,1,0\r\nOK\r\n"},
      {"AT%XSYSTEMMODE=0,0,0,0", "ERROR\r\n"},
      {"AT%XSYSTEMMODE=1,1,0,5", "ERROR\r\n"},
      {"AT%XSYSTEMMODE=1,1,0,1", "OK\r\n"},
      {"AT%XSYSTEMMODE?", "%XSYSTEMMODE: 1,1,0,1\r\nOK\r\n"},
      {"AT#XNOSUCH", "ERROR\r\n"},
      {"", "ERROR\r\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(sim_modem_at_execute(c.line), c.response) << c.line;
  }
  // The history takes one entry per executed line, refused and empty ones included. The count fits
  // only because SetUp cleared the history.
  EXPECT_EQ(sim_modem_at_history().size(), std::size(cases));
}

TEST_F(SimModemAt, ErrorReportingFollowsCmee) {
  ASSERT_EQ(sim_modem_at_execute("AT+CFUN=1"), "OK\r\n");
  // With the functional mode at 1 the system mode cannot be changed, which gives a well-formed
  // command that fails. The same line is sent again after AT+CMEE=1 to show the numbered form of
  // the same error.
  EXPECT_EQ(sim_modem_at_execute("AT%XSYSTEMMODE=1,0,0,0"), "ERROR\r\n");
  ASSERT_EQ(sim_modem_at_execute("AT+CMEE=1"), "OK\r\n");
  EXPECT_EQ(sim_modem_at_execute("AT+CMEE?"), "+CMEE: 1\r\nOK\r\n");
  EXPECT_EQ(sim_modem_at_execute("AT%XSYSTEMMODE=1,0,0,0"), "+CME ERROR: 518\r\n");
  EXPECT_EQ(sim_modem_at_cms_error(500), "+CMS ERROR: 500\r\n");
  EXPECT_EQ(sim_modem_at_execute("AT#XNOSUCH"), "ERROR\r\n") << "syntax errors stay plain";
  ASSERT_EQ(sim_modem_at_execute("AT+CMEE=0"), "OK\r\n");
  // With reporting off again, the code 518 is dropped and the plain text comes back.
  EXPECT_EQ(sim_modem_at_cme_error(518), "ERROR\r\n");
}

TEST_F(SimModemAt, RegistrationFollowsTheFunctionalMode) {
  EXPECT_EQ(sim_modem_at_execute("AT+CFUN=4"), "OK\r\n");
  EXPECT_TRUE(notifications().empty()) << "no change, no report";
  ASSERT_EQ(sim_modem_at_execute("AT+CEREG=2"), "OK\r\n");
  ASSERT_EQ(sim_modem_at_execute("AT+CFUN=1"), "OK\r\n");
  EXPECT_EQ(sim_modem_at_cfun(), 1);
  // Going to mode 1 yields two reports in order: searching (2), then registered (1) with area
  // code, cell and access technology, because level 2 asks for the location.
  EXPECT_EQ(notifications(), (std::vector<std::string>{"+CEREG: 2\r\n", "+CEREG: 1,\"0A1B\",\"0012BEEF\",7\r\n"}));
  // A read puts the report level before the state, so 2,1 means level 2 and state 1, where the
  // notification above had only the state.
  EXPECT_EQ(sim_modem_at_execute("AT+CEREG?"), "+CEREG: 2,1,\"0A1B\",\"0012BEEF\",7\r\nOK\r\n");
  ASSERT_EQ(sim_modem_at_execute("AT+CEREG=5"), "OK\r\n");
  // Level 5 adds two empty fields and two quoted timer strings after the access technology.
  EXPECT_EQ(sim_modem_at_execute("AT+CEREG?"),
            "+CEREG: 5,1,\"0A1B\",\"0012BEEF\",7,,,\"11100000\",\"11100000\"\r\nOK\r\n");

  sim_modem_at_history_clear();
  ASSERT_EQ(sim_modem_at_execute("AT+CEREG=1"), "OK\r\n");
  sim_modem_at_registration_set(2);  // coverage lost, mode unchanged
  // Level 1 reports the bare state, so no location follows the 2.
  EXPECT_EQ(notifications(), (std::vector<std::string>{"+CEREG: 2\r\n"}));
  EXPECT_EQ(sim_modem_at_execute("AT+CFUN=4"), "OK\r\n");
  // The list accumulates until the history is cleared, so the earlier report is still in front of
  // the new one.
  EXPECT_EQ(notifications(), (std::vector<std::string>{"+CEREG: 2\r\n", "+CEREG: 0\r\n"}));
  EXPECT_EQ(sim_modem_at_registration(), 0);

  sim_modem_at_history_clear();
  ASSERT_EQ(sim_modem_at_execute("AT+CEREG=0"), "OK\r\n");
  ASSERT_EQ(sim_modem_at_execute("AT+CFUN=21"), "OK\r\n");
  // Mode 21 registers the modem just as mode 1 does. The state changes although level 0 keeps it
  // from being reported.
  EXPECT_EQ(sim_modem_at_registration(), 1);
  EXPECT_TRUE(notifications().empty()) << "reports off";
}

TEST_F(SimModemAt, ScenarioSectionSetsIdentityAndRegistration) {
  std::string err;
  ASSERT_TRUE(sim_modem_scenario_load_json(
      R"({"at": {"revision": "mfw_test_9.9", "imei": "1234", "registration": "roaming", "tac": "FFFE",
                 "cell_id": "01", "act": 9, "system_mode": [0, 1, 0, 0]}})",
      &err))
      << err;
  sim_modem_at_service_install();  // a modem start takes the system mode
  EXPECT_EQ(sim_modem_at_execute("AT+CGMR"), "mfw_test_9.9\r\nOK\r\n");
  EXPECT_EQ(sim_modem_at_execute("AT+CGSN"), "1234\r\nOK\r\n");
  EXPECT_EQ(sim_modem_at_execute("AT%XSYSTEMMODE?"), "%XSYSTEMMODE: 0,1,0,0\r\nOK\r\n");
  ASSERT_EQ(sim_modem_at_execute("AT+CEREG=2"), "OK\r\n");
  ASSERT_EQ(sim_modem_at_execute("AT+CFUN=1"), "OK\r\n");
  // Roaming shows as state 5, where the default scenario gives 1. The location fields come from
  // the scenario text unchanged.
  EXPECT_EQ(sim_modem_at_execute("AT+CEREG?"), "+CEREG: 2,5,\"FFFE\",\"01\",9\r\nOK\r\n");

  for (const char *bad : {R"({"at": {"registration": "moon"}})", R"({"at": {"imei": 5}})",
                          R"({"at": {"system_mode": [1, 0]}})", R"({"at": [1]})"}) {
    EXPECT_FALSE(sim_modem_scenario_load_json(bad, &err)) << bad;
    // The revision from the last valid load must still answer, which proves that a refused section
    // is not applied in part.
    EXPECT_EQ(sim_modem_at_execute("AT+CGMR"), "mfw_test_9.9\r\nOK\r\n") << "kept after " << bad;
  }
  ASSERT_TRUE(sim_modem_scenario_load_json("{}"));
  EXPECT_EQ(sim_modem_at_execute("AT+CGMR"), "mfw_zt40_1.3.6\r\nOK\r\n") << "defaults without a section";
}

// Registers handlers that log a tag and the line they received, so the log tells which table entry
// was chosen. Names match without regard to case, while the handler gets the line as it was typed.
TEST_F(SimModemAt, TableTakesTheLongestWholeName) {
  std::vector<std::string> seen;
  auto handler = [&seen](const char *tag) {
    // The inner lambda copies the tag but refers to the test's own vector, so these handlers must
    // leave the table before the test returns.
    return [&seen, tag](const std::string &line) {
      seen.push_back(std::string(tag) + ":" + line);
      return std::string("OK\r\n");
    };
  };
  sim_modem_at_register("AT#XAB", handler("short"));
  sim_modem_at_register("at#xabcd", handler("long"));
  sim_modem_at_register("AT#XEMPTY", [](const std::string &) { return std::string(); });
  EXPECT_EQ(sim_modem_at_execute("AT#XAB=1"), "OK\r\n");
  EXPECT_EQ(sim_modem_at_execute("AT#XABCD?"), "OK\r\n");
  EXPECT_EQ(sim_modem_at_execute("at#xab"), "OK\r\n");
  // AT#XAB is only a prefix here and AT#XABCD is longer than the line, so no whole name matches.
  EXPECT_EQ(sim_modem_at_execute("AT#XABC"), "ERROR\r\n");
  EXPECT_EQ(sim_modem_at_execute("AT#XAB%"), "ERROR\r\n");
  EXPECT_EQ(sim_modem_at_execute("AT#XEMPTY"), "ERROR\r\n") << "never an empty answer";
  EXPECT_EQ(seen, (std::vector<std::string>{"short:AT#XAB=1", "long:AT#XABCD?", "short:at#xab"}));
  // A null handler removes the entry; the next line proves it is gone.
  sim_modem_at_register("AT#XAB", nullptr);
  EXPECT_EQ(sim_modem_at_execute("AT#XAB=1"), "ERROR\r\n");
  sim_modem_at_register("AT#XABCD", nullptr);
  sim_modem_at_register("AT#XEMPTY", nullptr);
}

TEST(SimModemAtParse, SplitsParameters) {
  struct Case {
    const char *line;
    bool ok;
    sim_modem_at_args::form_t form;
    std::vector<std::string> params;
  };
  // Commas inside quotes do not split, so 1,,"a,b" gives three parameters, the middle one empty. A
  // lone = gives one empty parameter rather than none. Quotes must enclose a whole parameter, and
  // nothing may follow ? or =?.
  const Case cases[] = {
      {"AT+X", true, sim_modem_at_args::EXEC, {}},
      {"AT+X?", true, sim_modem_at_args::READ, {}},
      {"AT+X=?", true, sim_modem_at_args::TEST, {}},
      {"AT+X=", true, sim_modem_at_args::SET, {""}},
      {"AT+X=1,,\"a,b\"", true, sim_modem_at_args::SET, {"1", "", "a,b"}},
      {"AT+X=\"a\r\nb\",2", true, sim_modem_at_args::SET, {"a\r\nb", "2"}},
      {"AT+X=\"open", false, sim_modem_at_args::SET, {}},
      {"AT+X=\"a\"b", false, sim_modem_at_args::SET, {}},
      {"AT+X=a\"b\"", false, sim_modem_at_args::SET, {}},
      {"AT+X?1", false, sim_modem_at_args::EXEC, {}},
      {"AT+X=?1", false, sim_modem_at_args::EXEC, {}},
  };
  for (const Case &c : cases) {
    sim_modem_at_args a;
    // The 4 is the length of AT+X, the place where the name ends and the parser takes over.
    ASSERT_EQ(sim_modem_at_parse(c.line, 4, &a), c.ok) << c.line;
    // Form and parameters are compared only after a successful parse, so in the failing rows those
    // two columns are mere filler.
    if (c.ok) {
      EXPECT_EQ(a.form, c.form) << c.line;
      EXPECT_EQ(a.params, c.params) << c.line;
    }
  }
}

}  // namespace
