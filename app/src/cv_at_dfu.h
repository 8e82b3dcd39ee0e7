/*
 * Host-fed firmware update commands and the bootloader-mode request.
 */
#pragma once

#include <cstddef>

enum xdfu_full_mfw_segment_type {
  DFU_FULL_MFW_SEGMENT_BOOTLOADER = 0,
  DFU_FULL_MFW_SEGMENT_FIRMWARE = 1,
};

/* Persisted: which segment of a full modem image is being written. */
extern xdfu_full_mfw_segment_type full_mfw_dfu_segment_type;

/* Sets the bootloader-mode request and saves it; the save's result. */
int bootloader_mode_request(bool enable);

/* Entry points the host calls directly in bootloader mode. */
int cv_at_handle_xdfu_init(char *buf, size_t len, char *at_cmd);
int cv_at_handle_xdfu_write(char *buf, size_t len, char *at_cmd);
int cv_at_handle_xdfu_apply(char *buf, size_t len, char *at_cmd);
