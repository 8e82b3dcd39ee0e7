/*
 * Cloud connection and location commands ("#XVLKCLOUD", "#XVLKCLOUDPOS"):
 * connect to and disconnect from the cloud, JSON posts from data mode,
 * location from neighbouring cells and host-listed Wi-Fi access points,
 * and the neighbour-cell measurement that the location request and the
 * GNSS family's A-GNSS requestor share.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "at_parser/at_parser.h"
#include "net/lte_lc.h"

/* Connected to the cloud: set by the connection work, cleared by it and
 * when the transport loses the connection (4.01, socket failure). */
extern bool cv_vlk_cloud_ready;
/* GNSS fixes are to be sent to the cloud. */
extern bool cv_vlk_cloud_send_location;

enum cv_vlkcloud_operation {
  CV_VLK_CLOUD_DISCONNECT = 0,
  CV_VLK_CLOUD_CONNECT = 1,
  CV_VLK_CLOUD_SEND = 2,
};

enum ncellmeas_state : uint8_t {
  NCELLMEAS_STATE_IDLE = 0,
  NCELLMEAS_STATE_FIRST_WAIT = 1,
  NCELLMEAS_STATE_RRC_IDLE_WAIT = 2,
  NCELLMEAS_STATE_SECOND_WAIT = 3,
  NCELLMEAS_STATE_THIRD_WAIT = 4,
};

/* Takes ownership of cells (may be null). */
using cv_ncellmeas_done_cb_t = void (*)(lte_lc_cells_info *cells, void *ctx);

/* "AT#XVLKCLOUD" and "AT#XVLKCLOUDPOS". Run on cv_work_q. */
int handle_at_vlk_cloud(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_vlk_cloud_pos(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);

/* Modem-library on-init hook: memory hooks, CoAP client and client id,
 * once all succeeded. */
void cv_at_vlkcloud_init(int result, void *ctx);

/* Starts a measurement of up to cell_count cells. With send_loc_req the
 * location request follows; otherwise done_cb gets the result. -EBUSY while
 * a measurement or location request runs, -ENOMEM, or the modem's error.
 * On cv_work_q; may sleep. */
int cv_at_vlkcloud_ncellmeas_start(uint8_t cell_count, bool send_loc_req, cv_ncellmeas_done_cb_t done_cb, void *ctx);
/* Frees a measurement result (null allowed). */
void cv_at_vlkcloud_ncellmeas_cleanup(lte_lc_cells_info *cells);

/* Parsers of the "%NCELLMEAS" notification, for the normal search and
 * for the GCI searches (at most gci_limit cells taken, gci_cells appended
 * up to gci_capacity). 0, 1 when the modem reports a failed search, or a
 * negative errno. Exposed for tests. */
int cv_ncellmeas_parse_normal(const char *notif, lte_lc_cells_info *cells);
int cv_ncellmeas_parse_gci(const char *notif, lte_lc_cells_info *cells, uint8_t gci_limit, uint8_t gci_capacity);
