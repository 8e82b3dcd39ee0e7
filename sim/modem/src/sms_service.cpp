/*
 * The modem core's SMS service: "AT+CNMI", "AT+CMGS" in PDU mode,
 * "AT+CMMS", "AT+CNMA", the SIM files EF AD and EF SMSP through
 * "AT+CRSM", the "+CMT" deliveries with their pacing by acknowledgement,
 * the loopback of messages sent to the module's own number and the
 * scenario section "sms" (see sim_modem/sms.h).
 *
 * The "AT+CRSM" reads register under their file-specific names, so other
 * services may own "AT+CRSM" itself.
 */
#include "sim_modem/sms.h"

#include <cJSON.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

#include "sim_modem/at.h"
#include "sim_modem/modem.h"

namespace {

// Scenario settings, replaced as a whole by section_load and read under g_lock. The initialisers
// are the values a scenario gets for keys it leaves out.
struct config {
  std::string own_number = "358401234567";
  std::string smsc = "358405202000";
  // Fixed clock as "yy/MM/dd,hh:mm:ss"; while empty, time stamps take the host's clock in UTC.
  std::string time;
  // Quarter hours from UTC, -79 to 79. It fills the zone octet of a time stamp and does not shift
  // the clock digits.
  int timezone = 0;
  // Makes a reset start with notification settings that are in use but do not count as a
  // registered client.
  bool other_client = false;
  // When false, the read of the file is answered with the card's error status instead of ef_ad;
  // ef_smsp_ok does the same for ef_smsp.
  bool ef_ad_ok = true;
  std::string ef_ad = "00000003";
  bool ef_smsp_ok = true;
  /* Alpha identifier "FFFF", parameter indicators 0xFD (centre present),
   * then the fixed 27 octets of the record. */
  std::string ef_smsp = "FFFF" "FD" "FFFFFFFFFFFFFFFFFFFFFFFF" "07915348502000F0FFFFFFFF" "0000FF";
  std::vector<std::string> inbox;
};

// What a reset clears, guarded by g_lock: the client's settings, the delivery queue and the
// records that tests read back.
struct state {
  int cnmi[4] = {0, 0, 0, 0};
  int cmms = 0;
  // Reference of the last accepted message. It is raised before use, so the first answer after a
  // reset carries 1, and 255 is followed by 0.
  int mr = 0;
  // Set while a "+CMT" is unacknowledged; deliver_next sends nothing until it is cleared.
  bool awaiting_ack = false;
  std::deque<std::string> waiting;
  // Pairs of upper-case command prefix and complete answer, each used once, oldest match first.
  std::vector<std::pair<std::string, std::string>> failures;
  std::vector<std::string> submitted;
  std::vector<int> cmms_log;
  int acks = 0;
};

// Recursive because section_load holds it while calling sim_modem_sms_reset, which locks it again;
// a plain mutex would deadlock there.
std::recursive_mutex g_lock;
config g_cfg;
state g_state;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// An empty string passes, so callers that need data check the length themselves.
bool is_hex(const std::string &s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Expects hex digits: std::stoi throws on a pair it cannot read a number from. A lone last digit
// is dropped.
std::vector<unsigned char> from_hex(const std::string &s) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string to_hex(const std::vector<unsigned char> &v) {
  std::string out;
  char b[3];
  for (unsigned char c : v) {
    std::snprintf(b, sizeof(b), "%02X", c);
    out += b;
  }
  return out;
}

/* Digits as swapped semi-octets, F filling an odd count. */
std::vector<unsigned char> semi_octets(const std::string &digits) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const unsigned lo = static_cast<unsigned>(digits[i] - '0');
    // An odd count leaves the last high half without a digit, so "12345" becomes 21 43 F5.
    const unsigned hi = i + 1 < digits.size() ? static_cast<unsigned>(digits[i + 1] - '0') : 0xF;
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return out;
}

// The reverse of semi_octets. n counts digits, not octets, so (n + 1) / 2 octets must be readable
// at p. Nibbles above 9 turn into letters A to F, which never match a number made of digits.
std::string digits_of(const unsigned char *p, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    const unsigned nibble = (i % 2 == 0) ? (p[i / 2] & 0x0F) : (p[i / 2] >> 4);
    out += static_cast<char>(nibble <= 9 ? '0' + nibble : 'A' + nibble - 10);
  }
  return out;
}

