/*
 * SMS-SUBMIT encoding and sending with "AT+CMGS" in PDU mode, with
 * concatenated parts for long texts.
 */
#pragma once

#include <cstdint>

#include "sms.h"

/* Sends data to number. 0, -EINVAL, -E2BIG, or the first failing
 * "AT+CMGS" command's result. May sleep; callers serialise. */
int sms_submit_send(const char *number, const uint8_t *data, uint16_t data_len, enum sms_data_type type);
