/*
 * The modem core's GNSS service (RPC client 7): a receiver that runs on
 * the firmware's clock (kernel alarms, so virtual time stops at every fix
 * second) and produces PVT notifications, NMEA sentences, A-GNSS data
 * requests and sleep/wake-up notifications, and takes the configuration,
 * start/stop and A-GNSS writes of the library's GNSS client.
 *
 * Requests carry the parameter "CTvI" and a data buffer with the payload
 * from offset 4; every request is answered with id 0x2000 | (id & 0xFFF),
 * response data {+0 request id, +4 status, +8 configuration (0x1302)}.
 * Statuses: 0 ok, 1 invalid, 2 not allowed (GNSS not enabled), 0x7FFF not
 * supported.
 *
 * GNSS is enabled with "AT+CFUN=31", or "AT+CFUN=1" while the GNSS field of
 * "AT%XSYSTEMMODE" is 1. Modes by fix interval: 1 continuous (a PVT every
 * second, the fix once the time to fix has passed), 0 single fix (PVTs
 * until the fix, then sleep after fix; or sleep after time-out once the
 * retry time passes without one), 10 and more periodic (as single fix,
 * then a wake-up every interval seconds, counted from the previous
 * wake-up). After a fix the next search uses the hot time to fix until the
 * non-volatile data is deleted. Each PVT is followed by the NMEA sentences
 * the mask selects ($GPGGA 1, $GPGLL 2, $GPGSA 4, $GPGSV 8, $GPRMC 16).
 *
 * Scenario section "gnss" (every key optional; defaults in parentheses):
 *   {"position": {"lat": d, "lon": d, "alt": d} (61.4978, 23.7610, 110),
 *    "track": [{"lat", "lon", "alt", "speed" m/s, "heading" deg,
 *               "fix": bool (true; false: this turn's PVT has no fix)}, ...]
 *             (none: the position), one point per fix once the time to
 *             fix has passed, the last repeats,
 *    "accuracy": m (4.5), "time_to_fix_s": n (3), "hot_time_to_fix_s": n (1),
 *    "fix": bool (true; false: never a fix), "satellites": n (8, at most 22),
 *    "time": Unix seconds of firmware uptime 0 (1797336000),
 *    "pvt_version": 2 | 3 (3), "interface_version": 2 | 3 (3, the highest
 *    accepted), "config_get": bool (true; false: 0x1302 answers 0x7FFF),
 *    "assistance": {"needed": bool (false), "version": 0 | 1 (1),
 *                   "data_flags": n (0x3B), "systems": [{"id": n,
 *                   "ephemeris": n, "almanac": n}] ([{1, 0xFFFFFFFF,
 *                   0xFFFFFFFF}])}}
 * Numbers may be JSON numbers or "0x..." strings. With assistance needed a
 * request goes out at each start until an A-GNSS element other than the
 * system clock (type 6) has been written.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* Registers the service (client 7) and its scenario section, and forgets
 * all state. Call after sim_modem_reset (which forgets services). */
void sim_modem_gnss_install(void);

struct sim_modem_gnss_state {
  bool running = false;   /* started and not stopped */
  bool searching = false; /* producing PVTs (not asleep) */
  uint32_t interface_version = 0;
  uint8_t use_case = 0;
  uint16_t fix_interval = 1;
  uint16_t fix_retry = 60;
  uint16_t nmea_mask = 0;
  uint8_t startup_item = 0;
  uint8_t config_flags = 0;    /* bit 3 QZSS NMEA */
  int qzss_old_mode = -1;      /* mode of the older request, -1 none */
  uint32_t starts = 0;         /* accepted start commands */
  uint32_t stops = 0;          /* accepted stop commands */
  uint32_t last_delete_mask = 0;
  uint32_t pvts = 0;           /* PVT notifications sent */
  uint32_t fixes = 0;          /* ... with a valid fix */
  uint32_t nmea = 0;           /* NMEA notifications sent */
  uint32_t agnss_requests = 0; /* A-GNSS data requests sent */
  uint32_t agnss_writes = 0;   /* accepted A-GNSS elements */
  uint32_t agnss_by_type[13] = {};
  /* Wire bytes of the accepted elements from the type byte on (the
   * element's size), in order; the latest 1024. */
  std::vector<std::vector<uint8_t>> agnss_elements;
  std::vector<uint16_t> requests; /* ids of the latest 1024 requests */
};
sim_modem_gnss_state sim_modem_gnss_state_get(void);

/* The next request with this id answers this status without doing
 * anything else. Injections queue. */
void sim_modem_gnss_status_inject(uint16_t request_id, uint32_t status);

/* While on, PVTs carry the blocked flag (LTE activity blocks GNSS) and
 * bring no fix. */
void sim_modem_gnss_blocked_set(bool blocked);

/* Sends a GNSS notification of any id with this data, as the modem would
 * (from any thread). */
void sim_modem_gnss_notify(uint16_t id, const std::vector<uint8_t> &data);

/* A PVT wire record for tests: version 2 or 3, with flags, a position and
 * n satellites. */
std::vector<uint8_t> sim_modem_gnss_pvt_wire(int version, uint8_t flags, double lat, double lon, size_t sats);

/* True when text is "$...*HH\r\n" with the right checksum. */
bool sim_modem_gnss_nmea_valid(const std::string &text);
