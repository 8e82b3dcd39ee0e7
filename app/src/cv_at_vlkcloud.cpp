/*
 * Cloud connection and location commands. Connect, disconnect and location
 * requests run on cv_blocking_work_q; the data-mode JSON post runs in the
 * data-mode callback on cv_work_q. The neighbour-cell measurement drives
 * the modem's "%NCELLMEAS" searches from cv_work_q; its notifications are
 * parsed in the AT monitor's delivery work. ncellmeas_lock guards the
 * result record and the measurement state against both.
 */
#include "cv_at_vlkcloud.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_cmd_custom.h"
#include "at_monitor.h"
#include "cv_at_host.h"
#include "cv_main.h"
#include "cv_util.h"
#include "date_time.h"
#include "rtos/errno.h"
#include "rtos/hex.h"
#include "rtos/log.h"
#include "vlk_cloud_coap.h"
#include "vlk_cloud_codec.h"
#include "vlk_cloud_common.h"
#include "vlk_modem_lib.h"

LOG_MODULE_REGISTER(cv_vlkcloud, LOG_LEVEL_DBG);

bool cv_vlk_cloud_ready;
bool cv_vlk_cloud_send_location;

namespace {

constexpr size_t kDeviceIdSize = 64;
constexpr uint8_t kMaxCellCount = 15;
// Bytes allocated for each access point. The static_assert in the "#XVLKCLOUDPOS" handler keeps
// wifi_scan_result within it, so an array of n such records always fits in n times this size.
constexpr size_t kWifiRecordSize = 47;
constexpr size_t kMacStrSize = 18;
constexpr size_t kMacStrLen = 17;
constexpr unsigned kMinAps = 2;
constexpr int kRssiMin = -128;
constexpr int kRssiMax = 0;
constexpr uint8_t kWifiSecurityUnknown = 23;
constexpr uint8_t kWifiMfpUnknown = 3;
constexpr int kDateTimeWaitS = 10;
// Longest time a whole measurement may take, all search phases together; the backup work is armed
// once at the start and not extended between phases.
constexpr int kBackupTimeoutS = 120;
constexpr int kRrcPollMs = 1000;
// With kRrcPollMs this bounds the wait for an idle radio connection to about 10 polls of 1 s, or
// 10 s, after which the search goes on anyway.
constexpr uint8_t kMaxRrcPolls = 10;
constexpr uint8_t kMinGciHistory = 5;
/* Neighbours kept from one notification (the modem reports at most 17). */
constexpr size_t kMaxNeighbors = 17;
constexpr size_t kPlmnMax = 6;
constexpr size_t kCellIdDigitsMax = 14;
// A CoAP code is class * 32 + detail, so 4.00 is 4 * 32 = 128. An answer 2.01 is 65 and passes,
// while 4.04 is 132 and counts as a failure.
constexpr int kCoapClientError = 128;

// Channel that gave the last accepted cloud or location command. Results come later from a work
// queue, so the channel has to be remembered here for their URCs.
modem_pipe *vlkcloud_pipe;
char vlkcloud_device_id[kDeviceIdSize + 1];
bool initialized;
// Direction and option of the queued connection work. They are written before the work is
// submitted, and commands are refused while it is busy, so the work sees one consistent pair.
bool vlkcloud_connect;
bool vlkcloud_conn_send_location;
uint8_t vlkcloud_cell_count;
bool vlkcloud_wifi_pos;
// Set from the acceptance of a location command or the start of a measurement until its result is
// handed over. While set, it blocks a second request and a disconnect, and so protects the cell
// count and Wi-Fi data the work reads.
bool vlkcloud_sending_loc_req;
wifi_scan_info vlkcloud_wifi_data;
K_SEM_DEFINE(sem_date_time, 0, 1);

/* Measurement state; guarded by ncellmeas_lock. */
K_MUTEX_DEFINE(ncellmeas_lock);
// Record being filled by notifications. It exists exactly while state is not idle, since both
// change together under the lock; completion detaches it and passes ownership on.
lte_lc_cells_info *vlkcloud_cell_data;
/* The result handed to the location request work. */
lte_lc_cells_info *loc_req_cells;
ncellmeas_state state;
// Type of the search under way, 1 for the normal one and 3 or 4 for the GCI ones. The notification
// handler picks its parser by it, so it must change before the next search command is sent.
uint8_t ncellmeas_search_type;
uint8_t ncellmeas_req_cell_count;
// Most cells to read from one GCI notification, while ncellmeas_gci_capacity is the allocated
// length of the gci_cells array. The two differ in the last phase if fewer than kMinGciHistory
// cells were asked for.
uint8_t ncellmeas_gci_count;
uint8_t ncellmeas_gci_capacity;
bool ncellmeas_send_loc_req_flag;
cv_ncellmeas_done_cb_t ncellmeas_done_cb;
void *ncellmeas_done_ctx;
uint8_t ncellmeas_rrc_polls;

void vlkcloud_conn_work_fn(k_work *work);
void vlkcloud_loc_req_work_fn(k_work *work);
void ncellmeas_work_fn(k_work *work);
void ncellmeas_state_handle_work_fn(k_work *work);
void ncellmeas_timeout_backup_work_fn(k_work *work);
void at_handler_ncellmeas(const char *notif);

K_WORK_DEFINE(vlkcloud_conn_work, vlkcloud_conn_work_fn);
K_WORK_DEFINE(vlkcloud_loc_req_work, vlkcloud_loc_req_work_fn);
K_WORK_DEFINE(cv_at_vlkcloud_ncellmeas_work, ncellmeas_work_fn);
K_WORK_DELAYABLE_DEFINE(ncellmeas_state_handle_work, ncellmeas_state_handle_work_fn);
K_WORK_DELAYABLE_DEFINE(ncellmeas_timeout_backup_work, ncellmeas_timeout_backup_work_fn);

}  // namespace

// Starts paused: a measurement resumes it just before its first command and completion pauses it
// again.
AT_MONITOR(cv_ncellmeas, "NCELLMEAS", at_handler_ncellmeas, PAUSED);

