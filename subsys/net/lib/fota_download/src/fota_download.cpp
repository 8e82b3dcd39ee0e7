/*
 * FOTA download: owns the one downloader object of the update paths, the
 * choice of DFU target from the first fragment, the streaming of every
 * fragment into that target, the resume of an interrupted transfer from
 * the target's stored offset, the scheduling of the finished image and the
 * events to the client.
 *
 * `flags` is the only state shared between the client's context, the
 * downloader thread and the system work queue; everything else is written
 * by a start before the downloader is woken, or by the downloader thread.
 */
#include "fota_download.h"

#include <cstring>

#include "dfu/dfu_target_mcuboot.h"
#include "fota_download_util.h"
#include "rtos/atomic.h"
#include "rtos/errno.h"
#include "rtos/hash.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "vlk_modem_lib.h"

LOG_MODULE_REGISTER(fota_download, CONFIG_LOG_DEFAULT_LEVEL);

namespace {

enum flags_t {
  FLAG_DOWNLOADING = 0,
  FLAG_FIRST_FRAGMENT = 1,
  FLAG_RESUME = 2,
  FLAG_NEW_URI = 3,
  FLAG_STOPPED = 4,
  FLAG_CANCEL = 5,
};

constexpr int kSecTagListSize = 5;
constexpr k_timeout_t kResumeDelay = K_SECONDS(1);

int downloader_callback(const downloader_evt *event);
void download_with_offset(k_work *work);

fota_download_callback_t callback;
atomic_t flags;
fota_download_error_cause error_state;
downloader dl;
char dl_buf[CONFIG_FOTA_DOWNLOAD_BUF_SZ];
downloader_cfg dl_cfg = {downloader_callback, dl_buf, sizeof(dl_buf)};
downloader_host_cfg dl_host_cfg;
bool dl_host_cfg_provided;
const char *dl_host;
const char *dl_file;
uint32_t dl_host_hash;
uint32_t dl_file_hash;
uint32_t dl_proxy_uri_hash;
char file_buf[CONFIG_FOTA_DOWNLOAD_FILE_NAME_LENGTH];
int sec_tag_list_copy[kSecTagListSize];
int socket_retries_left;
dfu_target_image_type img_type;
int img_type_expected = DFU_TARGET_IMAGE_TYPE_ANY;
size_t file_size;
alignas(4) uint8_t mcuboot_buf[CONFIG_FOTA_DOWNLOAD_MCUBOOT_BUF_SZ];
k_work_delayable dl_with_offset_work;
bool initialized;
/* End events delivered (the client's callback has returned): a cancel
 * waits for the next one, not only for FLAG_DOWNLOADING to clear, which
 * happens before the event goes out. */
atomic_t end_reports;
/* Last modem update result; kept for diagnosis only. */
int modem_dfu_result;

void send_evt(fota_download_evt_id id) {
  fota_download_evt evt{};
  evt.id = id;
  callback(&evt);
}

void send_error_evt(fota_download_error_cause cause) {
  fota_download_evt evt{};
  evt.id = FOTA_DOWNLOAD_EVT_ERROR;
  evt.cause = cause;
  callback(&evt);
}

void send_progress(int progress) {
  fota_download_evt evt{};
  evt.id = FOTA_DOWNLOAD_EVT_PROGRESS;
  evt.progress = progress;
  callback(&evt);
}

/* Reports how a download ended: the recorded cause, a cancel, or a
 * finished file. Downloader thread or system work queue. */
void stopped() {
  atomic_clear_bit(&flags, FLAG_DOWNLOADING);
  /* Taken in every case, so that a cancel that lost against an error is
   * not reported for the next download. */
  const bool cancelled = atomic_test_and_clear_bit(&flags, FLAG_CANCEL);
  if (error_state != FOTA_DOWNLOAD_ERROR_CAUSE_NO_ERROR) {
    send_error_evt(error_state);
  } else if (cancelled) {
    send_evt(FOTA_DOWNLOAD_EVT_CANCELLED);
  } else {
    send_evt(FOTA_DOWNLOAD_EVT_FINISHED);
  }
  atomic_inc(&end_reports);
}

/* Records cause and closes the target as not successful; the answer that
 * stops the downloader, whose STOPPED then reports the cause. */
int fail(fota_download_error_cause cause) {
  error_state = cause;
  atomic_clear_bit(&flags, FLAG_RESUME);
  (void)dfu_target_done(false);
  return -1;
}

void dfu_target_callback_handler(enum dfu_target_evt_id evt) {
  switch (evt) {
    case DFU_TARGET_EVT_ERASE_PENDING:
      send_evt(FOTA_DOWNLOAD_EVT_ERASE_PENDING);
      break;
    case DFU_TARGET_EVT_TIMEOUT:
      send_evt(FOTA_DOWNLOAD_EVT_ERASE_TIMEOUT);
      break;
    case DFU_TARGET_EVT_ERASE_DONE:
      send_evt(FOTA_DOWNLOAD_EVT_ERASE_DONE);
      break;
  }
}

/* First fragment: detects the type, opens the target and decides between
 * a fresh transfer and a resume. 0 to write the fragment, 1 when the
 * fragment is dropped for a resume, or -1 after a recorded cause.
 * Downloader thread; may sleep (a modem target erases here). */
int first_fragment(const void *buf, size_t len) {
  size_t size = 0;
  if (downloader_file_size_get(&dl, &size) != 0) {
    return fail(FOTA_DOWNLOAD_ERROR_CAUSE_INTERNAL);
  }
  file_size = size;

  img_type = dfu_target_img_type(buf, len);
  if (img_type == DFU_TARGET_IMAGE_TYPE_NONE) {
    LOG_ERR("Unknown image type");
    return fail(FOTA_DOWNLOAD_ERROR_CAUSE_INVALID_UPDATE);
  }
  if ((img_type & img_type_expected) == 0) {
    LOG_ERR("FOTA image type %d does not match expected type %d", img_type, img_type_expected);
    return fail(FOTA_DOWNLOAD_ERROR_CAUSE_TYPE_MISMATCH);
  }

  int err = dfu_target_init(img_type, 0, file_size, dfu_target_callback_handler);
  if (err == -EFBIG) {
    LOG_ERR("Image too big");
    return fail(FOTA_DOWNLOAD_ERROR_CAUSE_INVALID_UPDATE);
  }
  if (err < 0) {
    LOG_ERR("dfu_target_init error %d", err);
    return fail(FOTA_DOWNLOAD_ERROR_CAUSE_DFU);
  }

  size_t offset = 0;
  if (dfu_target_offset_get(&offset) != 0) {
    return fail(FOTA_DOWNLOAD_ERROR_CAUSE_DFU);
  }
  if (offset == 0) {
    atomic_clear_bit(&flags, FLAG_RESUME);
    return 0;
  }

  if (atomic_test_bit(&flags, FLAG_NEW_URI)) {
    /* What the target holds belongs to another file: start afresh. */
    atomic_clear_bit(&flags, FLAG_RESUME);
    err = dfu_target_reset();
    if (err != 0) {
      LOG_ERR("Unable to reset DFU target, err: %d", err);
      return fail(FOTA_DOWNLOAD_ERROR_CAUSE_DFU);
    }
    err = dfu_target_init(img_type, 0, file_size, dfu_target_callback_handler);
    if (err != 0) {
      LOG_ERR("Failed to re-initialize target, err: %d", err);
      return fail(FOTA_DOWNLOAD_ERROR_CAUSE_DFU);
    }
    return 0;
  }

  if (offset >= file_size) {
    LOG_ERR("Cached offset %u exceeds file size %u, resetting download", static_cast<unsigned>(offset),
            static_cast<unsigned>(file_size));
    return fail(FOTA_DOWNLOAD_ERROR_CAUSE_INVALID_UPDATE);
  }

  atomic_set_bit(&flags, FLAG_RESUME);
  (void)downloader_cancel(&dl);
  (void)k_work_schedule(&dl_with_offset_work, kResumeDelay);
  LOG_INF("Refuse fragment, restart with offset");
  return 1;
}

/* Downloader thread. */
int on_fragment(const void *buf, size_t len) {
  if (atomic_test_and_clear_bit(&flags, FLAG_FIRST_FRAGMENT)) {
    const int rc = first_fragment(buf, len);
    if (rc != 0) {
      return -1;
    }
  }

  int err = dfu_target_write(buf, len);
  if (err == -EINVAL) {
    LOG_ERR("Image refused");
    return fail(FOTA_DOWNLOAD_ERROR_CAUSE_INVALID_UPDATE);
  }
  if (err != 0) {
    LOG_ERR("dfu_target_write error %d", err);
    return fail(FOTA_DOWNLOAD_ERROR_CAUSE_DFU);
  }

  size_t downloaded = 0;
  if (downloader_downloaded_size_get(&dl, &downloaded) != 0 || file_size == 0) {
    return fail(FOTA_DOWNLOAD_ERROR_CAUSE_INTERNAL);
  }
  send_progress(static_cast<int>(static_cast<uint64_t>(downloaded) * 100 / file_size));
  return 0;
}

fota_download_error_cause error_cause(int error) {
  switch (error) {
    case -EHOSTUNREACH:
    case -ENETDOWN:
    case -ECONNABORTED:
    case -ECONNREFUSED:
      return FOTA_DOWNLOAD_ERROR_CAUSE_CONNECT_FAILED;
    case -EHOSTDOWN:
    case -ETIMEDOUT:
    case -ECONNRESET:
    case -EBADMSG:
    case -ERANGE:
    case -E2BIG:
      return FOTA_DOWNLOAD_ERROR_CAUSE_DOWNLOAD_FAILED;
    case -EPROTONOSUPPORT:
      return FOTA_DOWNLOAD_ERROR_CAUSE_PROTO_NOT_SUPPORTED;
    case -EAFNOSUPPORT:
    case -EINVAL:
      return FOTA_DOWNLOAD_ERROR_CAUSE_INVALID_CONFIGURATION;
    default:
      return FOTA_DOWNLOAD_ERROR_CAUSE_INTERNAL;
  }
}

/* 0 asks the downloader to reconnect, -1 stops it. Downloader thread. */
int on_error(int error) {
  if (socket_retries_left > 0 && (error == -ECONNRESET || error == -EAGAIN || error == -ENETDOWN)) {
    LOG_WRN("Download socket error. %d retries left...", socket_retries_left);
    socket_retries_left--;
    return 0;
  }
  LOG_ERR("Downloader error event %d", error);
  const int err = dfu_target_done(false);
  if (err != 0 && err != -EACCES) {
    LOG_ERR("Unable to deinitialize resources used by dfu_target.");
  }
  return fail(error_cause(error));
}

/* The file is complete: keep and schedule it. Downloader thread. */
void on_done() {
  int err = dfu_target_done(true);
  if (err == 0) {
    err = dfu_target_schedule_update(0);
  }
  if (err != 0) {
    LOG_ERR("dfu_target_done error: %d", err);
    (void)fail(FOTA_DOWNLOAD_ERROR_CAUSE_DFU);
    /* No STOPPED follows a DONE: report now. */
    stopped();
    return;
  }
  dl_host_hash = 0;
  dl_file_hash = 0;
  dl_proxy_uri_hash = 0;
  atomic_clear_bit(&flags, FLAG_DOWNLOADING);
  atomic_set_bit(&flags, FLAG_STOPPED);
  send_evt(FOTA_DOWNLOAD_EVT_FINISHED);
  atomic_inc(&end_reports);
}

int downloader_callback(const downloader_evt *event) {
  switch (event->id) {
    case DOWNLOADER_EVT_FRAGMENT:
      return on_fragment(event->fragment.buf, event->fragment.len);
    case DOWNLOADER_EVT_ERROR:
      return on_error(event->error);
    case DOWNLOADER_EVT_DONE:
      on_done();
      return 0;
    case DOWNLOADER_EVT_STOPPED:
      atomic_set_bit(&flags, FLAG_STOPPED);
      if (!atomic_test_bit(&flags, FLAG_RESUME)) {
        stopped();
      }
      return 0;
    case DOWNLOADER_EVT_DEINITIALIZED:
    default:
      return 0;
  }
}

/* The resume step: once the downloader let go, fetch the rest of the file
 * from the target's offset. System work queue. */
void download_with_offset(k_work *) {
  if (!atomic_test_bit(&flags, FLAG_STOPPED)) {
    (void)k_work_schedule(&dl_with_offset_work, kResumeDelay);
    return;
  }
  if (!atomic_test_and_clear_bit(&flags, FLAG_RESUME)) {
    return; /* already settled */
  }
  /* A cancel that came while the resume was pending ends the download
   * here; it set its flag before it looked for a pending resume. */
  if (atomic_test_bit(&flags, FLAG_CANCEL)) {
    stopped();
    return;
  }

  size_t offset = 0;
  int err = dfu_target_offset_get(&offset);
  if (err != 0) {
    LOG_ERR("%s failed to get offset with error %d", __func__, err);
    error_state = FOTA_DOWNLOAD_ERROR_CAUSE_INTERNAL;
    stopped();
    return;
  }
  atomic_clear_bit(&flags, FLAG_STOPPED);
  err = downloader_get_with_host_and_file(&dl, &dl_host_cfg, dl_host, dl_file, offset);
  if (err != 0) {
    LOG_ERR("%s failed to start download with error %d", "get_from_offset", err);
    error_state = FOTA_DOWNLOAD_ERROR_CAUSE_DOWNLOAD_FAILED;
    stopped();
    return;
  }
  LOG_INF("Downloading from offset: %u", static_cast<unsigned>(offset));
}

uint32_t hash_of(const char *s) { return s ? sys_hash32(s, std::strlen(s)) : 0; }

/* The start shared by both start functions. May sleep. */
int start(const char *host, const char *file, int sec_tag, uint8_t pdn_id, size_t fragment_size,
          dfu_target_image_type expected_type) {
  const bool provided = dl_host_cfg_provided;
  dl_host_cfg_provided = false;
  if (host == nullptr || file == nullptr || callback == nullptr || !initialized) {
    return -EINVAL;
  }
  if (atomic_test_and_set_bit(&flags, FLAG_DOWNLOADING)) {
    return -EALREADY;
  }

  if (!provided) {
    dl_host_cfg.proxy_uri = nullptr;
    dl_host_cfg.cid = false;
    dl_host_cfg.auth_cb = nullptr;
  }
  dl_host_cfg.pdn_id = pdn_id;
  dl_host_cfg.range_override = fragment_size;

  atomic_clear_bit(&flags, FLAG_STOPPED);
  atomic_clear_bit(&flags, FLAG_RESUME);
  error_state = FOTA_DOWNLOAD_ERROR_CAUSE_NO_ERROR;

  const uint32_t host_hash = hash_of(host);
  const uint32_t file_hash = hash_of(file);
  const uint32_t proxy_hash = hash_of(dl_host_cfg.proxy_uri);
  if (host_hash == dl_host_hash && file_hash == dl_file_hash && proxy_hash == dl_proxy_uri_hash) {
    atomic_clear_bit(&flags, FLAG_NEW_URI);
  } else {
    atomic_set_bit(&flags, FLAG_NEW_URI);
  }
  dl_host_hash = host_hash;
  dl_file_hash = file_hash;
  dl_proxy_uri_hash = proxy_hash;
  dl_host = host;
  dl_file = file;

  if (sec_tag != -1) {
    sec_tag_list_copy[0] = sec_tag;
    dl_host_cfg.sec_tag_list = sec_tag_list_copy;
    dl_host_cfg.sec_tag_count = 1;
  }
  socket_retries_left = CONFIG_FOTA_SOCKET_RETRIES;

  std::strncpy(file_buf, file, sizeof(file_buf) - 1);
  file_buf[sizeof(file_buf) - 1] = '\0';
  int err = fota_download_b1_file_parse(file_buf);
  if (err == 0) {
    dl_file = file_buf;
  } else if (err == -EIO || err == -ENOEXEC) {
    atomic_clear_bit(&flags, FLAG_DOWNLOADING);
    return err;
  }

  img_type_expected = expected_type;
  atomic_set_bit(&flags, FLAG_FIRST_FRAGMENT);

  err = downloader_get_with_host_and_file(&dl, &dl_host_cfg, dl_host, dl_file, 0);
  if (err != 0) {
    atomic_clear_bit(&flags, FLAG_DOWNLOADING);
    (void)downloader_cancel(&dl);
    return err;
  }
  return 0;
}

/* Update-result hook: records the modem's last update result. */
void on_modem_dfu_res(int dfu_res, void *) { modem_dfu_result = dfu_res; }

}  // namespace

