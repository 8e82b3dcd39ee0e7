// The provisioning codec: command lists decoded and refused (bad, truncated,
// oversized), response lists encoded byte for byte, and batches run
// against the simulated modem core with the settings store on the chip's
// flash: functional-mode events, ignored CME errors, answer buffers that
// grow, key generation, settings writes that fail half-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../../../../lib/at_monitor/log_capture.h"
#include "modem_test.h"
#include "prov_test.h"
#include "rtos/settings.h"
#include "sim_modem/at.h"
#include "vlk_modem_at.h"
#include "vlk_provisioning_codec.h"

using namespace prov_test;
using namespace modem_test;

// Tests the CBOR functions directly, then runs whole batches through the codec against the
// simulated modem. An execution test calls start() inside run(), registers stub AT commands where
// it needs a fixed answer, and passes a hand-built list to run_batch(), which points the shared
// g_ctx at g_out and g_at. decode_rsps() then turns the reply in g_out back into records, while
// the AT history, g_events and the captured log show what happened on the way. The next batch
// overwrites g_out and g_ctx, so results have to be read before it.
FLASH_RAM_DEFINE(prov_test_flash, FLASH_CONTROLLER_NAME, &prov_test::g_flash_data);

namespace {

/* ------------------------------------------------------------ decoding */

TEST(ProvCbor, DecodesAllThreeCommandKinds) {
  // The three commands cover types 0, 1 and 2 in that order, and the pair "a/b" has an empty value
  // to show that a zero-length string is accepted.
  const bytes list = arr({at_cmd("c1", "%CMNG", "0,42,0,\"x\"", {513, 527}),
                          cfg_cmd("c2", {{"provisioning/interval-sec", "60"}, {"a/b", ""}}), fin_cmd("c3")});
  commands cmds;
  size_t used = 0;
  ASSERT_EQ(cbor_decode_commands(list.data(), list.size(), &cmds, &used), 0);
  EXPECT_EQ(used, list.size());
  ASSERT_EQ(cmds.commands_command_m_count, 3u);
  const command &a = cmds.commands_command_m[0];
  // Decoded strings are a pointer and a length without a terminator, so they have to be built with
  // the length.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.command_correlation_m.value), a.command_correlation_m.len), "c1");
  ASSERT_EQ(a.command_union_choice, command::command_union_at_command_m_c);
  const at_command &at = a.command_union_at_command_m;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(at.at_command_set_command.value), at.at_command_set_command.len),
            "%CMNG");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(at.at_command_parameters.value), at.at_command_parameters.len),
            "0,42,0,\"x\"");
  ASSERT_EQ(at.at_command_ignore_cme_errors_uint_count, 2u);
  EXPECT_EQ(at.at_command_ignore_cme_errors_uint[1], 527u);
  const command &c = cmds.commands_command_m[1];
  ASSERT_EQ(c.command_union_choice, command::command_union_config_m_c);
  ASSERT_EQ(c.command_union_config_m.properties_tstrtstr_count, 2u);
  EXPECT_EQ(c.command_union_config_m.properties_tstrtstr[1].value.len, 0u);
  EXPECT_EQ(cmds.commands_command_m[2].command_union_choice, command::command_union_finished_m_c);
}