namespace {

// Holds ncellmeas_lock for a scope, so that early returns release it too. It waits without limit,
// so it must not be used in an interrupt.
struct lock_guard {
  lock_guard() { k_mutex_lock(&ncellmeas_lock, K_FOREVER); }
  ~lock_guard() { k_mutex_unlock(&ncellmeas_lock); }
};

void conn_urc_send(bool ready, bool send_location) {
  urc_send_to(vlkcloud_pipe, "\r\n#XVLKCLOUD: %d,%d\r\n", ready, send_location);
}

/* The transport lost an authenticated connection. Only records. */
void cloud_lost(void) { cv_vlk_cloud_ready = false; }

/* ---------------------------------------------------- number conversions */

/* A full string of hex digits as a 64-bit number; -ENODATA otherwise. */
int hex_to_u64(const char *s, size_t n, uint64_t *out) {
  // 16 hex digits fill the 64 bits exactly; a longer string would shift its leading digits out. An
  // empty string is an error, not zero.
  if (n == 0 || n > 16) {
    return -ENODATA;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    uint8_t d;
    if (char2hex(s[i], &d) != 0) {
      return -ENODATA;
    }
    // Each digit moves the value up by four bits: "1A2B" goes 1, 26, 418, 6699.
    v = (v << 4) | d;
  }
  *out = v;
  return 0;
}

/* A full string of decimal digits as an int; -ENODATA otherwise. */
int dec_to_int(const char *s, size_t n, int *out) {
  // Nine digits give at most 999999999, which fits a 32-bit int, so the loop needs no overflow
  // check.
  if (n == 0 || n > 9) {
    return -ENODATA;
  }
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') {
      return -ENODATA;
    }
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return 0;
}

// Counts the commas of the first line only, stopping at a line end. The parsers derive from it how
// many fields follow the fixed ones.
size_t comma_count(const char *notif) {
  size_t n = 0;
  for (const char *p = notif; *p != '\0' && *p != '\r' && *p != '\n'; p++) {
    n += *p == ',';
  }
  return n;
}

/* Cell id of a quoted hex field: up to 14 digits, read in 64 bits, ids
 * above the 28-bit range marked invalid. */
int cell_id_get(at_parser *p, size_t index, uint32_t *id, bool *above_max) {
  const char *s;
  size_t n;
  int err = at_parser_string_ptr_get(p, index, &s, &n);
  if (err) {
    return err;
  }
  uint64_t v;
  // The length check comes first; 14 digits are at most 56 bits, so the conversion cannot
  // overflow.
  if (n > kCellIdDigitsMax || (err = hex_to_u64(s, n, &v)) != 0) {
    return -ENODATA;
  }
  *above_max = v > LTE_LC_CELL_EUTRAN_ID_MAX;
  *id = *above_max ? LTE_LC_CELL_EUTRAN_ID_INVALID : static_cast<uint32_t>(v);
  return 0;
}

int hex32_get(at_parser *p, size_t index, uint32_t *out) {
  const char *s;
  size_t n;
  int err = at_parser_string_ptr_get(p, index, &s, &n);
  if (err) {
    return err;
  }
  uint64_t v;
  // Eight digits are 32 bits, so the cast below loses nothing.
  if (n > 8 || hex_to_u64(s, n, &v) != 0) {
    return -ENODATA;
  }
  *out = static_cast<uint32_t>(v);
  return 0;
}

/* MCC from the first three characters, MNC from the rest, both bounded by
 * the text. */
int plmn_split(const char *s, size_t n, int *mcc, int *mnc) {
  // Three characters for the MCC and at least one for the MNC. "26201" gives 262 and 1: a leading
  // zero of the MNC is not kept in the number.
  if (n < 4) {
    return -ENODATA;
  }
  int err = dec_to_int(s, 3, mcc);
  if (err) {
    LOG_ERR("Could not get MCC, error: %d", err);
    return err;
  }
  err = dec_to_int(s + 3, n - 3, mnc);
  if (err) {
    LOG_ERR("Could not get MNC, error: %d", err);
  }
  return err;
}

/* Neighbours at index first, five fields each, into a fresh array. */
int neighbors_parse(at_parser *p, size_t first, size_t count, lte_lc_ncell **out) {
  if (count == 0) {
    *out = nullptr;
    return 0;
  }
  // The array belongs to this function until it is complete: a field that fails to parse frees it
  // and leaves *out unset, so the caller has nothing to clean up.
  auto *n = static_cast<lte_lc_ncell *>(std::calloc(count, sizeof(lte_lc_ncell)));
  if (n == nullptr) {
    LOG_ERR("OOM: ncells");
    return -ENOMEM;
  }
  for (size_t i = 0; i < count; i++) {
    // Field index of neighbour i: with first = 11, the neighbours start at 11, 16, 21 and so on.
    const size_t at = first + 5 * i;
    int err;
    int32_t td = 0;
    if ((err = at_parser_uint32_get(p, at, &n[i].earfcn)) != 0) {
      LOG_ERR("Could not parse %s, error: %d", "n_earfcn", err);
    } else if ((err = at_parser_uint16_get(p, at + 1, &n[i].phys_cell_id)) != 0) {
      LOG_ERR("Could not parse %s, error: %d", "n_phys_cell_id", err);
    } else if ((err = at_parser_int16_get(p, at + 2, &n[i].rsrp)) != 0) {
      LOG_ERR("Could not parse %s, error: %d", "n_rsrp", err);
    } else if ((err = at_parser_int16_get(p, at + 3, &n[i].rsrq)) != 0) {
      LOG_ERR("Could not parse %s, error: %d", "n_rsrq", err);
    } else if ((err = at_parser_int32_get(p, at + 4, &td)) != 0) {
      LOG_ERR("Could not parse %s, error: %d", "time_diff", err);
    }
    if (err) {
      std::free(n);
      return err;
    }
    n[i].time_diff = td;
  }
  *out = n;
  return 0;
}

// Takes ownership of n and frees the list it replaces; null with count 0 simply clears the list.
// Count must fit a uint8_t, which the parsers ensure by keeping at most kMaxNeighbors.
void neighbors_replace(lte_lc_cells_info *cells, lte_lc_ncell *n, size_t count) {
  std::free(cells->neighbor_cells);
  cells->neighbor_cells = n;
  cells->ncells_count = static_cast<uint8_t>(count);
}

/* Binds p to the notification and counts its parameters. */
int notif_open(const char *notif, at_parser *p, size_t *count) {
  int err = at_parser_init(p, notif);
  if (!err) {
    err = at_parser_cmd_count_get(p, count);
  }
  if (err) {
    LOG_ERR("Could not get NCELLMEAS param count, potentially malformed notification, error: %d", err);
  }
  return err;
}

/* Status field of a notification: 0 go on, 1 the search failed, 2
 * interrupted. */
int status_get(at_parser *p, int32_t *status) {
  // The return value only tells whether the field could be read; the status itself goes out
  // through the pointer, and the caller decides what a 1 or 2 means for it.
  const int err = at_parser_int32_get(p, 1, status);
  if (err) {
    return err;
  }
  if (*status == 1) {
    LOG_WRN("NCELLMEAS failed");
  } else if (*status == 2) {
    LOG_WRN("NCELLMEAS interrupted; results incomplete");
  }
  return 0;
}

}  // namespace

