/*
 * The application's custom AT command table: entries defined in every unit
 * and collected at link time, handed to the modem library at start-up.
 *
 * How the table is collected: VLK_MODEM_AT_CMD_CUSTOM places each entry in
 * an input section of its own, "._vlk_modem_at_cmd_custom.<entry>". The
 * linker fragment at_cmd_custom.ld (an INTERFACE link option of the
 * at_cmd_custom target, so every program or image that links the library
 * gets it) gathers these sections with SORT_BY_NAME into one output section
 * placed after .data (initialised RAM) and defines the delimiters
 * _vlk_modem_at_cmd_custom_list_start and _vlk_modem_at_cmd_custom_list_end
 * around it. Entries therefore follow the byte order of their entry names,
 * in test executables and in firmware images (shared objects) alike.
 *
 * An entry is found only if its unit is linked: in a static library the
 * unit must be pulled in by some other symbol (its handler, for one).
 */
#pragma once

#include <cstddef>

#include "vlk_modem_at.h"

/* Defines table entry `entry` for lines starting with the text `filter`,
 * answered by `callback(buf, len, at_cmd)`. The entry's length is fixed
 * from the text at build time. The explicit alignment keeps the compiler
 * from padding entries apart, so the section is a plain array. */
#define VLK_MODEM_AT_CMD_CUSTOM(entry, filter, callback)                                   \
  __attribute__((used, section("._vlk_modem_at_cmd_custom." #entry),                        \
                 aligned(alignof(vlk_modem_at_cmd_custom)))) vlk_modem_at_cmd_custom entry = { \
      filter, callback, sizeof(filter) - 1}

/* Delimiters of the table, defined by the linker fragment. */
extern "C" {
extern vlk_modem_at_cmd_custom _vlk_modem_at_cmd_custom_list_start[] __attribute__((visibility("hidden")));
extern vlk_modem_at_cmd_custom _vlk_modem_at_cmd_custom_list_end[] __attribute__((visibility("hidden")));
}

/* Formats a callback's answer into buf: 0, -EFAULT for a null buffer,
 * -EINVAL when formatting fails, or -E2BIG when it did not fit (the buffer
 * then holds the truncated, NUL-terminated text). */
int at_cmd_custom_respond(char *buf, size_t buf_size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* Init step (APPLICATION, after the boot banner, before the AT monitor):
 * hands the table to the modem library and returns the library's result. */
int at_cmd_custom_sys_init(void);

/* Priority of the init step within the APPLICATION level. */
inline constexpr int AT_CMD_CUSTOM_INIT_PRIO = 30;
