/*
 * FOTA download: downloads one firmware file with the downloader, detects
 * the image type from the first fragment, streams the file into the
 * matching DFU target, resumes an interrupted transfer from the target's
 * stored offset and schedules the update when the file is complete.
 * Progress and the outcome reach one client callback as events.
 *
 * One static instance. Events arrive on the downloader thread (a failed
 * resume reports on the system work queue). The host and file strings
 * given to a start must stay valid until the download has ended.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "dfu/dfu_target.h"
#include "downloader.h"

inline constexpr size_t CONFIG_FOTA_DOWNLOAD_BUF_SZ = 2048;
inline constexpr int CONFIG_FOTA_SOCKET_RETRIES = 2;
inline constexpr size_t CONFIG_FOTA_DOWNLOAD_FILE_NAME_LENGTH = 512;
inline constexpr size_t CONFIG_FOTA_DOWNLOAD_MCUBOOT_BUF_SZ = 512;

enum fota_download_evt_id {
  FOTA_DOWNLOAD_EVT_PROGRESS = 0,
  FOTA_DOWNLOAD_EVT_FINISHED = 1,
  FOTA_DOWNLOAD_EVT_ERASE_PENDING = 2,
  FOTA_DOWNLOAD_EVT_ERASE_TIMEOUT = 3,
  FOTA_DOWNLOAD_EVT_ERASE_DONE = 4,
  FOTA_DOWNLOAD_EVT_ERROR = 5,
  FOTA_DOWNLOAD_EVT_CANCELLED = 6,
};

enum fota_download_error_cause {
  FOTA_DOWNLOAD_ERROR_CAUSE_NO_ERROR = 0,
  FOTA_DOWNLOAD_ERROR_CAUSE_CONNECT_FAILED = 1,
  FOTA_DOWNLOAD_ERROR_CAUSE_DOWNLOAD_FAILED = 2,
  FOTA_DOWNLOAD_ERROR_CAUSE_INVALID_UPDATE = 3,
  FOTA_DOWNLOAD_ERROR_CAUSE_TYPE_MISMATCH = 4,
  FOTA_DOWNLOAD_ERROR_CAUSE_INTERNAL = 5,
  FOTA_DOWNLOAD_ERROR_CAUSE_DFU = 6,
  FOTA_DOWNLOAD_ERROR_CAUSE_PROTO_NOT_SUPPORTED = 7,
  FOTA_DOWNLOAD_ERROR_CAUSE_INVALID_CONFIGURATION = 8,
};

struct fota_download_evt {
  fota_download_evt_id id;
  union {
    /* ERROR */
    fota_download_error_cause cause;
    /* PROGRESS: bytes received so far × 100 / file size */
    int progress;
  };
};

using fota_download_callback_t = void (*)(const struct fota_download_evt *evt);

/* Sets the client callback (the last call wins) and lends the write buffer
 * to the secondary-slot target; the first call also sets up the downloader
 * and its thread. 0, -EINVAL for a null callback, or the error. */
int fota_download_init(fota_download_callback_t client_callback);

/* Starts downloading host + "/" + file. sec_tag -1: none; pdn_id 0: the
 * default packet data connection; fragment_size: bytes per ranged request
 * (0: the whole file); expected_type: mask of dfu_target_image_type values
 * the image must match. 0 when started; -EINVAL, -EALREADY (a download
 * runs), -EIO (active s-slot unknown), -ENOEXEC (bad file pair), or the
 * downloader's start error. May sleep. */
int fota_download_start_with_image_type(const char *host, const char *file, int sec_tag, uint8_t pdn_id,
                                        size_t fragment_size, enum dfu_target_image_type expected_type);

/* As above with the caller's host configuration (copied whole; its proxy
 * URI, connection-id flag and authentication callback are kept). */
int fota_download_with_host_cfg(const char *host, const char *file, int sec_tag, uint8_t pdn_id,
                                size_t fragment_size, enum dfu_target_image_type expected_type,
                                const struct downloader_host_cfg *host_cfg);

/* True from an accepted start until the download's end event went out
 * (the client's stage may say otherwise, e.g. after an erase-done event). */
bool fota_download_is_active(void);

/* Stops the running download and waits until its CANCELLED (or other end)
 * event went out, then closes the DFU target. 0, -EAGAIN when nothing
 * runs, or the error of stopping or cleaning up. Must not be called from
 * the event callback. May sleep. */
int fota_download_cancel(void);