TEST(ProvCbor, BadListsAreRefused) {
  std::vector<bytes> six;
  for (int i = 0; i < 6; i++) six.push_back(fin_cmd("f" + std::to_string(i)));
  std::vector<std::pair<std::string, std::string>> eleven;
  for (int i = 0; i < 11; i++) eleven.push_back({"k" + std::to_string(i), "v"});
  struct Case {
    const char *what;
    bytes list;
    int err;
  };
  // Lists with too many elements are refused, not cut to fit. The array heads matter too: without
  // the ignore array the head promises four elements and the decoder runs out at the fifth, while
  // "finished" with a third element leaves one unread. The last row is a map of one pair (0xA1)
  // whose key is the integer 1 where a text is required.
  const Case cases[] = {
      {"six commands", arr_v(six), ZCBOR_ERR_HIGH_ELEM_COUNT},
      {"id of 46 bytes", arr({fin_cmd(std::string(46, 'i'))}), ZCBOR_ERR_WRONG_RANGE},
      {"type 3", arr({arr({t("x"), u(3)})}), ZCBOR_ERR_WRONG_VALUE},
      {"no ignore array", arr({arr({t("x"), u(0), t("+CFUN"), t("4")})}), ZCBOR_ERR_NO_PAYLOAD},
      {"seven ignore codes", arr({at_cmd("x", "+CFUN", "4", {1, 2, 3, 4, 5, 6, 7})}), ZCBOR_ERR_HIGH_ELEM_COUNT},
      {"eleven pairs", arr({cfg_cmd("x", eleven)}), ZCBOR_ERR_HIGH_ELEM_COUNT},
      {"empty list", arr({}), ZCBOR_ERR_LOW_ELEM_COUNT},
      {"not a list", t("x"), ZCBOR_ERR_WRONG_TYPE},
      {"extra field after finished", arr({arr({t("x"), u(2), u(0)})}), ZCBOR_ERR_NOT_AT_END},
      {"integer key", arr({arr({t("x"), u(1), bytes{0xA1, 0x01, 0x61, 'v'}})}), ZCBOR_ERR_WRONG_TYPE},
  };
  for (const Case &c : cases) {
    commands cmds;
    // The used-length pointer is optional; these calls pass null for it.
    EXPECT_EQ(cbor_decode_commands(c.list.data(), c.list.size(), &cmds, nullptr), c.err) << c.what;
  }
  // An id of exactly 45 bytes is fine.
  const bytes ok = arr({fin_cmd(std::string(45, 'i'))});
  commands cmds;
  EXPECT_EQ(cbor_decode_commands(ok.data(), ok.size(), &cmds, nullptr), 0);
}

TEST(ProvCbor, EveryTruncationIsRefused) {
  // The items have definite lengths, so every proper prefix, from 0 bytes up to one byte short,
  // lacks something a head has promised. All three command kinds are in the list so that the cuts
  // fall inside each of them.
  const bytes list = arr({at_cmd("c1", "%CMNG", "0,42", {513}), cfg_cmd("c2", {{"a/b", "v"}}), fin_cmd("c3")});
  for (size_t n = 0; n < list.size(); n++) {
    commands cmds;
    EXPECT_NE(cbor_decode_commands(list.data(), n, &cmds, nullptr), 0) << n;
  }
}

/* ------------------------------------------------------------ encoding */

response rsp(const char *id) {
  // Stores the pointer to id, not a copy, so the text must live until the response is encoded. The
  // caller still has to set the union choice.
  response r = {};
  r.response_correlation_m = {reinterpret_cast<const uint8_t *>(id), strlen(id)};
  return r;
}

TEST(ProvCbor, ResponsesEncodedByteForByte) {
  responses in = {};
  response &e = in.responses_response_m[0] = rsp("a");
  e.response_union_choice = response::response_union_error_response_m_c;
  // The field is unsigned, so a negative errno travels as its 32-bit pattern: 2^32 - 34 is
  // 0xFFFFFFDE.
  e.response_union_error_response_m.error_response_cme_error = 0xFFFFFFDE; /* -34 as u32 */
  e.response_union_error_response_m.error_response_message = {reinterpret_cast<const uint8_t *>("no"), 2};
  response &a = in.responses_response_m[1] = rsp("b");
  a.response_union_choice = response::response_union_at_response_m_c;
  a.response_union_at_response_m.at_response_message = {reinterpret_cast<const uint8_t *>("OK\r\n"), 4};
  in.responses_response_m[2] = rsp("c");
  in.responses_response_m[2].response_union_choice = response::response_union_config_ack_m_c;
  in.responses_response_m[3] = rsp("d");
  in.responses_response_m[3].response_union_choice = response::response_union_finished_ack_m_c;
  in.responses_response_m_count = 4;
  uint8_t buf[128];
  size_t used = 0;
  ASSERT_EQ(cbor_encode_responses(buf, sizeof(buf), &in, &used), 0);
  // Values above 23 do not fit in a CBOR head byte: the types 99 to 102 follow 0x18 as one byte,
  // and the error code follows 0x1A as four bytes, high byte first.
  const bytes want = ind({ind({t("a"), bytes{0x18, 99}, bytes{0x1A, 0xFF, 0xFF, 0xFF, 0xDE}, t("no")}),
                          ind({t("b"), bytes{0x18, 100}, t("OK\r\n")}), ind({t("c"), bytes{0x18, 101}}),
                          ind({t("d"), bytes{0x18, 102}})});
  EXPECT_EQ(hex(bytes(buf, buf + used)), hex(want));

  // Too small a buffer, an empty list and an overlong id fail.
  EXPECT_EQ(cbor_encode_responses(buf, want.size() - 1, &in, &used), ZCBOR_ERR_NO_PAYLOAD);
  responses empty = {};
  EXPECT_EQ(cbor_encode_responses(buf, sizeof(buf), &empty, &used), ZCBOR_ERR_LOW_ELEM_COUNT);
  const std::string longid(46, 'x');
  responses one = {};
  one.responses_response_m[0] = rsp(longid.c_str());
  one.responses_response_m[0].response_union_choice = response::response_union_config_ack_m_c;
  one.responses_response_m_count = 1;
  // The encoder holds ids to the same limit as the decoder: 46 bytes is one too many.
  EXPECT_EQ(cbor_encode_responses(buf, sizeof(buf), &one, &used), ZCBOR_ERR_WRONG_RANGE);
}

