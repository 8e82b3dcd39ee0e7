// Modem information against the simulated modem core: every parameter of
// the generic query with its parsed value, the answers it takes apart (IP
// addresses, band list, swapped ICCID digits), buffer-size edges, and the
// scan-based getters with the modem's "no value" answers and their errors.
#include <cstring>
#include <string>

#include "../at_monitor/log_capture.h"
#include "modem_info.h"
#include "modem_test.h"
#include "sim_modem/at.h"
#include "vlk_modem_at.h"

using namespace modem_test;

namespace {

// Starts the library with the scenario, online and with full +CEREG reports.
void start(const std::string &scenario = "{}", bool online = true) {
  // The scenario has to be in place before the library starts, since the simulated core answers
  // from it.
  std::string why;
  ASSERT_TRUE(sim_modem_scenario_load_json(scenario, &why)) << why;
  sim_modem_at_service_install();
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
  if (online) {
    ASSERT_EQ(vlk_modem_at_printf("AT+CEREG=5"), 0);
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    settle();
  }
  // Cleared last, so that a test finds only the log lines it caused itself, not those of the
  // start.
  log_capture::clear();
}

// Reads one parameter with a claimed buffer size, which must not exceed the 128 bytes really
// there. The '#' fill keeps an untouched buffer from passing as an empty string. The result is
// read up to its NUL, so the library has to terminate the text even when it fails.
std::string get(modem_info info, int *rc, size_t size = 100) {
  char buf[128];
  std::memset(buf, '#', sizeof(buf));
  *rc = modem_info_string_get(info, buf, size);
  return buf;
}

// Answers of the custom-command table stand in for modem answers the
// core never gives.
std::string g_canned;
// strncpy fills the rest of the buffer with zeros, so an answer shorter than len is terminated.
// The 0 says that the handler itself worked; whether the command succeeded is left to the text it
// wrote.
int canned(char *buf, size_t len, char *) {
  std::strncpy(buf, g_canned.c_str(), len);
  return 0;
}
vlk_modem_at_cmd_custom g_custom[1];
// Puts a single entry in the table, so a new call replaces the answer before it. The handler runs
// later, when the command is sent, which is why the text is kept at file scope. The length is that
// of cmd alone, 7 for "AT+CRSM".
void canned_answer(const char *cmd, std::string text) {
  g_canned = std::move(text);
  g_custom[0] = {cmd, canned, std::strlen(cmd)};
  ASSERT_EQ(vlk_modem_at_cmd_custom_set(g_custom, 1), 0);
}
// Takes the table away again, so that commands reach the simulated core.
void canned_off() { ASSERT_EQ(vlk_modem_at_cmd_custom_set(nullptr, 0), 0); }

TEST(ModemInfo, EveryParameterThroughTheModem) {
  run([] {
    // The zone counts quarter hours: 8 of them are two hours, so a clock of 12:00 is expected to
    // read 14:00 local time.
    start(R"({"time": {"clock": "24/05/01,12:00:00", "tz": 8}})");
    struct Case {
      modem_info info;
      const char *value;  // nullptr: fails with rc
      int rc;
    };
    const Case cases[] = {
        {MODEM_INFO_RSRP, "50", 0},
        {MODEM_INFO_CUR_BAND, "20", 0},
        {MODEM_INFO_SUP_BAND, "(1,2,3,4,5,8,12,13,17,19,20,25,26,28,66)", 0},
        {MODEM_INFO_AREA_CODE, "0A1B", 0},
        {MODEM_INFO_UE_MODE, "2", 0},
        {MODEM_INFO_OPERATOR, "24407", 0},
        {MODEM_INFO_MCC, nullptr, -EOPNOTSUPP},  // a quoted token read as a number
        {MODEM_INFO_MNC, nullptr, -EOPNOTSUPP},
        {MODEM_INFO_CELLID, "0012BEEF", 0},
        {MODEM_INFO_IP_ADDRESS, "10.0.2.15", 0},
        {MODEM_INFO_UICC, "1", 0},
        {MODEM_INFO_BATTERY, "3700", 0},
        {MODEM_INFO_TEMP, "24", 0},
        {MODEM_INFO_FW_VERSION, "mfw_zt40_1.3.6", 0},
        {MODEM_INFO_ICCID, "8935810123456789012", 0},  // 20 swapped digits, filler dropped
        {MODEM_INFO_LTE_MODE, "1", 0},
        {MODEM_INFO_NBIOT_MODE, "0", 0},
        {MODEM_INFO_GPS_MODE, "1", 0},
        {MODEM_INFO_IMSI, "244070123456789", 0},
        {MODEM_INFO_IMEI, "352656100367872", 0},
        {MODEM_INFO_APN, "internet", 0},
    };
    for (const Case &c : cases) {
      int rc;
      std::string v = get(c.info, &rc);
      if (c.value) {
        // Success returns the length without the NUL: "50" gives 2 and "internet" gives 8.
        EXPECT_EQ(rc, static_cast<int>(std::strlen(c.value))) << c.info;
        EXPECT_EQ(v, c.value) << c.info;
      } else {
        EXPECT_EQ(rc, c.rc) << c.info;
        // A failed read must still leave an empty string, not the '#' fill.
        EXPECT_EQ(v, "") << c.info;
      }
    }
    EXPECT_TRUE(log_capture::contains("Unable to obtain short: -95"));
    int rc;
    std::string t = get(MODEM_INFO_DATE_TIME, &rc);
    EXPECT_EQ(rc, 20);
    // The clock runs on during the test, so characters 13 to 16, the last minute digit and the
    // seconds, are not compared. The whole text has 20 characters: 17 for date and time, then 3
    // for the zone.
    EXPECT_EQ(t.substr(0, 13), "24/05/01,14:0") << "local time of zone +08 (quarter hours): " << t;
    EXPECT_EQ(t.substr(17), "+08");
  });
}

TEST(ModemInfo, BadArgumentsAndFailedCommands) {
  run([] {
    // Without a SIM and offline, the IMSI command is one the core really refuses; the calls before
    // it fail on their arguments.
    start(R"({"info": {"sim": false}})", false);
    char buf[16];
    EXPECT_EQ(modem_info_string_get(MODEM_INFO_IMEI, nullptr, 10), -EINVAL);
    EXPECT_EQ(modem_info_string_get(MODEM_INFO_IMEI, buf, 0), -EINVAL);
    EXPECT_EQ(modem_info_string_get(MODEM_INFO_COUNT, buf, sizeof(buf)), -EINVAL);
    EXPECT_EQ(modem_info_string_get(MODEM_INFO_IMSI, buf, sizeof(buf)), -EIO) << "no SIM: the modem answers ERROR";
    // The buffer is emptied although the command failed, which get() depends on.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(modem_info_params_init(nullptr), -EINVAL);
  });
}

// Each value is read with one byte too few and then with just enough: 5 bytes for "3700", 16 for
// the 15 IMEI digits, 41 for the 40 characters of the band list and 10 for the address. The error
// depends on the parameter: the IMEI gives -ENOMEM, the others -EMSGSIZE.
TEST(ModemInfo, BufferSizeEdges) {
  run([] {
    start();
    int rc;
    get(MODEM_INFO_BATTERY, &rc, 4);
    EXPECT_EQ(rc, -EMSGSIZE) << "four digits leave no room for the NUL";
    EXPECT_EQ(get(MODEM_INFO_BATTERY, &rc, 5), "3700");
    EXPECT_EQ(rc, 4);
    get(MODEM_INFO_IMEI, &rc, 15);
    EXPECT_EQ(rc, -ENOMEM);
    EXPECT_EQ(get(MODEM_INFO_IMEI, &rc, 16), "352656100367872");
    const std::string bands = "(1,2,3,4,5,8,12,13,17,19,20,25,26,28,66)";
    get(MODEM_INFO_SUP_BAND, &rc, bands.size());
    EXPECT_EQ(rc, -EMSGSIZE);
    EXPECT_EQ(get(MODEM_INFO_SUP_BAND, &rc, bands.size() + 1), bands);
    get(MODEM_INFO_IP_ADDRESS, &rc, 9);
    EXPECT_EQ(rc, -EMSGSIZE);
    EXPECT_EQ(get(MODEM_INFO_IP_ADDRESS, &rc, 10), "10.0.2.15");
  });
}

// Temperatures below zero are values the modem reports, not range errors;
// the sign counts against the buffer like a digit.
TEST(ModemInfo, TemperaturesBelowZero) {
  struct Case {
    int temperature;
    size_t size;
    const char *value;  // nullptr: -EMSGSIZE
  };
  // "-12" takes three characters and the NUL, so 4 bytes do, while "-40" fails with 3. Zero is a
  // value like the others and needs 2 bytes.
  const Case cases[] = {{-12, 4, "-12"}, {-40, 3, nullptr}, {0, 2, "0"}, {85, 3, "85"}};
  // The temperature is part of the scenario, so each case needs a kernel run and a start of its
  // own.
  for (const Case &c : cases) {
    run([c] {
      start(R"({"info": {"temperature": )" + std::to_string(c.temperature) + "}}", false);
      int rc;
      std::string v = get(MODEM_INFO_TEMP, &rc, c.size);
      if (c.value) {
        EXPECT_EQ(rc, static_cast<int>(std::strlen(c.value))) << c.temperature;
        EXPECT_EQ(v, c.value);
      } else {
        EXPECT_EQ(rc, -EMSGSIZE) << c.temperature;
      }
    });
  }
}

TEST(ModemInfo, IpAddressesOfSeveralContexts) {
  struct Case {
    const char *contexts;
    const char *value;
    int rc;
  };
  // The return value is again the text length: two addresses joined by ", " give 8 + 2 + 8 = 18. A
  // context with both kinds contributes its IPv4 address only; an IPv6 address appears when it is
  // the only one, with its hex digits in upper case.
  static const Case cases[] = {
      // One without an address (inactive), one with IPv4 and IPv6.
      {R"([{"cid": 0, "active": false}, {"cid": 1, "ipv4": "10.0.0.5", "ipv6": "2001:db8::5"}])", "10.0.0.5", 8},
      {R"([{"cid": 0, "ipv4": "10.1.1.1", "ipv6": ""}, {"cid": 1, "ipv4": "10.2.2.2", "ipv6": ""}])",
       "10.1.1.1, 10.2.2.2", 18},
      {R"([{"cid": 0, "ipv4": "", "ipv6": "2001:db8::7"}])", "2001:DB8::7", 11},
      // Three contexts' lines exceed the 128-byte answer buffer.
      {R"([{"cid": 0, "apn": "a-long-access-point-name"}, {"cid": 1, "apn": "another-long-one"},
           {"cid": 2, "apn": "and-a-third"}])",
       "", -EIO},
  };
  for (const Case &c : cases) {
    // A static needs no capture, so the lambda reaches the case through this pointer.
    static const Case *current;
    current = &c;
    run([] {
      start(std::string(R"({"pdn": {"contexts": )") + current->contexts + "}}");
      int rc;
      EXPECT_EQ(get(MODEM_INFO_IP_ADDRESS, &rc), current->value);
      EXPECT_EQ(rc, current->rc);
    });
  }
}

