/*
 * The FOTA command family and the FOTA state shared by every update path.
 */
#pragma once

#include <cstdint>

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

extern uint8_t cv_fota_type;   /* cv_fota_image_type, persisted */
extern uint8_t cv_fota_stage;  /* fota_stage */
extern uint8_t cv_fota_status; /* fota_status */
extern int32_t cv_fota_info;
extern bool cv_fota_vlkcloud;              /* persisted */
extern uint32_t cv_fota_bl_version_before; /* persisted */

int cv_at_fota_init(void);
void cv_fota_init_state(void);
void cv_fota_mcuboot_bl_boot_check(void);
void cv_fota_post_process(void);
