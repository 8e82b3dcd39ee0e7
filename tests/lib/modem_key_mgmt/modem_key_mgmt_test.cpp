// Credential management against the simulated modem core's "%CMNG" store:
// writes and look-ups, the error-report setting around each operation and
// its restore, and the translation of the modem's error answers.
#include <string>
#include <vector>

#include "../at_monitor/log_capture.h"
#include "modem_key_mgmt.h"
#include "modem_test.h"
#include "sim_modem/at.h"
#include "sim_modem/sock.h"
#include "vlk_modem_at.h"

using namespace modem_test;
using strings = std::vector<std::string>;

namespace {

// Each test calls this first. The store is emptied before the library starts, and the history is
// cleared last, because the tests compare the whole list of commands and must not see those of the
// start-up. A failed ASSERT returns from this helper only, so the test body would still go on.
void start() {
  sim_modem_at_service_install();
  sim_modem_cred_clear();
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
  sim_modem_at_history_clear();
  log_capture::clear();
}

// The line breaks are part of the content: the tests expect them unchanged inside the quoted
// parameter and in the store.
const std::string kCa = "-----BEGIN CERTIFICATE-----\nMIIBtest\n-----END CERTIFICATE-----\n";

TEST(ModemKeyMgmt, WriteThenExists) {
  run([] {
    start();
    // Begins as true, so the false expected below can only come from the call.
    bool exists = true;
    ASSERT_EQ(modem_key_mgmt_exists(42384, MODEM_KEY_MGMT_CRED_TYPE_CA_CHAIN, &exists), 0);
    EXPECT_FALSE(exists) << "an empty tag";
    // The query finds reports off (0), so they are switched on for the look-up and put back after
    // it. In the store command the first number is the operation, 1 for a look-up and 0 for a
    // write, followed by the tag and the credential type.
    EXPECT_EQ(sim_modem_at_history(), (strings{"AT+CMEE?", "AT+CMEE=1", "AT%CMNG=1,42384,0", "AT+CMEE=0"}));

    sim_modem_at_history_clear();
    ASSERT_EQ(modem_key_mgmt_write(42384, MODEM_KEY_MGMT_CRED_TYPE_CA_CHAIN, kCa.c_str(), kCa.size()), 0);
    const strings h = sim_modem_at_history();
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[2], "AT%CMNG=0,42384,0,\"" + kCa + "\"");
    EXPECT_EQ(h[3], "AT+CMEE=0") << "the setting found is restored";
    std::string stored;
    ASSERT_TRUE(sim_modem_cred_read(42384, 0, &stored));
    EXPECT_EQ(stored, kCa);

    ASSERT_EQ(modem_key_mgmt_exists(42384, MODEM_KEY_MGMT_CRED_TYPE_CA_CHAIN, &exists), 0);
    EXPECT_TRUE(exists);
    ASSERT_EQ(modem_key_mgmt_exists(42384, MODEM_KEY_MGMT_CRED_TYPE_PRIVATE_CERT, &exists), 0);
    EXPECT_FALSE(exists) << "another type of the same tag";

    // A length shorter than the text writes only that much; a trailing NUL
    // counted in the length is not part of the content.
    ASSERT_EQ(modem_key_mgmt_write(7, MODEM_KEY_MGMT_CRED_TYPE_PSK, "0123456789", 4), 0);
    // Length 4 of the ten characters given, so only "0123" is stored.
    ASSERT_TRUE(sim_modem_cred_read(7, 3, &stored));
    EXPECT_EQ(stored, "0123");
    // "dev-1" has five characters; the length 6 takes in the terminating NUL, which must not be
    // stored.
    ASSERT_EQ(modem_key_mgmt_write(8, MODEM_KEY_MGMT_CRED_TYPE_IDENTITY, "dev-1", 6), 0);
    ASSERT_TRUE(sim_modem_cred_read(8, 4, &stored));
    EXPECT_EQ(stored, "dev-1");
  });
}

TEST(ModemKeyMgmt, ErrorReportsAlreadyOnStayUntouched) {
  run([] {
    start();
    ASSERT_EQ(vlk_modem_at_printf("AT+CMEE=1"), 0);
    sim_modem_at_history_clear();
    ASSERT_EQ(modem_key_mgmt_write(5, MODEM_KEY_MGMT_CRED_TYPE_PSK, "abcd", 4), 0);
    bool exists = false;
    ASSERT_EQ(modem_key_mgmt_exists(5, MODEM_KEY_MGMT_CRED_TYPE_PSK, &exists), 0);
    EXPECT_TRUE(exists);
    // With reports found on, each operation needs two commands instead of four: nothing is
    // switched on and nothing is restored. A restore to 0 here would turn off a setting that the
    // application made itself.
    EXPECT_EQ(sim_modem_at_history(), (strings{"AT+CMEE?", "AT%CMNG=0,5,3,\"abcd\"", "AT+CMEE?", "AT%CMNG=1,5,3"}));
  });
}

