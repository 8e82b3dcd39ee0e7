/*
 * Console output: printk and the console that it and the console log
 * backend write to. The console is a host file descriptor (stderr unless
 * set), or a sink function when one is set.
 */
#pragma once

#include <cstdarg>
#include <cstddef>

/* Formats and writes to the console at once (at most 1023 characters). */
void printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vprintk(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));

/* Writes len bytes to the console. */
void rtos_console_write(const char *data, size_t len);

using rtos_console_sink_t = void (*)(const char *data, size_t len, void *ctx);
/* Routes the console to sink (null: back to the file descriptor). */
void rtos_console_sink_set(rtos_console_sink_t sink, void *ctx);
/* The host file descriptor of the console (2 at start; -1 discards). */
void rtos_console_fd_set(int fd);
int rtos_console_fd_get(void);
