/*
 * General commands of the whole module through its AT channel: version,
 * command list, echo, sleep and boot-information forms, heap report, modem
 * reset, and a reset that ends the run only after its "OK" went out.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "general_at.h"

namespace {

using general_test::command;
using general_test::lines;

class General : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    m_ = new ModuleHarness;
    ModuleHarness::Options o;
    o.capture_console = true;
    m_->start(o);
    ASSERT_TRUE(m_->expect_line("Ready", 20000)) << m_->received();
  }
  static void TearDownTestSuite() {
    m_->stop();
    delete m_;
  }
  static ModuleHarness *m_;
};
ModuleHarness *General::m_;

TEST_F(General, VersionHasTheApplicationAndSdkVersions) {
  EXPECT_EQ(command(*m_, "AT#XCVVER"), (lines{"#XCVVER: \"v2.0.0\",\"3.4.1\"", "OK"}));
  EXPECT_EQ(command(*m_, "at#xcvver"), (lines{"#XCVVER: \"v2.0.0\",\"3.4.1\"", "OK"}));
}

/* The boot banner names the application version the version report gives. */
TEST_F(General, BootBannerNamesTheReportedVersion) {
  const std::string console = m_->console();
  const size_t at = console.find("*** Booting corvane ");
  ASSERT_NE(at, std::string::npos) << console;
  const size_t from = at + std::string("*** Booting corvane ").size();
  const std::string banner_version = console.substr(from, console.find('-', from) - from);
  EXPECT_EQ(command(*m_, "AT#XCVVER"), (lines{"#XCVVER: \"" + banner_version + "\",\"3.4.1\"", "OK"})) << console;
}

TEST_F(General, FormsACommandDoesNotTakeAreErrors) {
  const char *const kRefused[] = {
      "AT#XCVVER?", "AT#XCVVER=?", "AT#XCVVERX", "AT#XUUID?",  "AT#XUUID=?",      "AT#XCLAC?",
      "AT#XCLAC=?", "AT#XRESET?",  "AT#XRESET=?", "AT#XSHUTDOWN?", "AT#XMODEMRESET?", "AT#XMODEMRESET=?",
      "AT#XSLEEP?", "AT#XSLEEP=3", "AT#XSLEEP=0", "AT#XSLEEP=\"1\"", "AT#XSLEEP",     "AT#XBOOTINFO?",
      "AT#XBOOTINFO=2", "AT#XBOOTINFO=-1", "AT#XDBGSTATSMEM?", "AT#XDBGSTATSMEM=?", "ATE2",
  };
  for (const char *cmd : kRefused) {
    EXPECT_EQ(command(*m_, cmd), (lines{"ERROR"})) << cmd;
  }
  // Still answering after all of them.
  EXPECT_EQ(command(*m_, "AT"), (lines{"OK"}));
}

/* The bare commands take no parameters: a set form with one, or with an
 * empty list, is refused, and none of them acts (the module is not reset,
 * the modem not restarted). */
TEST_F(General, BareCommandsRefuseParameters) {
  const char *const kRefused[] = {
      "AT#XCVVER=1",    "AT#XUUID=1",  "AT#XCLAC=1",         "AT#XDBGSTATSMEM=1", "AT#XUUID=,",
      "AT#XSHUTDOWN=1", "AT#XRESET=1", "AT#XRESET=\"x\"", "AT#XMODEMRESET=5",  "AT#XCVVER=",
      "AT#XUUID=",      "AT#XCLAC=",   "AT#XDBGSTATSMEM=",   "AT#XSHUTDOWN=",     "AT#XRESET=",
      "AT#XMODEMRESET=",
  };
  for (const char *cmd : kRefused) {
    EXPECT_EQ(command(*m_, cmd), (lines{"ERROR"})) << cmd;
  }
  EXPECT_EQ(command(*m_, "AT"), (lines{"OK"}));
  EXPECT_EQ(m_->runs(), 1u);
}

