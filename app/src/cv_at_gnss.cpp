/*
 * GNSS commands. Modem GNSS events arrive in the IPC interrupt, where the
 * handler only reads frames, logs, queues status changes and submits work;
 * the status notifier, the fix sender and the A-GNSS requestor run on
 * cv_work_q and hold it during their cloud exchanges.
 */
#include "cv_at_gnss.h"

#include <cstring>

#include "at_cmd_custom.h"
#include "cv_at_host.h"
#include "cv_at_vlkcloud.h"
#include "cv_init_prio.h"
#include "cv_main.h"
#include "cv_util.h"
#include "date_time.h"
#include "rtos/errno.h"
#include "rtos/log.h"
#include "rtos/sys_heap.h"
#include "vlk_cloud_agnss.h"
#include "vlk_cloud_coap.h"
#include "vlk_cloud_codec.h"
#include "vlk_modem_gnss.h"
#include "vlk_modem_lib.h"

// The start command checks its parameters, writes the receiver settings to the modem and starts
// it; from then on the modem's events drive the code. A fix or an assistance request becomes a
// work item that reads its own frame from the modem, and a status change goes through a FIFO to
// the notifier, which sends it as a URC. These parts share the file-level state below: the pipe
// that receives the URCs, the cloud assistance choice, and a remembered assistance request that a
// later start can serve. The work items must be initialised before a command or event submits
// them, and the event handler is installed when the modem library initialises.
LOG_MODULE_REGISTER(cv_gnss, LOG_LEVEL_DBG);