VLK_MODEM_LIB_ON_DFU_RES(fota_download, on_modem_dfu_res, nullptr);

bool fota_download_is_active(void) { return atomic_test_bit(&flags, FLAG_DOWNLOADING); }

int fota_download_init(fota_download_callback_t client_callback) {
  if (client_callback == nullptr) {
    return -EINVAL;
  }
  callback = client_callback;

  int err = dfu_target_mcuboot_set_buf(mcuboot_buf, sizeof(mcuboot_buf));
  if (err != 0) {
    LOG_ERR("%s failed to set MCUboot flash buffer %d", __func__, err);
    return err;
  }
  if (initialized) {
    return 0;
  }
  k_work_init_delayable(&dl_with_offset_work, download_with_offset);
  err = downloader_init(&dl, &dl_cfg);
  if (err != 0) {
    return err;
  }
  initialized = true;
  return 0;
}

int fota_download_start_with_image_type(const char *host, const char *file, int sec_tag, uint8_t pdn_id,
                                        size_t fragment_size, enum dfu_target_image_type expected_type) {
  return start(host, file, sec_tag, pdn_id, fragment_size, expected_type);
}

int fota_download_with_host_cfg(const char *host, const char *file, int sec_tag, uint8_t pdn_id,
                                size_t fragment_size, enum dfu_target_image_type expected_type,
                                const struct downloader_host_cfg *host_cfg) {
  if (host_cfg == nullptr) {
    return -EINVAL;
  }
  if (atomic_test_bit(&flags, FLAG_DOWNLOADING)) {
    /* The running download's configuration stays as it is. */
    return -EALREADY;
  }
  dl_host_cfg = *host_cfg;
  dl_host_cfg_provided = true;
  return start(host, file, sec_tag, pdn_id, fragment_size, expected_type);
}