/* A set form with nothing after its "=" names no value: every command the
 * module runs itself (all that "AT#XCLAC" lists) refuses it, blanks after
 * the "=" too, and none acts: no socket closes, no link dials (the modem
 * is on, so "AT+CGDATA" could), the multiplexer stays off, the module is
 * not reset. */
TEST_F(General, AnEmptyParameterListIsRefusedByEveryCommand) {
  ASSERT_EQ(command(*m_, "AT+CFUN=1"), (lines{"OK"}));
  lines names = command(*m_, "AT#XCLAC");
  ASSERT_FALSE(names.empty());
  ASSERT_EQ(names.back(), "OK");
  names.pop_back();
  ASSERT_GE(names.size(), 60u);
  for (const std::string &name : names) {
    for (const char *empty : {"=", "= "}) {
      EXPECT_EQ(command(*m_, name + empty), (lines{"ERROR"})) << name << empty;
    }
  }
  EXPECT_EQ(command(*m_, "AT"), (lines{"OK"}));
  EXPECT_EQ(command(*m_, "AT#XCMUX?"), (lines{"#XCMUX: 1,4", "OK"}));
  EXPECT_EQ(command(*m_, "AT#XPPP?"), (lines{"#XPPP: 0,0,0", "OK"}));
  EXPECT_EQ(command(*m_, "AT+CFUN=0"), (lines{"OK"}));
  EXPECT_EQ(m_->runs(), 1u);
}

TEST_F(General, TestFormsListTheValues) {
  EXPECT_EQ(command(*m_, "AT#XSLEEP=?"), (lines{"#XSLEEP: (1,2)", "OK"}));
  EXPECT_EQ(command(*m_, "AT#XBOOTINFO=?"), (lines{"#XBOOTINFO: (0,1)", "OK"}));
}

TEST_F(General, HeapReportAnswersOk) { EXPECT_EQ(command(*m_, "AT#XDBGSTATSMEM"), (lines{"OK"})); }

TEST_F(General, CommandListHoldsTheApplicationsOwnCommandsOnly) {
  lines l = command(*m_, "AT#XCLAC");
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back(), "OK");
  l.pop_back();
  auto has = [&](const std::string &name) { return std::find(l.begin(), l.end(), name) != l.end(); };
  for (const char *name : {"AT#XCLAC", "AT#XCVVER", "AT#XUUID", "AT#XRESET", "AT#XSHUTDOWN", "AT#XMODEMRESET",
                           "AT#XSLEEP", "AT#XBOOTINFO", "AT#XDBGSTATSMEM", "ATE0", "ATE1", "AT+IPR", "AT#XSOCKET",
                           // one command of every other family
                           "AT+CMUX", "AT#XPPP", "AT#XLOG", "AT#XTRACE", "AT#XPING", "AT#XAPOLL", "AT#XMQTTCON",
                           "AT#XHTTPCREQ", "AT#XCOAPCREQ", "AT#XFOTA", "AT#XDFUINIT", "AT#XSMS", "AT#XVLKPROV",
                           "AT#XVLKCLOUD", "AT#XVLKCLOUDPOS", "AT#XVLKCLOUDFOTA", "AT#XGNSS", "AT#XGNSSDEL"}) {
    EXPECT_TRUE(has(name)) << name;
  }
  for (const std::string &name : l) {
    EXPECT_TRUE(name.rfind("AT#X", 0) == 0 || name == "ATE0" || name == "ATE1" || name == "AT+IPR" ||
                name == "AT+CMUX" || name == "AT+CGDATA")
        << name;
    EXPECT_EQ(std::count(l.begin(), l.end(), name), 1) << name;
  }
  // Table order is the order of the entry names ("xmemstats" for AT#XDBGSTATSMEM).
  auto pos = [&](const std::string &name) { return std::find(l.begin(), l.end(), name) - l.begin(); };
  ASSERT_GE(l.size(), 5u);
  EXPECT_EQ(l[0], "AT+CMUX");
  EXPECT_EQ(l[1], "ATE0");
  EXPECT_EQ(l[2], "ATE1");
  EXPECT_EQ(l[3], "AT+CGDATA");  // entry "cgdata"
  EXPECT_EQ(l[4], "AT+IPR");
  EXPECT_LT(pos("AT#XCMUX"), pos("AT#XCMUXCLD"));
  EXPECT_LT(pos("AT#XCMUXCLD"), pos("AT#XCMUXURC"));
  EXPECT_LT(pos("AT#XCVVER"), pos("AT#XDATACTRL"));
  EXPECT_LT(pos("AT#XDATACTRL"), pos("AT#XDBGSTATSMEM"));
  EXPECT_LT(pos("AT#XDBGSTATSMEM"), pos("AT#XMODEMRESET"));
  EXPECT_LT(pos("AT#XSLEEP"), pos("AT#XUUID"));
}

