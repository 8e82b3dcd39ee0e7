/*
 * Persisted application settings: the handler of the "cv" subtree, the
 * table binding each key to its variable, the load at start-up and the save
 * functions. Values are stored as their raw bytes.
 */
#include "cv_settings.h"

#include <cstring>
#include <string_view>

#include "cv_at_dfu.h"
#include "cv_at_fota.h"
#include "cv_init_prio.h"
#include "cv_main.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(cv_settings, LOG_LEVEL_DBG);

namespace {

struct setting {
  std::string_view key;  // relative to "cv/"
  std::string_view full_key;
  void *value;
  size_t size;
};

/* In the order the loader compares them. */
const setting kSettings[] = {
    {"bootloader_mode_requested", "cv/bootloader_mode_requested", &cv_bootloader_mode_requested,
     sizeof(cv_bootloader_mode_requested)},
    {"full_mfw_dfu_segment_type", "cv/full_mfw_dfu_segment_type", &full_mfw_dfu_segment_type,
     sizeof(full_mfw_dfu_segment_type)},
    {"bl_fota_ver", "cv/bl_fota_ver", &cv_fota_bl_version_before, sizeof(cv_fota_bl_version_before)},
    {"fota_type", "cv/fota_type", &cv_fota_type, sizeof(cv_fota_type)},
    {"modem_eio_retried", "cv/modem_eio_retried", &cv_modem_init_eio_retry_count,
     sizeof(cv_modem_init_eio_retry_count)},
    {"fota_vlkcloud", "cv/fota_vlkcloud", &cv_fota_vlkcloud, sizeof(cv_fota_vlkcloud)},
    {"fota_mfw_res", "cv/fota_mfw_res", &cv_fota_mfw_result, sizeof(cv_fota_mfw_result)},
    {"app_fota_ver", "cv/app_fota_ver", &cv_fota_app_version_before, sizeof(cv_fota_app_version_before)},
};
static_assert(sizeof(full_mfw_dfu_segment_type) == 4 && sizeof(cv_fota_bl_version_before) == 4);

enum setting_id {
  kBootloaderMode,
  kSegmentType,
  kBlFotaVer,
  kFotaType,
  kEioRetried,
  kFotaVlkcloud,
  kFotaMfwResult,
  kAppFotaVer
};

settings_handler cv_settings_conf = {"cv", nullptr, settings_set, nullptr, nullptr, nullptr};

int save(setting_id id) {
  const setting &s = kSettings[id];
  return settings_save_one(s.full_key.data(), s.value, s.size);
}

}  // namespace

int settings_set(const char *name, size_t len, settings_read_cb read_cb, void *cb_arg) {
  if (!name) {
    return 0;  // a value stored under "cv" itself is none of ours
  }
  for (const setting &s : kSettings) {
    if (s.key != name) {
      continue;
    }
    if (len != s.size) {
      return -EINVAL;
    }
    read_cb(cb_arg, s.value, len);  // a short or failed read leaves nothing to do
    return 0;
  }
  return 0;
}

int cv_settings_init(void) {
  /* The values start from their reset state, as after a power-up. */
  for (const setting &s : kSettings) {
    std::memset(s.value, 0, s.size);
  }
  int err = settings_subsys_init();
  if (err) {
    LOG_ERR("Settings init failed: %d", err);
    cv_init_failed = true;
    return err;
  }
  err = settings_register(&cv_settings_conf);
  if (err) {
    LOG_ERR("Settings register failed: %d", err);
    cv_init_failed = true;
    return err;
  }
  err = settings_load_subtree("cv");
  if (err) {
    LOG_ERR("Settings load failed: %d", err);
    cv_init_failed = true;
    return err;
  }
  return 0;
}
SYS_INIT(cv_settings_init, POST_KERNEL, CV_INIT_PRIO_SETTINGS);

int cv_settings_fota_save(void) {
  for (setting_id id : {kBlFotaVer, kFotaType, kFotaVlkcloud, kAppFotaVer}) {
    if (int err = save(id)) {
      return err;
    }
  }
  return 0;
}

int cv_settings_bootloader_mode_save(void) { return save(kBootloaderMode); }

int cv_settings_full_mfw_dfu_segment_type_save(void) { return save(kSegmentType); }

int cv_settings_modem_eio_retried_save(void) { return save(kEioRetried); }

int cv_settings_fota_mfw_result_save(void) { return save(kFotaMfwResult); }