// Two decimal digits with the units in the high half: 25 gives 0x52.
unsigned char bcd(int v) { return static_cast<unsigned char>((v % 10) << 4 | (v / 10 % 10)); }

/* The service-centre time stamp of now. Invoked with g_lock held. */
std::vector<unsigned char> timestamp_locked() {
  int y = 0, mo = 1, d = 1, h = 0, mi = 0, s = 0;
  if (g_cfg.time.empty() ||
      std::sscanf(g_cfg.time.c_str(), "%d/%d/%d,%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) {
    // No usable configured time. The year is cut to two digits to fit one octet: tm_year 125
    // becomes 25.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    y = tm.tm_year % 100, mo = tm.tm_mon + 1, d = tm.tm_mday, h = tm.tm_hour, mi = tm.tm_min, s = tm.tm_sec;
  }
  const int q = std::abs(g_cfg.timezone);
  unsigned char tz = bcd(q);
  // The sign takes bit 3 of the tens digit. That bit is free because section_load limits the zone
  // to 79, whose tens digit is 7: -79 gives 0x97, then 0x9F.
  if (g_cfg.timezone < 0) {
    tz |= 0x08;
  }
  return {bcd(y), bcd(mo), bcd(d), bcd(h), bcd(mi), bcd(s), tz};
}

// Packs septets from the lowest bit up, eight of them into seven octets. For 0x41, 0x42 the
// accumulator reaches 0x2141, so 0x41 goes out first and the remaining six bits follow as 0x21.
std::vector<unsigned char> pack(const std::vector<unsigned char> &septets) {
  std::vector<unsigned char> out;
  unsigned acc = 0, bits = 0;
  for (unsigned char c : septets) {
    acc |= static_cast<unsigned>(c & 0x7F) << bits;
    bits += 7;
    if (bits >= 8) {
      out.push_back(static_cast<unsigned char>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits) {
    out.push_back(static_cast<unsigned char>(acc));
  }
  return out;
}

bool online() {
  const int mode = sim_modem_at_cfun();
  return mode == 1 || mode == 21;
}

// Messages are routed to the client only with a nonzero first parameter and a second one of
// exactly 2; other combinations keep them in the queue.
bool client_registered_locked() { return g_state.cnmi[0] != 0 && g_state.cnmi[1] == 2; }

void send_cmt(const std::string &pdu_hex) {
  // The first octet is the length of the service-centre address. The hex check keeps std::stoi
  // from throwing on injected text that is not a PDU.
  const unsigned sca_len = pdu_hex.size() >= 2 && is_hex(pdu_hex.substr(0, 2))
                               ? static_cast<unsigned>(std::stoi(pdu_hex.substr(0, 2), nullptr, 16))
                               : 0;
  // "+CMT" announces the length without the service-centre part: 28 octets starting with 07 give
  // 28 - 1 - 7 = 20. A PDU too short for its own address would go negative and is announced as 0.
  const long tpdu = static_cast<long>(pdu_hex.size() / 2) - 1 - static_cast<long>(sca_len);
  sim_modem_at_notify("+CMT: \"\"," + std::to_string(std::max(tpdu, 0L)) + "\r\n" + pdu_hex + "\r\n");
}

/* Sends the next waiting message when the client can take one. Modem
 * thread, or any thread through sim_modem_post. */
void deliver_next() {
  std::string pdu;
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    // Each event that may change one of these conditions calls or posts this function again, so
    // returning here loses no message.
    if (g_state.awaiting_ack || g_state.waiting.empty() || !client_registered_locked() || !online()) {
      return;
    }
    pdu = g_state.waiting.front();
    g_state.waiting.pop_front();
    // Set in the same locked block that takes the message, so a second call queued meanwhile
    // cannot send another before the acknowledgement.
    g_state.awaiting_ack = true;
  }
  send_cmt(pdu);
}

/* An injected answer for line, if one waits. Invoked with g_lock held. */
bool injected_locked(const std::string &line, std::string *response) {
  const std::string u = upper(line);
  for (auto it = g_state.failures.begin(); it != g_state.failures.end(); ++it) {
    // Compares the start of the upper-cased line, so a prefix matches whatever parameters follow;
    // a line shorter than the prefix does not match.
    if (u.compare(0, it->first.size(), it->first) == 0) {
      *response = it->second;
      // Used up: the next such command reaches its handler again, unless another entry matches.
      g_state.failures.erase(it);
      return true;
    }
  }
  return false;
}

// Wraps a handler so that it runs with g_lock held. An injected answer replaces the handler call
// altogether, so a command made to fail changes no other state.
template <typename F>
sim_modem_at_handler command(F handler) {
  return [handler](const std::string &line) -> std::string {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    std::string response;
    if (injected_locked(line, &response)) {
      return response;
    }
    return handler(line);
  };
}

// Accepts one to three digits, which keeps std::stoi within range and refuses signs and blanks.
// *out stays untouched on failure.
bool number(const std::string &s, int *out) {
  if (s.empty() || s.size() > 3 || !std::all_of(s.begin(), s.end(), ::isdigit)) {
    return false;
  }
  *out = std::stoi(s);
  return true;
}

std::string handle_cnmi(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, 7, &a)) {
    return sim_modem_at_error();
  }
  switch (a.form) {
    case sim_modem_at_args::READ: {
      const int *c = g_state.cnmi;
      return "+CNMI: " + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," +
             std::to_string(c[3]) + "\r\n" + sim_modem_at_ok();
    }
    case sim_modem_at_args::TEST:
      return "+CNMI: (0,3),(0,2),(0),(0,1)\r\n" + sim_modem_at_ok();
    case sim_modem_at_args::SET: {
      // Highest accepted value for each position; the third parameter can only be 0.
      static constexpr int kMax[4] = {3, 2, 0, 1};
      if (a.params.size() > 4) {
        return sim_modem_at_cms_error(303);
      }
      // Works on a copy: omitted trailing parameters keep their values, and a bad one leaves the
      // stored settings as they were. With 0,0,0,1 stored, "AT+CNMI=3,2" gives 3,2,0,1.
      int v[4] = {g_state.cnmi[0], g_state.cnmi[1], g_state.cnmi[2], g_state.cnmi[3]};
      for (size_t i = 0; i < a.params.size(); i++) {
        if (!number(a.params[i], &v[i]) || v[i] > kMax[i]) {
          return sim_modem_at_cms_error(303);
        }
      }
      std::copy(std::begin(v), std::end(v), g_state.cnmi);
      // A client that no longer takes messages will not acknowledge the last one; leaving the flag
      // set would block delivery after it registers again.
      if (!client_registered_locked()) {
        g_state.awaiting_ack = false;
      }
      // Posted rather than called, since command() still holds g_lock here. Messages that queued
      // up before the registration start going out this way.
      sim_modem_post(deliver_next);
      return sim_modem_at_ok();
    }
    default:
      return sim_modem_at_error();
  }
}