TEST_F(General, EchoFollowsAte1AndAte0) {
  ASSERT_EQ(command(*m_, "ATE1"), (lines{"OK"}));
  m_->clear_received();
  m_->send_line("AT");
  ASSERT_TRUE(m_->expect_line("OK"));
  EXPECT_EQ(m_->received(), "AT\r\r\nOK\r\n");
  // The line that turns echo off is still echoed as it is typed.
  m_->clear_received();
  m_->send_line("ATE0");
  ASSERT_TRUE(m_->expect_line("OK"));
  EXPECT_EQ(m_->received(), "ATE0\r\r\nOK\r\n");
  m_->clear_received();
  m_->send_line("AT");
  ASSERT_TRUE(m_->expect_line("OK"));
  EXPECT_EQ(m_->received(), "\r\nOK\r\n");
}

/* The data-mode time limit's minimum follows the rate "AT+IPR" sets; a
 * limit below the new minimum is raised to it. */
TEST_F(General, DataModeMinimumFollowsTheBaudRate) {
  struct row {
    const char *rate;
    const char *read;      // "#XDATACTRL?" before any data mode: limit 0, minimum
    const char *too_short; // refused at this rate
    const char *allowed;   // the minimum at this rate
  };
  const row rows[] = {
      {"921600", "#XDATACTRL: 0,15", "AT#XDATACTRL=14", "AT#XDATACTRL=16"},
      {"1000000", "#XDATACTRL: 16,15", "AT#XDATACTRL=14", "AT#XDATACTRL=15"},
      {"115200", "#XDATACTRL: 56,56", "AT#XDATACTRL=55", "AT#XDATACTRL=56"},
      {"921600", "#XDATACTRL: 56,15", "AT#XDATACTRL=14", "AT#XDATACTRL=15"},
      {"115200", "#XDATACTRL: 56,56", "AT#XDATACTRL=55", "AT#XDATACTRL=57"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.rate);
    ASSERT_EQ(command(*m_, std::string("AT+IPR=") + r.rate), (lines{"OK"}));
    EXPECT_EQ(command(*m_, "AT+IPR?"), (lines{std::string("+IPR: ") + r.rate, "OK"}));
    EXPECT_EQ(command(*m_, "AT#XDATACTRL?"), (lines{r.read, "OK"}));
    EXPECT_EQ(command(*m_, r.too_short), (lines{"ERROR"}));
    EXPECT_EQ(command(*m_, r.allowed), (lines{"OK"}));
  }
}

TEST_F(General, ModemResetAnswersAfterTheModemRestarted) {
  ASSERT_EQ(command(*m_, "AT+CFUN=1"), (lines{"OK"}));
  EXPECT_EQ(command(*m_, "AT#XMODEMRESET", 20000), (lines{"#XMODEMRESET: 0", "OK"}));
  // The modem runs again, from power-off mode.
  EXPECT_EQ(command(*m_, "AT+CFUN?"), (lines{"+CFUN: 0", "OK"}));
  EXPECT_EQ(m_->runs(), 1u);
}