// Parses the answer to a normal search: the serving cell, its neighbours and an optional trailing
// time. Returns 0, 1 if the modem reports a failed search, or -errno. The record is written only
// after everything has parsed, so a bad notification leaves it as it was.
int cv_ncellmeas_parse_normal(const char *notif, lte_lc_cells_info *cells) {
  at_parser p;
  size_t count = 0;
  int err = notif_open(notif, &p, &count);
  if (err) {
    return err;
  }
  int32_t status;
  if ((err = status_get(&p, &status)) != 0) {
    return err;
  }
  if (status == 1) {
    return 1;
  }
  // Two parameters are the name and the status, so an interrupted search brought no cell. The
  // record keeps its invalid cell id, which the location request takes as no cell. With more
  // parameters, the fields are parsed as usual.
  if (status == 2 && count <= 2) {
    return 0;
  }
  lte_lc_cell cell = {};
  bool above_max = false;
  if ((err = cell_id_get(&p, 2, &cell.id, &above_max)) != 0) {
    LOG_ERR("Could not parse cell_id, error: %d", err);
    return err;
  }
  const char *plmn;
  size_t plmn_len;
  if ((err = at_parser_string_ptr_get(&p, 3, &plmn, &plmn_len)) != 0 || plmn_len > kPlmnMax) {
    err = err ? err : -ENOMEM;
    LOG_ERR("Could not get PLMN, error: %d", err);
    return err;
  }
  // With the upper limit above, only five or six digits remain: three of MCC and two or three of
  // MNC.
  if (plmn_len <= 4) {
    LOG_ERR("Invalid PLMN length: %zu", plmn_len);
    return -EBADMSG;
  }
  if (plmn_split(plmn, plmn_len, &cell.mcc, &cell.mnc) != 0) {
    return -ENODATA;
  }
  uint64_t meas64 = 0;
  // The chain stops at the first field that fails and err keeps that field's error.
  if ((err = hex32_get(&p, 4, &cell.tac)) != 0 || (err = at_parser_uint16_get(&p, 5, &cell.timing_advance)) != 0 ||
      (err = at_parser_uint32_get(&p, 6, &cell.earfcn)) != 0 ||
      (err = at_parser_uint16_get(&p, 7, &cell.phys_cell_id)) != 0 ||
      (err = at_parser_int16_get(&p, 8, &cell.rsrp)) != 0 || (err = at_parser_int16_get(&p, 9, &cell.rsrq)) != 0 ||
      (err = at_parser_uint64_get(&p, 10, &meas64)) != 0) {
    LOG_ERR("Could not parse NCELLMEAS serving cell, error: %d", err);
    return err;
  }
  cell.measurement_time = static_cast<int64_t>(meas64);

  const size_t commas = comma_count(notif);
  // Status to measurement time are ten fields with 9 commas, each neighbour adds 5 and the
  // optional last field 1. So 10 commas give no neighbour, 14 and 15 both give (commas - 9) / 5 =
  // 1, and 20 gives 2.
  size_t ncount = commas > 10 ? (commas - 9) / 5 : 0;
  const size_t ta_index = 11 + 5 * ncount;
  // The optional field follows all reported neighbours, so its index is taken before the count is
  // capped. With one neighbour it is 16, present if the count, which includes the name, is at
  // least 17.
  if (ta_index < count) {
    if ((err = at_parser_uint64_get(&p, ta_index, &cell.timing_advance_meas_time)) != 0) {
      LOG_ERR("Could not parse %s, error: %d", "timing_advance_meas_time", err);
      return err;
    }
  }
  lte_lc_ncell *n = nullptr;
  ncount = std::min(ncount, kMaxNeighbors);
  if (neighbors_parse(&p, 11, ncount, &n) != 0) {
    LOG_ERR("Failed to parse neighbor cells");
    return -EFAULT;
  }
  cells->current_cell = cell;
  neighbors_replace(cells, n, ncount);
  return 0;
}

// Parses the answer to a GCI search: cells of 12 fields each, the serving one followed by its
// neighbours. Cells are stored as they are read, so those before a bad field stay in the record.
// Returns 0, 1 for a failed search, or -errno. gci_limit bounds the cells read, gci_capacity those
// stored.
int cv_ncellmeas_parse_gci(const char *notif, lte_lc_cells_info *cells, uint8_t gci_limit, uint8_t gci_capacity) {
  at_parser p;
  size_t count = 0;
  int err = notif_open(notif, &p, &count);
  if (err) {
    return err;
  }
  int32_t status;
  if ((err = status_get(&p, &status)) != 0) {
    LOG_DBG("%s: Cannot parse NCELLMEAS status", __func__);
    return err;
  }
  if (status == 1) {
    return 1;
  }
  if (status == 2 && comma_count(notif) == 0) {
    return 0;
  }
  size_t i = 2;
  // Goes on only while a whole cell is left. With count 26 and no neighbours, cells start at 2 and
  // 14, and at 26 the loop ends.
  for (unsigned taken = 0; i + 12 <= count && taken < gci_limit; taken++) {
    lte_lc_cell cell = {};
    bool above_max = false;
    if ((err = cell_id_get(&p, i, &cell.id, &above_max)) != 0) {
      LOG_ERR("Could not parse cell_id, index %d, i %d error: %d", static_cast<int>(i), static_cast<int>(taken), err);
      return err;
    }
    if (above_max) {
      LOG_WRN("cell_id = %d which is > LTE_LC_CELL_EUTRAN_ID_MAX; marking invalid", static_cast<int>(cell.id));
    }
    const char *plmn;
    size_t plmn_len;
    if ((err = at_parser_string_ptr_get(&p, i + 1, &plmn, &plmn_len)) != 0 || plmn_len > kPlmnMax) {
      err = err ? err : -ENOMEM;
      LOG_ERR("Could not parse plmn, error: %d", err);
      return err;
    }
    if ((err = plmn_split(plmn, plmn_len, &cell.mcc, &cell.mnc)) != 0) {
      LOG_ERR("string_to_int, error: %d", err);
      return err;
    }
    uint64_t meas64 = 0;
    int32_t serving = 0;
    uint16_t ncount = 0;
    if ((err = hex32_get(&p, i + 2, &cell.tac)) != 0) {
      LOG_ERR("Could not parse tracking_area_code in i %d, error: %d", static_cast<int>(taken), err);
    } else if ((err = at_parser_uint16_get(&p, i + 3, &cell.timing_advance)) != 0) {
      LOG_ERR("Could not parse timing_advance, error: %d", err);
    } else if ((err = at_parser_uint64_get(&p, i + 4, &cell.timing_advance_meas_time)) != 0) {
      LOG_ERR("Could not parse timing_advance_meas_time, error: %d", err);
    } else if ((err = at_parser_uint32_get(&p, i + 5, &cell.earfcn)) != 0) {
      LOG_ERR("Could not parse earfcn, error: %d", err);
    } else if ((err = at_parser_uint16_get(&p, i + 6, &cell.phys_cell_id)) != 0) {
      LOG_ERR("Could not parse phys_cell_id, error: %d", err);
    } else if ((err = at_parser_int16_get(&p, i + 7, &cell.rsrp)) != 0) {
      LOG_ERR("Could not parse rsrp, error: %d", err);
    } else if ((err = at_parser_int16_get(&p, i + 8, &cell.rsrq)) != 0) {
      LOG_ERR("Could not parse rsrq, error: %d", err);
    } else if ((err = at_parser_uint64_get(&p, i + 9, &meas64)) != 0) {
      LOG_ERR("Could not parse meas_time, error: %d", err);
    } else if ((err = at_parser_int32_get(&p, i + 10, &serving)) != 0) {
      LOG_ERR("Could not parse serving, error: %d", err);
    } else if ((err = at_parser_uint16_get(&p, i + 11, &ncount)) != 0) {
      LOG_ERR("Could not parse neighbor_count, error: %d", err);
    }
    if (err) {
      return err;
    }
    cell.measurement_time = static_cast<int64_t>(meas64);
    i += 12;
    // The serving cell replaces current_cell and does not go into the gci_cells array, so the
    // caller counts it separately.
    if (serving) {
      cells->current_cell = cell;
      // A serving cell without neighbours leaves the list from the normal search in place.
      if (ncount > 0) {
        /* Only the neighbours the text holds, at most the kept number. */
        const size_t avail = i < count ? (count - i) / 5 : 0;
        const size_t take = std::min({static_cast<size_t>(ncount), avail, kMaxNeighbors});
        lte_lc_ncell *n = nullptr;
        if ((err = neighbors_parse(&p, i, take, &n)) != 0) {
          return err;
        }
        neighbors_replace(cells, n, take);
        // Skips all announced neighbours, not just those kept, so that the next cell is read from
        // its first field.
        i += 5 * static_cast<size_t>(ncount);
      }
    } else if (cells->gci_cells != nullptr && cells->gci_cells_count < gci_capacity) {
      // Appends after the cells of an earlier phase, so the regional search adds to what the
      // history search found. Cells beyond the array's capacity are dropped.
      cells->gci_cells[cells->gci_cells_count++] = cell;
    }
  }
  return 0;
}