/* ----------------------------------------------------------- execution */

std::vector<int> g_events;
bool g_follow = true; /* the "application" switches the modem as asked */

// Switches the modem from within the callback, as an application would. With g_follow off the
// request is only recorded and the modem stays as it was, which lets a test run into the codec's
// time limit.
void on_event(const vlk_provisioning_callback_data *d) {
  g_events.push_back(d->type);
  if (!g_follow) return;
  if (d->type == VLK_PROVISIONING_EVENT_NEED_LTE_DEACTIVATED) {
    EXPECT_EQ(vlk_modem_at_printf("AT+CFUN=4"), 0);
  } else if (d->type == VLK_PROVISIONING_EVENT_NEED_LTE_ACTIVATED) {
    EXPECT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
  }
}

// A failing ASSERT here leaves only start(), not the test that called it, so later failures in
// that test may be a result of the set-up.
void start() {
  sim_modem_at_service_install();
  ASSERT_EQ(vlk_modem_init(&kParams), 0);
  ASSERT_EQ(vlk_modem_at_printf("AT+CFUN=1"), 0);
  settle();
  settings_test_reset();
  // The flash image is wiped between the settings reset and the new initialization, so the store
  // starts empty in each test.
  memset(g_flash_mem, 0xFF, sizeof(g_flash_mem));
  ASSERT_EQ(settings_subsys_init(), 0);
  g_events.clear();
  g_follow = true;
  memset(vlk_provisioning_latest_corr_id, 0, sizeof(vlk_provisioning_latest_corr_id));
  vlk_provisioning_codec_init(on_event);
  // Cleared last, so that the AT+CFUN=1 sent above does not count: a test that looks for the first
  // AT+CFUN=1 after a command would otherwise find this one.
  sim_modem_at_history_clear();
  log_capture::clear();
}

/* Decoded response list of the last batch. */
struct Rsp {
  std::string id;
  // 99 is an error, 100 an AT answer, 101 a configuration acknowledgement and 102 a finished
  // acknowledgement.
  int type;
  // Present on the wire for type 99 only; it stays 0 for the others.
  uint32_t cme;
  std::string text;
};

// Copies each id and text into its own string, so the records remain valid after the next batch
// has overwritten the buffer.
std::vector<Rsp> decode_rsps(const char *buf, size_t len) {
  std::vector<Rsp> out;
  zcbor_state s;
  zcbor_decode_init(&s, reinterpret_cast<const uint8_t *>(buf), len);
  EXPECT_TRUE(zcbor_list_start_decode(&s));
  // A failed EXPECT does not stop the loop, and a malformed reply might never reach the
  // container's end; the guard ends it after six entries.
  for (int guard = 0; guard < 6 && !zcbor_at_container_end(&s); guard++) {
    Rsp r{};
    zcbor_string id{}, txt{};
    uint32_t type = 0;
    // The && chain stops at the first element that does not decode, leaving type at 0, so that no
    // error code or text is read for a broken entry.
    EXPECT_TRUE(zcbor_list_start_decode(&s) && zcbor_tstr_decode(&s, &id) && zcbor_uint32_decode(&s, &type));
    r.id.assign(reinterpret_cast<const char *>(id.value), id.len);
    r.type = static_cast<int>(type);
    if (type == 99) {
      EXPECT_TRUE(zcbor_uint32_decode(&s, &r.cme));
    }
    if (type == 99 || type == 100) {
      EXPECT_TRUE(zcbor_tstr_decode(&s, &txt));
      r.text.assign(reinterpret_cast<const char *>(txt.value), txt.len);
    }
    EXPECT_TRUE(zcbor_container_end_decode(&s));
    out.push_back(r);
  }
  EXPECT_TRUE(zcbor_container_end_decode(&s));
  return out;
}