std::string handle_cnma(const std::string &line) {
  sim_modem_at_args a;
  // A SET form must carry exactly the one parameter "1".
  if (!sim_modem_at_parse(line, 7, &a) || (a.form == sim_modem_at_args::SET && a.params != std::vector<std::string>{"1"})) {
    return sim_modem_at_error();
  }
  if (a.form == sim_modem_at_args::TEST) {
    return "+CNMA: (0,1)\r\n" + sim_modem_at_ok();
  }
  if (!g_state.awaiting_ack) {
    /* No acknowledgement expected. */
    return sim_modem_at_cms_error(340);
  }
  // Cleared before the post, or deliver_next would find the flag set and leave the next message in
  // the queue.
  g_state.awaiting_ack = false;
  g_state.acks++;
  sim_modem_post(deliver_next);
  return sim_modem_at_ok();
}

std::string handle_cmms(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, 7, &a)) {
    return sim_modem_at_error();
  }
  if (a.form == sim_modem_at_args::READ) {
    return "+CMMS: " + std::to_string(g_state.cmms) + "\r\n" + sim_modem_at_ok();
  }
  if (a.form == sim_modem_at_args::TEST) {
    return "+CMMS: (0-2)\r\n" + sim_modem_at_ok();
  }
  int v;
  // The order of the tests matters: v has a value only once number() has succeeded.
  if (a.form != sim_modem_at_args::SET || a.params.size() != 1 || !number(a.params[0], &v) || v > 2) {
    return sim_modem_at_cms_error(303);
  }
  g_state.cmms = v;
  // Logs each accepted setting, repeated values too, so tests can see the sequence and not just
  // the last value.
  g_state.cmms_log.push_back(v);
  return sim_modem_at_ok();
}