TEST(ModemKeyMgmt, WriteWhileOnlineIsRefused) {
  run([] {
    start();
    // The same write succeeds while the modem is offline, so the refusal further down is due to
    // the functional mode alone.
    ASSERT_EQ(modem_key_mgmt_write(9, MODEM_KEY_MGMT_CRED_TYPE_CA_CHAIN, kCa.c_str(), kCa.size()), 0);
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    log_capture::clear();
    EXPECT_EQ(modem_key_mgmt_write(9, MODEM_KEY_MGMT_CRED_TYPE_CA_CHAIN, kCa.c_str(), kCa.size()), -EPERM);
    EXPECT_TRUE(log_capture::contains("Not allowed when LTE connection is active"));
    // Starts at -1 so that a 0 can only have been read from the modem.
    int cmee = -1;
    ASSERT_EQ(vlk_modem_at_scanf("AT+CMEE?", "+CMEE: %d", &cmee), 1);
    EXPECT_EQ(cmee, 0) << "restored after a failure too";
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=4"), 0);
  });
}

// Each row gives the modem's raw answer, the errno value expected from both the write and the
// look-up, and the text expected in the log. A plain ERROR and an unknown code such as 999 both
// end as -EIO, and code 515 translates alike under the CME and the CMS prefix.
TEST(ModemKeyMgmt, ModemErrorsTranslated) {
  struct Case {
    const char *answer;
    int err;
    const char *log;
  };
  static const Case cases[] = {
      {"ERROR\r\n", -EIO, "Phone failure"},
      {"+CME ERROR: 23\r\n", -E2BIG, "Memory failure"},
      {"+CME ERROR: 50\r\n", -EINVAL, "Incorrect parameters in command"},
      {"+CME ERROR: 60\r\n", -ENOEXEC, "System error"},
      {"+CME ERROR: 513\r\n", -ENOENT, "Key not found"},
      {"+CME ERROR: 514\r\n", -EACCES, "Key access refused"},
      {"+CME ERROR: 515\r\n", -ENOMEM, "Key storage memory full"},
      {"+CME ERROR: 519\r\n", -EALREADY, "Key already exists"},
      {"+CME ERROR: 527\r\n", -EINVAL, "Invalid content"},
      {"+CME ERROR: 528\r\n", -ECANCELED, "Not allowed when power off warning is active"},
      {"+CMS ERROR: 515\r\n", -ENOMEM, "Key storage memory full"},
      {"+CME ERROR: 999\r\n", -EIO, "Untranslated CME error 999"},
  };
  // Static, like the table, so that the lambdas can use it without a capture. It must be set
  // before each call, as the handlers read it when a command arrives.
  static const Case *current;
  run([] {
    start();
    // Commands on tag 99 answer the case's text.
    sim_modem_at_register("AT%CMNG=0,99", [](const std::string &) { return std::string(current->answer); });
    sim_modem_at_register("AT%CMNG=1,99", [](const std::string &) { return std::string(current->answer); });
    for (const Case &c : cases) {
      current = &c;
      log_capture::clear();
      EXPECT_EQ(modem_key_mgmt_write(99, MODEM_KEY_MGMT_CRED_TYPE_PSK, "abcd", 4), c.err) << c.answer;
      EXPECT_TRUE(log_capture::contains(c.log)) << c.answer;
      // The look-up returns an error for code 513 as well, although it means that the key was not
      // found. A missing key is reported through the flag only when the modem answers without an
      // error, as in the first test.
      bool exists = true;
      EXPECT_EQ(modem_key_mgmt_exists(99, MODEM_KEY_MGMT_CRED_TYPE_PSK, &exists), c.err) << c.answer;
      EXPECT_TRUE(exists) << "not written on failure";
    }
    sim_modem_at_register("AT%CMNG=0,99", {});
    sim_modem_at_register("AT%CMNG=1,99", {});
  });
}

TEST(ModemKeyMgmt, BadArguments) {
  run([] {
    start();
    EXPECT_EQ(modem_key_mgmt_write(1, MODEM_KEY_MGMT_CRED_TYPE_PSK, nullptr, 4), -EINVAL);
    EXPECT_EQ(modem_key_mgmt_write(1, MODEM_KEY_MGMT_CRED_TYPE_PSK, "abcd", 0), -EINVAL);
    // The only byte counted is the terminating NUL, which leaves no content to write.
    EXPECT_EQ(modem_key_mgmt_write(1, MODEM_KEY_MGMT_CRED_TYPE_PSK, "", 1), -EINVAL);
    EXPECT_EQ(modem_key_mgmt_exists(1, MODEM_KEY_MGMT_CRED_TYPE_PSK, nullptr), -EINVAL);
    // A quote would end the quoted content and pass the rest as further
    // parameters of the command.
    const std::string evil = "abcd\",4,\"x";
    EXPECT_EQ(modem_key_mgmt_write(1, MODEM_KEY_MGMT_CRED_TYPE_PSK, evil.c_str(), evil.size()), -EINVAL);
    // The arguments are checked before the error-report setting is queried, so not even that query
    // may show up in the history.
    EXPECT_TRUE(sim_modem_at_history().empty()) << "nothing reaches the modem";
    EXPECT_TRUE(sim_modem_cred_list().empty());
  });
}

}  // namespace
