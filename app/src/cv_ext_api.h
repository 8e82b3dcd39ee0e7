/*
 * Interfaces the application calls in the modem library, its integration
 * and command registry, and the crash kit: the headers of those that
 * publish them, declarations of the others until they do (the names and
 * signatures are theirs).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vlk_modem_at.h"
#include "vlk_modem_lib.h"

/* ---- custom command registry */

/* Formats a callback's answer into buf: 0, -EFAULT, or -E2BIG (truncated). */
int at_cmd_custom_respond(char *buf, size_t buf_size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* ---- crash kit */

#include "crashkit/trace_event.h"
