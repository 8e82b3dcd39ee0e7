/*
 * SMS commands ("#XSMS"): start and stop of reception and sending of text
 * messages through the SMS library; received messages, concatenated
 * parts assembled, go to the channel that started reception as URCs.
 */
#pragma once

#include <cstdint>

#include "at_parser/at_parser.h"

enum cv_sms_operation : uint8_t {
  AT_SMS_STOP = 0,
  AT_SMS_START = 1,
  AT_SMS_SEND = 2,
};

/* Most parts of a concatenated message that are collected. */
inline constexpr int CV_SMS_MAX_CONCAT_PARTS = 10;
/* An incomplete concatenated message is dropped this long after its last part. */
inline constexpr int CV_SMS_CONCAT_TIMEOUT_S = 180;

/* "AT#XSMS". Runs on cv_work_q. */
int handle_at_sms(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