// Frees a record with both of its arrays. Whoever gets a finished record, the location work or a
// done callback, owns it and ends its life with this; null is accepted.
void cv_at_vlkcloud_ncellmeas_cleanup(lte_lc_cells_info *cells) {
  if (cells == nullptr) {
    return;
  }
  std::free(cells->neighbor_cells);
  std::free(cells->gci_cells);
  std::free(cells);
}

namespace {

/* ------------------------------------------------ neighbour-cell measurement */

/* Ends the measurement with what was gathered and hands the result on:
 * to the location request, or to the done callback. Detaches the record
 * first, so that no later notification writes into it. May sleep. */
void ncellmeas_complete(void) {
  (void)k_work_cancel_delayable(&ncellmeas_state_handle_work);
  (void)k_work_cancel_delayable(&ncellmeas_timeout_backup_work);
  at_monitor_pause(&cv_ncellmeas);
  lte_lc_cells_info *cells;
  bool send_loc;
  cv_ncellmeas_done_cb_t cb;
  void *ctx;
  {
    lock_guard g;
    // The backup timer, a notification and the state work may all try to end the same measurement.
    // The first one through the lock sets the state to idle; the others return here, so the result
    // is handed on once.
    if (state == NCELLMEAS_STATE_IDLE) {
      return;
    }
    state = NCELLMEAS_STATE_IDLE;
    cells = vlkcloud_cell_data;
    vlkcloud_cell_data = nullptr;
    // The normal search reports neighbours even if only the serving cell was asked for; they are
    // removed so that the result matches the request.
    if (ncellmeas_req_cell_count <= 1 && cells != nullptr && cells->ncells_count > 0) {
      LOG_DBG("%s: Deleting neighbors for single cell request", __func__);
      neighbors_replace(cells, nullptr, 0);
    }
    send_loc = ncellmeas_send_loc_req_flag;
    cb = ncellmeas_done_cb;
    ctx = ncellmeas_done_ctx;
    ncellmeas_done_cb = nullptr;
    ncellmeas_done_ctx = nullptr;
    // For a location request the busy flag stays set, and the location work clears it after its
    // answer. Otherwise the measurement was the whole job and the flag is cleared here.
    if (send_loc) {
      loc_req_cells = cells;
    } else {
      vlkcloud_sending_loc_req = false;
    }
  }
  if (send_loc) {
    (void)k_work_submit_to_queue(&cv_blocking_work_q, &vlkcloud_loc_req_work);
  } else if (cb != nullptr) {
    // The callback now owns the record. The lock is released, the state idle and the busy flag
    // clear, so it may start another measurement itself.
    cb(cells, ctx);
  } else {
    cv_at_vlkcloud_ncellmeas_cleanup(cells);
  }
}

/* Starts a measurement; the caller has checked vlkcloud_sending_loc_req.
 * May sleep. */
int ncellmeas_start(uint8_t cell_count, bool send_loc_req, cv_ncellmeas_done_cb_t done_cb, void *ctx) {
  {
    lock_guard g;
    if (state != NCELLMEAS_STATE_IDLE || vlkcloud_cell_data != nullptr) {
      LOG_WRN("Cell measurement already running");
      return -EBUSY;
    }
    auto *cells = static_cast<lte_lc_cells_info *>(std::calloc(1, sizeof(lte_lc_cells_info)));
    if (cells == nullptr) {
      LOG_ERR("Cell data alloc failed");
      // The host still waits for a location answer, so the request is queued without cells and
      // reports by itself. The caller must therefore not queue it again on -ENOMEM.
      if (send_loc_req) {
        loc_req_cells = nullptr;
        (void)k_work_submit_to_queue(&cv_blocking_work_q, &vlkcloud_loc_req_work);
      }
      return -ENOMEM;
    }
    vlkcloud_sending_loc_req = true;
    // calloc leaves the id 0, which would look like a real cell; the invalid id marks the serving
    // cell as not found until a notification fills it in.
    cells->current_cell.id = LTE_LC_CELL_EUTRAN_ID_INVALID;
    vlkcloud_cell_data = cells;
    ncellmeas_req_cell_count = cell_count;
    ncellmeas_send_loc_req_flag = send_loc_req;
    ncellmeas_done_cb = done_cb;
    ncellmeas_done_ctx = ctx;
    ncellmeas_gci_count = 0;
    ncellmeas_gci_capacity = 0;
    ncellmeas_search_type = 1;
    state = NCELLMEAS_STATE_FIRST_WAIT;
  }
  (void)k_work_schedule_for_queue(&cv_work_q, &ncellmeas_timeout_backup_work, K_SECONDS(kBackupTimeoutS));
  // The monitor is resumed, and the state set, before the command goes out, so that a quick
  // notification is not missed.
  at_monitor_resume(&cv_ncellmeas);
  LOG_DBG("%s: Triggering cell measurements cell_count=%d", __func__, cell_count);
  LOG_DBG("%s: Normal neighbor search NCELLMEAS=1", __func__);
  const int err = cv_util_at_printf("AT%%NCELLMEAS=1");
  if (err) {
    LOG_ERR("NCELLMEAS failed: %d", err);
    // Completing here also runs the done callback or queues the location request, with a record
    // that holds no cell. A caller that gets this error must expect its callback to have run
    // already.
    ncellmeas_complete();
    return err;
  }
  return 0;
}

// Second phase: a search of the cells the modem remembers. It asks for at least kMinGciHistory, so
// a request for 3 searches for 5 and one for 10 searches for 10, and the array is sized to match.
void gci_search_start(uint8_t req) {
  const uint8_t n = std::max(req, kMinGciHistory);
  LOG_DBG("%s: GCI history search NCELLMEAS=3,%d", __func__, n);
  auto *gci = static_cast<lte_lc_cell *>(std::calloc(n, sizeof(lte_lc_cell)));
  if (gci == nullptr) {
    LOG_ERR("GCI cells alloc failed");
    ncellmeas_complete();
    return;
  }
  {
    lock_guard g;
    /* Ended meanwhile (or ended and started afresh): not this step's. */
    if (vlkcloud_cell_data == nullptr || state != NCELLMEAS_STATE_RRC_IDLE_WAIT) {
      std::free(gci);
      return;
    }
    std::free(vlkcloud_cell_data->gci_cells);
    vlkcloud_cell_data->gci_cells = gci;
    vlkcloud_cell_data->gci_cells_count = 0;
    ncellmeas_gci_capacity = n;
    ncellmeas_gci_count = n;
    ncellmeas_search_type = 3;
    state = NCELLMEAS_STATE_SECOND_WAIT;
  }
  const int err = cv_util_at_printf("AT%%NCELLMEAS=3,%d", n);
  if (err) {
    // The serving cell and neighbours of the normal search are still in the record, so the
    // measurement ends with them instead of failing.
    LOG_WRN("NCELLMEAS=3 failed: %d, using data from phase 1", err);
    ncellmeas_complete();
  }
}

/* One step of the measurement. A completion on the system work queue may
 * end the measurement between reading the state and acting on it: every
 * change of the state is made only while the state is still the one read,
 * under the same lock. */
void ncellmeas_state_handle_work_fn(k_work *) {
  ncellmeas_state st;
  uint8_t req;
  uint8_t found;
  {
    lock_guard g;
    st = state;
    req = ncellmeas_req_cell_count;
    found = vlkcloud_cell_data != nullptr ? vlkcloud_cell_data->gci_cells_count : 0;
  }
  // Each notification that parses brings the work here again: first wait, wait for an idle radio,
  // history search, regional search. It works on the copy st, as the lock cannot be held over the
  // modem commands below.
  switch (st) {
    case NCELLMEAS_STATE_IDLE:
      return;
    case NCELLMEAS_STATE_FIRST_WAIT:
      // The normal search already gives the serving cell, which is all a request for one cell
      // needs.
      if (req <= 1) {
        ncellmeas_complete();
        return;
      }
      {
        lock_guard g;
        if (state != NCELLMEAS_STATE_FIRST_WAIT) {
          return;
        }
        ncellmeas_rrc_polls = 0;
        state = NCELLMEAS_STATE_RRC_IDLE_WAIT;
      }
      (void)k_work_reschedule_for_queue(&cv_work_q, &ncellmeas_state_handle_work, K_NO_WAIT);
      return;
    case NCELLMEAS_STATE_RRC_IDLE_WAIT: {
      int rrc = 0;
      // The first number is skipped and the second is the connection state: "+CSCON: 0,1" stores 1
      // in rrc, so the device is still connected. The result is the number of values stored, 1 on
      // success.
      const int n = cv_util_at_scanf("AT+CSCON?", "+CSCON: %*d,%d", &rrc);
      if (n != 1) {
        // An unreadable state does not stop the measurement; it only gives up the wait.
        LOG_WRN("+CSCON failed: %d, proceeding with GCI search", n);
      } else if (rrc != 0 && ncellmeas_rrc_polls < kMaxRrcPolls) {
        LOG_DBG("%s: Waiting for RRC release %d/10", __func__, ncellmeas_rrc_polls + 1);
        ncellmeas_rrc_polls++;
        (void)k_work_reschedule_for_queue(&cv_work_q, &ncellmeas_state_handle_work, K_MSEC(kRrcPollMs));
        return;
      }
      gci_search_start(req);
      return;
    }
    case NCELLMEAS_STATE_SECOND_WAIT: {
      // The serving cell counts as one. For a request of 5, four found cells end the measurement,
      // while three start the regional search.
      if (found + 1 >= req) {
        ncellmeas_complete();
        return;
      }
      LOG_DBG("%s: GCI regional search NCELLMEAS=4,%d", __func__, req);
      {
        lock_guard g;
        if (state != NCELLMEAS_STATE_SECOND_WAIT || vlkcloud_cell_data == nullptr) {
          return;
        }
        // The new type and limit are stored before the command is sent, as its notification may be
        // parsed at once on the other queue.
        ncellmeas_search_type = 4;
        ncellmeas_gci_count = req;
        state = NCELLMEAS_STATE_THIRD_WAIT;
      }
      const int err = cv_util_at_printf("AT%%NCELLMEAS=4,%d", req);
      if (err) {
        LOG_WRN("NCELLMEAS=4 failed: %d, using data from earlier phases", err);
        ncellmeas_complete();
      }
      return;
    }
    case NCELLMEAS_STATE_THIRD_WAIT:
      // The last phase: whatever has been gathered is the result, even if it is fewer cells than
      // requested.
      ncellmeas_complete();
      return;
    default:
      LOG_WRN("URC received in unexpected NCELLMEAS state %d", st);
      return;
  }
}

// Ends a measurement whose notification never comes. Without it the busy flag would stay set and
// block location requests and disconnects.
void ncellmeas_timeout_backup_work_fn(k_work *) {
  LOG_WRN("NCELLMEAS timeout");
  ncellmeas_complete();
}

/* AT-monitor delivery work (system work queue). */
void at_handler_ncellmeas(const char *notif) {
  int err;
  bool direct;
  int gci = 0;
  int ncells = 0;
  {
    lock_guard g;
    // A notification may still be delivered after the measurement has ended, when there is no
    // record to write to.
    if (vlkcloud_cell_data == nullptr || !vlkcloud_sending_loc_req || state == NCELLMEAS_STATE_IDLE) {
      return;
    }
    err = ncellmeas_search_type == 1
              ? cv_ncellmeas_parse_normal(notif, vlkcloud_cell_data)
              : cv_ncellmeas_parse_gci(notif, vlkcloud_cell_data, ncellmeas_gci_count, ncellmeas_gci_capacity);
    // A one-cell request with a callback ends right here instead of going through cv_work_q. The
    // callback can thus run on the system work queue as well as on cv_work_q. It is decided under
    // the lock, since completion clears these fields.
    direct = ncellmeas_done_cb != nullptr && ncellmeas_req_cell_count <= 1 && state == NCELLMEAS_STATE_FIRST_WAIT;
    gci = vlkcloud_cell_data->gci_cells_count;
    ncells = vlkcloud_cell_data->ncells_count;
  }
  // Also taken for the parsers' result 1, a failed search. The measurement ends with what earlier
  // phases stored.
  if (err) {
    LOG_ERR("NCELLMEAS parsing failed, err: %d", err);
    ncellmeas_complete();
    return;
  }
  LOG_DBG("%s: NCELLMEAS parsed successfully, err: %d, gci_count: %d, ncells_count: %d", __func__, err, gci, ncells);
  if (direct) {
    ncellmeas_complete();
  } else {
    (void)k_work_reschedule_for_queue(&cv_work_q, &ncellmeas_state_handle_work, K_NO_WAIT);
  }
}

/* The measurement of "#XVLKCLOUDPOS". A refused start still ends the
 * command: the location request goes on without cells and reports. */
void ncellmeas_work_fn(k_work *) {
  const int err = ncellmeas_start(vlkcloud_cell_count, true, nullptr, nullptr);
  // Only a refused start needs this. On the other errors ncellmeas_start has seen to the location
  // request itself, and a second one would answer the host twice.
  if (err == -EBUSY) {
    LOG_ERR("Cell measurement start refused: %d", err);
    {
      lock_guard g;
      loc_req_cells = nullptr;
    }
    (void)k_work_submit_to_queue(&cv_blocking_work_q, &vlkcloud_loc_req_work);
  }
}

/* ------------------------------------------------------------ location */

void wifi_data_free(void) {
  std::free(vlkcloud_wifi_data.ap_info);
  vlkcloud_wifi_data.ap_info = nullptr;
  vlkcloud_wifi_data.cnt = 0;
}

void vlkcloud_loc_req_work_fn(k_work *) {
  lte_lc_cells_info *cells;
  {
    lock_guard g;
    // Takes the record over under the lock and clears the pointer, so that it is freed once, at
    // the end of this work.
    cells = loc_req_cells;
    loc_req_cells = nullptr;
  }
  vlk_cloud_coap_location_request request = {};
  vlk_cloud_location_result result = {};
  bool send = true;
  if (vlkcloud_cell_count > 0) {
    // Cells were asked for but none was found. With Wi-Fi data the request goes on with that
    // alone; without it there is nothing to send and the host gets -1.
    if (cells == nullptr || cells->current_cell.id == LTE_LC_CELL_EUTRAN_ID_INVALID) {
      if (!vlkcloud_wifi_pos) {
        urc_send_to(vlkcloud_pipe, "\r\n#XVLKCLOUDPOS: -1\r\n");
        send = false;
      } else {
        LOG_WRN("NCELLMEAS failed but Wi-Fi APs are available");
      }
    } else {
      request.cell_info = cells;
    }
  }
  if (send) {
    if (vlkcloud_wifi_pos) {
      request.wifi_info = &vlkcloud_wifi_data;
    }
    const int err = vlk_cloud_coap_location_get(&request, &result);
    if (err) {
      LOG_ERR("VLK Cloud location request failed: %d", err);
      // Negative errors all become -1 for the host, while a positive result is passed on
      // unchanged.
      urc_send_to(vlkcloud_pipe, "\r\n#XVLKCLOUDPOS: %d\r\n", err < 0 ? -1 : err);
    } else {
      urc_send_to(vlkcloud_pipe, "\r\n#XVLKCLOUDPOS: 0,%d,%lf,%lf,%d\r\n", result.type, result.lat, result.lon,
                  static_cast<int>(result.unc));
    }
  }
  // Freed only now, because the request holds pointers to the cells and the Wi-Fi list rather than
  // copies.
  cv_at_vlkcloud_ncellmeas_cleanup(cells);
  if (vlkcloud_wifi_pos) {
    wifi_data_free();
  }
  // Cleared last: from here on a new command may overwrite the cell count and Wi-Fi data this work
  // was using.
  vlkcloud_sending_loc_req = false;
}

/* ---------------------------------------------------------- connection */

void date_time_event_handler(const date_time_evt *evt) {
  switch (evt->type) {
    case DATE_TIME_OBTAINED_MODEM:
    case DATE_TIME_OBTAINED_NTP:
    case DATE_TIME_OBTAINED_EXT:
      LOG_DBG("%s: Date/time obtained", __func__);
      k_sem_give(&sem_date_time);
      break;
    // Gives no semaphore, so the connection work waits out its full time-out of kDateTimeWaitS and
    // then goes on.
    case DATE_TIME_NOT_OBTAINED:
      LOG_INF("Date/time not obtained");
      break;
    default:
      break;
  }
}

void vlkcloud_conn_work_fn(k_work *) {
  // One work item serves both directions. The command handlers set the flag and refuse further
  // commands while the work is queued or running.
  if (vlkcloud_connect) {
    LOG_DBG("%s: Connecting to VLK Cloud", __func__);
    const int err = vlk_cloud_coap_connect(nullptr);
    if (err) {
      LOG_ERR("Cloud connection failed: %d", err);
      conn_urc_send(false, vlkcloud_conn_send_location);
      return;
    }
    cv_vlk_cloud_send_location = vlkcloud_conn_send_location;
    // Drops a signal left by an update that finished after an earlier wait had timed out; it would
    // end this wait too soon.
    k_sem_reset(&sem_date_time);
    (void)date_time_update_async(date_time_event_handler);
    // Missing time is only logged: the connection is still reported, up to 10 s later than
    // otherwise.
    if (k_sem_take(&sem_date_time, K_SECONDS(kDateTimeWaitS)) != 0) {
      LOG_WRN("Failed to get current time");
    }
    /* The connection may have been lost while waiting for the time. */
    cv_vlk_cloud_ready = vlk_cloud_coap_is_connected();
    conn_urc_send(cv_vlk_cloud_ready, cv_vlk_cloud_send_location);
    return;
  }
  LOG_DBG("%s: Disconnecting from VLK Cloud", __func__);
  const int err = vlk_cloud_coap_disconnect();
  // Not being connected is the wanted outcome of a disconnect, so it is no warning. The host gets
  // the disconnected URC in every case.
  if (err && err != -ENOTCONN) {
    LOG_WRN("Cloud disconnection failed: %d", err);
  }
  cv_vlk_cloud_ready = false;
  conn_urc_send(false, cv_vlk_cloud_send_location);
}

bool conn_work_busy(void) { return k_work_busy_get(&vlkcloud_conn_work) != 0; }

/* Data-mode handler of "AT#XVLKCLOUD=2": the collected bytes are one JSON
 * message. A transfer error or a 4.xx/5.xx answer fails the transfer, so
 * the host gets "#XDATAMODE: -1". On cv_work_q; may sleep. */
int vlk_cloud_datamode_callback(uint8_t op, const uint8_t *data, int len, uint8_t flags) {
  if (op == DATAMODE_CANCEL) {
    /* A post under way ends within the client's own time-out, on the hold
     * thread; its result is dropped. */
    return 0;
  }
  if (op == DATAMODE_EXIT) {
    LOG_DBG("%s: Data mode exit", __func__);
    return 0;
  }
  // More data to come means the message did not fit into one buffer. A part of a JSON message is
  // of no use to the receiver, so the transfer is ended instead of posting pieces.
  if (flags & CV_DATAMODE_FLAGS_MORE_DATA) {
    LOG_ERR("Data mode buffer overflow");
    exit_datamode_handler(cv_at_host_get_current(), -EOVERFLOW);
    return -EOVERFLOW;
  }
  // Preset to an error: if the post returns 0 but no answer ever sets a code, the transfer still
  // counts as failed.
  int code = -ECANCELED;
  int err = vlk_cloud_coap_post("msg/d2c", nullptr, data, static_cast<size_t>(len), COAP_CONTENT_FORMAT_APP_JSON,
                                true, vlk_cloud_coap_result_code_cb, &code);
  if (err == 0 && code < 0) {
    err = code;
  } else if (err == 0 && code >= kCoapClientError) {
    err = code;
  }
  if (err != 0) {
    LOG_ERR("VLK Cloud JSON send failed: %d", err);
    // A positive return means bytes sent, so an answer code such as 132 must not be returned as it
    // is; it would read as 132 bytes delivered.
    if (err > 0) {
      err = -EIO;
    }
    LOG_ERR("Send failed: %d", err);
    return err;
  }
  return len;
}

}  // namespace

