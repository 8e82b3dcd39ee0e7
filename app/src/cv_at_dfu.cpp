/*
 * Host-fed firmware update ("#XDFUINIT", "#XDFUWRITE", "#XDFUAPPLY") and the
 * persisted bootloader-mode request.
 *
 * Placeholder with the unit's interface: the request is kept and saved; the
 * three commands are refused.
 */
#include "cv_at_dfu.h"

#include "cv_main.h"
#include "cv_settings.h"
#include "rtos/errno.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_dfu, LOG_LEVEL_DBG);

xdfu_full_mfw_segment_type full_mfw_dfu_segment_type;

int bootloader_mode_request(bool enable) {
  cv_bootloader_mode_requested = enable;
  int err = cv_settings_bootloader_mode_save();
  if (err) {
    LOG_ERR("Bootloader mode request save failed: %d", err);
  } else {
    LOG_DBG("%s: Bootloader mode request: %s", __func__, enable ? "enabled" : "disabled");
  }
  return err;
}

int cv_at_handle_xdfu_init(char *, size_t, char *) { return -EOPNOTSUPP; }

int cv_at_handle_xdfu_write(char *, size_t, char *) { return -EOPNOTSUPP; }

int cv_at_handle_xdfu_apply(char *, size_t, char *) { return -EOPNOTSUPP; }
