/*
 * Host-fed firmware update commands ("#XDFUINIT", "#XDFUWRITE",
 * "#XDFUAPPLY") and the persisted bootloader-mode request.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "at_parser/at_parser.h"

enum xdfu_image_type : uint8_t {
  DFU_TYPE_APP = 0,
  DFU_TYPE_DELTA_MFW = 1,
  DFU_TYPE_FULL_MFW = 2,
  DFU_TYPE_MCUBOOT_BL = 3,
};

enum xdfu_operation : uint8_t {
  DFU_OPERATION_INITIALIZE = 0,
  DFU_OPERATION_DATA_WRITE = 1,
  DFU_OPERATION_APPLY_UPDATE = 2,
};

enum xdfu_full_mfw_segment_type {
  DFU_FULL_MFW_SEGMENT_BOOTLOADER = 0,
  DFU_FULL_MFW_SEGMENT_FIRMWARE = 1,
};

/* Persisted: which segment of a full modem image is being written. */
extern xdfu_full_mfw_segment_type full_mfw_dfu_segment_type;

/* Sets the bootloader-mode request and saves it; the save's result. */
int bootloader_mode_request(bool enable);
/* Sets the segment type and saves it; a failed save is only logged. */
void set_full_mfw_dfu_segment_type(xdfu_full_mfw_segment_type type);

/* Command handlers (handler contract of the AT host). May sleep. */
int handle_at_xdfu_init(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_xdfu_write(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_xdfu_apply(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);

/* Entry points of the command table; the host calls them directly in
 * bootloader mode. */
int cv_at_handle_xdfu_init(char *buf, size_t len, char *at_cmd);
int cv_at_handle_xdfu_write(char *buf, size_t len, char *at_cmd);
int cv_at_handle_xdfu_apply(char *buf, size_t len, char *at_cmd);