/* The DELIVER of a SUBMIT sent to the module's own number. Invoked with
 * g_lock held. */
std::string loopback_pdu_locked(unsigned char first, unsigned char pid, unsigned char dcs,
                                const std::vector<unsigned char> &ud, unsigned char udl) {
  std::vector<unsigned char> pdu;
  std::vector<unsigned char> smsc = semi_octets(g_cfg.smsc);
  // The service-centre length counts octets, including the type octet: twelve digits fill 6
  // octets, so 7 is written.
  pdu.push_back(static_cast<unsigned char>(smsc.size() + 1));
  pdu.push_back(0x91);
  pdu.insert(pdu.end(), smsc.begin(), smsc.end());
  /* SMS-DELIVER, no more messages, the sender's header indicator. */
  pdu.push_back(static_cast<unsigned char>(0x04 | (first & 0x40)));
  // Unlike the service centre's, this length counts digits: twelve digits give 12, though they
  // fill 6 octets.
  pdu.push_back(static_cast<unsigned char>(g_cfg.own_number.size()));
  pdu.push_back(0x91);
  std::vector<unsigned char> oa = semi_octets(g_cfg.own_number);
  pdu.insert(pdu.end(), oa.begin(), oa.end());
  // Protocol, coding, data length and data are taken over unchanged, so a user data header or
  // packed text survives the loopback bit for bit.
  pdu.push_back(pid);
  pdu.push_back(dcs);
  std::vector<unsigned char> ts = timestamp_locked();
  pdu.insert(pdu.end(), ts.begin(), ts.end());
  pdu.push_back(udl);
  pdu.insert(pdu.end(), ud.begin(), ud.end());
  return to_hex(pdu);
}

/* "AT+CMGS=<length>\r<PDU>\x1A": the whole text arrives in one command. */
std::string handle_cmgs(const std::string &line) {
  const size_t cr = line.find('\r');
  const size_t end = line.find('\x1a');
  // Index 7 is the place right after "AT+CMGS". The end mark must follow the carriage return, or
  // the substring length below would wrap around.
  if (line.size() < 9 || line[7] != '=' || cr == std::string::npos || end == std::string::npos || end < cr) {
    return sim_modem_at_cms_error(304);
  }
  int length;
  const std::string hex = line.substr(cr + 1, end - cr - 1);
  if (!number(line.substr(8, cr - 8), &length) || hex.size() % 2 || hex.size() < 2 || !is_hex(hex)) {
    return sim_modem_at_cms_error(304);
  }
  const std::vector<unsigned char> b = from_hex(hex);
  // Index of the first octet after the service-centre address. A PDU starting with 00 names no
  // centre and gives 1.
  const size_t tp = 1 + b[0];
  /* First octet, reference, address length and type, PID, DCS, UDL. */
  if (tp + 7 > b.size() || static_cast<size_t>(length) != b.size() - tp) {
    return sim_modem_at_cms_error(304);
  }
  const unsigned char first = b[tp];
  // The two lowest bits are the message type; 01 is a SUBMIT.
  if ((first & 0x03) != 0x01) {
    return sim_modem_at_cms_error(304);
  }
  const unsigned da_digits = b[tp + 2];
  // Index of the protocol identifier: two header octets, address length and type, then the digits
  // at two per octet. With tp 1 and twelve digits it is 1 + 4 + 6 = 11.
  size_t p = tp + 4 + (da_digits + 1) / 2;
  const unsigned vpf = (first >> 3) & 0x03;
  // The validity period takes no octet when absent, one in the relative format and seven in the
  // other two.
  const size_t vp = vpf == 2 ? 1 : (vpf == 0 ? 0 : 7);
  // Must come before the reads below: it ensures that the address, the identifiers and the length
  // octet at p + 2 + vp lie inside the PDU.
  if (da_digits > 20 || p + 3 + vp > b.size()) {
    return sim_modem_at_cms_error(304);
  }
  const std::string da = digits_of(&b[tp + 4], da_digits);
  const unsigned char pid = b[p];
  const unsigned char dcs = b[p + 1];
  p += 2 + vp;
  const unsigned char udl = b[p];
  const std::vector<unsigned char> ud(b.begin() + static_cast<long>(p) + 1, b.end());
  // With seven-bit coding the length counts septets, so 10 need (70 + 7) / 8 = 9 octets; otherwise
  // it counts octets directly.
  const size_t need = (dcs & 0x0C) == 0 ? (udl * 7u + 7) / 8 : udl;
  if (ud.size() != need) {
    return sim_modem_at_cms_error(304);
  }
  // Tested after the PDU, so a malformed one is answered with 304 even while the modem is offline.
  if (!online()) {
    return sim_modem_at_cms_error(331);
  }
  // Records just the messages that passed each check, in the hex spelling the client used.
  g_state.submitted.push_back(hex);
  g_state.mr = (g_state.mr + 1) % 256;
  // Compares digits alone; the address type octet plays no part.
  if (da == g_cfg.own_number) {
    g_state.waiting.push_back(loopback_pdu_locked(first, pid, dcs, ud, udl));
    sim_modem_post(deliver_next);
  }
  return "+CMGS: " + std::to_string(g_state.mr) + "\r\n" + sim_modem_at_ok();
}