int handle_at_vlk_cloud(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET:
      break;
    case AT_PARSER_CMD_TYPE_READ:
      rsp_send("\r\n#XVLKCLOUD: %d,%d,%d,\"%s\"\r\n", cv_vlk_cloud_ready, cv_vlk_cloud_send_location,
               CONFIG_VLK_CLOUD_COAP_SEC_TAG, vlkcloud_device_id);
      return 0;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XVLKCLOUD: (%d,%d,%d),<send_location>\r\n", CV_VLK_CLOUD_DISCONNECT, CV_VLK_CLOUD_CONNECT,
               CV_VLK_CLOUD_SEND);
      return 0;
    default:
      return -EINVAL;
  }
  uint16_t op;
  int err = at_parser_uint16_get(parser, 1, &op);
  if (err) {
    return err;
  }
  switch (op) {
    case CV_VLK_CLOUD_CONNECT: {
      // The count includes the command name: name, operation and the optional send_location make
      // three.
      if (param_count > 3) {
        return -EINVAL;
      }
      uint16_t send_location = 0;
      if (param_count == 3) {
        if ((err = at_parser_uint16_get(parser, 2, &send_location)) != 0) {
          return err;
        }
        if (send_location > 1) {
          return -EINVAL;
        }
      }
      if (conn_work_busy()) {
        return -EBUSY;
      }
      vlkcloud_pipe = cv_at_host_get_current_pipe();
      // Already connected: only the send_location setting changes, and the host gets the same URC
      // as after a new connection.
      if (cv_vlk_cloud_ready) {
        cv_vlk_cloud_send_location = send_location != 0;
        conn_urc_send(true, cv_vlk_cloud_send_location);
        return 0;
      }
      vlkcloud_connect = true;
      vlkcloud_conn_send_location = send_location != 0;
      (void)k_work_submit_to_queue(&cv_blocking_work_q, &vlkcloud_conn_work);
      return 0;
    }
    case CV_VLK_CLOUD_SEND:
      if (param_count > 2) {
        return -EINVAL;
      }
      if (conn_work_busy()) {
        return -EBUSY;
      }
      if (!cv_vlk_cloud_ready) {
        return -ENOTCONN;
      }
      vlkcloud_pipe = cv_at_host_get_current_pipe();
      return enter_datamode(vlk_cloud_datamode_callback, 0);
    case CV_VLK_CLOUD_DISCONNECT:
      if (param_count > 2) {
        return -EINVAL;
      }
      // A running location request uses the connection, so it must end first; a measurement under
      // way blocks the disconnect in the same way.
      if (conn_work_busy() || vlkcloud_sending_loc_req) {
        return -EBUSY;
      }
      vlkcloud_pipe = cv_at_host_get_current_pipe();
      if (!cv_vlk_cloud_ready) {
        conn_urc_send(false, cv_vlk_cloud_send_location);
        return 0;
      }
      vlkcloud_connect = false;
      (void)k_work_submit_to_queue(&cv_blocking_work_q, &vlkcloud_conn_work);
      return 0;
    default:
      return -EINVAL;
  }
}

