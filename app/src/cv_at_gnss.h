/*
 * GNSS commands ("#XGNSS", "#XGNSSDEL"): start and stop the modem's GNSS
 * receiver, report fixes and receiver status as URCs, upload fixes to the
 * cloud, and fetch A-GNSS data from the cloud when the modem asks for it.
 */
#pragma once

#include <cstdint>

#include "at_parser/at_parser.h"
#include "net/lte_lc.h"

enum gnss_status : uint8_t {
  GNSS_STATUS_STOPPED = 0,
  GNSS_STATUS_STARTED = 1,
  GNSS_STATUS_PERIODIC_WAKEUP = 2,
  GNSS_STATUS_SLEEP_AFTER_TIMEOUT = 3,
  GNSS_STATUS_SLEEP_AFTER_FIX = 4,
};

enum cv_gnss_operation {
  GNSS_STOP = 0,
  GNSS_START = 1,
};

/* "AT#XGNSS" and "AT#XGNSSDEL". Run on cv_work_q. */
int handle_at_gnss(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_gnss_delete(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);

/* Start-up step (APPLICATION): initialises the work items. Returns 0. */
int cv_at_gnss_init(void);
/* Modem-library on-init hook: installs the GNSS event handler. */
void cv_at_gnss_cb_init(int result, void *ctx);
/* The GNSS event callback (IPC interrupt). */
void gnss_event_handler(int event);

/* Length of an NMEA sentence without its final CR LF (0 for a sentence
 * shorter than two characters that does not end so). Exposed for tests. */
int cv_gnss_nmea_print_len(const char *nmea, size_t max);

/* The A-GNSS request's one-cell measurement for location assistance: the
 * result (the caller frees it with cv_at_vlkcloud_ncellmeas_cleanup), or
 * null. May sleep up to 5 s. Exposed for tests. */
lte_lc_cells_info *cv_gnss_agnss_cell_get(void);