namespace {

constexpr uint16_t kDefaultTimeout = 60;
constexpr uint16_t kNmeaMaskAll = 31;
constexpr size_t kAgnssBufSize = 4096;
// The GPS epoch, 6 January 1980, is Unix time 315964800. This value is 18 s smaller, so
// subtracting it from a UTC time also adds the 18 leap seconds by which GPS time runs ahead of
// UTC.
constexpr int64_t kGpsEpochUnixS = 315964782;
constexpr int64_t kThrottleMs = 5000;
constexpr float kHeadingAccuracyMax = 60.0f;
constexpr int kNcellmeasWaitS = 5;

struct status_entry {
  // k_fifo links queued items through their first word, so this member has to stay first and is
  // not for data.
  void *fifo_reserved;
  gnss_status status;
};

// Changes only after the modem has accepted a start or a stop, so a failed call leaves it as it
// was. The sleep and wake-up events do not touch it.
bool gnss_running;
// Written only by the notifier, so the read command reports the last status taken from the FIFO,
// not one still queued.
gnss_status status_current = GNSS_STATUS_STOPPED;
K_FIFO_DEFINE(gnss_status_fifo);
modem_pipe *gnss_pipe;
uint16_t gnss_cloud_assistance;
// An assistance request that came while cloud assistance was off. The next start with assistance
// clears it and submits the requestor.
bool gnss_gps_req_to_send;
// Uptime at the last start; 0 once the first fix after it has been timed.
int64_t gnss_ttff_start;
// Time stamp of the last upload attempt in ms; 0 when there was none or the time was unknown then.
int64_t last_ts_ms;
K_SEM_DEFINE(agnss_ncellmeas_sem, 0, 1);
// The latest cell measurement not yet claimed by a waiting request. Whoever replaces or takes it
// also takes over freeing it.
lte_lc_cells_info *agnss_net_info;

k_work gnss_status_notifier;
k_work gnss_agnss_requestor;
k_work gnss_fix_sender;

// Each change gets its own heap entry, which the notifier frees. This keeps two changes in quick
// succession apart, where a single variable would keep just the later one. If the allocation
// fails, the change is logged and lost.
void gnss_status_set(gnss_status status) {
  auto *e = static_cast<status_entry *>(k_malloc(sizeof(status_entry)));
  if (e == nullptr) {
    LOG_ERR("Failed to set GNSS status to %d: %d", status, -ENOMEM);
    return;
  }
  e->status = status;
  k_fifo_put(&gnss_status_fifo, e);
  (void)k_work_submit_to_queue(&cv_work_q, &gnss_status_notifier);
}

void gnss_status_notifier_fn(k_work *) {
  // Drains the whole FIFO, because submitting a work item that is already queued does not queue it
  // twice: one run may have to report several changes. They go out in the order they were queued.
  while (auto *e = static_cast<status_entry *>(k_fifo_get(&gnss_status_fifo, K_NO_WAIT))) {
    status_current = e->status;
    k_free(e);
    urc_send_to(gnss_pipe, "\r\n#XGNSS: 1,%d\r\n", status_current);
  }
}

void sv_log(const vlk_modem_gnss_pvt_data_frame &pvt, bool debug) {
  for (const vlk_modem_gnss_sv &sv : pvt.sv) {
    // Satellite number 0 marks an unused slot of the fixed-size array.
    if (sv.sv == 0) {
      continue;
    }
    const int in_fix = (sv.flags & VLK_MODEM_GNSS_SV_FLAG_USED_IN_FIX) != 0;
    const int unhealthy = (sv.flags & VLK_MODEM_GNSS_SV_FLAG_UNHEALTHY) != 0;
    if (debug) {
      LOG_DBG("%s: SV:%3d sig:%d c/n0:%4d el:%3d az:%3d in-fix:%d unhealthy:%d", __func__, sv.sv, sv.signal, sv.cn0,
              sv.elevation, sv.azimuth, in_fix, unhealthy);
    } else {
      LOG_INF("SV:%3d sig:%d c/n0:%4d el:%3d az:%3d in-fix:%d unhealthy:%d", sv.sv, sv.signal, sv.cn0, sv.elevation,
              sv.azimuth, in_fix, unhealthy);
    }
  }
}

/* Uploads a fix unless one went less than 5 s before. May sleep. */
void fix_upload(const vlk_modem_gnss_pvt_data_frame &pvt) {
  vlk_cloud_gnss_data gnss = {};
  gnss.type = VLK_CLOUD_GNSS_TYPE_PVT;
  gnss.pvt.lat = pvt.latitude;
  gnss.pvt.lon = pvt.longitude;
  gnss.pvt.accuracy = pvt.accuracy;
  gnss.pvt.alt = pvt.altitude;
  gnss.pvt.has_alt = 1;
  gnss.pvt.speed = pvt.speed;
  gnss.pvt.heading = pvt.heading;
  // The heading counts as valid only when its accuracy is below 60; at exactly 60 it is marked
  // absent.
  gnss.pvt.has_heading = pvt.heading_accuracy < kHeadingAccuracyMax ? 1 : 0;
  if (date_time_now(&gnss.ts_ms) != 0) {
    gnss.ts_ms = 0;
  }
  // The throttle needs two known times. With a last upload at 100000 ms, a fix at 105000 is
  // dropped and one at 105001 goes out. With an unknown time the fix is sent, and the 0 stored
  // below lets the next one through as well.
  if (last_ts_ms != 0 && gnss.ts_ms != 0 && gnss.ts_ms - last_ts_ms <= kThrottleMs) {
    return;
  }
  // Set before the send, so a failed upload also starts the 5 s wait.
  last_ts_ms = gnss.ts_ms;
  vlk_cloud_obj obj = {};
  obj.type = VLK_CLOUD_OBJ_TYPE_COAP_CBOR;
  int err = vlk_cloud_obj_gnss_msg_create(&obj, &gnss);
  if (err == 0) {
    err = vlk_cloud_coap_obj_send(&obj, true);
    if (err) {
      LOG_ERR("VLK Cloud send failed: %d", err);
    }
    (void)vlk_cloud_obj_free(&obj);
  }
  if (err) {
    LOG_WRN("Failed to send location: %d", err);
  }
}

void gnss_fix_sender_fn(k_work *) {
  vlk_modem_gnss_pvt_data_frame pvt;
  // The work item carries no data, so the frame is read from the modem again here.
  const int err = vlk_modem_gnss_read(&pvt, sizeof(pvt), VLK_MODEM_GNSS_DATA_PVT);
  if (err) {
    LOG_ERR("Failed to read GNSS PVT data: %d", err);
    return;
  }
  const vlk_modem_gnss_datetime &t = pvt.datetime;
  urc_send_to(gnss_pipe, "\r\n#XGNSSPOS: %lf,%lf,%f,%f,%f,%f,\"%04u-%02u-%02u %02u:%02u:%02u\"\r\n", pvt.latitude,
              pvt.longitude, static_cast<double>(pvt.altitude), static_cast<double>(pvt.accuracy),
              static_cast<double>(pvt.speed), static_cast<double>(pvt.heading), t.year, t.month, t.day, t.hour,
              t.minute, t.seconds);
  sv_log(pvt, false);
  if (cv_vlk_cloud_send_location && cv_vlk_cloud_ready) {
    fix_upload(pvt);
  }
}

void agnss_ncellmeas_done(lte_lc_cells_info *cells, void *) {
  // Frees a result nobody claimed before its pointer is overwritten. The new pointer is stored
  // before the semaphore is given, so the woken waiter finds it.
  cv_at_vlkcloud_ncellmeas_cleanup(agnss_net_info);
  agnss_net_info = cells;
  k_sem_give(&agnss_ncellmeas_sem);
}

void gnss_agnss_requestor_fn(k_work *) {
  // Taken from the heap rather than put on the work queue's stack; each path below frees it.
  auto *buf = static_cast<char *>(k_calloc(1, kAgnssBufSize));
  if (buf == nullptr) {
    LOG_ERR("Failed to allocate %s", "A-GNSS data buffer");
    return;
  }
  vlk_modem_gnss_agnss_data_frame req;
  int err = vlk_modem_gnss_read(&req, sizeof(req), VLK_MODEM_GNSS_DATA_AGNSS_REQ);
  if (err) {
    LOG_ERR("Failed to read A-GNSS request: %d", err);
    k_free(buf);
    return;
  }
  LOG_DBG("%s: A-GNSS req: ephe=0x%08x alm=0x%08x flags=0x%08x", __func__,
          static_cast<unsigned>(req.system[0].sv_mask_ephe), static_cast<unsigned>(req.system[0].sv_mask_alm),
          static_cast<unsigned>(req.data_flags));
  vlk_cloud_coap_agnss_request request = {};
  request.type = VLK_CLOUD_COAP_AGNSS_REQ_CUSTOM;
  request.agnss_req = &req;
  request.filtered = false;
  request.mask_angle = 0;
  vlk_cloud_coap_agnss_result result = {};
  result.buf = buf;
  result.buf_sz = kAgnssBufSize;
  // May wait up to 5 s for the measurement. Null is a normal outcome: the request then goes out
  // without cell information.
  lte_lc_cells_info *cells = cv_gnss_agnss_cell_get();
  request.net_info = cells;
  err = vlk_cloud_coap_agnss_data_get(&request, &result);
  // The request points at the cells, so they are freed only after the exchange has ended.
  cv_at_vlkcloud_ncellmeas_cleanup(cells);
  if (err) {
    LOG_ERR("Failed to request A-GNSS data via CoAP: %d", err);
  } else if ((err = vlk_cloud_agnss_process(buf, result.agnss_sz)) != 0) {
    LOG_ERR("Failed to process A-GNSS data: %d", err);
  } else {
    LOG_INF("A-GNSS data received via CoAP");
  }
  k_free(buf);
}

/* Writes the current time as the A-GNSS system clock element. */
void gnss_time_inject(void) {
  int64_t now_ms;
  if (date_time_now(&now_ms) != 0) {
    return;
  }
  // Example: 1700000000000 ms gives 1384035218 s since the GPS epoch, which is day 16018 and
  // second 80018 of that day (22:13:38 GPS time for 22:13:20 UTC).
  const int64_t gps_s = now_ms / 1000 - kGpsEpochUnixS;
  vlk_modem_gnss_agnss_gps_data_system_time_and_sv_tow t = {};
  t.date_day = static_cast<uint16_t>(gps_s / 86400);
  t.time_full_s = static_cast<uint32_t>(gps_s % 86400);
  const int err = vlk_modem_gnss_agnss_write(&t, sizeof(t), VLK_MODEM_GNSS_AGNSS_GPS_SYSTEM_CLOCK_AND_TOWS);
  if (err) {
    LOG_WRN("Failed to inject GNSS time: %d", err);
  } else {
    LOG_INF("GNSS time injected day=%u time=%u", t.date_day, static_cast<unsigned>(t.time_full_s));
  }
}

int gnss_start(at_parser *parser, uint32_t param_count) {
  if (gnss_running) {
    LOG_ERR("GNSS already running");
    return -EBUSY;
  }
  // Later URCs go to the pipe that issued this start. The running check comes first, so a start
  // refused as busy does not redirect them.
  gnss_pipe = cv_at_host_get_current_pipe();
  if (at_parser_uint16_get(parser, 2, &gnss_cloud_assistance) != 0 || gnss_cloud_assistance > 1) {
    return -EINVAL;
  }
  if (gnss_cloud_assistance && !cv_vlk_cloud_ready) {
    LOG_ERR("VLK Cloud connection required for A-GNSS/P-GPS");
    return -ENOTCONN;
  }
  uint16_t interval;
  // Accepts 0, 1 and values from 10 up; 2 to 9 are refused.
  if (at_parser_uint16_get(parser, 3, &interval) != 0 || (interval > 1 && interval < 10)) {
    return -EINVAL;
  }
  int err = vlk_modem_gnss_fix_interval_set(interval);
  if (err) {
    LOG_ERR("Failed to set GNSS fix %s: %d", "interval", err);
    return err;
  }
  err = vlk_modem_gnss_use_case_set(interval <= 1 ? 1 : 5);
  if (err) {
    LOG_ERR("Failed to set use case: %d", err);
    return err;
  }
  // The count includes the command itself at index 0, so "AT#XGNSS=1,0,1" counts 4. Interval 1
  // takes no timeout. For the others it is optional: "AT#XGNSS=1,1,30" sets the retry value to the
  // default 60, "AT#XGNSS=1,0,0,120" sets it to 120.
  if (interval == 1) {
    if (param_count != 4) {
      return -EINVAL;
    }
  } else {
    uint16_t timeout = kDefaultTimeout;
    if (param_count == 5) {
      if (at_parser_uint16_get(parser, 4, &timeout) != 0) {
        return -EINVAL;
      }
    } else if (param_count != 4) {
      return -EINVAL;
    }
    err = vlk_modem_gnss_fix_retry_set(timeout);
    if (err) {
      LOG_ERR("Failed to set GNSS fix %s: %d", "retry", err);
      return err;
    }
  }
  if (gnss_cloud_assistance) {
    gnss_time_inject();
  }
  // A failure here is only logged and the start goes on, unlike the other settings.
  err = vlk_modem_gnss_qzss_nmea_mode_set(1);
  if (err) {
    LOG_ERR("Failed to set QZSS NMEA mode: %d", err);
  }
  err = vlk_modem_gnss_nmea_mask_set(kNmeaMaskAll);
  if (err < 0) {
    LOG_ERR("Failed to set NMEA mask: %d", err);
    return err;
  }
  err = vlk_modem_gnss_start();
  if (err) {
    LOG_ERR("Failed to start GNSS: %d", err);
    return err;
  }
  gnss_running = true;
  gnss_ttff_start = k_uptime_get();
  // The notifier runs on the same queue as this command, so the URC goes out only after the
  // handler has returned.
  gnss_status_set(GNSS_STATUS_STARTED);
  LOG_INF("GNSS started with%s cloud assistance", gnss_cloud_assistance ? "" : "out");
  // Serves a request that arrived while assistance was off. One that arrives from now on is
  // submitted by the event handler itself, as the assistance flag is already set.
  if (gnss_cloud_assistance && gnss_gps_req_to_send) {
    gnss_gps_req_to_send = false;
    (void)k_work_submit_to_queue(&cv_work_q, &gnss_agnss_requestor);
  }
  return 0;
}

int gnss_stop(uint32_t param_count) {
  if (param_count != 2) {
    return -EINVAL;
  }
  // Stopping a stopped receiver succeeds without a URC.
  if (!gnss_running) {
    return 0;
  }
  const int err = vlk_modem_gnss_stop();
  if (err) {
    LOG_ERR("Failed to stop GNSS: %d", err);
    return err;
  }
  gnss_status_set(GNSS_STATUS_STOPPED);
  gnss_running = false;
  return 0;
}

/* GNSS enabled in the system mode and a functional mode that runs it. */
int gnss_available(void) {
  int gnss = 1;
  // Only the third value is stored. If the query fails or does not match, the functional mode
  // alone decides; a clear 0 ends the check here.
  if (cv_util_at_scanf("AT%XSYSTEMMODE?", "%%XSYSTEMMODE: %*d,%*d,%d", &gnss) == 1 && gnss == 0) {
    return 0;
  }
  int cfun = 0;
  if (cv_util_at_scanf("AT+CFUN?", "+CFUN: %d", &cfun) != 1) {
    return 0;
  }
  return cfun == 1 || cfun == 31 ? 1 : 0;
}

}  // namespace