TEST(GeneralReset, ResetSendsItsOkThenRestartsTheModule) {
  ModuleHarness m;
  m.start({});
  ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
  m.clear_received();
  m.send_line("AT#XRESET");
  ASSERT_TRUE(m.wait_runs(2, 20000));
  EXPECT_EQ(m.last_exit(), SIM_EXIT_REBOOT_COLD);
  ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
  EXPECT_EQ(m.received().substr(0, 6), "\r\nOK\r\n") << m.received();
  // A second reset, shutdown or sleep while the first is scheduled is
  // refused, and the first one runs.
  struct row {
    const char *lines;
    int exit;
  };
  const row rows[] = {
      {"AT#XRESET\rAT#XSHUTDOWN\r", SIM_EXIT_REBOOT_COLD},
      {"AT#XSHUTDOWN\rAT#XRESET\r", SIM_EXIT_SYSTEM_OFF},
      {"AT#XSLEEP=1\rAT#XRESET\r", SIM_EXIT_SYSTEM_OFF},
      {"AT#XRESET\rAT#XSLEEP=1\r", SIM_EXIT_REBOOT_COLD},
      {"AT#XSLEEP=1\rAT#XSLEEP=2\r", SIM_EXIT_SYSTEM_OFF},
      {"AT#XSHUTDOWN\rAT#XSLEEP=2\r", SIM_EXIT_SYSTEM_OFF},
      {"AT#XSLEEP=1\rAT#XMODEMRESET\r", SIM_EXIT_SYSTEM_OFF},
  };
  uint32_t runs = 2;
  for (const row &r : rows) {
    SCOPED_TRACE(r.lines);
    m.clear_received();
    m.send(r.lines);
    // DTR stays asserted: System OFF ends in a restart at once.
    ASSERT_TRUE(m.wait_runs(++runs, 20000));
    EXPECT_EQ(m.last_exit(), r.exit);
    ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
    EXPECT_EQ(m.received().substr(0, 15), "\r\nOK\r\n\r\nERROR\r\n") << m.received();
  }
  m.read_for(300, 1000);
  EXPECT_EQ(m.runs(), runs);
  m.stop();
}

/* A start the modem postpones, or a failed modem restart, leaves the modem
 * library down: every line answers ERROR except the module's reset and
 * modem reset, which always give the host a way out. */
TEST(GeneralLibraryDown, ResetAndModemResetStillWork) {
  struct row {
    const char *name;
    const char *scenario;
    bool down_at_start;  // else a modem reset takes it down
    const char *failed;  // the modem reset's answer when the start fails
  };
  const row rows[] = {
      {"postponed update", R"({"start": [71303173, "normal", 71303173]})", true, "#XMODEMRESET: 2,-11"},
      {"silent modem", R"({"start": ["normal", "silence", "normal", "silence"]})", false, "#XMODEMRESET: 2,-116"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_down.json";
    std::ofstream(path) << r.scenario;
    ModuleHarness m;
    ModuleHarness::Options o;
    o.scenario = path;
    m.start(o);
    ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
    if (!r.down_at_start) {
      ASSERT_EQ(command(m, "AT#XMODEMRESET", 60000), (lines{r.failed, "OK"}));
    }
    for (const char *refused : {"AT+CGMR", "AT", "AT#XCVVER", "AT#XSHUTDOWN", "AT#XRESET=?", "AT#XMODEMRESET?",
                                "AT#XRESET=1", "AT#XMODEMRESET=5"}) {
      EXPECT_EQ(command(m, refused), (lines{"ERROR"})) << refused;
    }
    // The modem reset brings the library up again.
    ASSERT_EQ(command(m, "AT#XMODEMRESET", 60000), (lines{"#XMODEMRESET: 0", "OK"}));
    lines version = command(m, "AT+CGMR");
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(version.back(), "OK");
    // Down again, the module's reset restarts it.
    ASSERT_EQ(command(m, "AT#XMODEMRESET", 60000), (lines{r.failed, "OK"}));
    EXPECT_EQ(command(m, "at#xreset"), (lines{"OK"}));
    ASSERT_TRUE(m.wait_runs(2, 20000));
    EXPECT_EQ(m.last_exit(), SIM_EXIT_REBOOT_COLD);
    m.stop();
  }
}

}  // namespace
