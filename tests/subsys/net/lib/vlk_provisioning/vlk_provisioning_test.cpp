// The provisioning client frame against the simulated modem core: init
// and trigger errors, the "provisioning" settings, the CGEV connection
// state seen through the functional-mode wait, a run without valid modem
// time, and the root CA installed only into an empty tag.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../../../lib/at_monitor/log_capture.h"
#include "at_monitor.h"
#include "modem_test.h"
#include "prov_test.h"
#include "rtos/settings.h"
#include "sim_modem/at.h"
#include "sim_modem/sock.h"
#include "vlk_modem_at.h"
#include "vlk_provisioning.h"
#include "vlk_provisioning_coap.h"

using namespace prov_test;
using namespace modem_test;

// Calls the provisioning client directly and judges it by return codes, callback events, log
// lines, and the AT commands and credentials the simulated modem holds. The bodies run inside
// run() and begin with start(), which brings up modem and library and then wipes what that left
// behind. Events gather in g_events, which the tests share. Several tests walk a sequence in which
// a step starts from the state the previous one left, so the order is part of the expectation.
FLASH_RAM_DEFINE(prov_client_test_flash, FLASH_CONTROLLER_NAME, &prov_test::g_flash_data);

namespace {

std::vector<int> g_events;
void on_event(const vlk_provisioning_callback_data *d) { g_events.push_back(d->type); }

void start() {
  vlk_provisioning_test_reset();
  sim_modem_sock_install();
  sim_modem_at_service_install();
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
  EXPECT_EQ(at_monitor_sys_init(), 0);
  ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
  settle();
  settings_test_reset();
  memset(g_flash_mem, 0xFF, sizeof(g_flash_mem));
  // The clearing comes last because the bring-up above sends AT commands itself, such as
  // AT+CFUN=1, which would otherwise count in a test's look at the history.
  g_events.clear();
  sim_modem_at_history_clear();
  log_capture::clear();
}

struct stored {
  std::string value;
  bool fail;
};
// Plays the settings backend's read callback: a negative errno on failure, else the number of
// bytes copied, at most len. No terminator is appended, so the handler gets bare bytes.
ssize_t read_stored(void *arg, void *data, size_t len) {
  auto *s = static_cast<stored *>(arg);
  if (s->fail) return -EIO;
  const size_t n = std::min(len, s->value.size());
  memcpy(data, s->value.data(), n);
  return static_cast<ssize_t>(n);
}

TEST(ProvClient, InitAndTriggerErrors) {
  run([] {
    start();
    EXPECT_EQ(vlk_provisioning_trigger_manually(), -EFAULT);
    EXPECT_EQ(vlk_provisioning_init(nullptr), -EINVAL);
    EXPECT_TRUE(log_capture::contains("Callback handler is NULL"));
    EXPECT_EQ(vlk_provisioning_init(on_event), 0);
    EXPECT_EQ(vlk_provisioning_init(on_event), -EALREADY);
    EXPECT_TRUE(log_capture::contains("Already initialized"));
    k_sleep(K_MSEC(10));
    EXPECT_TRUE(g_events.empty()) << "settings initialised without a fatal error";
  });
}

TEST(ProvClient, SettingsHandler) {
  struct Case {
    const char *key;
    std::string value;
    bool fail;
    int ret;
    int64_t interval;
  };
  // The rows share the client's state and run in order; interval is what the getter returns after
  // the call, so a refused value has to leave the former one. The 3600 row is followed by two
  // failing rows that still expect 3600. Hexadecimal is accepted: 0x3C is 3 * 16 + 12 = 60.
  static const Case cases[] = {
      {"interval-sec", "0x3C", false, 0, 60},
      {"interval-sec", "", false, 0, 86400},
      {"interval-sec", "-5", false, -EINVAL, 86400},
      {"interval-sec", "12abc", false, -EINVAL, 86400},
      {"interval-sec", "3600", false, 0, 3600},
      {"interval-sec", std::string(20, '1'), false, -ENOMEM, 3600},
      {"interval-sec", "7", true, -EIO, 3600},
      {"interval", "120", false, 0, 120}, /* a prefix of the name selects it */
      {"other", "1", false, -ENOENT, 120},
  };
  run([] {
    start();
    // read_stored would dereference the null arg, so this passes only if the handler turns down a
    // null key before it reads.
    EXPECT_EQ(vlk_provisioning_set(nullptr, 0, read_stored, nullptr), -ENOENT);
    for (const Case &c : cases) {
      stored s{c.value, c.fail};
      EXPECT_EQ(vlk_provisioning_set(c.key, c.value.size(), read_stored, &s), c.ret) << c.key << "=" << c.value;
      EXPECT_EQ(vlk_provisioning_interval_get(), c.interval) << c.key << "=" << c.value;
    }
    EXPECT_TRUE(log_capture::contains("Invalid interval value: -5"));

    stored big{std::string(46, 'c'), false};
    // The refused id must not stay in memory: the next call could not store abc-1 otherwise, as an
    // id already held is kept.
    EXPECT_EQ(vlk_provisioning_set("after-correlation-id", 46, read_stored, &big), -ENOMEM);
    stored id{"abc-1", false};
    EXPECT_EQ(vlk_provisioning_set("after-correlation-id", 5, read_stored, &id), 0);
    EXPECT_STREQ(vlk_provisioning_latest_corr_id, "abc-1");
    // One already in memory is not replaced by the stored one.
    stored other{"zzz", false};
    EXPECT_EQ(vlk_provisioning_set("after-correlation-id", 3, read_stored, &other), 0);
    EXPECT_STREQ(vlk_provisioning_latest_corr_id, "abc-1");
  });
}

TEST(ProvClient, CgevDecidesTheConnectionWait) {
  run([] {
    start();
    // DONE names no modem state to wait for, and the second call has no callback to tell.
    EXPECT_EQ(vlk_provisioning_notify_event_and_wait_for_modem_state(3, VLK_PROVISIONING_EVENT_DONE, on_event),
              -EINVAL);
    EXPECT_EQ(vlk_provisioning_notify_event_and_wait_for_modem_state(3, VLK_PROVISIONING_EVENT_NEED_LTE_ACTIVATED,
                                                                     nullptr),
              -EINVAL);
    struct Step {
      const char *notif;
      int wait;
    };
    // start() left the modem in mode 1, so the result turns on the connection state, which carries
    // over between rows. PDN ACT 1 still times out because the detach before it stands; only an
    // activation of context 0 ends the wait.
    const Step steps[] = {
        {"+CGEV: NW DETACH", -ETIMEDOUT},
        {"+CGEV: ME PDN ACT 1", -ETIMEDOUT}, /* another context */
        {"+CGEV: ME PDN ACT 0", 0},
        {"+CGEV: ME PDN DEACT 0", -ETIMEDOUT},
        {"+CGEV: EXCEPTION", -ETIMEDOUT},
        {"+CGEV:   ME PDN ACT 0,1", 0},
    };
    for (const Step &s : steps) {
      sim_modem_at_notify(std::string(s.notif) + "\r\n");
      // The notification has to pass through the monitor before the wait starts, or the wait could
      // judge the previous row's state.
      settle();
      k_sleep(K_MSEC(50));
      EXPECT_EQ(vlk_provisioning_notify_event_and_wait_for_modem_state(3, VLK_PROVISIONING_EVENT_NEED_LTE_ACTIVATED,
                                                                       on_event),
                s.wait)
          << s.notif;
    }
    // Offline wait: the modem goes to mode 4 when the event is seen.
    g_events.clear();
    EXPECT_EQ(vlk_provisioning_notify_event_and_wait_for_modem_state(
                  3, VLK_PROVISIONING_EVENT_NEED_LTE_DEACTIVATED,
                  [](const vlk_provisioning_callback_data *d) {
                    g_events.push_back(d->type);
                    EXPECT_EQ(vlk_modem_at_printf("AT+CFUN=4"), 0);
                  }),
              0);
    EXPECT_EQ(g_events, std::vector<int>{VLK_PROVISIONING_EVENT_NEED_LTE_DEACTIVATED});
  });
}

TEST(ProvClient, ConnectionWaitWithoutCgevAsksTheModem) {
  run([] {
    start();
    // Offline, and no "+CGEV" since start: the wait is not over until the
    // modem has its packet data connection.
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=4"), 0);
    settle();
    // on_event only records, so nothing switches the modem on and the wait runs out. The same call
    // passes below because its callback sends AT+CFUN=1 itself.
    EXPECT_EQ(vlk_provisioning_notify_event_and_wait_for_modem_state(3, VLK_PROVISIONING_EVENT_NEED_LTE_ACTIVATED,
                                                                     on_event),
              -ETIMEDOUT);
    EXPECT_TRUE(log_capture::contains("Timeout waiting for the desired functional mode"));
    EXPECT_EQ(vlk_provisioning_notify_event_and_wait_for_modem_state(
                  3, VLK_PROVISIONING_EVENT_NEED_LTE_ACTIVATED,
                  [](const vlk_provisioning_callback_data *) { EXPECT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0); }),
              0);
  });
}

