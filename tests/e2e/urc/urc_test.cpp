/*
 * The URC filter through the AT channel of a whole module: registration,
 * packet-domain and network-time notifications reach the host only while
 * it is subscribed, the modem stays subscribed for the application, and
 * every other notification is forwarded; the modem's own packet-domain
 * events and its error results as a host sees them.
 */
#include <gtest/gtest.h>

#include <string>

#include "module_harness.h"

namespace {

class Urc : public ::testing::Test {
 protected:
  void SetUp() override {
    m.start({});
    ASSERT_TRUE(m.expect_line("Ready", 20000)) << m.received();
  }
  void TearDown() override { m.stop(); }

  /* Sends a line and returns everything up to its final result. */
  std::string cmd(const std::string &line, const std::string &final_result = "OK") {
    m.clear_received();
    m.send_line(line);
    EXPECT_TRUE(m.expect_line(final_result)) << line << ":\n" << m.received();
    return m.received();
  }
  /* Has the modem send a notification, then settles. */
  std::string notify(const std::string &text) {
    cmd("AT%XSIMNOTIFY=\"" + text + "\"");
    m.read_for(300, 3000);
    return m.received();
  }

  ModuleHarness m;
};

TEST_F(Urc, RegistrationNotificationsOnlyWhileTheHostSubscribed) {
  cmd("AT+CFUN=1");
  // The modem was subscribed again for the application...
  EXPECT_NE(cmd("AT+CEREG?").find("+CEREG: 0,"), std::string::npos) << m.received();
  // ...but the host sees no registration notifications yet.
  std::string seen = notify("+CEREG: 2");
  seen += notify("+CEREG: 1");
  EXPECT_EQ(seen.find("+CEREG"), std::string::npos) << seen;

  cmd("AT+CEREG=5");
  EXPECT_NE(cmd("AT+CEREG?").find("+CEREG: 5,"), std::string::npos) << m.received();
  seen = notify("+CEREG: 2");
  EXPECT_NE(seen.find("\r\n+CEREG: 2\r\n"), std::string::npos) << seen;

  // Unsubscribing answers at once and only stops the forwarding.
  cmd("AT+CEREG=0");
  EXPECT_NE(cmd("AT+CEREG?").find("+CEREG: 0,"), std::string::npos) << m.received();
  seen = notify("+CEREG: 1");
  EXPECT_EQ(seen.find("+CEREG"), std::string::npos) << seen;
}

TEST_F(Urc, BareFormsThatWouldUnsubscribeTheModemAreRefused) {
  for (const char *line : {"AT+CGEREP", "AT+CGEREP=", "at+cereg", "AT+CEREG=", "AT%XTIME", "AT%xtime="}) {
    cmd(line, "ERROR");
  }
  // The test form still reaches the modem.
  EXPECT_NE(cmd("AT+CGEREP=?").find("+CGEREP: (0,1)"), std::string::npos) << m.received();
}

TEST_F(Urc, PacketEventsAndTimeFollowTheHostFlagsAndOthersAlwaysPass) {
  cmd("AT+CFUN=1");
  // The modem is subscribed for the application; the read shows the host's flag.
  EXPECT_NE(cmd("AT+CGEREP?").find("+CGEREP: 0,0"), std::string::npos) << m.received();
  EXPECT_NE(cmd("AT%XTIME?").find("%XTIME: 0"), std::string::npos) << m.received();
  std::string seen = notify("+CGEV: ME PDN ACT 0");
  seen += notify("%XTIME: 52201241044480");
  EXPECT_EQ(seen.find("+CGEV"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("%XTIME"), std::string::npos) << seen;
  // Notifications without a filter always reach the host.
  seen = notify("+CSCON: 1");
  EXPECT_NE(seen.find("\r\n+CSCON: 1\r\n"), std::string::npos) << seen;

  cmd("AT+CGEREP=1");
  cmd("AT%XTIME=1");
  EXPECT_NE(cmd("AT+CGEREP?").find("+CGEREP: 1,0"), std::string::npos) << m.received();
  EXPECT_NE(cmd("AT%XTIME?").find("%XTIME: 1"), std::string::npos) << m.received();
  seen = notify("+CGEV: ME PDN ACT 0");
  seen += notify("%XTIME: 52201241044480");
  EXPECT_NE(seen.find("\r\n+CGEV: ME PDN ACT 0\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\n%XTIME: "), std::string::npos) << seen;

  // "AT+CGEREP=0" keeps the modem subscribed: its read still shows 0 for the host.
  cmd("AT+CGEREP=0");
  EXPECT_NE(cmd("AT+CGEREP?").find("+CGEREP: 0,0"), std::string::npos) << m.received();
  seen = notify("+CGEV: ME PDN DEACT 0");
  EXPECT_EQ(seen.find("+CGEV"), std::string::npos) << seen;
}

TEST_F(Urc, FunctionalModeOffEndsTheHostsSubscriptionsOtherModesKeepThem) {
  cmd("AT+CFUN=1");
  cmd("AT+CEREG=2");
  cmd("AT+CGEREP=1");
  // Mode 4 keeps the subscriptions.
  cmd("AT+CFUN=4");
  std::string seen = notify("+CEREG: 0");
  EXPECT_NE(seen.find("+CEREG: 0"), std::string::npos) << seen;
  // Mode 0 ends them; coming back on subscribes the modem for the application only.
  cmd("AT+CFUN=0");
  cmd("AT+CFUN=1");
  EXPECT_NE(cmd("AT+CGEREP?").find("+CGEREP: 0,0"), std::string::npos) << m.received();
  EXPECT_NE(cmd("AT+CEREG?").find("+CEREG: 0,"), std::string::npos) << m.received();
  seen = notify("+CEREG: 2");
  seen += notify("+CGEV: ME DETACH");
  EXPECT_EQ(seen.find("+CEREG"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("+CGEV"), std::string::npos) << seen;
  // The read form of AT+CFUN is not intercepted.
  EXPECT_NE(cmd("AT+CFUN?").find("+CFUN: 1"), std::string::npos) << m.received();
}

TEST_F(Urc, ModemReportsContextsAndAttachWhileTheHostSubscribed) {
  cmd("AT+CGEREP=1");
  struct Step {
    const char *line;
    const char *event;
  };
  const Step steps[] = {
      {"AT+CFUN=1", "+CGEV: ME PDN ACT 0"},
      {"AT+CGACT=0,0", "+CGEV: ME PDN DEACT 0"},
      {"AT+CGACT=1,0", "+CGEV: ME PDN ACT 0"},
      {"AT+CFUN=4", "+CGEV: ME DETACH"},
  };
  for (const Step &s : steps) {
    cmd(s.line);
    EXPECT_TRUE(m.expect_line(s.event, 5000)) << s.line << ":\n" << m.received();
  }
}

TEST_F(Urc, ModemErrorsAreCmeErrorsWhileCmeeIsOne) {
  cmd("AT+CFUN=1");
  struct Case {
    const char *line;
    const char *cmee1;  // the final result with AT+CMEE=1; with 0 it is ERROR
  };
  const Case cases[] = {
      {"AT+CFUN=99", "+CME ERROR: 50"},
      {"AT+CEREG=9", "+CME ERROR: 50"},
      {"AT+CGACT=2,0", "+CME ERROR: 50"},
      {"AT+CGSN=7", "+CME ERROR: 50"},
      {"AT%XSYSTEMMODE=1,0,0,0", "+CME ERROR: 518"},  // not while LTE is on
      {"AT+CNOSUCH", "ERROR"},                          // no such command: a syntax error
  };
  for (const char *cmee : {"AT+CMEE=1", "AT+CMEE=0"}) {
    cmd(cmee);
    const bool on = cmee[8] == '1';
    for (const Case &c : cases) {
      const std::string want = on ? c.cmee1 : "ERROR";
      EXPECT_EQ(cmd(c.line, want), "\r\n" + want + "\r\n") << cmee << " " << c.line;
    }
  }
}

}  // namespace
