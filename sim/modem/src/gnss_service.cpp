/*
 * The modem core's GNSS service: the receiver's configuration and run
 * state, its fix cycle on the firmware's clock, the PVT, NMEA, A-GNSS
 * request and sleep notifications, and the A-GNSS elements written to it.
 *
 * Lock order: the core's lock (held on the modem thread), then the
 * service's, then the AT service's.
 */
#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

#include "at_internal.h"
#include "sim_modem/at.h"
#include "sim_modem/gnss.h"
#include "sim_modem/modem.h"
#include "scenario_json.h"

/* The firmware kernel's clock and alarms (rtos/kernel.h stays out of the
 * modem core for its errno numbering). Callable from any thread. */
int64_t k_uptime_ticks(void);
// Here ticks is an absolute uptime value, not a delay: the service passes k_uptime_ticks() plus a
// distance, or -1 when it wants no alarm.
int rtos_outside_alarm_set(void (*fn)(void *arg), void *arg, int64_t ticks);

namespace {

using sim_modem_json::fail;
using sim_modem_json::read_u64;

constexpr uint16_t kClientGnss = 7;
constexpr int64_t kTicksPerSecond = 32768;
/* Requests and A-GNSS elements recorded for tests, the latest ones. */
constexpr size_t kRecordMax = 1024;

// A response carries the request's low 12 bits under 0x2000, so 0x1203 is answered as 0x2203; see
// the end of handle().
constexpr uint16_t kReqCommand = 0x1004;
constexpr uint16_t kReqAgnssWrite = 0x1005;
constexpr uint16_t kReqQzssNmeaOld = 0x1008;
constexpr uint16_t kReqConfigSet = 0x1203;
constexpr uint16_t kReqConfigGet = 0x1302;
constexpr uint16_t kReqConfigSetQzss = 0x1303;
constexpr uint16_t kNtfPvtV2 = 0x4201;
constexpr uint16_t kNtfPvtV3 = 0x4301;
constexpr uint16_t kNtfNmea = 0x4002;
constexpr uint16_t kNtfAgnssReqV0 = 0x4003;
constexpr uint16_t kNtfAgnssReqV1 = 0x4103;
constexpr uint16_t kNtfSleep = 0x4004;

constexpr uint32_t kOk = 0;
constexpr uint32_t kInvalid = 1;
constexpr uint32_t kNotAllowed = 2;
constexpr uint32_t kNotSupported = 0x7FFF;

constexpr uint8_t kWakeup = 0;
constexpr uint8_t kSleepAfterTimeout = 1;
constexpr uint8_t kSleepAfterFix = 2;

/* Wire sizes of the A-GNSS elements by type (1-12). */
constexpr size_t kElementSize[13] = {0, 16, 64, 33, 10, 10, 110, 17, 6, 39, 63, 26, 10};

// The values below are also the scenario's defaults, because read_point() overwrites only the keys
// it finds.
struct point {
  double lat = 61.4978;
  double lon = 23.7610;
  double alt = 110.0;
  double speed = 0.0;
  double heading = 0.0;
  bool fix = true; /* false: this turn of the track gives a PVT without a fix */
};

struct agnss_system {
  uint8_t id = 1;
  uint64_t ephemeris = 0xFFFFFFFF;
  uint64_t almanac = 0xFFFFFFFF;
};

// A scenario load starts from a fresh copy of these values, so a key left out of the new scenario
// returns to its default instead of keeping what an earlier scenario set.
struct settings {
  point position;
  std::vector<point> track;
  double accuracy = 4.5;
  uint32_t ttff_s = 3;
  uint32_t hot_ttff_s = 1;
  bool fix = true;
  uint32_t satellites = 8;
  // Unix seconds at uptime zero; fix_locked() adds the uptime to it.
  int64_t time = 1797336000;
  int pvt_version = 3;
  uint32_t interface_version = 3;
  bool config_get = true;
  bool assistance_needed = false;
  int assistance_version = 1;
  uint32_t data_flags = 0x3B;
  std::vector<agnss_system> systems = {agnss_system{}};
};

/* One fix for the wire: position, time and quality. */
struct fix_info {
  bool valid = false;
  bool blocked = false;
  point p;
  double accuracy = 0;
  int64_t unix_ms = 0;
  uint32_t sats = 0;
};

// Writes v in the host's byte order at any offset, aligned or not, and grows the buffer with zeros
// when it is too short. The type of v alone sets the width on the wire, which is why callers cast
// or brace their constants.
template <typename T>
void put(std::vector<uint8_t> &b, size_t at, T v) {
  if (b.size() < at + sizeof(T)) {
    b.resize(at + sizeof(T));
  }
  std::memcpy(b.data() + at, &v, sizeof(T));
}

/* Deterministic sky: satellite i's number, elevation, azimuth, C/N0. */
struct sky {
  uint16_t sv, cn0;
  int16_t elevation, azimuth;
};
// Depends on i alone, so PVT and NMEA describe the same sky. Satellite 0 is number 2 at elevation
// 15, azimuth 0 and C/N0 300; satellite 1 is number 5 at 38, 47 and 337. C/N0 is in tenths: the
// GSV sentence divides it by 10.
sky satellite(size_t i) {
  return {static_cast<uint16_t>(2 + 3 * i), static_cast<uint16_t>(300 + (i * 37) % 160),
          static_cast<int16_t>(15 + (i * 23) % 70), static_cast<int16_t>((i * 47) % 360)};
}

// Version 2 has a fixed size: 82 bytes, 12 satellite slots of 10 and a closing 4-byte value make
// 206. Version 3 grows with the satellites: 87 bytes plus 10 for each, so 8 satellites give 167.
// The validity shown on the wire comes from flags, not from f.valid.
std::vector<uint8_t> pvt_wire(int version, uint8_t flags, const fix_info &f) {
  std::vector<uint8_t> b(version == 2 ? 206 : 87 + 10 * std::min<uint32_t>(f.sats, 22), 0);
  put(b, 4, f.p.lat);
  put(b, 12, f.p.lon);
  // Nine floats fill bytes 20 to 55, right up to the year at 56, so adding or removing one breaks
  // the layout. The last one depends on movement: 10 above a speed of 0.5, otherwise 180.
  const float q[] = {static_cast<float>(f.p.alt),     static_cast<float>(f.accuracy),
                     static_cast<float>(f.accuracy * 1.5), static_cast<float>(f.p.speed),
                     0.5f,                            0.0f,
                     1.0f,                            static_cast<float>(f.p.heading),
                     f.p.speed > 0.5 ? 10.0f : 180.0f};
  for (size_t i = 0; i < std::size(q); i++) {
    put(b, 20 + 4 * i, q[i]);
  }
  const time_t secs = static_cast<time_t>(f.unix_ms / 1000);
  tm t{};
  gmtime_r(&secs, &t);
  put(b, 56, static_cast<uint16_t>(t.tm_year + 1900));
  b[58] = static_cast<uint8_t>(t.tm_mon + 1);
  b[59] = static_cast<uint8_t>(t.tm_mday);
  b[60] = static_cast<uint8_t>(t.tm_hour);
  b[61] = static_cast<uint8_t>(t.tm_min);
  b[62] = static_cast<uint8_t>(t.tm_sec);
  put(b, 63, static_cast<uint16_t>(f.unix_ms % 1000));
  const float dops[] = {1.6f, 0.9f, 1.3f, 1.1f};
  for (size_t i = 0; i < 4; i++) {
    put(b, 65 + 4 * i, dops[i]);
  }
  b[81] = flags;
  // The satellite count is cut to the slots of the version. Unused slots of version 2 stay zero,
  // and since that layout has no count byte, the zeros are the only sign that a slot is empty.
  const size_t n = std::min<size_t>(f.sats, version == 2 ? 12 : 22);
  const size_t first = version == 2 ? 82 : 87;
  if (version == 3) {
    put(b, 82, uint32_t{120});
    b[86] = static_cast<uint8_t>(n);
  } else {
    put(b, 202, uint32_t{120});
  }
  for (size_t i = 0; i < n; i++) {
    const sky s = satellite(i);
    const size_t at = first + 10 * i;
    put(b, at, s.sv);
    b[at + 2] = 1;
    put(b, at + 3, s.cn0);
    put(b, at + 5, s.elevation);
    put(b, at + 7, s.azimuth);
    // Bit 0 of flags, the valid fix, also marks every listed satellite; without a fix they are
    // listed unmarked.
    b[at + 9] = (flags & 1) ? 0x02 : 0x00;
  }
  return b;
}

/* ---------------------------------------------------------------- NMEA */

std::string with_checksum(const std::string &body) {
  // The XOR covers the body only, without the dollar sign and the star, and is printed as two
  // upper-case hex digits. sim_modem_gnss_nmea_valid() checks the same form.
  uint8_t cs = 0;
  for (char c : body) {
    cs ^= static_cast<uint8_t>(c);
  }
  char tail[8];
  std::snprintf(tail, sizeof(tail), "*%02X\r\n", cs);
  return "$" + body + tail;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  // Longer output is cut to 95 characters, so build long sentences from several calls, as the GSV
  // loop does.
  char buf[96];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  return buf;
}

/* "ddmm.mmmm,N" / "dddmm.mmmm,E", empty fields without a fix. */
std::string coord(double v, bool lat, bool valid) {
  if (!valid) {
    return ",";
  }
  // The hemisphere is taken before the sign is dropped. 61.4978 gives 61 degrees and 0.4978 * 60 =
  // 29.868 minutes, hence "6129.8680,N"; a longitude of 23.7610 becomes "02345.6600,E".
  const char hemi = lat ? (v < 0 ? 'S' : 'N') : (v < 0 ? 'W' : 'E');
  v = std::fabs(v);
  const int deg = static_cast<int>(v);
  const double min = (v - deg) * 60.0;
  return lat ? fmt("%02d%07.4f,%c", deg, min, hemi) : fmt("%03d%07.4f,%c", deg, min, hemi);
}

// Bits 0 to 4 of the mask select GGA, GLL, GSA, GSV and RMC, and the sentences come out in that
// order. Without a fix a selected sentence is still produced, with empty fields, so its commas
// stay in place.
std::vector<std::string> nmea_sentences(uint16_t mask, const fix_info &f) {
  const time_t secs = static_cast<time_t>(f.unix_ms / 1000);
  tm t{};
  gmtime_r(&secs, &t);
  const std::string hms = fmt("%02d%02d%02d.%02d", t.tm_hour, t.tm_min, t.tm_sec,
                              static_cast<int>((f.unix_ms % 1000) / 10));
  const std::string lat = coord(f.p.lat, true, f.valid), lon = coord(f.p.lon, false, f.valid);
  const size_t sats = std::min<size_t>(f.sats, 22);
  std::vector<std::string> out;
  if (mask & 0x01) {
    out.push_back(with_checksum(
        "GPGGA," + hms + "," + lat + "," + lon + "," + (f.valid ? "1" : "0") + "," +
        fmt("%02zu", f.valid ? std::min<size_t>(sats, 12) : 0) + "," + (f.valid ? "0.9" : "") + "," +
        (f.valid ? fmt("%.1f", f.p.alt) : "") + ",M,0.0,M,,"));
  }
  if (mask & 0x02) {
    out.push_back(with_checksum("GPGLL," + lat + "," + lon + "," + hms + "," + (f.valid ? "A,A" : "V,N")));
  }
  if (mask & 0x04) {
    // GSA has twelve satellite fields whatever the count. With 8 satellites the numbers 02 to 23
    // are followed by four empty fields.
    std::string used;
    for (size_t i = 0; i < 12; i++) {
      used += ",";
      if (f.valid && i < sats) {
        used += fmt("%02u", satellite(i).sv);
      }
    }
    out.push_back(with_checksum(std::string("GPGSA,A,") + (f.valid ? "3" : "1") + used + "," +
                                (f.valid ? "1.6,0.9,1.3" : ",,")));
  }
  if (mask & 0x08) {
    const size_t shown = std::min<size_t>(sats, 12);
    // Four satellites fit one sentence, rounded up: 8 give (8 + 3) / 4 = 2 sentences and 9 give 3.
    // The minimum of 1 still reports an empty sky. Satellites are listed here with or without a
    // fix.
    const size_t msgs = std::max<size_t>(1, (shown + 3) / 4);
    for (size_t m = 0; m < msgs; m++) {
      std::string s = fmt("GPGSV,%zu,%zu,%02zu", msgs, m + 1, shown);
      for (size_t i = m * 4; i < std::min(shown, m * 4 + 4); i++) {
        const sky k = satellite(i);
        s += fmt(",%02u,%02d,%03d,%02u", k.sv, k.elevation, k.azimuth, k.cn0 / 10u);
      }
      out.push_back(with_checksum(s));
    }
  }
  if (mask & 0x10) {
    // The factor turns metres per second into knots: a speed of 10 is written as 19.4.
    out.push_back(with_checksum("GPRMC," + hms + "," + (f.valid ? "A" : "V") + "," + lat + "," + lon + "," +
                                (f.valid ? fmt("%.1f", f.p.speed * 1.943844) : "") + "," +
                                (f.valid ? fmt("%.1f", f.p.heading) : "") + "," +
                                fmt("%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100) + ",,," +
                                (f.valid ? "A" : "N")));
  }
  return out;
}

/* ------------------------------------------------------------ service */

struct service {
  std::mutex m;
  settings cfg;
  sim_modem_gnss_state st;
  // Statuses waiting to replace real answers, as pairs of request id and status. Each is used
  // once, the oldest match first.
  std::deque<std::pair<uint16_t, uint32_t>> injected;
  bool blocked = false;
  uint32_t run = 0;         /* modem run the state belongs to */
  bool had_fix = false;     /* hot start for the next search */
  bool assisted = false;    /* an A-GNSS element arrived this run */
  int64_t search_start = 0; /* ticks */
  int64_t next_tick = -1;   /* ticks of the next alarm, -1 none */
  // Copied from the settings when a search begins, so a scenario loaded meanwhile does not change
  // the wait of the search in progress.
  uint32_t ttff_s = 0;
  // Turns of the track used so far. It may run past the end of the track; fix_locked() then stays
  // on the last point.
  size_t track_index = 0;
  bool agnss_due = false; /* an A-GNSS request follows the response */

  /* Invoked with the lock held. */
  void forget_run_locked() {
    // Only the list of requests survives a new run. Counters, receiver configuration and stored
    // elements go back to their defaults, while the scenario settings, injected statuses and the
    // blocked flag lie outside st and are kept.
    sim_modem_gnss_state fresh;
    fresh.requests = std::move(st.requests);
    st = fresh;
    had_fix = assisted = false;
    track_index = 0;
    alarm_locked(-1);
  }

  /* Invoked with the lock held: a new modem start forgets the receiver. */
  void follow_run_locked() {
    // Only handle() calls this, so the old state stays readable until the first request of the new
    // run arrives. Until then tick() compares the run ids itself and does nothing for a stale run.
    const uint32_t current = sim_modem_run_id();
    if (current != run) {
      run = current;
      forget_run_locked();
    }
  }

  // The alarm does no work of its own: it posts tick() to the modem thread, where the service's
  // lock is taken and messages are sent.
  static void on_alarm(void *arg) {
    sim_modem_post([s = static_cast<service *>(arg)] { s->tick(); });
  }

  // The tick is remembered as well as set, because a tick() posted by an earlier alarm may still
  // be queued. tick() compares the clock with next_tick to drop it.
  void alarm_locked(int64_t ticks) {
    next_tick = ticks;
    (void)rtos_outside_alarm_set(on_alarm, this, ticks);
  }

  // GNSS may run in functional mode 31, or in mode 1 when the third system mode entry is 1. This
  // takes the AT service's lock, so it may be called with the service's lock held but not the
  // other way round.
  static bool enabled() {
    std::lock_guard<std::recursive_mutex> g(sim_modem_at::lock());
    const int cfun = sim_modem_at::state().cfun;
    return cfun == 31 || (cfun == 1 && sim_modem_at::state().system_mode[2] == 1);
  }

  // The argument says whether the receiver could have a fix by now; the result may still be
  // invalid if the point has fix false. A true argument uses up one turn of the track, so call
  // this once per PVT. A track of three points gives points 0, 1, 2 and then 2 again for as long
  // as the search goes on.
  fix_info fix_locked(bool valid) {
    fix_info f;
    f.valid = valid;
    f.blocked = blocked;
    f.accuracy = valid ? cfg.accuracy : 0;
    f.sats = std::min<uint32_t>(cfg.satellites, 22);
    // Multiplying before dividing keeps the milliseconds: 16384 ticks add 500 ms.
    f.unix_ms = cfg.time * 1000 + k_uptime_ticks() * 1000 / kTicksPerSecond;
    if (valid) {
      f.p = cfg.track.empty() ? cfg.position : cfg.track[std::min(track_index, cfg.track.size() - 1)];
      track_index++;
      f.valid = f.p.fix;
    }
    if (!f.valid) {
      f.p = {0, 0, 0, 0, 0};
      f.accuracy = 0;
    }
    return f;
  }

  /* Sends one PVT and the NMEA sentences of the mask. Modem thread. */
  void pvt_send_locked(const fix_info &f) {
    uint8_t flags = f.valid ? 0x01 : 0x00;
    if (f.blocked) {
      flags |= 0x08;
    }
    // The layout and the notification id chosen below must come from the same pvt_version, or the
    // receiver of the message would read the wrong offsets.
    std::vector<uint8_t> wire = pvt_wire(cfg.pvt_version, flags, f);
    sim_modem_send(kClientGnss, cfg.pvt_version == 2 ? kNtfPvtV2 : kNtfPvtV3, param(), wire);
    st.pvts++;
    if (f.valid) {
      st.fixes++;
    }
    for (const std::string &s : nmea_sentences(st.nmea_mask, f)) {
      std::vector<uint8_t> text(s.begin(), s.end());
      // The text goes out with its terminating zero, which the string's own range does not
      // include.
      text.push_back(0);
      sim_modem_send(kClientGnss, kNtfNmea, param(), text);
      st.nmea++;
    }
  }

  void sleep_send(uint8_t kind) {
    const uint8_t data[4] = {kind, 0, 0, 0};
    sim_modem_send(kClientGnss, kNtfSleep, param(), data);
  }

  // The span refers to static storage, so it stays valid after the return.
  static std::span<const uint8_t> param() {
    static constexpr uint8_t p[4] = {'C', 'T', 'v', 'I'};
    return p;
  }

  // Version 0 has room for one system and sends the low 32 bits of its masks, 10 bytes in all.
  // Version 1 has a 3-byte head and 17 bytes for each of at most four systems: id, ephemeris mask,
  // almanac mask. One system gives 20 bytes, and a second would start at offset 20.
  void agnss_request_locked() {
    std::vector<uint8_t> b;
    if (cfg.assistance_version == 0) {
      const agnss_system s = cfg.systems.empty() ? agnss_system{} : cfg.systems[0];
      put(b, 0, static_cast<uint32_t>(s.ephemeris));
      put(b, 4, static_cast<uint32_t>(s.almanac));
      put(b, 8, static_cast<uint16_t>(cfg.data_flags));
      sim_modem_send(kClientGnss, kNtfAgnssReqV0, param(), b);
    } else {
      put(b, 0, static_cast<uint16_t>(cfg.data_flags));
      const size_t n = std::min<size_t>(cfg.systems.size(), 4);
      put(b, 2, static_cast<uint8_t>(n));
      for (size_t i = 0; i < n; i++) {
        put(b, 3 + 17 * i, cfg.systems[i].id);
        put(b, 4 + 17 * i, cfg.systems[i].ephemeris);
        put(b, 12 + 17 * i, cfg.systems[i].almanac);
      }
      sim_modem_send(kClientGnss, kNtfAgnssReqV1, param(), b);
    }
    st.agnss_requests++;
  }

  /* A search begins: the first PVT one second later. */
  void search_begin_locked() {
    st.searching = true;
    search_start = k_uptime_ticks();
    // With a time to fix of 3 the PVTs at one and two seconds have no fix and the third is the
    // first that can have one. The shorter hot time applies once had_fix is set.
    ttff_s = had_fix ? cfg.hot_ttff_s : cfg.ttff_s;
    alarm_locked(search_start + kTicksPerSecond);
  }

  /* One second of the receiver. Modem thread. */
  void tick() {
    std::lock_guard<std::mutex> g(m);
    const int64_t now = k_uptime_ticks();
    // Drops ticks whose alarm was cancelled or moved later while they were queued, and those
    // arriving after a stop. Clearing next_tick below makes a second tick for the same alarm fall
    // out here too.
    if (next_tick < 0 || now < next_tick || !st.running) {
      return;
    }
    next_tick = -1;
    if (sim_modem_state_get() != SIM_MODEM_RUNNING || sim_modem_run_id() != run) {
      return;
    }
    if (!enabled()) {
      // No new alarm is set, so the cycle ends here while running stays true; a start is refused
      // until a stop has cleared it.
      st.searching = false; /* the functional mode switched GNSS off */
      return;
    }
    const uint16_t interval = st.fix_interval;
    // The alarm rang between two searches: announce the wake-up and begin the next search, whose
    // first PVT follows a second later.
    if (!st.searching) {
      sleep_send(kWakeup);
      search_begin_locked();
      return;
    }
    const int64_t elapsed_s = (now - search_start) / kTicksPerSecond;
    const fix_info f = fix_locked(cfg.fix && !blocked && elapsed_s >= static_cast<int64_t>(ttff_s));
    const bool valid = f.valid;
    pvt_send_locked(f);
    // Interval 1 is continuous tracking: one PVT a second, with no retry limit and no sleep
    // notification.
    if (interval == 1) {
      alarm_locked(now + kTicksPerSecond);
      return;
    }
    // A retry of 0 means no limit, so the search goes on until a fix. With 60, a PVT at 60 seconds
    // or later that has no fix ends it.
    const bool timed_out = !valid && st.fix_retry != 0 && elapsed_s >= st.fix_retry;
    if (!valid && !timed_out) {
      alarm_locked(now + kTicksPerSecond);
      return;
    }
    if (valid) {
      had_fix = true;
    }
    sleep_send(valid ? kSleepAfterFix : kSleepAfterTimeout);
    st.searching = false;
    // Periodic fixes count from the start of the search, not from the fix: a search begun at 100 s
    // with interval 120 wakes at 220 s even if the fix came at 103 s. A search longer than the
    // interval is followed by the next one after a second. Interval 0 is a single fix and sets no
    // alarm.
    if (interval >= 10) {
      alarm_locked(std::max(search_start + interval * kTicksPerSecond, now + kTicksPerSecond));
    }
  }

  uint32_t command_locked(const std::span<const uint8_t> d) {
    // Four leading bytes, the command at 4 and its 32-bit argument at 5 make 9 bytes. The argument
    // is unaligned, hence the memcpy.
    if (d.size() < 9) {
      return kInvalid;
    }
    uint32_t arg;
    std::memcpy(&arg, d.data() + 5, 4);
    switch (d[4]) {
      case 1:
        if (!enabled()) {
          return kNotAllowed;
        }
        if (st.running) {
          return kInvalid;
        }
        st.running = true;
        st.starts++;
        // Only noted here: handle() sends the request after the response to the start. An element
        // written earlier in this run, other than type 6, makes it unnecessary.
        agnss_due = cfg.assistance_needed && !assisted;
        search_begin_locked();
        return kOk;
      case 0:
        // A non-zero argument is a delete mask: it is recorded and makes the next search a cold
        // one. This works on a stopped receiver too; the stop itself then succeeds without being
        // counted.
        if (arg != 0) {
          st.last_delete_mask = arg;
          had_fix = false;
        }
        if (st.running) {
          st.stops++;
        }
        st.running = st.searching = false;
        alarm_locked(-1);
        return kOk;
      case 5:
        // The scenario sets the highest version accepted; with interface_version 2, a request for
        // 3 is refused.
        if (arg < 2 || arg > cfg.interface_version) {
          return kInvalid;
        }
        st.interface_version = arg;
        return kOk;
      default:
        return kInvalid;
    }
  }

  uint32_t config_set_locked(const std::span<const uint8_t> d) {
    if (d.size() < 21) {
      return kInvalid;
    }
    uint32_t mask;
    std::memcpy(&mask, d.data() + 4, 4);
    uint16_t interval, retry, nmea;
    std::memcpy(&interval, d.data() + 11, 2);
    std::memcpy(&retry, d.data() + 13, 2);
    std::memcpy(&nmea, d.data() + 15, 2);
    // Intervals 2 to 9 are refused, and this is checked before anything is stored, so a refused
    // request changes nothing. Further down, only items whose mask bit is set are taken: mask 0x0A
    // changes the use case and the interval and leaves the rest.
    if ((mask & 8) && interval > 1 && interval < 10) {
      return kInvalid;
    }
    if (mask & 2) {
      st.use_case = d[9];
    }
    if (mask & 8) {
      st.fix_interval = interval;
    }
    if (mask & 16) {
      st.fix_retry = retry;
    }
    if (mask & 32) {
      st.nmea_mask = nmea;
    }
    if (mask & 128) {
      st.startup_item = d[18];
    }
    if (mask & 0x200) {
      st.config_flags = d[20];
    }
    return kOk;
  }

  /* The 17 configuration bytes as the configuration set lays them out. */
  std::vector<uint8_t> config_bytes_locked() const {
    std::vector<uint8_t> c(17, 0);
    // 0x2BA has exactly the bits that config_set_locked() accepts: 2, 8, 16, 32, 128 and 0x200.
    // The offsets below are those of the set request less its 4 leading bytes, so change both
    // together.
    put(c, 0, uint32_t{0x2BA});
    c[5] = st.use_case;
    put(c, 7, st.fix_interval);
    put(c, 9, st.fix_retry);
    put(c, 11, st.nmea_mask);
    c[14] = st.startup_item;
    c[16] = st.config_flags;
    return c;
  }

  uint32_t agnss_write_locked(const std::span<const uint8_t> d) {
    if (d.size() < 6) {
      return kInvalid;
    }
    const uint8_t type = d[4];
    // The type is checked before it indexes the size table. The sizes include the type bytes at 4
    // and 5: type 8 has 6 bytes, so its request needs at least 10. Bytes beyond the element are
    // ignored.
    if (type == 0 || type > 12 || d[5] != 0 || d.size() < 4 + kElementSize[type]) {
      return kInvalid;
    }
    st.agnss_elements.emplace_back(d.begin() + 4, d.begin() + 4 + static_cast<std::ptrdiff_t>(kElementSize[type]));
    if (st.agnss_elements.size() > kRecordMax) {
      st.agnss_elements.erase(st.agnss_elements.begin());
    }
    st.agnss_writes++;
    st.agnss_by_type[type]++;
    /* The time alone leaves the receiver asking for the rest. */
    if (type != 6) {
      assisted = true;
    }
    return kOk;
  }

  void handle(sim_modem_request &req) {
    std::lock_guard<std::mutex> g(m);
    // Must come before the request is recorded or carried out, so that a request of a new run
    // meets a fresh receiver.
    follow_run_locked();
    st.requests.push_back(req.msg_id);
    if (st.requests.size() > kRecordMax) {
      st.requests.erase(st.requests.begin());
    }
    std::vector<uint8_t> extra;
    uint32_t status = kNotSupported;
    bool injected_status = false;
    // An injected status replaces the whole handling: the request is recorded and answered but
    // changes nothing in the receiver. Two statuses injected for one id answer the next two such
    // requests in order.
    for (auto it = injected.begin(); it != injected.end(); ++it) {
      if (it->first == req.msg_id) {
        status = it->second;
        injected.erase(it);
        injected_status = true;
        break;
      }
    }
    if (!injected_status) {
      switch (req.msg_id) {
        case kReqCommand:
          status = command_locked(req.data);
          break;
        case kReqConfigSet:
        case kReqConfigSetQzss:
          status = config_set_locked(req.data);
          break;
        case kReqConfigGet:
          status = cfg.config_get ? kOk : kNotSupported;
          if (status == kOk) {
            extra = config_bytes_locked();
          }
          break;
        case kReqQzssNmeaOld:
          status = req.data.size() >= 6 && req.data[4] == 1 ? kOk : kInvalid;
          if (status == kOk) {
            st.qzss_old_mode = req.data[5];
          }
          break;
        case kReqAgnssWrite:
          status = agnss_write_locked(req.data);
          break;
        default:
          break;
      }
    }
    // Every response starts with the request id and the status, 4 bytes each; a successful
    // configuration read adds its 17 bytes.
    std::vector<uint8_t> resp(8, 0);
    put(resp, 0, uint32_t{req.msg_id});
    put(resp, 4, status);
    resp.insert(resp.end(), extra.begin(), extra.end());
    sim_modem_send(kClientGnss, static_cast<uint16_t>(0x2000 | (req.msg_id & 0x0FFF)), param(), resp);
    /* What the request caused follows its response. */
    if (agnss_due) {
      agnss_due = false;
      agnss_request_locked();
    }
  }
};

/* Never destroyed: the modem thread may outlive static destruction. */
service &g_gnss = *new service;

// A missing key counts as success and leaves *out alone, so the caller's default stands; only a
// wrong type fails. read_bool() follows the same rule and does not take 0 or 1 for a boolean.
bool read_double(const cJSON *o, const char *key, double *out) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(o, key);
  if (!item) {
    return true;
  }
  if (!cJSON_IsNumber(item)) {
    return false;
  }
  *out = item->valuedouble;
  return true;
}

bool read_bool(const cJSON *o, const char *key, bool *out) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(o, key);
  if (!item) {
    return true;
  }
  if (!cJSON_IsBool(item)) {
    return false;
  }
  *out = cJSON_IsTrue(item);
  return true;
}