char g_out[2304];
char g_at[2304];
cdc_context g_ctx;

// Returns the codec's own result: 1 when "finished" was handled, 0 when the batch ended without
// it, or a negative errno. Many callers pass a temporary list, so g_ctx.ipkt points to live data
// only until this call's statement ends.
int run_batch(const bytes &list) {
  g_ctx = {};
  g_ctx.ipkt = reinterpret_cast<const char *>(list.data());
  g_ctx.ipkt_sz = list.size();
  g_ctx.opkt = g_out;
  // Goes in as the capacity and comes back as the encoded length, which the tests give to
  // decode_rsps(); it therefore has to be set again for each batch.
  g_ctx.opkt_sz = sizeof(g_out);
  vlk_provisioning_codec_setup(&g_ctx, g_at, sizeof(g_at));
  return vlk_provisioning_codec_process_commands();
}

int count_sent(const std::string &prefix) {
  int n = 0;
  // rfind() from position 0 is a starts-with test, so the prefix "AT+CGSN" also counts
  // "AT+CGSN=1".
  for (const std::string &l : sim_modem_at_history()) n += l.rfind(prefix, 0) == 0;
  return n;
}

TEST(ProvCodec, AtCommandAndFinishedWithModemOnline) {
  run([] {
    start();
    const bytes list = arr({at_cmd("id-1", "+CGSN", "1"), fin_cmd("id-2")});
    EXPECT_EQ(run_batch(list), 1);
    // An AT command needs the modem offline first, and after the batch it is asked back online.
    // The history checks below pin the command between the two switches.
    EXPECT_EQ(g_events, (std::vector<int>{VLK_PROVISIONING_EVENT_NEED_LTE_DEACTIVATED,
                                          VLK_PROVISIONING_EVENT_NEED_LTE_ACTIVATED}));
    const std::vector<std::string> h = sim_modem_at_history();
    const auto off = std::find(h.begin(), h.end(), "AT+CFUN=4");
    const auto cmd = std::find(h.begin(), h.end(), "AT+CGSN=1");
    const auto on = std::find(h.begin(), h.end(), "AT+CFUN=1");
    ASSERT_TRUE(off != h.end() && cmd != h.end() && on != h.end());
    EXPECT_TRUE(off < cmd && cmd < on);
    const std::vector<Rsp> r = decode_rsps(g_out, g_ctx.opkt_sz);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].id, "id-1");
    EXPECT_EQ(r[0].type, 100);
    EXPECT_NE(r[0].text.find("+CGSN: "), std::string::npos) << r[0].text;
    EXPECT_EQ(r[1].type, 102);
    EXPECT_STREQ(vlk_provisioning_codec_get_latest_cmd_id(), "id-2");
    // Extended error reports are back as they were (off).
    EXPECT_EQ(sim_modem_at_execute("AT+CMEE?").rfind("+CMEE: 0", 0), 0u);
    vlk_provisioning_codec_teardown();
  });
}

TEST(ProvCodec, CmeErrorsIgnoredOrStoppingTheBatch) {
  run([] {
    start();
    sim_modem_at_register("AT%XFAIL", [](const std::string &) { return sim_modem_at_cme_error(514); });
    // Listed: counted as success with the answer text.
    EXPECT_EQ(run_batch(arr({at_cmd("a", "%XFAIL", "1", {513, 514})})), 0);
    std::vector<Rsp> r = decode_rsps(g_out, g_ctx.opkt_sz);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 100);
    EXPECT_EQ(r[0].text, "+CME ERROR: 514\r\n");
    vlk_provisioning_codec_teardown();

    // Not listed: one error response, nothing after it runs or is acknowledged.
    sim_modem_at_history_clear();
    // The result is 0 although the list holds "finished", because the failure of "b" ends the
    // batch before it is reached.
    EXPECT_EQ(run_batch(arr({at_cmd("b", "%XFAIL", "1", {513}), at_cmd("c", "+CGSN", "1"), fin_cmd("d")})), 0);
    r = decode_rsps(g_out, g_ctx.opkt_sz);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, "b");
    EXPECT_EQ(r[0].type, 99);
    EXPECT_EQ(r[0].cme, 514u);
    EXPECT_EQ(r[0].text, "+CME ERROR: 514\r\n");
    EXPECT_EQ(count_sent("AT+CGSN"), 0);
    // The failed command still counts as the last one handled, so its id is kept and not that of
    // "c" or "d".
    EXPECT_STREQ(vlk_provisioning_latest_corr_id, "b");
    EXPECT_TRUE(log_capture::contains("AT cmd failed, error: 514"));
    vlk_provisioning_codec_teardown();
  });
}

