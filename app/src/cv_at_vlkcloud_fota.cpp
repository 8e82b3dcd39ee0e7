/*
 * "#XVLKCLOUDFOTA": the update check and the update start through the
 * crash kit's cloud port, the discard of a partial modem image before a
 * modem update, and the download events of a started update as URCs.
 *
 * The command runs on cv_work_q; the check and the update run on
 * cv_blocking_work_q (they block it for the cloud's answers and for up to
 * 60 s of erase wait); the download events arrive on the downloader
 * thread. The FOTA state is shared with "#XFOTA" without a lock: a start
 * is taken only in stage INIT with no download running, which also
 * serialises this unit's own starts.
 */
#include "cv_at_vlkcloud_fota.h"

#include <cstring>

#include "at_cmd_custom.h"
#include "crashkit/platform.h"
#include "cv_at_fota.h"
#include "cv_at_host.h"
#include "cv_main.h"
#include "cv_settings.h"
#include "cv_util.h"
#include "fota_download.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "vlk_cloud_coap_crashkit.h"
#include "vlk_cloud_download.h"
#include "vlk_modem_delta_dfu.h"

LOG_MODULE_REGISTER(cv_vlkcloud_fota, LOG_LEVEL_DBG);

namespace {

/* Modem answers while its update area is being erased. */
constexpr int kModemErasing = 17;
constexpr int kModemBusy = 5;
/* A stored image that ends off this boundary is a partial one. */
constexpr size_t kModemImageBlock = 1024;
constexpr int kErasePolls = 60;
constexpr k_timeout_t kErasePollInterval = K_SECONDS(1);

void check_only_work_fn(k_work *work);
void update_work_fn(k_work *work);

/* Channel of the last accepted command; every URC of this unit goes there. */
modem_pipe *fota_pipe;
/* Project key of the running request; empty: the kit's configured key. */
char fota_project_key[CV_VLKCLOUD_FOTA_KEY_MAX + 1];
bool fota_check_only_modem;
K_WORK_DEFINE(vlkcloud_fota_check_work, update_work_fn);
K_WORK_DEFINE(vlkcloud_fota_check_only_work, check_only_work_fn);

/* Runs an application request with the command's project key in the kit's
 * configuration. The lock keeps every other key swap out from swap to
 * restore, and keeps this request from sending another's temporary key. */
template <typename F>
int with_app_key(F request) {
  memfault_zephyr_port_config_lock();
  const char *saved = g_mflt_http_client_config.api_key;
  if (fota_project_key[0] != '\0') {
    g_mflt_http_client_config.api_key = fota_project_key;
  }
  const int rv = request();
  g_mflt_http_client_config.api_key = saved;
  memfault_zephyr_port_config_unlock();
  return rv;
}

/* Runs a modem request with the command's project key (none when empty). */
template <typename F>
int with_modem_key(F request) {
  memfault_zephyr_fota_modem_project_key_set(fota_project_key[0] != '\0' ? fota_project_key : nullptr);
  const int rv = request();
  memfault_zephyr_fota_modem_project_key_set(nullptr);
  return rv;
}

void check_failed(int err) {
  LOG_ERR("FOTA check failed: %d", err);
  urc_send_to(fota_pipe, "\r\n#XVLKCLOUDFOTA: 0,1,%d\r\n", err);
}

/* Gives FOTA download back to "#XFOTA". */
void fota_callback_restore() {
  const int err = cv_at_fota_register_callback();
  if (err) {
    LOG_ERR("FOTA callback restore failed: %d", err);
  }
}

/* The end of a download of this unit. */
void download_end() {
  vlk_cloud_download_end();
  fota_callback_restore();
}

/* A modem status as an error of this unit. */
int modem_error(int err) { return err > 0 ? -EIO : err; }

/* Waits, at most 60 polls 1 s apart, until the modem's update area is
 * erased. 0, or the error that ends the update. */
int erase_wait() {
  cv_fota_stage = FOTA_STAGE_DOWNLOAD_ERASE_PENDING;
  urc_send_to(fota_pipe, "\r\n#XVLKCLOUDFOTA: %d,%d\r\n", FOTA_STAGE_DOWNLOAD_ERASE_PENDING, FOTA_STATUS_OK);
  for (int i = 0; i < kErasePolls; i++) {
    k_sleep(kErasePollInterval);
    size_t offset = 0;
    const int err = vlk_modem_delta_dfu_offset(&offset);
    if (err == 0) {
      LOG_INF("Partial modem image discarded");
      urc_send_to(fota_pipe, "\r\n#XVLKCLOUDFOTA: %d,%d\r\n", FOTA_STAGE_DOWNLOAD_ERASED, FOTA_STATUS_OK);
      cv_fota_stage = FOTA_STAGE_DOWNLOAD;
      return 0;
    }
    if (err != kModemErasing && err != kModemBusy) {
      LOG_ERR("Partial modem image erase failed: %d", err);
      return modem_error(err);
    }
  }
  LOG_ERR("Partial modem image erase timeout");
  return -ETIME;
}

/* A partial modem image would be resumed by the modem with data of another
 * file: erase it (or wait for an erase already running) first. */
int discard_partial_modem_image() {
  size_t offset = 0;
  int err = vlk_modem_delta_dfu_offset(&offset);
  if (err == kModemErasing) {
    LOG_INF("Modem image erase already in progress");
    return erase_wait();
  }
  if (err != 0 || offset % kModemImageBlock == 0) {
    return 0;
  }
  LOG_INF("Discarding partial modem image, offset %zu", offset);
  err = vlk_modem_delta_dfu_erase();
  if (err == 0 || err == kModemErasing) {
    return erase_wait();
  }
  LOG_ERR("Partial modem image erase failed: %d", err);
  return modem_error(err);
}

void check_only_work_fn(k_work *) {
  char *url = nullptr;
  int rv;
  if (fota_check_only_modem) {
    rv = with_modem_key([&url] { return memfault_zephyr_fota_modem_get_download_url(&url); });
  } else {
    rv = with_app_key([&url] { return memfault_zephyr_port_coap_get_download_url(&url); });
  }
  (void)memfault_zephyr_port_coap_release_download_url(&url);
  /* Idle before the URC, so that a host answering it finds the unit free. */
  cv_fota_init_state();
  if (rv < 0) {
    check_failed(rv);
  } else {
    urc_send_to(fota_pipe, "\r\n#XVLKCLOUDFOTA: 0,0,%d\r\n", rv);
  }
}

void update_work_fn(k_work *) {
  const bool modem = cv_fota_type == CV_FOTA_TYPE_MFW;
  int rv = modem ? discard_partial_modem_image() : 0;
  if (rv == 0) {
    rv = modem ? with_modem_key(memfault_zephyr_fota_modem_start) : with_app_key(memfault_zephyr_fota_app_start);
    if (rv < 0) {
      /* A start that failed after taking FOTA download over gives it back. */
      fota_callback_restore();
    }
  }
  if (rv > 0) {
    return; /* the download reports through the callback */
  }
  cv_fota_init_state();
  if (rv < 0) {
    check_failed(rv);
  } else {
    urc_send_to(fota_pipe, "\r\n#XVLKCLOUDFOTA: 0,0,0\r\n");
  }
}

/* Ops 1, 2, 4 and 6. */
int fota_start(uint16_t op, at_parser *parser, uint32_t param_count) {
  /* The stage is back at INIT after an erase-done event while the download
   * that erased goes on: that download is running too. */
  if (cv_fota_stage != FOTA_STAGE_INIT || fota_download_is_active()) {
    return -EBUSY;
  }
  char key[sizeof(fota_project_key)] = "";
  if (param_count > 2) {
    size_t len = sizeof(key);
    const int err = util_string_get(parser, 2, key, &len);
    if (err == -ENODATA) {
      key[0] = '\0';
    } else if (err) {
      return err;
    }
  }
  std::memcpy(fota_project_key, key, sizeof(fota_project_key));
  fota_pipe = cv_at_host_get_current_pipe();

  if (op == CV_VLKCLOUD_FOTA_CHECK_APP || op == CV_VLKCLOUD_FOTA_CHECK_MFW) {
    fota_check_only_modem = op == CV_VLKCLOUD_FOTA_CHECK_MFW;
    cv_fota_stage = FOTA_STAGE_DOWNLOAD; /* busy until the check's URC */
    (void)k_work_submit_to_queue(&cv_blocking_work_q, &vlkcloud_fota_check_only_work);
    return 0;
  }
  cv_fota_init_state();
  cv_fota_type = op == CV_VLKCLOUD_FOTA_START_MFW ? CV_FOTA_TYPE_MFW : CV_FOTA_TYPE_APP;
  if (cv_fota_type == CV_FOTA_TYPE_APP) {
    cv_fota_app_version_record();
  }
  cv_fota_stage = FOTA_STAGE_DOWNLOAD;
  cv_fota_vlkcloud = true;
  (void)k_work_submit_to_queue(&cv_blocking_work_q, &vlkcloud_fota_check_work);
  return 0;
}


}  // namespace

