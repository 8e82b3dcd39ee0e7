/*
 * The "#XFOTA" family and the shared FOTA state: starts and cancels
 * download-based updates through FOTA download, reads and erases the
 * modem's delta-update area, turns download events into URCs on the
 * channel that issued the command, and reports an activated update's
 * outcome once after the reboot.
 *
 * The command runs on cv_work_q (the erase, which waits for the modem, on
 * its channel's hold thread), the download events on the downloader
 * thread; they share the state bytes without a lock and a start is taken
 * only in stage INIT and while no erase waits. The state and the result
 * report live in cv_at_fota_result.cpp, so that programs with start-up
 * only (no download path) link without this file.
 */
#include "cv_at_fota.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include <http_parser.h>

#include "at_cmd_custom.h"
#include "cv_at_host.h"
#include "cv_init_prio.h"
#include "cv_main.h"
#include "cv_settings.h"
#include "cv_util.h"
#include "dfu/dfu_target.h"
#include "fota_download.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "vlk_modem_delta_dfu.h"

LOG_MODULE_REGISTER(cv_fota, LOG_LEVEL_DBG);

/* Channel of the latest set command; every "#XFOTA" URC goes there
 * (cv_at_fota_result.cpp, with the state the result report reads). */
extern modem_pipe *fota_pipe;

