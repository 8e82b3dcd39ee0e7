/*
 * The cloud FOTA command ("#XVLKCLOUDFOTA"): asks the cloud, through the
 * crash kit's cloud port, whether newer application or modem firmware
 * exists, and starts the update through the cloud's proxy download. It
 * shares the FOTA state of the "#XFOTA" family, so that the result after
 * the reboot is reported under this command's name.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "at_parser/at_parser.h"

/* First parameter of "AT#XVLKCLOUDFOTA". */
enum cv_vlkcloud_fota_operation : uint16_t {
  CV_VLKCLOUD_FOTA_CANCEL = 0,
  CV_VLKCLOUD_FOTA_START_APP = 1,
  CV_VLKCLOUD_FOTA_START_MFW = 2,
  CV_VLKCLOUD_FOTA_CHECK_APP = 4,
  CV_VLKCLOUD_FOTA_CHECK_MFW = 6,
};

/* Longest project key the command takes. */
inline constexpr size_t CV_VLKCLOUD_FOTA_KEY_MAX = 32;

/* "AT#XVLKCLOUDFOTA". Runs on cv_work_q; the cloud requests run on
 * cv_blocking_work_q and report as URCs. */
int handle_at_vlk_cloud_fota(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
