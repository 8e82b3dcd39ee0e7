/*
 * The application's custom AT command table: entries defined in every unit
 * and collected at link time, handed to the modem library at start-up.
 */
#pragma once

#include <cstddef>

#include "vlk_modem_at.h"

/* Defines table entry `entry` for lines starting with the text `filter`,
 * answered by `callback(buf, len, at_cmd)`. The entry's length is fixed
 * from the text at build time. */
#define VLK_MODEM_AT_CMD_CUSTOM(entry, filter, callback)                                             \
  __attribute__((used, section("vlk_modem_at_cmd_custom_list"))) vlk_modem_at_cmd_custom entry = { \
      filter, callback, sizeof(filter) - 1}

/* Formats a callback's answer into buf: 0, -EFAULT for a null buffer, or
 * -E2BIG when it did not fit (the buffer then holds the truncated text). */
int at_cmd_custom_respond(char *buf, size_t buf_size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
