/*
 * Persisted application settings: the handler of the "cv" subtree, its load
 * at start-up and one save function per group of values.
 */
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "rtos/settings.h"

/* Init step, POST_KERNEL: registers the handler and loads the subtree. */
int cv_settings_init(void);
/* The handler's set callback (name relative to "cv/"). */
int settings_set(const char *name, size_t len, settings_read_cb read_cb, void *cb_arg);

/* Each writes the current value(s); 0 or the store's negative error. */
int cv_settings_fota_save(void);
int cv_settings_bootloader_mode_save(void);
int cv_settings_full_mfw_dfu_segment_type_save(void);
int cv_settings_modem_eio_retried_save(void);
/* "cv/fota_mfw_res": a modem update result kept over the reboot that an
 * I/O error at the modem start forces (0: none). */
int cv_settings_fota_mfw_result_save(void);
