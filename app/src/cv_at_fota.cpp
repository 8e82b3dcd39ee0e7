/*
 * The "#XFOTA" family and the shared FOTA state.
 *
 * Placeholder with the unit's interface: it holds the shared state; the
 * post-reboot checks and the result report do nothing yet.
 */
#include "cv_at_fota.h"

uint8_t cv_fota_type;
uint8_t cv_fota_stage;
uint8_t cv_fota_status;
int32_t cv_fota_info;
bool cv_fota_vlkcloud;
uint32_t cv_fota_bl_version_before;

int cv_at_fota_init(void) { return 0; }

void cv_fota_init_state(void) {
  cv_fota_type = CV_FOTA_TYPE_NONE;
  cv_fota_stage = FOTA_STAGE_INIT;
  cv_fota_status = FOTA_STATUS_OK;
  cv_fota_info = 0;
  cv_fota_vlkcloud = false;
}

void cv_fota_mcuboot_bl_boot_check(void) {}

void cv_fota_post_process(void) {}