CV_AT_CMD(xvlkcloudfota, "AT#XVLKCLOUDFOTA", handle_at_vlk_cloud_fota, cv_at_runs_here);

int handle_at_vlk_cloud_fota(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      uint16_t op = 0;
      const int err = at_parser_uint16_get(parser, 1, &op);
      if (err) {
        return err;
      }
      switch (op) {
        case CV_VLKCLOUD_FOTA_CANCEL:
          return fota_download_cancel();
        case CV_VLKCLOUD_FOTA_START_APP:
        case CV_VLKCLOUD_FOTA_START_MFW:
        case CV_VLKCLOUD_FOTA_CHECK_APP:
        case CV_VLKCLOUD_FOTA_CHECK_MFW:
          return fota_start(op, parser, param_count);
        default:
          return -EINVAL;
      }
    }
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XVLKCLOUDFOTA: (%d,%d,%d,%d,%d)[,<project_key>]\r\n", CV_VLKCLOUD_FOTA_CANCEL,
               CV_VLKCLOUD_FOTA_START_APP, CV_VLKCLOUD_FOTA_START_MFW, CV_VLKCLOUD_FOTA_CHECK_APP,
               CV_VLKCLOUD_FOTA_CHECK_MFW);
      return 0;
    default:
      return -ENOTSUP;
  }
}