TEST(ModemInfo, AnswersTheModemCoreNeverGives) {
  run([] {
    start();
    int rc;
    // An answer without "OK\r\n" is never a success of the AT client.
    canned_answer("AT+CGDCONT?", "+CGDCONT: 0,\"IP\",\"internet\",\"10.0.0.1\",0,0\r\n");
    get(MODEM_INFO_IP_ADDRESS, &rc);
    EXPECT_EQ(rc, -EIO);

    canned_answer("AT+CGDCONT?", "OK\r\n");
    EXPECT_EQ(get(MODEM_INFO_IP_ADDRESS, &rc), "");
    EXPECT_EQ(rc, 0) << "no context, no address";

    // Digits are swapped pair by pair: 98, 76, 5F become 89, 67, F5. The F stays because the text
    // is not 20 characters long.
    canned_answer("AT+CRSM", "+CRSM: 144,0,\"98765F\"\r\nOK\r\n");
    EXPECT_EQ(get(MODEM_INFO_ICCID, &rc), "8967F5") << "pairs swapped, no filler dropped at another length";
    // Twenty characters without a filler keep all their digits.
    canned_answer("AT+CRSM", "+CRSM: 144,0,\"98103254769810325476\"\r\nOK\r\n");
    EXPECT_EQ(get(MODEM_INFO_ICCID, &rc), "89012345678901234567");

    // The same kind of list without the parentheses around it is refused.
    canned_answer("AT%XCBAND=?", "%XCBAND: 1,2,3\r\nOK\r\n");
    get(MODEM_INFO_SUP_BAND, &rc);
    EXPECT_EQ(rc, -EFAULT);

    // An empty quoted string is no ICCID, and it has an error of its own.
    canned_answer("AT+CRSM", "+CRSM: 144,0,\"\"\r\nOK\r\n");
    get(MODEM_INFO_ICCID, &rc);
    EXPECT_EQ(rc, -ENOTSUP);
    // The table would otherwise go on answering in the tests that follow.
    canned_off();
  });
}

