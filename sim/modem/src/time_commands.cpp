/*
 * The modem's clock and its commands: "AT+CCLK" (read and set), "AT%CCLK?"
 * (network time, answered only while registered with network time) and
 * the "AT%XTIME" notification setting, with the scenario section "time"
 * (see sim_modem/identity.h). The clock runs on the host's monotonic time
 * from the value it was last given.
 */
#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "sim_modem/at.h"
#include "sim_modem/identity.h"
#include "sim_modem/modem.h"

namespace {

using steady = std::chrono::steady_clock;

// Time is kept as a pair, the UTC second base_unix and the steady-clock instant base_at at which
// it held, so the two must be replaced together. The current time is base_unix plus what has
// elapsed since. tz counts quarter hours east of UTC and changes only how the time is printed or a
// set command is read, not the UTC count.
struct modem_clock {
  int64_t base_unix = 0;
  steady::time_point base_at;
  int tz = 0;
  int dst = 0;
  bool network_time = true;
  int xtime = 0;
};

// Guards g_clock. It is not recursive, so code that holds it must use the _locked helpers and not
// the public accessors.
std::mutex g_lock;
modem_clock g_clock = [] {
  modem_clock c;
  c.base_unix = static_cast<int64_t>(std::time(nullptr));
  c.base_at = steady::now();
  return c;
}();

// Always returns false, so a caller can store the reason and leave in one statement; a null error
// drops the reason.
bool fail(std::string *error, const std::string &why) {
  if (error) {
    *error = why;
  }
  return false;
}

/* "yy/MM/dd,hh:mm:ss" as UTC seconds; false when malformed. */
bool parse_clock(const std::string &text, int64_t *unix_s) {
  int yy, mo, dd, hh, mi, ss;
  char tail;
  // The trailing %c must stay unmatched: exactly 6 conversions means nothing follows the seconds,
  // and 17 characters rules out shorter fields.
  if (text.size() != 17 ||
      std::sscanf(text.c_str(), "%2d/%2d/%2d,%2d:%2d:%2d%c", &yy, &mo, &dd, &hh, &mi, &ss, &tail) != 6 ||
      mo < 1 || mo > 12 || dd < 1 || dd > 31 || hh > 23 || mi > 59 || ss > 59 || yy < 0) {
    return false;
  }
  std::tm tm{};
  // Years count from 1900 in std::tm and the two digits mean 20yy, so 24 becomes 124. timegm then
  // reads the fields as UTC whatever zone the host has: "24/01/01,00:00:00" gives 1704067200.
  tm.tm_year = 100 + yy;
  tm.tm_mon = mo - 1;
  tm.tm_mday = dd;
  tm.tm_hour = hh;
  tm.tm_min = mi;
  tm.tm_sec = ss;
  *unix_s = static_cast<int64_t>(timegm(&tm));
  return true;
}

/* Invoked with g_lock held. */
int64_t now_locked() {
  // The steady clock keeps a change of the host's wall clock from moving the modem's time.
  // Fractions of a second are cut off.
  return g_clock.base_unix +
         std::chrono::duration_cast<std::chrono::seconds>(steady::now() - g_clock.base_at).count();
}

/* The clock as the modem prints it, local time with its zone:
 * "yy/MM/dd,hh:mm:ss±zz". Invoked with g_lock held. */
std::string clock_text_locked() {
  // The zone is added to the UTC count first, so that gmtime_r yields local fields without using
  // the host's zone. With tz 8 this adds 7200 seconds, two hours.
  const std::time_t local = static_cast<std::time_t>(now_locked() + g_clock.tz * 15 * 60);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char buf[64];
  const int tz = g_clock.tz;
  // The sign is printed apart from the magnitude to keep two digits: tz -5 gives "-05", where %02d
  // alone would give "-5".
  std::snprintf(buf, sizeof(buf), "%02d/%02d/%02d,%02d:%02d:%02d%c%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, tz < 0 ? '-' : '+', tz < 0 ? -tz : tz);
  return buf;
}

// Everything is gathered in a fresh clock that replaces g_clock only at the end, so a rejected
// section changes nothing. Keys left out, or empty text, bring back the defaults and the host's
// time, and xtime returns to 0 in each case.
bool section_load(const std::string &json, std::string *error) {
  modem_clock c;
  c.base_unix = static_cast<int64_t>(std::time(nullptr));
  c.base_at = steady::now();
  if (!json.empty()) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
    const cJSON *o = root.get();
    if (!o || !cJSON_IsObject(o)) {
      return fail(error, "not an object");
    }
    // The value is taken as UTC, unlike in AT+CCLK: "24/01/01,00:00:00" with tz 4 reads back as
    // "24/01/01,01:00:00+04".
    if (const cJSON *clock = cJSON_GetObjectItemCaseSensitive(o, "clock")) {
      if (!cJSON_IsString(clock) || !parse_clock(clock->valuestring, &c.base_unix)) {
        return fail(error, "clock: not yy/MM/dd,hh:mm:ss");
      }
    }
    const cJSON *tz = cJSON_GetObjectItemCaseSensitive(o, "tz");
    const cJSON *dst = cJSON_GetObjectItemCaseSensitive(o, "dst");
    const cJSON *nt = cJSON_GetObjectItemCaseSensitive(o, "network_time");
    // Absent keys are null and pass. The zone range is -12 to +14 hours in quarter hours.
    if ((tz && (!cJSON_IsNumber(tz) || tz->valueint < -48 || tz->valueint > 56)) || (dst && !cJSON_IsNumber(dst)) ||
        (nt && !cJSON_IsBool(nt))) {
      return fail(error, "tz, dst or network_time of the wrong type");
    }
    c.tz = tz ? tz->valueint : 0;
    c.dst = dst ? dst->valueint : 0;
    c.network_time = nt ? cJSON_IsTrue(nt) : true;
  }
  std::lock_guard<std::mutex> g(g_lock);
  g_clock = c;
  return true;
}

std::string handle_cclk(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, 7, &a)) {
    return sim_modem_at_error();
  }
  std::lock_guard<std::mutex> g(g_lock);
  switch (a.form) {
    case sim_modem_at_args::READ:
      return "+CCLK: \"" + clock_text_locked() + "\"\r\n" + sim_modem_at_ok();
    case sim_modem_at_args::TEST:
      return sim_modem_at_ok();
    case sim_modem_at_args::SET: {
      /* "yy/MM/dd,hh:mm:ss±zz", local time with its zone. */
      int64_t local;
      int tz;
      // The time must arrive as one parameter, with its inner comma: 17 characters of date and
      // time, a sign and two zone digits.
      if (a.params.size() != 1 || a.params[0].size() != 20 || !parse_clock(a.params[0].substr(0, 17), &local) ||
          (a.params[0][17] != '+' && a.params[0][17] != '-') ||
          std::sscanf(a.params[0].c_str() + 18, "%2d", &tz) != 1 || tz > 56) {
        return sim_modem_at_error();
      }
      tz = a.params[0][17] == '-' ? -tz : tz;
      g_clock.tz = tz;
      // Local time becomes UTC by taking the zone off: "24/01/01,02:00:00+08" stores 1704067200.
      // The parse succeeded before any field was touched, so a refused command leaves the clock as
      // it was.
      g_clock.base_unix = local - tz * 15 * 60;
      g_clock.base_at = steady::now();
      return sim_modem_at_ok();
    }
    default:
      return sim_modem_at_error();
  }
}

