/*
 * The shared FOTA state of the "#XFOTA" family and its result report: the
 * post-reboot check of a bootloader update and the one result URC of an
 * activated update. Runs on cv_work_q (start-up and the modem restart).
 */
#include <cstdint>

#include "cv_at_fota.h"
#include "cv_at_host.h"
#include "cv_settings.h"
#include "boot/boot_image.h"
#include "cv_util.h"
#include "rtos/flash_map.h"
#include "rtos/log.h"

LOG_MODULE_DECLARE(cv_fota, LOG_LEVEL_DBG);

uint8_t cv_fota_type;
uint8_t cv_fota_stage;
uint8_t cv_fota_status;
int32_t cv_fota_info;
bool cv_fota_vlkcloud;
uint32_t cv_fota_bl_version_before;
uint64_t cv_fota_app_version_before;
int32_t cv_fota_mfw_result;
/* Set by every "AT#XFOTA" set command (cv_at_fota.cpp). */
modem_pipe *fota_pipe;


void cv_fota_init_state(void) {
  cv_fota_type = CV_FOTA_TYPE_NONE;
  cv_fota_stage = FOTA_STAGE_INIT;
  cv_fota_status = FOTA_STATUS_OK;
  cv_fota_info = 0;
  cv_fota_vlkcloud = false;
}

void cv_fota_mcuboot_bl_boot_check(void) {
  if (cv_fota_type != CV_FOTA_TYPE_MCUBOOT_BL) {
    return;
  }
  uint32_t version = 0;
  int err = cv_util_mcuboot_active_version(&version);
  if (err) {
    LOG_ERR("MCUboot BL version read failed: %d", err);
    cv_fota_status = FOTA_STATUS_ERROR;
    cv_fota_info = err;
  } else if (version > cv_fota_bl_version_before) {
    cv_fota_status = FOTA_STATUS_OK;
    cv_fota_info = 0;
  } else {
    LOG_WRN("MCUboot BL version unchanged was=%u now=%u", static_cast<unsigned>(cv_fota_bl_version_before),
            static_cast<unsigned>(version));
    cv_fota_status = FOTA_STATUS_ERROR;
    cv_fota_info = 1;
  }
  cv_fota_stage = FOTA_STAGE_COMPLETE;
}

namespace {

/* The version in the primary slot's image header (the running image),
 * packed so that a newer version is a greater number. 0 or a negative
 * errno. */
int app_running_version(uint64_t *version) {
  const flash_area *fa = nullptr;
  int err = flash_area_open(FLASH_AREA_ID_IMAGE_PRIMARY, &fa);
  if (err) {
    return err;
  }
  image_header hdr{};
  err = boot_image_read_header(fa, &hdr);
  flash_area_close(fa);
  if (err) {
    return err;
  }
  *version = uint64_t{hdr.ih_ver.iv_major} << 56 | uint64_t{hdr.ih_ver.iv_minor} << 48 |
             uint64_t{hdr.ih_ver.iv_revision} << 32 | hdr.ih_ver.iv_build_num;
  return 0;
}

}  // namespace

void cv_fota_app_version_record(void) {
  uint64_t version = 0;
  int err = app_running_version(&version);
  if (err) {
    LOG_WRN("Application version read failed: %d", err);
    version = 0;
  }
  cv_fota_app_version_before = version;
}

bool cv_fota_app_version_raised(void) {
  if (cv_fota_app_version_before == 0) {
    return false;
  }
  uint64_t version = 0;
  int err = app_running_version(&version);
  if (err) {
    LOG_ERR("Application version read failed: %d", err);
    return false;
  }
  return version > cv_fota_app_version_before;
}

void cv_fota_post_process(void) {
  if (cv_fota_stage != FOTA_STAGE_ACTIVATE && cv_fota_stage != FOTA_STAGE_COMPLETE) {
    return;
  }
  LOG_INF("FOTA result stage=%d status=%d info=%d", cv_fota_stage, cv_fota_status, static_cast<int>(cv_fota_info));
  modem_pipe *pipe = fota_pipe ? fota_pipe : cv_at_host_get_urc_pipe();
  const char *name = cv_fota_vlkcloud ? "XVLKCLOUDFOTA" : "XFOTA";
  if (cv_fota_status == FOTA_STATUS_OK) {
    urc_send_to(pipe, "\r\n#%s: %d,%d\r\n", name, cv_fota_stage, cv_fota_status);
  } else {
    urc_send_to(pipe, "\r\n#%s: %d,%d,%d\r\n", name, cv_fota_stage, cv_fota_status, static_cast<int>(cv_fota_info));
  }
  cv_fota_init_state();
  (void)cv_settings_fota_save();
}