// A card error is still a completed command, so both cases end in OK. 106,130 is status 6A82, file
// not found; 144,0 is 9000, success.
std::string crsm_answer(bool ok, const std::string &data) {
  if (!ok) {
    return "+CRSM: 106,130,\"\"\r\n" + sim_modem_at_ok();
  }
  return "+CRSM: 144,0,\"" + data + "\"\r\n" + sim_modem_at_ok();
}

std::string handle_crsm_ef_ad(const std::string &line) {
  // Registration matches the file-specific start of the command; the remaining parameters must be
  // exactly these or the read is refused.
  if (upper(line) != "AT+CRSM=176,28589,0,0,0") {
    return sim_modem_at_cme_error(50);
  }
  return crsm_answer(g_cfg.ef_ad_ok, g_cfg.ef_ad);
}

std::string handle_crsm_ef_smsp(const std::string &line) {
  if (upper(line) != "AT+CRSM=178,28482,1,4,0") {
    return sim_modem_at_cme_error(50);
  }
  return crsm_answer(g_cfg.ef_smsp_ok, g_cfg.ef_smsp);
}

bool fail(std::string *error, const std::string &why) {
  if (error) {
    *error = "sms: " + why;
  }
  return false;
}

// An absent key keeps the default already in *out. A present one must be digits only, as
// semi_octets subtracts '0' from each character without checking.
bool read_digits(const cJSON *o, const char *key, std::string *out, std::string *error) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(o, key);
  if (!item) {
    return true;
  }
  if (!cJSON_IsString(item) || !*item->valuestring || std::strlen(item->valuestring) > 20 ||
      !std::all_of(item->valuestring, item->valuestring + std::strlen(item->valuestring), ::isdigit)) {
    return fail(error, std::string(key) + ": not 1 to 20 digits");
  }
  *out = item->valuestring;
  return true;
}

// Three accepted cases: an absent key keeps the default content, false makes the read fail, and a
// hex string, even an empty one, replaces the content.
bool read_file(const cJSON *o, const char *key, bool *ok, std::string *out, std::string *error) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(o, key);
  if (!item) {
    return true;
  }
  if (cJSON_IsFalse(item)) {
    *ok = false;
    return true;
  }
  if (!cJSON_IsString(item) || !is_hex(item->valuestring)) {
    return fail(error, std::string(key) + ": not hex or false");
  }
  *out = item->valuestring;
  return true;
}