std::string handle_pcclk(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, 7, &a) || a.form != sim_modem_at_args::READ) {
    return sim_modem_at_error();
  }
  // Asked before g_lock is taken, so the lock is not held across a call into another module.
  // Status 1 is registered at home, 5 is roaming.
  const int stat = sim_modem_at_registration();
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_clock.network_time || (stat != 1 && stat != 5)) {
    return sim_modem_at_error();
  }
  return "%CCLK: \"" + clock_text_locked() + "\"," + std::to_string(g_clock.dst) + "\r\n" + sim_modem_at_ok();
}

std::string handle_xtime(const std::string &line) {
  sim_modem_at_args a;
  if (!sim_modem_at_parse(line, 8, &a)) {
    return sim_modem_at_error();
  }
  std::lock_guard<std::mutex> g(g_lock);
  switch (a.form) {
    case sim_modem_at_args::READ:
      return "%XTIME: " + std::to_string(g_clock.xtime) + "\r\n" + sim_modem_at_ok();
    case sim_modem_at_args::TEST:
      return "%XTIME: (0,1)\r\n" + sim_modem_at_ok();
    case sim_modem_at_args::SET:
      if (a.params.size() != 1 || (a.params[0] != "0" && a.params[0] != "1")) {
        return sim_modem_at_error();
      }
      // The setting is only stored for the read form; nothing in this handler sends a
      // notification.
      g_clock.xtime = a.params[0] == "1";
      return sim_modem_at_ok();
    default:
      return sim_modem_at_error();
  }
}

/* Registered at program start: no other unit refers to this one. */
const bool g_registered = [] {
  // g_clock is defined earlier in this unit and so is already initialised when the handlers become
  // reachable.
  sim_modem_scenario_section_register("time", section_load);
  sim_modem_at_register("AT+CCLK", handle_cclk);
  sim_modem_at_register("AT%CCLK", handle_pcclk);
  sim_modem_at_register("AT%XTIME", handle_xtime);
  return true;
}();

}  // namespace

// Takes g_lock itself, so it must not be called with the lock held.
int64_t sim_modem_clock_now(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return now_locked();
}

int sim_modem_clock_tz(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_clock.tz;
}