// On failure p may already be partly overwritten, so pass a copy that can be thrown away.
bool read_point(const cJSON *o, point *p) {
  return cJSON_IsObject(o) && read_double(o, "lat", &p->lat) && read_double(o, "lon", &p->lon) &&
         read_double(o, "alt", &p->alt) && read_double(o, "speed", &p->speed) &&
         read_double(o, "heading", &p->heading) && read_bool(o, "fix", &p->fix) && std::fabs(p->lat) <= 90 &&
         std::fabs(p->lon) <= 180;
}

// Everything is read into a local copy and stored only at the end, so a malformed scenario leaves
// the current settings in force. An empty text restores the defaults.
bool section_load(const std::string &json, std::string *error) {
  settings c;
  if (!json.empty()) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
    const cJSON *r = root.get();
    if (!r || !cJSON_IsObject(r)) {
      return fail(error, "not an object");
    }
    if (const cJSON *p = cJSON_GetObjectItemCaseSensitive(r, "position"); p && !read_point(p, &c.position)) {
      return fail(error, "position: bad point");
    }
    if (const cJSON *t = cJSON_GetObjectItemCaseSensitive(r, "track")) {
      if (!cJSON_IsArray(t)) {
        return fail(error, "track: not a list");
      }
      const cJSON *item;
      cJSON_ArrayForEach(item, t) {
        // A track point starts from the position, which must therefore be read first: a point with
        // only "lat" keeps the position's longitude, altitude and the rest.
        point p = c.position;
        if (!read_point(item, &p)) {
          return fail(error, "track: bad point");
        }
        c.track.push_back(p);
      }
    }
    // Read as 64-bit values so that the range checks see the number as written, before it is
    // narrowed.
    uint64_t ttff = c.ttff_s, hot = c.hot_ttff_s, sats = c.satellites, time = static_cast<uint64_t>(c.time);
    uint64_t pvt = static_cast<uint64_t>(c.pvt_version), iface = c.interface_version;
    if (!read_double(r, "accuracy", &c.accuracy) || !read_u64(r, "time_to_fix_s", &ttff) ||
        !read_u64(r, "hot_time_to_fix_s", &hot) || !read_bool(r, "fix", &c.fix) ||
        !read_u64(r, "satellites", &sats) || !read_u64(r, "time", &time) || !read_u64(r, "pvt_version", &pvt) ||
        !read_u64(r, "interface_version", &iface) || !read_bool(r, "config_get", &c.config_get) ||
        ttff > 86400 || hot > 86400 || sats > 22 || (pvt != 2 && pvt != 3) || (iface != 2 && iface != 3)) {
      return fail(error, "malformed value");
    }
    c.ttff_s = static_cast<uint32_t>(ttff);
    c.hot_ttff_s = static_cast<uint32_t>(hot);
    c.satellites = static_cast<uint32_t>(sats);
    c.time = static_cast<int64_t>(time);
    c.pvt_version = static_cast<int>(pvt);
    c.interface_version = static_cast<uint32_t>(iface);
    if (const cJSON *a = cJSON_GetObjectItemCaseSensitive(r, "assistance")) {
      uint64_t version = static_cast<uint64_t>(c.assistance_version), flags = c.data_flags;
      if (!cJSON_IsObject(a) || !read_bool(a, "needed", &c.assistance_needed) ||
          !read_u64(a, "version", &version) || !read_u64(a, "data_flags", &flags) || version > 1 ||
          flags > 0xFFFF) {
        return fail(error, "assistance: malformed value");
      }
      c.assistance_version = static_cast<int>(version);
      c.data_flags = static_cast<uint32_t>(flags);
      if (const cJSON *s = cJSON_GetObjectItemCaseSensitive(a, "systems")) {
        if (!cJSON_IsArray(s)) {
          return fail(error, "assistance: systems not a list");
        }
        // A given list replaces the default system, even when it is empty. Version 1 then reports
        // no systems, while version 0 falls back to the default masks.
        c.systems.clear();
        const cJSON *item;
        cJSON_ArrayForEach(item, s) {
          agnss_system sys;
          uint64_t id = sys.id;
          if (!cJSON_IsObject(item) || !read_u64(item, "id", &id) || !read_u64(item, "ephemeris", &sys.ephemeris) ||
              !read_u64(item, "almanac", &sys.almanac) || id > 255) {
            return fail(error, "assistance: bad system");
          }
          sys.id = static_cast<uint8_t>(id);
          c.systems.push_back(sys);
        }
      }
    }
  }
  std::lock_guard<std::mutex> g(g_gnss.m);
  g_gnss.cfg = c;
  return true;
}

}  // namespace