bool section_load(const std::string &json, std::string *error) {
  // Built up apart from g_cfg, so a refused section leaves the running configuration and state
  // untouched. Empty JSON installs the defaults.
  config c;
  if (!json.empty()) {
    // Frees the parsed tree on each return path; the strings are copied into c before that.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
    const cJSON *o = root.get();
    if (!o || !cJSON_IsObject(o)) {
      return fail(error, "not an object");
    }
    if (!read_digits(o, "own_number", &c.own_number, error) || !read_digits(o, "smsc", &c.smsc, error) ||
        !read_file(o, "ef_ad", &c.ef_ad_ok, &c.ef_ad, error) ||
        !read_file(o, "ef_smsp", &c.ef_smsp_ok, &c.ef_smsp, error)) {
      return false;
    }
    if (const cJSON *t = cJSON_GetObjectItemCaseSensitive(o, "time")) {
      int v[6];
      if (!cJSON_IsString(t) ||
          std::sscanf(t->valuestring, "%d/%d/%d,%d:%d:%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
        return fail(error, "time: not yy/MM/dd,hh:mm:ss");
      }
      c.time = t->valuestring;
    }
    if (const cJSON *tz = cJSON_GetObjectItemCaseSensitive(o, "timezone")) {
      if (!cJSON_IsNumber(tz) || tz->valueint < -79 || tz->valueint > 79) {
        return fail(error, "timezone: not quarter hours within -79..79");
      }
      c.timezone = tz->valueint;
    }
    if (const cJSON *oc = cJSON_GetObjectItemCaseSensitive(o, "other_client")) {
      if (!cJSON_IsBool(oc)) {
        return fail(error, "other_client: not a bool");
      }
      c.other_client = cJSON_IsTrue(oc);
    }
    if (const cJSON *inbox = cJSON_GetObjectItemCaseSensitive(o, "inbox")) {
      if (!cJSON_IsArray(inbox)) {
        return fail(error, "inbox: not a list");
      }
      const cJSON *e;
      cJSON_ArrayForEach(e, inbox) {
        if (!cJSON_IsString(e) || !is_hex(e->valuestring) || std::strlen(e->valuestring) % 2) {
          return fail(error, "inbox: not a list of hex PDUs");
        }
        c.inbox.push_back(e->valuestring);
      }
    }
  }
  // Held over both steps, so no command sees the new settings with the old state.
  std::lock_guard<std::recursive_mutex> g(g_lock);
  g_cfg = c;
  sim_modem_sms_reset();
  return true;
}

// Its initialiser registers the service during static initialisation. g_lock, g_cfg and g_state
// are defined above it in the same source and are therefore constructed first.
const bool g_registered = [] {
  sim_modem_scenario_section_register("sms", section_load);
  sim_modem_at_register("AT+CNMI", command(handle_cnmi));
  sim_modem_at_register("AT+CNMA", command(handle_cnma));
  sim_modem_at_register("AT+CMMS", command(handle_cmms));
  sim_modem_at_register("AT+CMGS", command(handle_cmgs));
  sim_modem_at_register("AT+CRSM=176,28589", command(handle_crsm_ef_ad));
  sim_modem_at_register("AT+CRSM=178,28482", command(handle_crsm_ef_smsp));
  /* Waiting messages go out once the modem is online. */
  sim_modem_at_cfun_observe([](int) { deliver_next(); });
  std::lock_guard<std::recursive_mutex> g(g_lock);
  g_state.waiting.assign(g_cfg.inbox.begin(), g_cfg.inbox.end());
  return true;
}();

}  // namespace

// Also drops unused injected answers and the test records, then refills the queue from the
// scenario. It posts no delivery: the second notification parameter is 0 or 1 afterwards, so no
// client counts as registered yet.
void sim_modem_sms_reset(void) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  g_state = state{};
  if (g_cfg.other_client) {
    g_state.cnmi[0] = 2;
    g_state.cnmi[1] = 1;
  }
  g_state.waiting.assign(g_cfg.inbox.begin(), g_cfg.inbox.end());
}

// Joins the end of the queue, behind scenario and loopback messages, and waits for registration,
// online mode and acknowledgement like them.
void sim_modem_sms_deliver(const std::string &pdu_hex) {
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    g_state.waiting.push_back(pdu_hex);
  }
  sim_modem_post(deliver_next);
}

// Bypasses the queue and the checks of deliver_next: the PDU goes out even with no client
// registered or the modem offline.
void sim_modem_sms_notify_pdu(const std::string &pdu_hex) {
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    // Set before the post, so a queued message waits for this one's acknowledgement.
    g_state.awaiting_ack = true;
  }
  sim_modem_post([pdu_hex] { send_cmt(pdu_hex); });
}

// Messages still queued stay for the next registration. One already sent but not acknowledged has
// left the queue and is not repeated.
void sim_modem_sms_drop_client(void) {
  {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    std::fill(std::begin(g_state.cnmi), std::end(g_state.cnmi), 0);
    g_state.awaiting_ack = false;
  }
  sim_modem_post([] { sim_modem_at_notify("+CMS ERROR: 524\r\n"); });
}