int cv_gnss_nmea_print_len(const char *nmea, size_t max) {
  // The search is bounded by the buffer size, so a sentence without a terminator is not read past
  // its end. "$GPGGA" plus CR LF has length 8 and gives 6; without the CR LF it gives 6 unchanged.
  const size_t n = strnlen(nmea, max);
  if (n >= 2 && nmea[n - 2] == '\r' && nmea[n - 1] == '\n') {
    return static_cast<int>(n - 2);
  }
  return static_cast<int>(n);
}

/* A one-cell measurement for location assistance: the result, or null.
 * A result from an earlier, late measurement is dropped first. May sleep
 * up to 5 s. */
lte_lc_cells_info *cv_gnss_agnss_cell_get(void) {
  cv_at_vlkcloud_ncellmeas_cleanup(agnss_net_info);
  agnss_net_info = nullptr;
  // Clears a signal left by a measurement that finished after its waiter had given up. Otherwise
  // the wait below would return at once, before the new result exists.
  k_sem_reset(&agnss_ncellmeas_sem);
  lte_lc_cells_info *cells = nullptr;
  // The wait's own result is not needed: after a timeout the shared pointer is still null, and so
  // it is when the measurement could not start.
  if (cv_at_vlkcloud_ncellmeas_start(1, false, agnss_ncellmeas_done, nullptr) == 0) {
    (void)k_sem_take(&agnss_ncellmeas_sem, K_SECONDS(kNcellmeasWaitS));
  }
  cells = agnss_net_info;
  // Passes ownership to this function, so a later callback does not free cells that the caller is
  // still using.
  agnss_net_info = nullptr;
  // A measurement without a valid serving cell is of no use for location, so it is freed and
  // treated like no result.
  if (cells == nullptr || cells->current_cell.id == LTE_LC_CELL_EUTRAN_ID_INVALID) {
    LOG_WRN("A-GNSS without location assistance");
    cv_at_vlkcloud_ncellmeas_cleanup(cells);
    return nullptr;
  }
  return cells;
}