// The state is reset before the handlers are registered, and the current run id is stored so that
// the first request does not take this for a new run.
void sim_modem_gnss_install(void) {
  {
    std::lock_guard<std::mutex> g(g_gnss.m);
    g_gnss.cfg = {};
    g_gnss.st = {};
    g_gnss.injected.clear();
    g_gnss.blocked = false;
    g_gnss.had_fix = g_gnss.assisted = false;
    g_gnss.track_index = 0;
    g_gnss.run = sim_modem_run_id();
    g_gnss.alarm_locked(-1);
  }
  sim_modem_scenario_section_register("gnss", section_load);
  sim_modem_service_register(kClientGnss, [](sim_modem_request &req) { g_gnss.handle(req); });
}

sim_modem_gnss_state sim_modem_gnss_state_get(void) {
  std::lock_guard<std::mutex> g(g_gnss.m);
  return g_gnss.st;
}

// The status waits until a request with this id arrives, across modem runs too; only an install
// clears it.
void sim_modem_gnss_status_inject(uint16_t request_id, uint32_t status) {
  std::lock_guard<std::mutex> g(g_gnss.m);
  g_gnss.injected.emplace_back(request_id, status);
}

// Takes effect with the next PVT, which then has no fix and carries flag 0x08.
void sim_modem_gnss_blocked_set(bool blocked) {
  std::lock_guard<std::mutex> g(g_gnss.m);
  g_gnss.blocked = blocked;
}