namespace {

constexpr size_t kOffsetDirty = 0x280000;
constexpr int kModemErasing = 17;
constexpr int kErasePolls = 30;
constexpr k_timeout_t kErasePollInterval = K_SECONDS(2);

/* An erase (op 9) waits for the modem: no start or second erase meanwhile. */
atomic_t erase_running;

/* Strings of the running download, handed to FOTA download, which keeps
 * pointers to them until the download ends. */
char *fota_hostname;
char *fota_path;

void fota_strings_free() {
  std::free(fota_hostname);
  std::free(fota_path);
  fota_hostname = nullptr;
  fota_path = nullptr;
}

char *strndup_heap(const char *s, size_t n) {
  auto *p = static_cast<char *>(std::malloc(n + 1));
  if (p != nullptr) {
    std::memcpy(p, s, n);
    p[n] = '\0';
  }
  return p;
}

/* Splits url (len characters) into scheme with host and port, and the path
 * after its "/". 0, -EINVAL or -ENOMEM. */
int url_split(const char *url, size_t len, char **host, char **path) {
  http_parser_url u;
  http_parser_url_init(&u);
  int err = http_parser_parse_url(url, len, 0, &u);
  if (err != 0) {
    LOG_ERR("URL parse failed: %d", err);
    return -EINVAL;
  }
  if ((u.field_set & (1 << UF_PATH)) == 0) {
    LOG_ERR("URL path missing");
    return -EINVAL;
  }
  if ((u.field_set & (1 << UF_HOST)) == 0) {
    LOG_ERR("URL host missing");
    return -EINVAL;
  }
  const size_t path_off = u.field_data[UF_PATH].off;
  if (len > CV_FOTA_URI_MAX || path_off == 0 || path_off >= len) {
    LOG_ERR("Invalid URL layout uri_len=%zu path_off=%zu", len, path_off);
    return -EINVAL;
  }
  *host = strndup_heap(url, path_off);
  *path = strndup_heap(url + path_off + 1, len - path_off - 1);
  if (*host == nullptr || *path == nullptr) {
    std::free(*host);
    std::free(*path);
    *host = *path = nullptr;
    return -ENOMEM;
  }
  return 0;
}

/* The scheme decides whether a security tag is needed (https) or dropped
 * (http). 0 or -EINVAL. */
int scheme_check(const char *host, int32_t *sec_tag) {
  if (strncasecmp(host, "https://", 8) == 0) {
    if (*sec_tag == -1) {
      LOG_ERR("Missing sec_tag");
      return -EINVAL;
    }
    return 0;
  }
  if (strncasecmp(host, "http://", 7) == 0) {
    *sec_tag = -1;
    return 0;
  }
  return -EINVAL;
}

/* Ops 1, 2 and 5. May sleep. */
int do_fota_start(uint16_t op, at_parser *parser, uint32_t param_count) {
  if (cv_fota_stage != FOTA_STAGE_INIT || atomic_get(&erase_running)) {
    return -EBUSY;
  }

  const char *url = nullptr;
  size_t url_len = 0;
  int err = at_parser_string_ptr_get(parser, 2, &url, &url_len);
  if (err) {
    return err;
  }
  if (url_len == 0 || url_len > CV_FOTA_URI_MAX) {
    LOG_ERR("URI length invalid len=%zu max=%d", url_len, static_cast<int>(CV_FOTA_URI_MAX));
    return -EINVAL;
  }
  int32_t sec_tag = -1;
  uint16_t pdn_id = 0;
  if (param_count > 3 && at_parser_int32_get(parser, 3, &sec_tag) != 0) {
    sec_tag = -1;
  }
  if (param_count > 4 && at_parser_uint16_get(parser, 4, &pdn_id) != 0) {
    pdn_id = 0;
  }

  char *host = nullptr;
  char *path = nullptr;
  err = url_split(url, url_len, &host, &path);
  if (err) {
    return err;
  }

  err = scheme_check(host, &sec_tag);
  if (err == 0) {
    const dfu_target_image_type type =
        op == CV_FOTA_START_MFW ? DFU_TARGET_IMAGE_TYPE_MODEM_DELTA : DFU_TARGET_IMAGE_TYPE_MCUBOOT;
    err = fota_download_start_with_image_type(host, path, sec_tag, static_cast<uint8_t>(pdn_id), 0, type);
  }
  if (err) {
    /* Only this attempt's strings: a download that still runs (-EALREADY)
     * keeps its own. */
    std::free(host);
    std::free(path);
    rsp_send("\r\n#XFOTA: %d,%d,%d\r\n", FOTA_STAGE_DOWNLOAD, FOTA_STATUS_ERROR, err);
    return err;
  }
  fota_strings_free();
  fota_hostname = host;
  fota_path = path;

  cv_fota_init_state();
  cv_fota_stage = FOTA_STAGE_DOWNLOAD;
  cv_fota_vlkcloud = false;
  switch (op) {
    case CV_FOTA_START_MFW:
      cv_fota_type = CV_FOTA_TYPE_MFW;
      break;
    case CV_FOTA_START_MCUBOOT_BL:
      cv_fota_type = CV_FOTA_TYPE_MCUBOOT_BL;
      (void)cv_util_mcuboot_active_version(&cv_fota_bl_version_before);
      (void)cv_settings_fota_save();
      break;
    default:
      cv_fota_type = CV_FOTA_TYPE_APP;
      cv_fota_app_version_record();
      break;
  }
  return 0;
}

/* Op 7. */
int do_mfw_read() {
  size_t size = 0;
  size_t offset = 0;
  int err = vlk_modem_delta_dfu_area(&size);
  if (err) {
    LOG_ERR("Delta DFU area read failed: %d", err);
    return err;
  }
  err = vlk_modem_delta_dfu_offset(&offset);
  if (err) {
    LOG_ERR("Delta DFU offset read failed: %d", err);
    return err;
  }
  rsp_send("\r\n#XFOTA: %d,%d\r\n", static_cast<int>(size), static_cast<int>(offset));
  return 0;
}

/* Op 9: erases the modem's update area when it holds an old image and
 * waits, at most 60 s, for the erase to end. Sleeps on its hold thread. */
int mfw_erase_wait() {
  /* The stage is back at INIT after an erase-done event while the
   * download that erased goes on: that download is running too. */
  if (cv_fota_stage != FOTA_STAGE_INIT || fota_download_is_active()) {
    return -EBUSY;
  }
  size_t offset = 0;
  int err = vlk_modem_delta_dfu_offset(&offset);
  const bool pending = err == kModemErasing;
  if (err && !pending) {
    LOG_ERR("Delta DFU offset read failed: %d", err);
    return err;
  }
  if (!pending) {
    if (offset != kOffsetDirty) {
      return 0;
    }
    err = vlk_modem_delta_dfu_erase();
    if (err) {
      LOG_ERR("Delta DFU erase failed: %d", err);
      return err;
    }
  }
  for (int i = 0; i < kErasePolls; i++) {
    k_sleep(kErasePollInterval);
    offset = 0;
    err = vlk_modem_delta_dfu_offset(&offset);
    if (err == kModemErasing) {
      continue;
    }
    if (err) {
      LOG_ERR("Delta DFU offset read failed: %d", err);
      return err;
    }
    if (offset == 0) {
      LOG_INF("Erase done");
      return 0;
    }
  }
  LOG_WRN("Erase timeout");
  return -ETIME;
}

int do_mfw_erase() {
  if (!atomic_cas(&erase_running, 0, 1)) {
    return -EBUSY;
  }
  const int err = mfw_erase_wait();
  atomic_clear(&erase_running);
  return err;
}

/* Whether the line is the erase (op 9), whose wait holds only its channel. */
bool is_erase_line(const char *at_cmd) {
  at_parser parser;
  uint16_t op = 0;
  return at_parser_init(&parser, at_cmd) == 0 && at_parser_uint16_get(&parser, 1, &op) == 0 &&
         op == CV_FOTA_ERASE_MFW;
}

}  // namespace