int fota_download_cancel(void) {
  if (!atomic_test_bit(&flags, FLAG_DOWNLOADING)) {
    LOG_WRN("%s invalid state", __func__);
    return -EAGAIN;
  }
  const atomic_val_t reports = atomic_get(&end_reports);
  atomic_set_bit(&flags, FLAG_CANCEL);
  int err = 0;
  if (atomic_test_bit(&flags, FLAG_RESUME)) {
    /* Between a refused first fragment and the resume: the downloader
     * has let go already; the resume step, run now, ends the download. */
    (void)k_work_reschedule(&dl_with_offset_work, K_NO_WAIT);
  } else {
    err = downloader_cancel(&dl);
  }
  if (err != 0) {
    atomic_clear_bit(&flags, FLAG_CANCEL);
    LOG_ERR("%s failed to stop download: %d", __func__, err);
    return err;
  }
  /* The stop report on the downloader thread clears the flag, then
   * delivers its event. */
  while (atomic_test_bit(&flags, FLAG_DOWNLOADING) || atomic_get(&end_reports) == reports) {
    k_sleep(K_MSEC(10));
  }
  err = dfu_target_done(false);
  if (err == -EACCES) {
    err = 0;
  }
  if (err != 0) {
    LOG_ERR("%s failed to clean up: %d", __func__, err);
  }
  return err;
}
