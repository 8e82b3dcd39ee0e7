// The SMS client through the modem library and the simulated modem core:
// registration and its conflicts, listener slots, reception with
// acknowledgement, re-registration, the functional-mode check, and sending
// (number encoding, splitting into parts, the service-centre field).
#include <cstring>
#include <string>
#include <vector>

#include "at_monitor.h"
#include "../at_monitor/log_capture.h"
#include "modem_test.h"
#include "sim_modem/at.h"
#include "sim_modem/sms.h"
#include "sms.h"
#include "vlk_modem_at.h"
#include "vlk_modem_lib.h"

// The client's own monitor entries, declared here so that the tests can read their pause flags.
extern at_monitor_entry sms_at_handler_cmt;
extern at_monitor_entry sms_at_handler_cms;

using namespace modem_test;

namespace {

// A message sent to this number comes back as a received one. Its 12 digits also fix the offsets
// used in parse_part.
constexpr const char *kOwn = "358401234567";

struct received {
  std::string text;
  std::string sender;
  sms_udh_concat concat;
  void *ctx;
};
// Filled by the listener, one entry for each call, and emptied by start().
std::vector<received> g_got;

// Copies text and sender into strings, so the tests can look at them after the callback has
// returned.
void listener(sms_data *const data, void *ctx) {
  g_got.push_back({std::string(reinterpret_cast<const char *>(data->payload), static_cast<size_t>(data->payload_len)),
                   data->header.deliver.originating_address.address_str, data->header.deliver.concatenated, ctx});
}

// Bounded wait for cond, letting the modem and the work queues run.
template <typename F>
bool wait_for(F cond) {
  // Up to 300 rounds of 10 ms, so about three seconds of sleep before giving up. The condition is
  // evaluated again and again and must therefore have no side effects.
  for (int i = 0; i < 300; i++) {
    if (cond()) {
      return true;
    }
    k_msleep(10);
    sim_modem_sync();
  }
  return cond();
}

// A modem online with the given scenario, notifications to the monitors
// and the CFUN hook installed, as the module sets them up.
void start(const std::string &scenario = "{}") {
  // The order matters: scenario and simulated service must be in place before the library starts,
  // and both handlers must be set before the modem goes online, or that first mode change would
  // pass without the hook. The log is cleared last so that tests see only their own messages.
  std::string error;
  ASSERT_TRUE(sim_modem_scenario_load_json(scenario, &error)) << error;
  sim_modem_at_service_install();
  sim_modem_sms_reset();
  g_got.clear();
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
  vlk_modem_at_notif_handler_set(at_monitor_dispatch);
  vlk_modem_at_cfun_handler_set(cfun_callback);
  ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
  log_capture::clear();
}

// Leaves the library unregistered for the next kernel run.
void finish() {
  // There are two listener slots. Unregistering one that is already free does no harm, so tests
  // may call this whatever they have registered.
  sms_unregister_listener(0);
  sms_unregister_listener(1);
  settle();
}

bool paused(const at_monitor_entry &m) { return m.flags & AT_MONITOR_FLAG_PAUSED; }

int send_text(const char *number, const std::string &text) {
  return sms_send(number, reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint16_t>(text.size()),
                  SMS_DATA_TYPE_ASCII);
}

TEST(SmsClient, ListenerSlotsAndRegistration) {
  run([] {
    start();
    EXPECT_TRUE(paused(sms_at_handler_cmt));
    EXPECT_EQ(sms_register_listener(nullptr, nullptr), -EINVAL);
    int a = 1, b = 2;
    EXPECT_EQ(sms_register_listener(listener, &a), 0);
    EXPECT_EQ(sim_modem_sms_cnmi(), (std::vector<int>{3, 2, 0, 0}));
    EXPECT_FALSE(paused(sms_at_handler_cmt));
    EXPECT_FALSE(paused(sms_at_handler_cms));
    EXPECT_EQ(sms_register_listener(listener, &b), 1);
    // Slots 0 and 1 are taken, so a third listener is refused.
    EXPECT_EQ(sms_register_listener(listener, nullptr), -ENOSPC);
    sms_unregister_listener(0);
    // Slot 7 does not exist; the call must leave the remaining registration alone.
    sms_unregister_listener(7);
    EXPECT_EQ(sim_modem_sms_cnmi(), (std::vector<int>{3, 2, 0, 0})) << "one listener left";
    EXPECT_EQ(sms_register_listener(listener, &a), 0) << "the freed slot comes back";

    // Both listeners get every message, each with its context.
    ASSERT_EQ(send_text(kOwn, "to both"), 0);
    ASSERT_TRUE(wait_for([] { return g_got.size() == 2; }));
    // Listeners are called in slot order, not in order of registration: the first one was
    // registered again after the second but took slot 0 back.
    EXPECT_EQ(g_got[0].ctx, &a);
    EXPECT_EQ(g_got[1].ctx, &b);

    sms_unregister_listener(0);
    sms_unregister_listener(1);
    // Only the removal of the last listener ends the registration with the modem and pauses the
    // monitors.
    EXPECT_EQ(sim_modem_sms_cnmi(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_TRUE(paused(sms_at_handler_cmt));
    EXPECT_TRUE(paused(sms_at_handler_cms));
    finish();
  });
}

TEST(SmsClient, AnotherClientRefusesRegistration) {
  run([] {
    start(R"({"sms": {"other_client": true}})");
    EXPECT_EQ(sms_register_listener(listener, nullptr), -EBUSY);
    EXPECT_TRUE(log_capture::contains("Only one SMS client can be registered"));
    EXPECT_TRUE(paused(sms_at_handler_cmt));
    finish();
  });
}

TEST(SmsClient, FailedRegistrationPausesMonitors) {
  run([] {
    start();
    sim_modem_sms_fail_next("AT+CNMI=3", "+CMS ERROR: 500\r\n");
    // A CMS error comes back as type 3 in the upper half and the code in the lower: 3 * 65536 +
    // 500 = 197108, the number in the log text below.
    EXPECT_EQ(sms_register_listener(listener, nullptr), (3 << 16) | 500);
    EXPECT_TRUE(paused(sms_at_handler_cmt));
    EXPECT_TRUE(log_capture::contains("Unable to register a new SMS client, err: 197108"));
    // Two values instead of four cannot be parsed, which gives -EBADMSG.
    sim_modem_sms_fail_next("AT+CNMI?", "+CNMI: 0,0\r\nOK\r\n");
    EXPECT_EQ(sms_register_listener(listener, nullptr), -EBADMSG);
    // The prepared answers are used up after one command each. Getting slot 0 now also shows that
    // neither failed attempt kept a slot.
    EXPECT_EQ(sms_register_listener(listener, nullptr), 0);
    finish();
  });
}

TEST(SmsClient, LoopbackMessageArrivesAndIsAcknowledged) {
  run([] {
    start();
    ASSERT_EQ(sms_register_listener(listener, nullptr), 0);
    ASSERT_EQ(send_text("+358401234567", "hello"), 0);
    // After the empty centre field come 01 for the submit type, reference 00, 0C for 12 digits and
    // type 91. The digits are swapped in pairs, so 35 84 becomes 53 48. Two zero octets follow,
    // then 05 for the number of characters and "hello" packed into five octets.
    EXPECT_EQ(sim_modem_sms_submitted(),
              (std::vector<std::string>{"0001000C91534810325476000005E8329BFD06"}))
        << "SMS-SUBMIT with an empty service-centre field, type 91, swapped digits, DCS 0";
    ASSERT_TRUE(wait_for([] { return g_got.size() == 1 && sim_modem_sms_acks() == 1; }));
    EXPECT_EQ(g_got[0].text, "hello");
    EXPECT_EQ(g_got[0].sender, kOwn);

    // Several waiting messages go out one per acknowledgement, in order.
    for (const char *m : {"one", "two", "three"}) {
      sim_modem_sms_deliver(sim_modem_sms_deliver_pdu("4930123", 0x00, "", {m, m + std::strlen(m)}));
    }
    ASSERT_TRUE(wait_for([] { return g_got.size() == 4; }));
    EXPECT_EQ(g_got[1].text, "one");
    EXPECT_EQ(g_got[2].text, "two");
    EXPECT_EQ(g_got[3].text, "three");
    // One acknowledgement for "hello" and three for the messages just delivered.
    EXPECT_TRUE(wait_for([] { return sim_modem_sms_acks() == 4; }));
    finish();
  });
}

TEST(SmsClient, UndecodableMessageIsAcknowledgedOnly) {
  run([] {
    start();
    ASSERT_EQ(sms_register_listener(listener, nullptr), 0);
    // Ends right after the data coding octet, so the time stamp and the text are missing.
    sim_modem_sms_notify_pdu("0004039121F30008");  // cut short
    // The modem holds the next message back until the current one is acknowledged, so one that
    // cannot be decoded must be acknowledged too, or it would block all later ones.
    ASSERT_TRUE(wait_for([] { return sim_modem_sms_acks() == 1; }));
    sim_modem_sms_notify_pdu("XYZ1");
    ASSERT_TRUE(wait_for([] { return sim_modem_sms_acks() == 2; }));
    // Lets pending work finish first, so that a late call of the listener would still be noticed.
    settle();
    EXPECT_TRUE(g_got.empty());
    EXPECT_TRUE(log_capture::contains("Invalid hex character found in buffer: XYZ1"));
    finish();
  });
}

TEST(SmsClient, DroppedClientIsRegisteredAgain) {
  run([] {
    start();
    ASSERT_EQ(sms_register_listener(listener, nullptr), 0);
    sim_modem_sms_drop_client();
    ASSERT_TRUE(wait_for([] { return sim_modem_sms_cnmi() == std::vector<int>{3, 2, 0, 0}; }));
    EXPECT_TRUE(log_capture::contains("Modem unregistered the SMS client, performing re-registration"));
    // No listener is registered again here: the message arrives only if the old one was kept
    // through the re-registration.
    ASSERT_EQ(send_text(kOwn, "still here"), 0);
    ASSERT_TRUE(wait_for([] { return g_got.size() == 1; }));

    // A failing re-registration drops the listeners.
    sim_modem_sms_fail_next("AT+CNMI=3", "ERROR\r\n");
    sim_modem_sms_drop_client();
    // A plain ERROR is type 1 with code 0, so the result is 1 * 65536 = 65536.
    ASSERT_TRUE(wait_for([] { return log_capture::contains("Unable to re-register SMS client, err: 65536"); }));
    EXPECT_TRUE(paused(sms_at_handler_cmt));
    EXPECT_EQ(sms_register_listener(listener, nullptr), 0) << "slot 0 is free again";
    EXPECT_EQ(sms_register_listener(listener, nullptr), 1);
    finish();
  });
}

TEST(SmsClient, FunctionalModeChangeChecksRegistration) {
  run([] {
    start();
    ASSERT_EQ(sms_register_listener(listener, nullptr), 0);
    sim_modem_at_history_clear();
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=4"), 0);
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    // Going offline with mode 4 causes no check; only the change to mode 1 is followed by the
    // query. As that finds the client still registered, no new registration is sent.
    EXPECT_EQ(sim_modem_at_history(), (std::vector<std::string>{"AT+CFUN=4", "AT+CFUN=1", "AT+CNMI?"}));
    // A modem that lost the client is registered anew.
    sim_modem_sms_fail_next("AT+CNMI?", "+CNMI: 0,0,0,0\r\nOK\r\n");
    sim_modem_at_history_clear();
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=21"), 0);
    EXPECT_EQ(sim_modem_at_history(), (std::vector<std::string>{"AT+CFUN=21", "AT+CNMI?", "AT+CNMI=3,2,0,0"}));
    finish();
  });
}

// A registration check after a functional-mode change that fails ends the
// registration: both monitors are paused with it.
TEST(SmsClient, FailedFunctionalModeCheckPausesMonitors) {
  // The first answer is an error from the modem, the second one that cannot be parsed. Each gets a
  // kernel run of its own.
  for (const char *answer : {"ERROR\r\n", "+CNMI: 0,0\r\nOK\r\n"}) {
    SCOPED_TRACE(answer);
    run([answer] {
      start();
      ASSERT_EQ(sms_register_listener(listener, nullptr), 0);
      // Makes sure that the monitor was active, so the pause below comes from the failed check.
      ASSERT_FALSE(paused(sms_at_handler_cmt));
      sim_modem_sms_fail_next("AT+CNMI?", answer);
      // The mode change itself still returns 0: the outcome of the check does not alter the result
      // of the command.
      ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
      EXPECT_TRUE(paused(sms_at_handler_cmt));
      EXPECT_TRUE(paused(sms_at_handler_cms));
      finish();
    });
  }
}

// The registration check runs from a listener's registration and from the
// functional-mode hook, which holds the AT client's mutex: both take their
// locks in one order, so a third actor cannot deadlock them.
TEST(SmsClient, RegistrationAndFunctionalModeHookTakeLocksInOneOrder) {
  run([] {
    start();
    // Started after the set-up, so only the locks taken by the steps below are recorded.
    rtos_mutex_order_check_start();
    ASSERT_EQ(sms_register_listener(listener, nullptr), 0);
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
    sms_unregister_listener(0);
    ASSERT_EQ(sms_register_listener(listener, nullptr), 0);
    // Makes the hook register the client itself, the path on which it takes the most locks after
    // the AT client's own mutex.
    sim_modem_sms_fail_next("AT+CNMI?", "+CNMI: 0,0,0,0\r\nOK\r\n");
    ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=21"), 0);
    EXPECT_EQ(sim_modem_sms_cnmi(), (std::vector<int>{3, 2, 0, 0}));
    EXPECT_EQ(rtos_mutex_order_inversions(), 0u);
    rtos_mutex_order_check_stop();
    finish();
  });
}

TEST(SmsClient, UnregisteringPausesEvenOnModemError) {
  run([] {
    start();
    ASSERT_EQ(sms_register_listener(listener, nullptr), 0);
    sim_modem_sms_fail_next("AT+CNMI=0", "ERROR\r\n");
    sms_unregister_listener(0);
    EXPECT_TRUE(paused(sms_at_handler_cmt));
    EXPECT_TRUE(paused(sms_at_handler_cms));
    // The refused command left the client registered in the modem, so the test ends that
    // registration by hand.
    ASSERT_EQ(vlk_modem_at_printf("AT+CNMI=0,0,0,0"), 0);
    finish();
  });
}

TEST(SmsSubmit, NumberAndArgumentErrors) {
  run([] {
    start();
    const uint8_t hi[] = {'h', 'i'};
    ASSERT_EQ(sms_send("+12345", hi, 2, SMS_DATA_TYPE_ASCII), 0);
    // Five digits are an odd number, so the last one is paired with a filler: 12345 becomes 21 43
    // F5. The octet 05 before the type still counts digits, not octets.
    EXPECT_EQ(sim_modem_sms_submitted().back(), "0001000591" "2143F5" "0000" "02" "E834");
    EXPECT_EQ(sms_send(nullptr, hi, 2, SMS_DATA_TYPE_ASCII), -EINVAL);
    EXPECT_EQ(sms_send("", hi, 2, SMS_DATA_TYPE_ASCII), -EINVAL);
    EXPECT_EQ(sms_send("+", hi, 2, SMS_DATA_TYPE_ASCII), -EINVAL);
    // 21 digits, one more than the limit; in the next call the plus sign is not counted.
    EXPECT_EQ(sms_send("123456789012345678901", hi, 2, SMS_DATA_TYPE_ASCII), -EINVAL);
    EXPECT_EQ(sms_send("+12345678901234567890", hi, 2, SMS_DATA_TYPE_ASCII), 0) << "20 digits after the plus";
    // 0x1A is Ctrl-Z, which ends the PDU in the AT dialogue. The literal is split because a hex
    // escape would otherwise swallow the digits 3 and 4.
    EXPECT_EQ(sms_send("12\x1a" "34", hi, 2, SMS_DATA_TYPE_ASCII), -EINVAL) << "only digits reach the PDU";
    EXPECT_EQ(sms_send("123", nullptr, 2, SMS_DATA_TYPE_ASCII), -EINVAL);
    // One septet more than a single message holds. Text given as GSM septets is refused at that
    // point, whereas ASCII text is split into parts.
    std::vector<uint8_t> septets(161, 0x41);
    EXPECT_EQ(sms_send("123", septets.data(), 161, SMS_DATA_TYPE_GSM7BIT), -E2BIG);
    const uint8_t gsm[] = {0x00, 0x1B, 0x65};  // "@€" in the GSM alphabet
    ASSERT_EQ(sms_send("123", gsm, 3, SMS_DATA_TYPE_GSM7BIT), 0);
    // The three septets are packed as they were given: the leading 0x00 counts as a character, not
    // as the end of the text, and the escape pair stays as it is. A number without a plus is also
    // sent with type 91.
    EXPECT_EQ(sim_modem_sms_submitted().back(), "000100039121F3" "0000" "03" "804D19");
    // The modem's error answer comes back as the result.
    sim_modem_sms_fail_next("AT+CMGS", "+CMS ERROR: 38\r\n");
    // Type 3 and code 38, so 196608 + 38 = 196646.
    EXPECT_EQ(sms_send("123", hi, 2, SMS_DATA_TYPE_ASCII), (3 << 16) | 38);
    EXPECT_TRUE(log_capture::contains("+CMS ERROR: 38"));
    finish();
  });
}

// The parts of a submitted concatenated PDU to the own number (12 digits).
struct part {
  std::string first, udh;
  int udl;
};
// Offsets count hex digits, two per octet: centre field at 0, first octet at 2, reference at 4,
// number length and type at 6 and 8, the 12 swapped digits at 10, two octets at 22, the data
// length at 26 and the six-octet header at 28. They hold only with an empty centre field and a
// 12-digit number.
part parse_part(const std::string &pdu) {
  return {pdu.substr(2, 2), pdu.substr(28, 12), std::stoi(pdu.substr(26, 2), nullptr, 16)};
}

TEST(SmsSubmit, LongTextsBecomeConcatenatedParts) {
  run([] {
    start();
    ASSERT_EQ(sms_register_listener(listener, nullptr), 0);
    ASSERT_EQ(send_text(kOwn, std::string(160, 'a')), 0);
    EXPECT_EQ(sim_modem_sms_submitted().size(), 1u);
    EXPECT_TRUE(sim_modem_sms_cmms().empty());
    // The bracket is in the extension table of the GSM alphabet and takes an escape and a second
    // septet, so 80 of them just fill one message.
    ASSERT_EQ(send_text(kOwn, std::string(80, '[')), 0) << "160 septets with the escapes";
    EXPECT_EQ(sim_modem_sms_submitted().size(), 2u);

    // 161 characters no longer fit one message. A part has room for 153 beside its header, so the
    // first gets all of the b's and the second the 8 c's.
    ASSERT_EQ(send_text(kOwn, std::string(153, 'b') + std::string(8, 'c')), 0);
    auto sent = sim_modem_sms_submitted();
    ASSERT_EQ(sent.size(), 4u);
    // The modem is told that more messages follow before the parts go out, and the setting is put
    // back to 0 at the end. Single messages leave it alone.
    EXPECT_EQ(sim_modem_sms_cmms(), (std::vector<int>{1, 0}));
    const part p1 = parse_part(sent[2]);
    const part p2 = parse_part(sent[3]);
    // 01 for a submit plus 0x40, the flag that the data begins with a header.
    EXPECT_EQ(p1.first, "41");
    // Header length 05, element 00 with length 03, then the message reference 01, two parts in
    // total and part number 01.
    EXPECT_EQ(p1.udh, "050003010201");
    EXPECT_EQ(p2.udh, "050003010202");
    EXPECT_EQ(p1.udl, 160) << "7 header septets and 153 characters";
    EXPECT_EQ(p2.udl, 15);
    EXPECT_NE(sent[2].substr(4, 2), sent[3].substr(4, 2)) << "each part has its own message reference";

    // 81 brackets need 162 septets, two over the limit, although there are far fewer than 160
    // characters.
    ASSERT_EQ(send_text(kOwn, std::string(81, '[')), 0);
    sent = sim_modem_sms_submitted();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(parse_part(sent[4]).udh, "050003020201") << "the next message has a new reference";
    EXPECT_EQ(parse_part(sent[5]).udh, "050003020202");

    // What came back: two whole messages, then the parts.
    ASSERT_TRUE(wait_for([] { return g_got.size() == 6; }));
    EXPECT_EQ(g_got[0].text, std::string(160, 'a'));
    EXPECT_EQ(g_got[1].text, std::string(80, '['));
    EXPECT_EQ(g_got[2].text, std::string(153, 'b'));
    EXPECT_TRUE(g_got[2].concat.present);
    EXPECT_EQ(g_got[2].concat.ref_number, 1);
    EXPECT_EQ(g_got[2].concat.total_msgs, 2);
    EXPECT_EQ(g_got[2].concat.seq_number, 1);
    EXPECT_EQ(g_got[3].text, std::string(8, 'c'));
    EXPECT_EQ(g_got[3].concat.seq_number, 2);
    // Only the joined text is compared, so the test does not fix where between the brackets the
    // split falls.
    EXPECT_EQ(g_got[4].text + g_got[5].text, std::string(81, '['));

    // A failing part stops the message; the next one takes a new reference.
    sim_modem_sms_fail_next("AT+CMGS", "+CMS ERROR: 500\r\n");
    EXPECT_EQ(send_text(kOwn, std::string(200, 'd')), (3 << 16) | 500);
    // Still six: the failed first part is not counted, and the second was never sent.
    EXPECT_EQ(sim_modem_sms_submitted().size(), 6u);
    ASSERT_EQ(send_text(kOwn, std::string(300, 'e')), 0);
    sent = sim_modem_sms_submitted();
    ASSERT_EQ(sent.size(), 8u);
    // 300 characters make two parts of 153 and 147. The reference is 04 because the failed message
    // had already used up 03.
    EXPECT_EQ(parse_part(sent[6]).udh, "050003040201");
    finish();
  });
}

TEST(SmsSubmit, ServiceCentreFieldFromTheSim) {
  // Common end of both complete records, with the same centre number in each. What differs is the
  // octet just before it: FD where the centre counts as present, FF where it does not.
  const std::string tail = "FFFFFFFFFFFFFFFFFFFFFFFF" "07915348502000F0FFFFFFFF" "0000FF";
  struct Case {
    const char *name;
    std::string sms;
    std::string sca;
  } cases[] = {
      {"ordinary SIM", R"("ef_ad": "00000003")", "00"},
      {"no EF AD", R"("ef_ad": false)", "00"},
      {"type-approval SIM with a centre", R"("ef_ad": "80000003", "ef_smsp": "FFFFFD)" + tail + "\"", "00"},
      {"type-approval SIM without a centre", R"("ef_ad": "81000003", "ef_smsp": "FFFFFF)" + tail + "\"", "0291F7"},
      {"type-approval SIM, record too short", R"("ef_ad": "80", "ef_smsp": "FFFD00")", "0291F7"},
      {"type-approval SIM, no record", R"("ef_ad": "80", "ef_smsp": false)", "0291F7"},
  };
  run([&] {
    for (const Case &c : cases) {
      start("{\"sms\": {" + c.sms + "}}");
      ASSERT_EQ(send_text("123", "x"), 0) << c.name;
      const std::string pdu = sim_modem_sms_submitted().back();
      // The comparison takes in the 01 that follows the field, so a centre field longer than
      // expected fails as well.
      EXPECT_EQ(pdu.substr(0, c.sca.size() + 2), c.sca + "01") << c.name;
      // All cases share one kernel run and start() initialises the library each time, so it has to
      // be shut down in between.
      ASSERT_EQ(vlk_modem_shutdown(), 0);
    }
    start(R"({"sms": {"ef_ad": false}})");
    ASSERT_EQ(send_text("123", "x"), 0);
    // 106 and 130 are 6A and 82 in hex, the card's status for a file that was not found. The
    // failed read shows up in the log only; the send above still returned 0.
    EXPECT_TRUE(log_capture::contains("Failed to read UICC EFSMSP (ret=2, crsm_sw1=106, crsm_sw2=130): "));
    finish();
  });
}

}  // namespace
