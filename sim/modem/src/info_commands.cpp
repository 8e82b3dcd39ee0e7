/*
 * The modem core's information commands: signal, band, operator and cell
 * of the network, the SIM's identity, device readings, the short firmware
 * version, connectivity statistics and the UUIDs, with the scenario
 * section "info" (see sim_modem/identity.h).
 */
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "at_internal.h"
#include "sim_modem/at.h"
#include "sim_modem/identity.h"
#include "sim_modem/modem.h"
#include "scenario_json.h"

namespace {

using sim_modem_json::fail;
using sim_modem_json::read_text;
using sim_modem_json::read_int;

// What the commands report. The initialisers are the values in force until a scenario section
// replaces them, and section_load starts from a fresh object, so nothing set by an earlier section
// carries over.
struct info_config {
  bool sim = true;
  std::string imsi = "244070123456789";
  std::string iccid = "8935810123456789012";
  int uicc = 1;
  int ue_mode = 2;
  int battery = 3700;
  int temperature = 24;
  int rsrp = 50;
  int rsrq = 30;
  int snr = 40;
  int band = 20;
  std::string bands = "(1,2,3,4,5,8,12,13,17,19,20,25,26,28,66)";
  std::string plmn = "24407";
  std::string op = "Corvane Networks";
  std::string op_short = "CVNET";
  int pci = 301;
  int earfcn = 6400;
  std::string short_version;
  // Printed in this order by AT%XCONNSTAT=? counterpart, the read form, and only while
  // g_connstat_on is set.
  int connstat[6] = {0, 0, 12, 34, 708, 236};
};

/* CME code of a command that needs the SIM. */
constexpr int kCmeSimNotInserted = 10;

// Guards g_cfg and g_connstat_on. It is not recursive, so code that holds it must not call
// config().
std::mutex g_lock;
info_config g_cfg;
bool g_connstat_on;

// Fills a local copy and publishes it only at the end, so a section that fails leaves the previous
// configuration and the statistics switch untouched. Empty json skips the parsing and restores the
// defaults.
bool section_load(const std::string &json, std::string *error) {
  info_config c;
  if (!json.empty()) {
    // The deleter frees the tree on every return below; a text that does not parse gives null and
    // is refused by the next check.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
    const cJSON *o = root.get();
    if (!o || !cJSON_IsObject(o)) {
      return fail(error, "not an object");
    }
    if (const cJSON *sim = cJSON_GetObjectItemCaseSensitive(o, "sim")) {
      if (!cJSON_IsBool(sim)) {
        return fail(error, "sim: not a boolean");
      }
      c.sim = cJSON_IsTrue(sim);
    }
    // The chain stops at the first value that fails, leaving later keys unread; that is harmless
    // because c is then discarded.
    const bool texts = read_text(o, "imsi", &c.imsi) && read_text(o, "iccid", &c.iccid) &&
                       read_text(o, "bands", &c.bands) && read_text(o, "plmn", &c.plmn) &&
                       read_text(o, "operator", &c.op) && read_text(o, "operator_short", &c.op_short) &&
                       read_text(o, "short_version", &c.short_version);
    const bool numbers = read_int(o, "uicc", &c.uicc) && read_int(o, "ue_mode", &c.ue_mode) &&
                         read_int(o, "battery", &c.battery) && read_int(o, "temperature", &c.temperature) &&
                         read_int(o, "rsrp", &c.rsrp) && read_int(o, "rsrq", &c.rsrq) && read_int(o, "snr", &c.snr) &&
                         read_int(o, "band", &c.band) && read_int(o, "pci", &c.pci) &&
                         read_int(o, "earfcn", &c.earfcn);
    if (!texts || !numbers) {
      return fail(error, "a value of the wrong type");
    }
    if (const cJSON *cs = cJSON_GetObjectItemCaseSensitive(o, "connstat")) {
      // Exactly six entries are required, since both this loop and the read answer run over the
      // whole fixed array.
      if (!cJSON_IsArray(cs) || cJSON_GetArraySize(cs) != 6) {
        return fail(error, "connstat: not a list of six numbers");
      }
      for (int i = 0; i < 6; i++) {
        const cJSON *v = cJSON_GetArrayItem(cs, i);
        if (!cJSON_IsNumber(v)) {
          return fail(error, "connstat: not a list of six numbers");
        }
        // valueint drops a fraction, so 12.9 is stored as 12.
        c.connstat[i] = v->valueint;
      }
    }
  }
  // Taken only after parsing, so commands wait just for the copy. The configuration and the switch
  // change under one lock, and each successful load turns the statistics off.
  std::lock_guard<std::mutex> g(g_lock);
  g_cfg = c;
  g_connstat_on = false;
  return true;
}

// Returns a copy, so a handler builds its answer without holding g_lock, and a section loaded
// meanwhile cannot mix old and new values in one line.
info_config config() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_cfg;
}