// Checks a location request and starts it; the result comes later as a URC. Parameters are the
// cell count, the Wi-Fi flag and then, for each access point, a MAC address with an optional RSSI.
// Nothing shared is changed until all of them are valid.
int handle_at_vlk_cloud_pos(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    return -ENOTSUP;
  }
  if (conn_work_busy()) {
    return -EBUSY;
  }
  if (!cv_vlk_cloud_ready) {
    LOG_ERR("Not connected to VLK Cloud");
    return -ENOTCONN;
  }
  if (vlkcloud_sending_loc_req) {
    LOG_ERR("Location request already ongoing");
    return -EBUSY;
  }
  if (param_count < 3) {
    return -EINVAL;
  }
  uint16_t cell_count;
  uint16_t wifi_pos;
  int err = at_parser_uint16_get(parser, 1, &cell_count);
  if (!err) {
    err = at_parser_uint16_get(parser, 2, &wifi_pos);
  }
  if (err) {
    return err;
  }
  if (cell_count > kMaxCellCount || wifi_pos > 1) {
    return -EINVAL;
  }
  if (cell_count == 0 && wifi_pos == 0) {
    LOG_ERR("Cellular or Wi-Fi info required");
    return -EINVAL;
  }
  // Without Wi-Fi there may be no access points after the flag, and with Wi-Fi there must be some;
  // each mismatch has its own error.
  if (!wifi_pos && param_count != 3) {
    return -E2BIG;
  }
  if (wifi_pos && param_count == 3) {
    return -ENOENT;
  }
  if (wifi_pos) {
    static_assert(sizeof(wifi_scan_result) <= kWifiRecordSize);
    // Each access point takes one or two parameters, so the number left is an upper bound for the
    // array; it is larger than needed when RSSI values are given.
    auto *aps = static_cast<wifi_scan_result *>(std::calloc(param_count - 3, kWifiRecordSize));
    if (aps == nullptr) {
      return -ENOMEM;
    }
    unsigned cnt = 0;
    err = 0;
    for (size_t index = 3; index < param_count; index++) {
      wifi_scan_result &ap = aps[cnt++];
      char mac[kMacStrSize];
      size_t len = sizeof(mac);
      err = util_string_get(parser, index, mac, &len);
      unsigned b[WIFI_MAC_ADDR_LEN];
      // Six pairs and five colons are 17 characters. The length is checked as well because "%02x"
      // also accepts a single digit, so sscanf alone would pass shorter text.
      if (!err && (std::strlen(mac) != len || len != kMacStrLen ||
                   std::sscanf(mac, "%02x:%02x:%02x:%02x:%02x:%02x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) !=
                       6)) {
        err = -EBADMSG;
      }
      if (err) {
        LOG_ERR("MAC address %u malformed: %d", cnt, err);
        break;
      }
      for (size_t i = 0; i < WIFI_MAC_ADDR_LEN; i++) {
        ap.mac[i] = static_cast<uint8_t>(b[i]);
      }
      ap.mac_length = WIFI_MAC_ADDR_LEN;
      int32_t rssi;
      // The next parameter is the RSSI if it reads as a number; if it is a string, it is the next
      // MAC address and is left for the next round. MAC, -60, MAC thus gives two access points,
      // the second without an RSSI.
      if (index + 1 < param_count && at_parser_int32_get(parser, index + 1, &rssi) == 0) {
        if (rssi < kRssiMin || rssi > kRssiMax) {
          LOG_ERR("RSSI %u out of bounds min=%d max=%d", cnt, kRssiMin, kRssiMax);
          err = -EINVAL;
          break;
        }
        ap.rssi = static_cast<int8_t>(rssi);
        index++;
      } else {
        ap.rssi = WIFI_RSSI_INVALID;
      }
      ap.band = 0;
      ap.security = kWifiSecurityUnknown;
      ap.mfp = kWifiMfpUnknown;
      ap.ssid_length = 0;
      ap.channel = 0;
    }
    // cnt includes the entry that failed. A failure at the first access point therefore returns
    // -EINVAL, and one at a later access point returns its own error.
    if (cnt < kMinAps || err) {
      if (cnt < kMinAps) {
        LOG_ERR("Insufficient access point count got=%u min=%u", cnt, kMinAps);
        err = -EINVAL;
      }
      std::free(aps);
      return err;
    }
    wifi_data_free();
    // The array now belongs to vlkcloud_wifi_data; the location work frees it after the request.
    vlkcloud_wifi_data.ap_info = aps;
    vlkcloud_wifi_data.cnt = static_cast<uint16_t>(cnt);
  }
  vlkcloud_pipe = cv_at_host_get_current_pipe();
  vlkcloud_cell_count = static_cast<uint8_t>(cell_count);
  vlkcloud_wifi_pos = wifi_pos != 0;
  // Set here and not in the work, so that a second command is refused even while the first is
  // still queued.
  vlkcloud_sending_loc_req = true;
  // With cells the measurement runs first and queues the location request when it ends; with Wi-Fi
  // only, the request is queued directly and the pointer is cleared so that it finds no cells.
  if (cell_count > 0) {
    (void)k_work_submit_to_queue(&cv_work_q, &cv_at_vlkcloud_ncellmeas_work);
  } else {
    {
      lock_guard g;
      loc_req_cells = nullptr;
    }
    (void)k_work_submit_to_queue(&cv_blocking_work_q, &vlkcloud_loc_req_work);
  }
  return 0;
}