void gnss_event_handler(int event) {
  switch (event) {
    case VLK_MODEM_GNSS_EVT_PVT: {
      // Progress logging only; the position URC and the upload follow from the fix event.
      vlk_modem_gnss_pvt_data_frame pvt;
      const int err = vlk_modem_gnss_read(&pvt, sizeof(pvt), VLK_MODEM_GNSS_DATA_PVT);
      if (err) {
        LOG_ERR("Failed to read GNSS PVT data: %d", err);
      } else {
        sv_log(pvt, true);
      }
      break;
    }
    case VLK_MODEM_GNSS_EVT_FIX:
      LOG_INF("GNSS_EVT_FIX");
      // Timed once per start: clearing the start time keeps later fixes of the same run from being
      // logged as a first fix.
      if (gnss_ttff_start != 0) {
        const int64_t ttff = k_uptime_get() - gnss_ttff_start;
        LOG_INF("TTFF %d.%ds", static_cast<int>(ttff / 1000), static_cast<int>(ttff % 1000));
        gnss_ttff_start = 0;
      }
      (void)k_work_submit_to_queue(&cv_work_q, &gnss_fix_sender);
      break;
    case VLK_MODEM_GNSS_EVT_NMEA: {
      vlk_modem_gnss_nmea_data_frame nmea;
      const int err = vlk_modem_gnss_read(&nmea, sizeof(nmea), VLK_MODEM_GNSS_DATA_NMEA);
      if (err) {
        LOG_ERR("Failed to read GNSS NMEA data: %d", err);
        break;
      }
      LOG_DBG("%s: %.*s", __func__, cv_gnss_nmea_print_len(nmea.nmea_str, sizeof(nmea.nmea_str)), nmea.nmea_str);
      break;
    }
    case VLK_MODEM_GNSS_EVT_AGNSS_REQ:
      LOG_INF("GNSS_EVT_AGNSS_REQ");
      // With assistance off the request is not answered but remembered for a later start.
      if (gnss_cloud_assistance) {
        gnss_gps_req_to_send = false;
        (void)k_work_submit_to_queue(&cv_work_q, &gnss_agnss_requestor);
      } else {
        gnss_gps_req_to_send = true;
      }
      break;
    case VLK_MODEM_GNSS_EVT_BLOCKED:
      LOG_INF("GNSS_EVT_BLOCKED");
      break;
    case VLK_MODEM_GNSS_EVT_UNBLOCKED:
      LOG_INF("GNSS_EVT_UNBLOCKED");
      break;
    case VLK_MODEM_GNSS_EVT_REF_ALT_EXPIRED:
      LOG_INF("GNSS_EVT_REF_ALT_EXPIRED");
      break;
    case VLK_MODEM_GNSS_EVT_PERIODIC_WAKEUP:
      LOG_DBG("%s: GNSS_EVT_PERIODIC_WAKEUP", __func__);
      gnss_status_set(GNSS_STATUS_PERIODIC_WAKEUP);
      break;
    case VLK_MODEM_GNSS_EVT_SLEEP_AFTER_TIMEOUT:
      LOG_INF("GNSS_EVT_SLEEP_AFTER_TIMEOUT");
      gnss_status_set(GNSS_STATUS_SLEEP_AFTER_TIMEOUT);
      break;
    case VLK_MODEM_GNSS_EVT_SLEEP_AFTER_FIX:
      LOG_DBG("%s: GNSS_EVT_SLEEP_AFTER_FIX", __func__);
      gnss_status_set(GNSS_STATUS_SLEEP_AFTER_FIX);
      break;
    default:
      break;
  }
}