// Sends directly, without the service's lock and without touching the counters in its state.
void sim_modem_gnss_notify(uint16_t id, const std::vector<uint8_t> &data) {
  static constexpr uint8_t p[4] = {'C', 'T', 'v', 'I'};
  sim_modem_send(kClientGnss, id, p, data);
}

// Uses the same encoder as the live service, with fixed altitude, accuracy and time. The caller's
// flags decide whether the message reads as a valid fix.
std::vector<uint8_t> sim_modem_gnss_pvt_wire(int version, uint8_t flags, double lat, double lon, size_t sats) {
  fix_info f;
  f.p.lat = lat;
  f.p.lon = lon;
  f.p.alt = 100;
  f.accuracy = 5;
  f.sats = static_cast<uint32_t>(sats);
  f.unix_ms = 1797336000000LL;
  return pvt_wire(version, flags, f);
}

bool sim_modem_gnss_nmea_valid(const std::string &text) {
  if (text.size() < 6 || text[0] != '$' || text.compare(text.size() - 2, 2, "\r\n") != 0) {
    return false;
  }
  // A sentence ends in the star, two hex digits, CR and LF, five characters in all. Pass the text
  // without the terminating zero that the notification carries, or the check of the ending fails.
  const size_t star = text.size() - 5;
  if (text[star] != '*') {
    return false;
  }
  uint8_t cs = 0;
  for (size_t i = 1; i < star; i++) {
    cs ^= static_cast<uint8_t>(text[i]);
  }
  char hex[3];
  std::snprintf(hex, sizeof(hex), "%02X", cs);
  return text.compare(star + 1, 2, hex) == 0;
}