bool registered() {
  // 1 is registered on the home network and 5 is registered while roaming; every other state
  // counts as no network.
  const int stat = sim_modem_at_registration();
  return stat == 1 || stat == 5;
}

/* The form of line after its name; false for a malformed one. */
bool form_of(const std::string &line, size_t name_len, sim_modem_at_args *a) {
  return sim_modem_at_parse(line, name_len, a);
}

std::string info_line(const std::string &text) { return text + "\r\n" + sim_modem_at_ok(); }

using form = sim_modem_at_args::form_t;

/* A command that answers one line to one form (and "OK" to its test form). */
void answer(const std::string &name, form f, std::string (*fn)(const info_config &)) {
  // The captures are by value because the handler outlives this call. name.size() tells the parser
  // where the name ends and the form begins.
  sim_modem_at_register(name, [name, f, fn](const std::string &line) {
    sim_modem_at_args a;
    if (!form_of(line, name.size(), &a)) {
      return sim_modem_at_error();
    }
    // Must come before the comparison with f, which would otherwise turn the test form into an
    // error.
    if (a.form == sim_modem_at_args::TEST && f != sim_modem_at_args::TEST) {
      return sim_modem_at_ok();
    }
    if (a.form != f) {
      return sim_modem_at_error();
    }
    return fn(config());
  });
}

std::string cesq(const info_config &c) {
  // Read once so that both fields agree. With the defaults the line ends in "30,50" when
  // registered and in "255,255", meaning not known, when not.
  const bool reg = registered();
  return info_line("+CESQ: 99,99,255,255," + std::to_string(reg ? c.rsrq : 255) + "," +
                   std::to_string(reg ? c.rsrp : 255));
}

std::string xsnrsq(const info_config &c) {
  return info_line("%XSNRSQ: " + std::to_string(registered() ? c.snr : 127) + ",0,0");
}

std::string xcband(const info_config &c) { return info_line("%XCBAND: " + std::to_string(registered() ? c.band : 0)); }

// The list of bands does not depend on registration, unlike the current band.
std::string xcband_test(const info_config &c) { return info_line("%XCBAND: " + c.bands); }

std::string cops(const info_config &c) {
  if (!registered()) {
    return info_line("+COPS: 0");
  }
  int act;
  {
    // Held just long enough to read act, which belongs to the AT core's configuration rather than
    // to this section.
    std::lock_guard<std::recursive_mutex> g(sim_modem_at::lock());
    act = sim_modem_at::cfg().act;
  }
  // Mode 0 is automatic selection, and format 2 means the operator is given as its numeric code,
  // hence plmn and not op.
  return info_line("+COPS: 0,2,\"" + c.plmn + "\"," + std::to_string(act));
}