// Entry for other modules. On -EBUSY nothing was started and done_cb is not called. The check
// belongs here and not in ncellmeas_start, because a location command has already set the flag
// when its own measurement starts.
int cv_at_vlkcloud_ncellmeas_start(uint8_t cell_count, bool send_loc_req, cv_ncellmeas_done_cb_t done_cb, void *ctx) {
  if (vlkcloud_sending_loc_req) {
    LOG_WRN("Location request already ongoing");
    return -EBUSY;
  }
  return ncellmeas_start(cell_count, send_loc_req, done_cb, ctx);
}

void cv_at_vlkcloud_init(int result, void *) {
  // Does its work once, after a successful modem start. A failure below leaves initialized clear,
  // so the next modem start tries again.
  if (initialized || result != 0) {
    return;
  }
  static const vlk_cloud_os_mem_hooks hooks = {std::malloc, std::calloc, std::free};
  vlk_cloud_os_mem_hooks_init(&hooks);
  int err = vlk_cloud_coap_init();
  if (err) {
    LOG_ERR("VLK Cloud CoAP init failed: %d", err);
    return;
  }
  err = vlk_cloud_client_id_get(vlkcloud_device_id, sizeof(vlkcloud_device_id));
  if (err) {
    LOG_ERR("VLK Cloud client ID get failed: %d", err);
    return;
  }
  vlk_cloud_coap_lost_cb_set(cloud_lost);
  initialized = true;
}

namespace {



}  // namespace

CV_AT_CMD(xvlkcloud, "AT#XVLKCLOUD", handle_at_vlk_cloud, cv_at_runs_here);
CV_AT_CMD(xvlkcloudpos, "AT#XVLKCLOUDPOS", handle_at_vlk_cloud_pos, cv_at_runs_here);
VLK_MODEM_LIB_ON_INIT(cv_vlkcloud, cv_at_vlkcloud_init, nullptr);