void memfault_fota_download_callback(const fota_download_evt *evt) {
  switch (evt->id) {
    case FOTA_DOWNLOAD_EVT_PROGRESS:
      cv_fota_stage = FOTA_STAGE_DOWNLOAD;
      cv_fota_status = FOTA_STATUS_OK;
      cv_fota_info = evt->progress;
      urc_send_to(fota_pipe, "\r\n#XVLKCLOUDFOTA: %d,%d,%d\r\n", FOTA_STAGE_DOWNLOAD, FOTA_STATUS_OK, evt->progress);
      break;
    case FOTA_DOWNLOAD_EVT_FINISHED:
      cv_fota_stage = FOTA_STAGE_ACTIVATE;
      cv_fota_info = 0;
      (void)cv_settings_fota_save();
      download_end();
      urc_send_to(fota_pipe, "\r\n#XVLKCLOUDFOTA: %d,%d\r\n", FOTA_STAGE_ACTIVATE, cv_fota_status);
      break;
    case FOTA_DOWNLOAD_EVT_ERASE_PENDING:
      cv_fota_stage = FOTA_STAGE_DOWNLOAD_ERASE_PENDING;
      urc_send_to(fota_pipe, "\r\n#XVLKCLOUDFOTA: %d,%d\r\n", FOTA_STAGE_DOWNLOAD_ERASE_PENDING, cv_fota_status);
      break;
    case FOTA_DOWNLOAD_EVT_ERASE_TIMEOUT:
      LOG_INF("Erase timeout, continuing");
      break;
    case FOTA_DOWNLOAD_EVT_ERASE_DONE:
      urc_send_to(fota_pipe, "\r\n#XVLKCLOUDFOTA: %d,%d\r\n", FOTA_STAGE_DOWNLOAD_ERASED, cv_fota_status);
      cv_fota_stage = FOTA_STAGE_INIT;
      break;
    case FOTA_DOWNLOAD_EVT_ERROR:
    case FOTA_DOWNLOAD_EVT_CANCELLED: {
      const bool error = evt->id == FOTA_DOWNLOAD_EVT_ERROR;
      const int stage = cv_fota_stage;
      const int cause = error ? static_cast<int>(evt->cause) : 0;
      cv_fota_status = error ? FOTA_STATUS_ERROR : FOTA_STATUS_CANCELLED;
      cv_fota_info = cause;
      /* Ended and idle before the URC: a host answering it with a new
       * start finds FOTA download back with "#XFOTA". */
      download_end();
      cv_fota_init_state();
      if (error) {
        urc_send_to(fota_pipe, "\r\n#XVLKCLOUDFOTA: %d,%d,%d\r\n", stage, FOTA_STATUS_ERROR, cause);
      } else {
        urc_send_to(fota_pipe, "\r\n#XVLKCLOUDFOTA: %d,%d\r\n", stage, FOTA_STATUS_CANCELLED);
      }
      break;
    }
  }
}