CV_AT_CMD(xfota, "AT#XFOTA", handle_at_fota, is_erase_line);

int handle_at_fota(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      fota_pipe = cv_at_host_get_current_pipe();
      uint16_t op = 0;
      int err = at_parser_uint16_get(parser, 1, &op);
      if (err) {
        return err;
      }
      switch (op) {
        case CV_FOTA_STOP:
          return fota_download_cancel();
        case CV_FOTA_START_APP:
        case CV_FOTA_START_MFW:
        case CV_FOTA_START_MCUBOOT_BL:
          return do_fota_start(op, parser, param_count);
        case CV_FOTA_MFW_READ:
          return do_mfw_read();
        case CV_FOTA_ERASE_MFW:
          return do_mfw_erase();
        default:
          return -EINVAL;
      }
    }
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XFOTA: (%d,%d,%d,%d,%d,%d)[,<file_url>[,<sec_tag>[,<pdn_id>]]]\r\n", CV_FOTA_STOP,
               CV_FOTA_START_APP, CV_FOTA_START_MFW, CV_FOTA_START_MCUBOOT_BL, CV_FOTA_MFW_READ,
               CV_FOTA_ERASE_MFW);
      return 0;
    default:
      return -EINVAL;
  }
}

void fota_dl_handler(const struct fota_download_evt *evt) {
  switch (evt->id) {
    case FOTA_DOWNLOAD_EVT_PROGRESS:
      cv_fota_stage = FOTA_STAGE_DOWNLOAD;
      cv_fota_status = FOTA_STATUS_OK;
      cv_fota_info = evt->progress;
      urc_send_to(fota_pipe, "\r\n#XFOTA: %d,%d,%d\r\n", FOTA_STAGE_DOWNLOAD, FOTA_STATUS_OK, evt->progress);
      break;
    case FOTA_DOWNLOAD_EVT_FINISHED:
      fota_strings_free();
      cv_fota_stage = FOTA_STAGE_ACTIVATE;
      cv_fota_info = 0;
      (void)cv_settings_fota_save();
      urc_send_to(fota_pipe, "\r\n#XFOTA: %d,%d\r\n", cv_fota_stage, cv_fota_status);
      break;
    case FOTA_DOWNLOAD_EVT_ERASE_PENDING:
      cv_fota_stage = FOTA_STAGE_DOWNLOAD_ERASE_PENDING;
      urc_send_to(fota_pipe, "\r\n#XFOTA: %d,%d\r\n", cv_fota_stage, cv_fota_status);
      break;
    case FOTA_DOWNLOAD_EVT_ERASE_TIMEOUT:
      LOG_INF("Erase timeout, continuing");
      break;
    case FOTA_DOWNLOAD_EVT_ERASE_DONE:
      urc_send_to(fota_pipe, "\r\n#XFOTA: %d,%d\r\n", FOTA_STAGE_DOWNLOAD_ERASED, cv_fota_status);
      cv_fota_stage = FOTA_STAGE_INIT;
      break;
    case FOTA_DOWNLOAD_EVT_ERROR:
      fota_strings_free();
      cv_fota_status = FOTA_STATUS_ERROR;
      cv_fota_info = evt->cause;
      urc_send_to(fota_pipe, "\r\n#XFOTA: %d,%d,%d\r\n", cv_fota_stage, cv_fota_status, static_cast<int>(cv_fota_info));
      cv_fota_init_state();
      break;
    case FOTA_DOWNLOAD_EVT_CANCELLED:
      fota_strings_free();
      cv_fota_status = FOTA_STATUS_CANCELLED;
      cv_fota_info = 0;
      urc_send_to(fota_pipe, "\r\n#XFOTA: %d,%d\r\n", cv_fota_stage, cv_fota_status);
      cv_fota_init_state();
      break;
  }
}

int cv_at_fota_init(void) {
  int err = fota_download_init(fota_dl_handler);
  if (err) {
    LOG_ERR("FOTA download init failed: %d", err);
    cv_init_failed = true;
  }
  return err;
}
SYS_INIT(cv_at_fota_init, APPLICATION, CV_INIT_PRIO_FOTA);

int cv_at_fota_register_callback(void) { return fota_download_init(fota_dl_handler); }