TEST(ProvClient, RunWithoutValidTimeFailsAfterSixtySeconds) {
  run([] {
    start();
    sim_modem_at_registration_set(0);
    ASSERT_EQ(vlk_provisioning_init(on_event), 0);
    const int64_t t0 = k_uptime_get();
    ASSERT_EQ(vlk_provisioning_trigger_manually(), 0);
    // Ends at the third event; 200 rounds bound the loop should the run never finish, well past
    // the 60 seconds expected.
    for (int i = 0; i < 200 && g_events.size() < 3; i++) {
      k_sleep(K_SECONDS(1));
    }
    EXPECT_GE(k_uptime_get() - t0, 60000);
    EXPECT_EQ(g_events, (std::vector<int>{VLK_PROVISIONING_EVENT_START, VLK_PROVISIONING_EVENT_FAILED_NO_VALID_DATETIME,
                                          VLK_PROVISIONING_EVENT_STOP}));
    int cclk = 0;
    // Each comparison adds 0 or 1, so cclk counts the clock queries; 60 of them over at least
    // 60000 ms is at most about one a second.
    for (const std::string &l : sim_modem_at_history()) cclk += l == "AT%CCLK?";
    EXPECT_EQ(cclk, 60);
    EXPECT_TRUE(log_capture::contains("Failed to get valid modem time, err -116"));
  });
}