int handle_at_gnss(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      uint16_t op;
      if (at_parser_uint16_get(parser, 1, &op) != 0) {
        return -EINVAL;
      }
      if (op == GNSS_START) {
        return gnss_start(parser, param_count);
      }
      if (op == GNSS_STOP) {
        return gnss_stop(param_count);
      }
      return -EINVAL;
    }
    case AT_PARSER_CMD_TYPE_READ:
      // The first value tells whether the receiver could run in the present modem mode, the second
      // is the last reported status; a stopped receiver can still show 1 as the first.
      rsp_send("\r\n#XGNSS: %d,%d\r\n", gnss_available(), status_current);
      return 0;
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XGNSS: (%d,%d),(0,1),<interval>,<timeout>\r\n", GNSS_STOP, GNSS_START);
      return 0;
    default:
      return -EINVAL;
  }
}

int handle_at_gnss_delete(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      uint32_t mask;
      // The mask must be non-zero and must not contain bit 128: 127 is passed on, 128 and 255 are
      // refused before the modem is asked.
      if (at_parser_uint32_get(parser, 1, &mask) != 0 || mask == 0 || (mask & 128) != 0) {
        return -EINVAL;
      }
      return vlk_modem_gnss_nv_data_delete(mask);
    }
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XGNSSDEL: <mask>\r\n");
      return 0;
    default:
      return -EINVAL;
  }
}

int cv_at_gnss_init(void) {
  k_work_init(&gnss_status_notifier, gnss_status_notifier_fn);
  k_work_init(&gnss_agnss_requestor, gnss_agnss_requestor_fn);
  k_work_init(&gnss_fix_sender, gnss_fix_sender_fn);
  return 0;
}

// A handler that cannot be installed marks the whole start as failed, since without events no fix,
// status change or assistance request would reach this code.
void cv_at_gnss_cb_init(int, void *) {
  const int err = vlk_modem_gnss_event_handler_set(gnss_event_handler);
  if (err) {
    LOG_ERR("Failed to set GNSS event handler: %d", err);
    cv_init_failed = true;
  }
}

namespace {



}  // namespace

// Runs at the APPLICATION level, since a work item must be initialised before its first
// submission.
SYS_INIT(cv_at_gnss_init, APPLICATION, CV_INIT_PRIO_GNSS);
CV_AT_CMD(xgnss, "AT#XGNSS", handle_at_gnss, cv_at_runs_here);
CV_AT_CMD(xgnssdel, "AT#XGNSSDEL", handle_at_gnss_delete, cv_at_runs_here);
VLK_MODEM_LIB_ON_INIT(cv_gnss, cv_at_gnss_cb_init, nullptr);
