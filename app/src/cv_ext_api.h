/*
 * Interfaces the application calls in the modem library, its integration
 * and command registry, and the crash kit. Declared here until those libraries publish their headers;
 * the names and signatures are theirs.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* ---- modem library: AT client */

/* Formats a command, runs a matching custom command or has the modem
 * execute it, and copies the whole response into buf. 0 for OK, a positive
 * (type << 16 | code) for an error answer, or a negative errno. */
int vlk_modem_at_cmd(void *buf, size_t len, const char *fmt, ...);

/* ---- modem library: lifecycle and integration */

struct vlk_modem_fault_info {
  uint32_t reason;
  uint32_t program_counter;
};

int vlk_modem_lib_init(void);
int vlk_modem_lib_shutdown(void);
int vlk_modem_lib_bootloader_init(void);

/* Hook list entries, collected at link time by the integration. */
struct vlk_modem_lib_init_cb {
  void (*callback)(int ret, void *ctx);
  void *context;
};
struct vlk_modem_lib_dfu_cb {
  void (*callback)(int dfu_res, void *ctx);
  void *context;
};

/* The application's modem fault handler; called in the IPC interrupt. */
void vlk_modem_fault_handler(const vlk_modem_fault_info *fault_info);

/* ---- custom command registry */

/* Formats a callback's answer into buf: 0, -EFAULT, or -E2BIG (truncated). */
int at_cmd_custom_respond(char *buf, size_t buf_size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* ---- crash kit */

#include "crashkit/trace_event.h"