TEST(ProvClient, RootCaInstalledOnlyIntoAnEmptyTag) {
  run([] {
    start();
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=4"), 0); /* as right after the modem's start */
    sim_modem_cred_clear();
    vlk_provisioning_on_modem_init(-5, nullptr);
    EXPECT_TRUE(log_capture::contains("Modem library init error: -5"));
    std::string ca;
    EXPECT_FALSE(sim_modem_cred_read(CONFIG_VLK_PROVISIONING_ROOT_CA_SEC_TAG, SIM_MODEM_CRED_CA_CHAIN, &ca));

    vlk_provisioning_on_modem_init(0, nullptr);
    ASSERT_TRUE(sim_modem_cred_read(CONFIG_VLK_PROVISIONING_ROOT_CA_SEC_TAG, SIM_MODEM_CRED_CA_CHAIN, &ca));
    EXPECT_EQ(ca, std::string(cert_coap_root_ca_pem, cert_coap_root_ca_pem_size));

    ASSERT_EQ(sim_modem_cred_write(CONFIG_VLK_PROVISIONING_ROOT_CA_SEC_TAG, SIM_MODEM_CRED_CA_CHAIN, "other"), 0);
    sim_modem_at_history_clear();
    vlk_provisioning_on_modem_init(0, nullptr);
    ASSERT_TRUE(sim_modem_cred_read(CONFIG_VLK_PROVISIONING_ROOT_CA_SEC_TAG, SIM_MODEM_CRED_CA_CHAIN, &ca));
    EXPECT_EQ(ca, "other");
    // rfind with position 0 yields 0 only when the line begins with the prefix. Together with the
    // cleared history this shows that no write was even tried, which the unchanged value alone
    // would not.
    for (const std::string &l : sim_modem_at_history()) EXPECT_NE(l.rfind("AT%CMNG=0", 0), 0u) << l;
  });
}

}  // namespace