TEST(ModemInfo, ParamsInit) {
  modem_param_info p;
  // The fill makes a type that the init leaves unset show up as a wrong value. Neither init call
  // here needs a started modem.
  std::memset(&p, 0xEE, sizeof(p));
  ASSERT_EQ(modem_info_params_init(&p), 0);
  EXPECT_EQ(p.network.current_band.type, MODEM_INFO_CUR_BAND);
  EXPECT_EQ(p.network.cellid_hex.type, MODEM_INFO_CELLID);
  EXPECT_EQ(p.network.rsrp.type, MODEM_INFO_RSRP);
  EXPECT_EQ(p.network.apn.type, MODEM_INFO_APN);
  EXPECT_EQ(p.sim.iccid.type, MODEM_INFO_ICCID);
  EXPECT_EQ(p.sim.imsi.type, MODEM_INFO_IMSI);
  EXPECT_EQ(p.device.modem_fw.type, MODEM_INFO_FW_VERSION);
  EXPECT_EQ(p.device.imei.type, MODEM_INFO_IMEI);
  EXPECT_STREQ(p.device.board, "zt4088dk");
  EXPECT_STREQ(p.device.app_name, "N/A");
  // Only the start is compared; what follows the dash is left open.
  EXPECT_EQ(std::string(p.device.app_version).rfind("v1.0.0-", 0), 0u);
  EXPECT_EQ(modem_info_init(), 0);
}