std::string xmonitor(const info_config &c) {
  // The number itself is printed, so it is read here once instead of through registered(); the
  // check and the answer then use the same state.
  const int stat = sim_modem_at_registration();
  if (stat != 1 && stat != 5) {
    return info_line("%XMONITOR: " + std::to_string(stat));
  }
  // Copied whole under the AT core's lock, so tac, act and cell_id come from the same moment.
  sim_modem_at::config at;
  {
    std::lock_guard<std::recursive_mutex> g(sim_modem_at::lock());
    at = sim_modem_at::cfg();
  }
  // The last four quoted fields are constants that the scenario cannot change.
  return info_line("%XMONITOR: " + std::to_string(stat) + ",\"" + c.op + "\",\"" + c.op_short + "\",\"" + c.plmn +
                   "\",\"" + at.tac + "\"," + std::to_string(at.act) + "," + std::to_string(c.band) + ",\"" +
                   at.cell_id + "\"," + std::to_string(c.pci) + "," + std::to_string(c.earfcn) + "," +
                   std::to_string(c.rsrp) + "," + std::to_string(c.snr) +
                   ",\"0010\",\"11100000\",\"11100000\",\"00000110\"");
}

std::string cemode(const info_config &c) { return info_line("+CEMODE: " + std::to_string(c.ue_mode)); }
// Without a SIM the answer is 0 whatever uicc holds.
std::string xsim(const info_config &c) { return info_line("%XSIM: " + std::to_string(c.sim ? c.uicc : 0)); }
std::string xvbat(const info_config &c) { return info_line("%XVBAT: " + std::to_string(c.battery)); }
std::string xtemp(const info_config &c) { return info_line("%XTEMP: " + std::to_string(c.temperature)); }

std::string cimi(const info_config &c) {
  return c.sim ? info_line(c.imsi) : sim_modem_at_cme_error(kCmeSimNotInserted);
}

std::string xiccid(const info_config &c) {
  return c.sim ? info_line("%XICCID: " + c.iccid) : sim_modem_at_cme_error(kCmeSimNotInserted);
}

std::string shortswver(const info_config &c) {
  std::string v = c.short_version;
  // An empty short_version, the default, falls back to the AT core's revision, copied under that
  // core's lock.
  if (v.empty()) {
    std::lock_guard<std::recursive_mutex> g(sim_modem_at::lock());
    v = sim_modem_at::cfg().revision;
  }
  return info_line("%SHORTSWVER: " + v);
}

// The unnamed parameter is there only to match the function type that answer() takes.
std::string deviceuuid(const info_config &) { return info_line("%DEVICEUUID: " + sim_modem_device_uuid()); }
std::string xmodemuuid(const info_config &) { return info_line("%XMODEMUUID: " + sim_modem_fw_uuid()); }

/* EF ICCID as the SIM stores it: padded to 20 digits with "F", the two
 * digits of each byte swapped. */
std::string ef_iccid(const std::string &iccid) {
  std::string s = iccid;
  // The default ICCID has 19 digits and gets one "F"; a text of 20 or more characters is neither
  // padded nor cut.
  while (s.size() < 20) {
    s += 'F';
  }
  // "8935810123456789012F" becomes "985318103254769810F2". The bound i + 1 leaves the last
  // character of an odd length in place.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    std::swap(s[i], s[i + 1]);
  }
  return s;
}

std::string crsm_iccid(const std::string &line) {
  /* The registered name ends before the offset and length fields. */
  const info_config c = config();
  // Checked before the rest of the line, so without a SIM even a malformed request gets the CME
  // error.
  if (!c.sim) {
    return sim_modem_at_cme_error(kCmeSimNotInserted);
  }
  // "AT+CRSM=176,12258" is 17 characters and ",0,0,10" is 7, which makes 24. The size check keeps
  // compare() from throwing on a shorter line, and comparing up to the end refuses extra text.
  if (line.size() < 24 || line.compare(17, std::string::npos, ",0,0,10") != 0) {
    return sim_modem_at_error();
  }
  // 144,0 are the status bytes 0x90 0x00, the SIM's normal ending.
  return info_line("+CRSM: 144,0,\"" + ef_iccid(c.iccid) + "\"");
}