TEST(ProvCodec, OnlyListedNumberedErrorsCountAsSuccess) {
  struct Case {
    const char *what;
    std::string answer;
    std::vector<uint64_t> ignore;
    int type;
    uint32_t cme;
  };
  // A bare ERROR has no number. It is reported with code 0, yet a listed 0 must not match it,
  // whereas a real "+CME ERROR: 0" with 0 listed is a success. The table is static so that the
  // captureless body can read it.
  static const std::vector<Case> cases = {
      {"bare ERROR", "ERROR\r\n", {}, 99, 0},
      {"bare ERROR, 0 listed", "ERROR\r\n", {0}, 99, 0},
      {"CME error 0 not listed", "+CME ERROR: 0\r\n", {514}, 99, 0},
      {"CME error 0 listed", "+CME ERROR: 0\r\n", {0}, 100, 0},
      {"CMS error listed", "+CMS ERROR: 304\r\n", {304}, 100, 0},
  };
  run([] {
    start();
    static std::string answer;
    // The stub reads the static string at each call, so changing answer before a batch is enough
    // and the command is registered once.
    sim_modem_at_register("AT%XANS", [](const std::string &) { return answer; });
    for (const Case &c : cases) {
      answer = c.answer;
      EXPECT_EQ(run_batch(arr({at_cmd("a", "%XANS", "1", c.ignore), fin_cmd("f")})), c.type == 100 ? 1 : 0)
          << c.what;
      const std::vector<Rsp> r = decode_rsps(g_out, g_ctx.opkt_sz);
      ASSERT_FALSE(r.empty()) << c.what;
      EXPECT_EQ(r[0].type, c.type) << c.what;
      EXPECT_EQ(r[0].cme, c.cme) << c.what;
      EXPECT_EQ(r[0].text, c.answer) << c.what;
      EXPECT_EQ(r.size(), c.type == 100 ? 2u : 1u) << c.what << ": finished acknowledged only without a failure";
      vlk_provisioning_codec_teardown();
    }
  });
}

TEST(ProvCodec, AnswerBufferGrowsUpTo4096) {
  run([] {
    start();
    static std::string big;
    sim_modem_at_register("AT%XBIG", [](const std::string &) { return big + "\r\n" + sim_modem_at_ok(); });
    // 2000 bytes fit the sixth buffer (2048).
    big = std::string(2000, 'k');
    EXPECT_EQ(run_batch(arr({at_cmd("a", "%XBIG", "1")})), 0);
    // The command is sent again for each larger buffer. The answer is 2000 + 2 + 4 = 2006 bytes,
    // which first fits at 2048, so five sends fail before the sixth succeeds.
    EXPECT_EQ(count_sent("AT%XBIG=1"), 6);
    std::vector<Rsp> r = decode_rsps(g_out, g_ctx.opkt_sz);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 100);
    EXPECT_EQ(r[0].text, big + "\r\nOK\r\n");
    vlk_provisioning_codec_teardown();

    // 3000 bytes need the seventh (4096) and are read whole, but cannot be
    // answered within the 2304-byte response list.
    big = std::string(3000, 'k');
    sim_modem_at_history_clear();
    // The modem's answer is complete, but 3006 bytes of text cannot go into the response list, so
    // the encoding fails and the batch gives an error and no list at all.
    EXPECT_EQ(run_batch(arr({at_cmd("a", "%XBIG", "1")})), -ENODATA);
    EXPECT_EQ(count_sent("AT%XBIG=1"), 7);
    EXPECT_TRUE(log_capture::contains("Invalid responses request, zcbor err: 1"));
    vlk_provisioning_codec_teardown();

    big = std::string(4100, 'k');
    sim_modem_at_history_clear();
    // 4106 bytes exceed the largest buffer, so there is no eighth send. Unlike the case before,
    // this is a failure of the command: it gets an error response with code 0 and no text, and the
    // batch returns normally.
    EXPECT_EQ(run_batch(arr({at_cmd("b", "%XBIG", "1")})), 0);
    EXPECT_EQ(count_sent("AT%XBIG=1"), 7);
    EXPECT_TRUE(log_capture::contains("Key or CSR too big"));
    r = decode_rsps(g_out, g_ctx.opkt_sz);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 99);
    EXPECT_EQ(r[0].cme, 0u);
    EXPECT_EQ(r[0].text, "");
    vlk_provisioning_codec_teardown();
  });
}