TEST(ModemInfo, Getters) {
  run([] {
    start(R"({"info": {"short_version": "zt40_1.3.6-0123456789abcdef0123456789abcdef",
                       "operator_short": "CVNET", "connstat": [1, 2, 345, 678, 1400, 300]}})");
    char fw[64];
    // 41 bytes is the least size accepted. The version here has 43 characters, so with 41 bytes it
    // is cut to 40 and the call still succeeds; with 64 it comes back whole.
    EXPECT_EQ(modem_info_get_fw_version(fw, 40), -EINVAL);
    EXPECT_EQ(modem_info_get_fw_version(nullptr, 64), -EINVAL);
    ASSERT_EQ(modem_info_get_fw_version(fw, 41), 0);
    EXPECT_EQ(std::string(fw), std::string("zt40_1.3.6-0123456789abcdef0123456789abcdef").substr(0, 40));
    ASSERT_EQ(modem_info_get_fw_version(fw, sizeof(fw)), 0);
    EXPECT_STREQ(fw, "zt40_1.3.6-0123456789abcdef0123456789abcdef");

    int v = 0;
    ASSERT_EQ(modem_info_get_rsrp(&v), 0);
    // The string query gives the index 50 for the default signal. This getter returns dBm, and in
    // the 3GPP mapping index 50 begins at -91.
    EXPECT_EQ(v, -91);
    ASSERT_EQ(modem_info_get_snr(&v), 0);
    EXPECT_EQ(v, 16);
    uint8_t band = 0;
    ASSERT_EQ(modem_info_get_current_band(&band), 0);
    EXPECT_EQ(band, 20);

    char op[65];
    // As with the version, the size is checked before anything is asked: 64 is refused and 65
    // accepted, though "CVNET" is far shorter.
    EXPECT_EQ(modem_info_get_operator(op, 64), -EINVAL);
    ASSERT_EQ(modem_info_get_operator(op, sizeof(op)), 0);
    EXPECT_STREQ(op, "CVNET");

    // Starting from -1 shows that a 0 was really written.
    int tx = -1, rx = -1;
    EXPECT_EQ(modem_info_get_connectivity_stats(nullptr, &rx), -EINVAL);
    ASSERT_EQ(modem_info_get_connectivity_stats(&tx, &rx), 0);
    EXPECT_EQ(tx, 0) << "nothing counted before statistics start";
    EXPECT_EQ(modem_info_connectivity_stats_init(), 0);
    ASSERT_EQ(modem_info_get_connectivity_stats(&tx, &rx), 0);
    // The third and fourth numbers of the scenario's "connstat" list, reported only once the
    // statistics have been started.
    EXPECT_EQ(tx, 345);
    EXPECT_EQ(rx, 678);
    EXPECT_EQ(modem_info_get_rsrp(nullptr), -EINVAL);
    EXPECT_EQ(modem_info_get_snr(nullptr), -EINVAL);
    EXPECT_EQ(modem_info_get_current_band(nullptr), -EINVAL);
  });
}

