/*
 * The AT client: commands to the modem core and their responses, modem
 * notifications, the custom-command table and the functional-mode hook.
 */
#pragma once

#include <cstddef>

struct vlk_modem_at_cmd_custom {
  const char *cmd;
  int (*callback)(char *buf, size_t len, char *at_cmd);
  size_t cmd_strlen;
};

using vlk_modem_at_resp_handler_t = void (*)(const char *resp);
using vlk_modem_at_notif_handler_t = void (*)(const char *notif);
using vlk_modem_at_cfun_handler_t = void (*)(int mode);

/* Results: 0 for "OK", a negative errno, or (type << 16) | code with type
 * 1 "ERROR", 2 "+CME ERROR", 3 "+CMS ERROR". */
int vlk_modem_at_cmd(void *buf, size_t len, const char *fmt, ...);
int vlk_modem_at_printf(const char *fmt, ...);
int vlk_modem_at_scanf(const char *cmd, const char *fmt, ...);
int vlk_modem_at_cmd_async(vlk_modem_at_resp_handler_t callback, const char *fmt, ...);
int vlk_modem_at_cmd_custom_set(vlk_modem_at_cmd_custom *custom_commands, size_t len);
int vlk_modem_at_notif_handler_set(vlk_modem_at_notif_handler_t handler);
void vlk_modem_at_cfun_handler_set(vlk_modem_at_cfun_handler_t handler);
