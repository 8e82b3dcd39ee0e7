/*
 * Log backend "log_backend_console": lines to the console (rtos/printk.h).
 */
#include "rtos/log_backend.h"
#include "rtos/printk.h"

namespace {

/* Console write as a line sink; callable from any context. */
void write_console(const char *data, size_t len, void *) { rtos_console_write(data, len); }

void console_process(const log_backend *, const log_msg *msg) { log_output_msg(msg, write_console, nullptr); }

void console_dropped(const log_backend *, uint32_t count) { log_output_dropped(count, write_console, nullptr); }

constexpr log_backend_api console_api = {console_process, nullptr, nullptr, console_dropped};

}  // namespace

LOG_BACKEND_DEFINE(log_backend_console, console_api, true);