TEST(ModemInfo, GettersWithoutValues) {
  run([] {
    // 300 does not fit the uint8_t result, so the getter has to report a range error and leave the
    // caller's 7 alone.
    start(R"({"info": {"band": 300}})");
    uint8_t band = 7;
    EXPECT_EQ(modem_info_get_current_band(&band), -ERANGE);
    EXPECT_TRUE(log_capture::contains("Band is out of range"));
    EXPECT_EQ(band, 7);

    // Not registered: no measurement, no band, no operator.
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=4"), 0);
    log_capture::clear();
    int v = 1;
    EXPECT_EQ(modem_info_get_rsrp(&v), -ENOENT);
    EXPECT_EQ(modem_info_get_snr(&v), -ENOENT);
    EXPECT_TRUE(log_capture::contains("No valid SNR"));
    EXPECT_EQ(modem_info_get_current_band(&band), -ENOENT);
    EXPECT_TRUE(log_capture::contains("No valid band"));
    // Both failed getters were given v, and neither may write to it.
    EXPECT_EQ(v, 1);
    char op[80];
    // The getters before this one did log, so the capture is emptied before checking for silence.
    log_capture::clear();
    EXPECT_EQ(modem_info_get_operator(op, sizeof(op)), -EBADMSG) << "\"%XMONITOR: 0\" holds no name";
    EXPECT_TRUE(log_capture::texts().empty()) << "the operator getter logs nothing";
    EXPECT_EQ(modem_info_connectivity_stats_init(), 0);
  });
}

TEST(ModemInfo, ScanErrorsAreMapped) {
  run([] {
    start();
    // The modem stopped: the AT client refuses with -EPERM, passed on.
    ASSERT_EQ(vlk_modem_shutdown(), 0);
    int v;
    char fw[64];
    EXPECT_EQ(modem_info_get_rsrp(&v), -EPERM);
    EXPECT_EQ(modem_info_get_fw_version(fw, sizeof(fw)), -EPERM);
    EXPECT_TRUE(log_capture::contains("Could not get FW version, error: -1"));
    EXPECT_TRUE(log_capture::contains("Could not get signal strength, error: -1"));
    EXPECT_EQ(modem_info_connectivity_stats_init(), -EPERM);
    char buf[32];
    // The string query turns the same refusal into -EIO, where the scan-based getters hand on
    // -EPERM.
    EXPECT_EQ(modem_info_string_get(MODEM_INFO_IMEI, buf, sizeof(buf)), -EIO);
  });
}

TEST(ModemInfo, StatsInitErrorTypeOnly) {
  run([] {
    start();
    // A refusal of the statistics start comes back as its error type.
    sim_modem_at_register("AT%XCONNSTAT=1", [](const std::string &) { return std::string("+CME ERROR: 60\r\n"); });
    // Numeric error reports are switched on, as a +CME ERROR answer presumes.
    ASSERT_EQ(vlk_modem_at_printf("AT+CMEE=1"), 0);
    // The result is positive and leaves out the 60 of the answer, so callers cannot test for
    // negative values alone.
    EXPECT_EQ(modem_info_connectivity_stats_init(), 2);
    // An empty handler removes the override; the success after it comes from the core.
    sim_modem_at_register("AT%XCONNSTAT=1", {});
    EXPECT_EQ(modem_info_connectivity_stats_init(), 0);
  });
}

}  // namespace