// The prefix is upper-cased to match the comparison in injected_locked. The response is returned
// as it is, so it must bring its own line ends and final result.
void sim_modem_sms_fail_next(const std::string &prefix, const std::string &response) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  g_state.failures.emplace_back(upper(prefix), response);
}

// Only builds the PDU; the caller queues it. udh_hex comes without its length octet, and data
// holds one septet per element for seven-bit codings, plain octets otherwise.
std::string sim_modem_sms_deliver_pdu(const std::string &sender, unsigned dcs, const std::string &udh_hex,
                                      const std::vector<unsigned char> &data, unsigned sender_type) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  const std::vector<unsigned char> udh = from_hex(udh_hex);
  std::vector<unsigned char> ud;
  unsigned udl;
  // Decides between septets and octets from the coding: 0x00 and 0xF0 are seven-bit, while 0x08
  // and 0xF5 are not.
  const bool seven_bit = (dcs <= 0x3F && (dcs & 0x0C) == 0) || (dcs >= 0xF0 && !(dcs & 0x04));
  if (!udh.empty()) {
    ud.push_back(static_cast<unsigned char>(udh.size()));
    ud.insert(ud.end(), udh.begin(), udh.end());
  }
  if (seven_bit) {
    /* The header and its fill bits take whole septets. */
    const size_t header_septets = (ud.size() * 8 + 6) / 7;
    // Zero septets keep the header's place so that the text starts on a septet boundary. A 5-octet
    // header plus its length is 48 bits, which takes (48 + 6) / 7 = 7 septets with one fill bit.
    std::vector<unsigned char> septets(header_septets, 0);
    septets.insert(septets.end(), data.begin(), data.end());
    std::vector<unsigned char> packed = pack(septets);
    // Overwrites just the placeholder bits: the reserved septets span at least as many bits as the
    // header, so no text is touched.
    std::copy(ud.begin(), ud.end(), packed.begin());
    // Counts the header's septets as well as the text's; in the octet case below, the header's
    // octets are included likewise.
    udl = static_cast<unsigned>(septets.size());
    ud = packed;
  } else {
    ud.insert(ud.end(), data.begin(), data.end());
    udl = static_cast<unsigned>(ud.size());
  }
  std::vector<unsigned char> pdu;
  std::vector<unsigned char> smsc = semi_octets(g_cfg.smsc);
  pdu.push_back(static_cast<unsigned char>(smsc.size() + 1));
  pdu.push_back(0x91);
  pdu.insert(pdu.end(), smsc.begin(), smsc.end());
  // 0x44 is 0x04 plus the bit announcing a user data header.
  pdu.push_back(static_cast<unsigned char>(udh.empty() ? 0x04 : 0x44));
  std::vector<unsigned char> oa;
  if ((sender_type & 0x70) == 0x50) {
    /* A name: its characters packed as septets, the length in the
     * semi-octets they fill. */
    oa = pack(std::vector<unsigned char>(sender.begin(), sender.end()));
    // Rounded up to whole semi-octets: five characters are 35 bits, giving (35 + 3) / 4 = 9.
    pdu.push_back(static_cast<unsigned char>((sender.size() * 7 + 3) / 4));
  } else {
    oa = semi_octets(sender);
    pdu.push_back(static_cast<unsigned char>(sender.size()));
  }
  pdu.push_back(static_cast<unsigned char>(sender_type));
  pdu.insert(pdu.end(), oa.begin(), oa.end());
  pdu.push_back(0x00);
  pdu.push_back(static_cast<unsigned char>(dcs));
  std::vector<unsigned char> ts = timestamp_locked();
  pdu.insert(pdu.end(), ts.begin(), ts.end());
  pdu.push_back(static_cast<unsigned char>(udl));
  pdu.insert(pdu.end(), ud.begin(), ud.end());
  return to_hex(pdu);
}

// Returns a copy made under the lock, so the caller can go through it while further messages
// arrive.
std::vector<std::string> sim_modem_sms_submitted(void) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  return g_state.submitted;
}

std::vector<int> sim_modem_sms_cmms(void) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  return g_state.cmms_log;
}

int sim_modem_sms_acks(void) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  return g_state.acks;
}

std::vector<int> sim_modem_sms_cnmi(void) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  return {g_state.cnmi, g_state.cnmi + 4};
}