TEST(ProvCodec, KeyGenerationTooBigDeletesTheKeyAndRetries) {
  run([] {
    start();
    // The answer is a little over 1500 bytes, too big for the first buffer used for key generation
    // and small enough for the second, so exactly one retry is expected.
    sim_modem_at_register("AT%KEYGEN", [](const std::string &) {
      return "%KEYGEN: \"" + std::string(1500, 'c') + "\"\r\n" + sim_modem_at_ok();
    });
    // The key generation stub stores no key, so the deletion is answered with OK by a stub as
    // well.
    sim_modem_at_register("AT%CMNG", [](const std::string &) { return sim_modem_at_ok(); });
    EXPECT_EQ(run_batch(arr({at_cmd("k", "%KEYGEN", "16842753,2,0")})), 0);
    std::vector<std::string> seq;
    for (const std::string &l : sim_modem_at_history()) {
      // Keeps only the two commands of interest; the history also holds the lines that switch the
      // functional mode.
      if (l.rfind("AT%KEYGEN", 0) == 0 || l.rfind("AT%CMNG", 0) == 0) seq.push_back(l);
    }
    // The deletion takes its tag and type from the first two parameters of the key generation,
    // 16842753 and 2. It has to come before the retry, since the first attempt has already made a
    // key whose answer was lost.
    EXPECT_EQ(seq, (std::vector<std::string>{"AT%KEYGEN=16842753,2,0", "AT%CMNG=3,16842753,2",
                                             "AT%KEYGEN=16842753,2,0"}));
    const std::vector<Rsp> r = decode_rsps(g_out, g_ctx.opkt_sz);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 100);
    vlk_provisioning_codec_teardown();
  });
}

std::map<std::string, std::string> g_loaded;
// The key arrives without the subtree name, so "t/one" is recorded as "one". The value has no
// terminator; len is its whole size.
int load_set(const char *key, size_t len, settings_read_cb read_cb, void *arg) {
  std::string v(len, '\0');
  EXPECT_EQ(read_cb(arg, v.data(), len), static_cast<ssize_t>(len));
  g_loaded[key] = v;
  return 0;
}

TEST(ProvCodec, ConfigurationStopsAtTheFirstFailingPair) {
  run([] {
    start();
    // 72 characters, over the length the settings store takes for a key, which makes the second of
    // the three pairs fail.
    const std::string too_long = "t/" + std::string(70, 'x');
    EXPECT_EQ(run_batch(arr({cfg_cmd("c1", {{"t/one", "1"}, {too_long, "2"}, {"t/three", "3"}}), fin_cmd("f")})),
              0);
    const std::vector<Rsp> r = decode_rsps(g_out, g_ctx.opkt_sz);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 99);
    // The negative errno is sent as its unsigned 32-bit pattern in the field that otherwise holds
    // the modem's error number.
    EXPECT_EQ(r[0].cme, static_cast<uint32_t>(-ENAMETOOLONG));
    EXPECT_EQ(r[0].text, "Unable to store [1](0-indexed) key-value-pair");
    EXPECT_TRUE(log_capture::contains("Unable to store key: " + too_long + ", err: " + std::to_string(-ENAMETOOLONG)));
    // No AT command: the modem is never asked to go offline, but online after the batch.
    EXPECT_EQ(g_events, (std::vector<int>{VLK_PROVISIONING_EVENT_NEED_LTE_ACTIVATED}));
    vlk_provisioning_codec_teardown();

    // A good one is acknowledged, and every pair is in the store.
    EXPECT_EQ(run_batch(arr({cfg_cmd("c2", {{"t/two", "22"}, {"t/four", "4"}})})), 0);
    const std::vector<Rsp> r2 = decode_rsps(g_out, g_ctx.opkt_sz);
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(r2[0].type, 101);
    // Static because it is registered by address and so must not disappear with this scope.
    static settings_handler h = {"t", nullptr, load_set, nullptr, nullptr, nullptr};
    g_loaded.clear();
    ASSERT_EQ(settings_register(&h), 0);
    ASSERT_EQ(settings_load_subtree("t"), 0);
    // "one" comes from the batch that failed: pairs written before the failure are not rolled
    // back. "three" is missing because nothing after the failing pair is written.
    EXPECT_EQ(g_loaded, (std::map<std::string, std::string>{{"one", "1"}, {"two", "22"}, {"four", "4"}}));
    vlk_provisioning_codec_teardown();
  });
}

