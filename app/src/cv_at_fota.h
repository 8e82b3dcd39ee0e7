/*
 * The FOTA command family ("#XFOTA") and the FOTA state shared by every
 * update path: download-based updates of the application, the
 * second-stage bootloader and the modem firmware, and the one result URC
 * after the reboot (or modem restart) that activates an update.
 */
#pragma once

#include <cstdint>

#include "at_parser/at_parser.h"

struct fota_download_evt;

enum cv_fota_image_type : uint8_t {
  CV_FOTA_TYPE_NONE = 0,
  CV_FOTA_TYPE_APP = 1,
  CV_FOTA_TYPE_MCUBOOT_BL = 2,
  CV_FOTA_TYPE_MFW = 3,
  CV_FOTA_TYPE_FULL_MFW = 4,
};

enum fota_stage : uint8_t {
  FOTA_STAGE_INIT = 0,
  FOTA_STAGE_DOWNLOAD = 1,
  FOTA_STAGE_DOWNLOAD_ERASE_PENDING = 2,
  FOTA_STAGE_DOWNLOAD_ERASED = 3,
  FOTA_STAGE_ACTIVATE = 4,
  FOTA_STAGE_COMPLETE = 5,
};

enum fota_status : uint8_t {
  FOTA_STATUS_OK = 0,
  FOTA_STATUS_ERROR = 1,
  FOTA_STATUS_CANCELLED = 2,
};

/* First parameter of "AT#XFOTA". */
enum cv_fota_operation : uint16_t {
  CV_FOTA_STOP = 0,
  CV_FOTA_START_APP = 1,
  CV_FOTA_START_MFW = 2,
  CV_FOTA_START_FULL_FOTA = 3,
  CV_FOTA_PAUSE_RESUME = 4,
  CV_FOTA_START_MCUBOOT_BL = 5,
  CV_FOTA_MFW_READ = 7,
  CV_FOTA_ERASE_MFW = 9,
};

/* Longest accepted <file_url>. */
inline constexpr size_t CV_FOTA_URI_MAX = 4096;

extern uint8_t cv_fota_type;   /* cv_fota_image_type, persisted */
extern uint8_t cv_fota_stage;  /* fota_stage */
extern uint8_t cv_fota_status; /* fota_status */
extern int32_t cv_fota_info;
extern bool cv_fota_vlkcloud;              /* persisted */
extern uint32_t cv_fota_bl_version_before; /* persisted */
/* Image version of the running application when an application update
 * started (major, minor, revision, build from the top byte down; 0:
 * unknown); persisted. */
extern uint64_t cv_fota_app_version_before;
/* Result of a modem delta update not reported yet when the modem start
 * forced a reboot (0: none); persisted. */
extern int32_t cv_fota_mfw_result;

/* Init step (APPLICATION): makes this family the FOTA download client;
 * a failure marks the start as failed. */
int cv_at_fota_init(void);
/* Takes the FOTA download client back (after the cloud's own download). */
int cv_at_fota_register_callback(void);
/* Type, stage, status, info and the cloud flag back to 0. */
void cv_fota_init_state(void);
/* After a bootloader update: whether the active bootloader's version rose. */
void cv_fota_mcuboot_bl_boot_check(void);
/* Records the running application's version as the one before an
 * application update. */
void cv_fota_app_version_record(void);
/* After an application update that left no swap behind: true when the
 * running application's version is above the one recorded before it (the
 * new image runs, confirmed already). */
bool cv_fota_app_version_raised(void);
/* Sends the pending result URC once and clears the state. Runs on cv_work_q. */
void cv_fota_post_process(void);

/* "AT#XFOTA". Runs on cv_work_q. */
int handle_at_fota(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
/* The FOTA download client callback. Downloader thread. */
void fota_dl_handler(const struct fota_download_evt *evt);