std::string xconnstat(const std::string &line) {
  sim_modem_at_args a;
  // 12 is the length of "AT%XCONNSTAT" and must change with the registered name.
  if (!form_of(line, 12, &a)) {
    return sim_modem_at_error();
  }
  // Held through the switch so that the flag and the numbers match. The read form uses g_cfg
  // directly because config() would lock the same mutex again.
  std::lock_guard<std::mutex> g(g_lock);
  switch (a.form) {
    case sim_modem_at_args::SET:
      if (a.params.size() != 1 || (a.params[0] != "0" && a.params[0] != "1")) {
        return sim_modem_at_error();
      }
      g_connstat_on = a.params[0] == "1";
      return sim_modem_at_ok();
    case sim_modem_at_args::READ: {
      std::string out = "%XCONNSTAT: ";
      for (int i = 0; i < 6; i++) {
        if (i) {
          out += ',';
        }
        // While off, the answer is six zeros; switching on shows the configured numbers again, as
        // nothing here counts or clears them.
        out += std::to_string(g_connstat_on ? g_cfg.connstat[i] : 0);
      }
      return info_line(out);
    }
    case sim_modem_at_args::TEST:
      return info_line("%XCONNSTAT: (0,1)");
    default:
      return sim_modem_at_error();
  }
}

/* Registered at program start: no other unit refers to this one. */
const bool g_registered = [] {
  sim_modem_scenario_section_register("info", section_load);
  answer("AT+CESQ", sim_modem_at_args::EXEC, cesq);
  answer("AT%XSNRSQ", sim_modem_at_args::READ, xsnrsq);
  // Not registered through answer(), which would give a bare "OK" to the test form, where this
  // command lists its bands.
  sim_modem_at_register("AT%XCBAND", [](const std::string &line) {
    sim_modem_at_args a;
    if (!form_of(line, 9, &a) || (a.form != sim_modem_at_args::EXEC && a.form != sim_modem_at_args::TEST)) {
      return sim_modem_at_error();
    }
    return a.form == sim_modem_at_args::TEST ? xcband_test(config()) : xcband(config());
  });
  sim_modem_at_register("AT+COPS", [](const std::string &line) {
    sim_modem_at_args a;
    if (!form_of(line, 7, &a)) {
      return sim_modem_at_error();
    }
    if (a.form == sim_modem_at_args::READ) {
      return cops(config());
    }
    /* Automatic selection is all the modem does. */
    if (a.form == sim_modem_at_args::SET && a.params.size() >= 1 && a.params[0] == "0") {
      // Parameters after the 0 are accepted and ignored; other modes, and the test form, end in
      // the error below.
      return sim_modem_at_ok();
    }
    return sim_modem_at_error();
  });
  answer("AT%XMONITOR", sim_modem_at_args::EXEC, xmonitor);
  answer("AT+CEMODE", sim_modem_at_args::READ, cemode);
  answer("AT%XSIM", sim_modem_at_args::READ, xsim);
  answer("AT%XVBAT", sim_modem_at_args::EXEC, xvbat);
  answer("AT%XTEMP", sim_modem_at_args::READ, xtemp);
  answer("AT+CIMI", sim_modem_at_args::EXEC, cimi);
  answer("AT%XICCID", sim_modem_at_args::EXEC, xiccid);
  answer("AT%SHORTSWVER", sim_modem_at_args::EXEC, shortswver);
  answer("AT%DEVICEUUID", sim_modem_at_args::EXEC, deviceuuid);
  answer("AT%XMODEMUUID", sim_modem_at_args::EXEC, xmodemuuid);
  /* Only the read of EF ICCID (file 12258, 10 bytes): the longer name
   * leaves other SIM file reads to a general "AT+CRSM". */
  sim_modem_at_register("AT+CRSM=176,12258", crsm_iccid);
  sim_modem_at_register("AT%XCONNSTAT", xconnstat);
  // The value has no meaning of its own; initialising the constant is what runs the registrations.
  return true;
}();

}  // namespace