// A secret that fails to be stored or sits in a list that fails to decode
// never reaches the log, neither as text nor in a hex dump: only its key
// and length are logged.
TEST(ProvCodec, SecretsNeverReachTheLog) {
  run([] {
    start();
    const std::string secret = "Pr1vAteK3y-s3cr3t";
    const std::string too_long = "t/" + std::string(70, 'k');
    log_capture::clear();
    EXPECT_EQ(run_batch(arr({cfg_cmd("c1", {{too_long, secret}})})), 0);
    EXPECT_TRUE(log_capture::contains("Unable to store key: " + too_long + ", err: " + std::to_string(-ENAMETOOLONG)));
    EXPECT_TRUE(log_capture::contains("Value: " + std::to_string(secret.size()) + " bytes"));
    EXPECT_FALSE(log_capture::anywhere(secret)) << "value logged";
    vlk_provisioning_codec_teardown();

    bytes list = arr({at_cmd("c2", "%CMNG", "0,42,2,\"" + secret + "\"", {})});
    // With no ignore codes the last byte is the head of an empty array, 0x80. Dropping it makes
    // the list undecodable while the secret is still whole inside the payload, the case in which a
    // dump would show it.
    list.pop_back();
    log_capture::clear();
    EXPECT_EQ(run_batch(list), -EINVAL);
    EXPECT_TRUE(log_capture::contains("Payload: " + std::to_string(list.size()) + " bytes"));
    EXPECT_FALSE(log_capture::anywhere(secret)) << "payload logged";
    vlk_provisioning_codec_teardown();
  });
}

TEST(ProvCodec, RefusedListsAndModemTimeouts) {
  run([] {
    start();
    std::vector<bytes> six;
    for (int i = 0; i < 6; i++) six.push_back(fin_cmd("f" + std::to_string(i)));
    // Too many commands has its own result, -ENOMEM, and a log line naming the setting to raise;
    // other decoding failures give -EINVAL.
    EXPECT_EQ(run_batch(arr_v(six)), -ENOMEM);
    EXPECT_TRUE(log_capture::contains("CONFIG_VLK_PROVISIONING_CBOR_RECORDS is too small"));
    // A list of one command, an array of two: the id "x" and the type 3, which does not exist.
    const bytes bad = {0x81, 0x82, 0x61, 'x', 0x03};
    EXPECT_EQ(run_batch(bad), -EINVAL);
    EXPECT_TRUE(log_capture::contains("Decoding commands response failed, reason 3"));
    // A list is decoded as a whole before anything runs, so a refused one never asks for a change
    // of the modem's mode.
    EXPECT_TRUE(g_events.empty());

    // The application never takes the modem offline: the batch ends after
    // 120 s without responses, and the error reports are restored.
    g_follow = false;
    sim_modem_at_history_clear();
    const int64_t t0 = k_uptime_get();
    EXPECT_EQ(run_batch(arr({at_cmd("a", "+CGSN", "1")})), -ETIMEDOUT);
    // k_uptime_get() counts milliseconds, so 120000 is the full 120 s. Only the lower bound is
    // checked, as the codec may notice the end of the wait somewhat later.
    EXPECT_GE(k_uptime_get() - t0, 120000);
    EXPECT_TRUE(log_capture::contains("Failed to set modem offline, err -116"));
    // The command must not be sent to a modem that is still online, so the time-out has to end the
    // batch before it.
    EXPECT_EQ(count_sent("AT+CGSN"), 0);
    EXPECT_EQ(sim_modem_at_execute("AT+CMEE?").rfind("+CMEE: 0", 0), 0u);
  });
}

}  // namespace
