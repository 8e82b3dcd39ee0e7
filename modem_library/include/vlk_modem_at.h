/*
 * The AT client: commands to the modem core and their responses, modem
 * notifications, the custom-command table and the functional-mode hook.
 */
#pragma once

#include <cstddef>

/* A custom-command table entry: lines whose first cmd_strlen characters
 * (after leading white space) equal cmd, ignoring case, run callback
 * instead of going to the modem. The callback writes its whole response,
 * final result included, into buf (at most len bytes). */
struct vlk_modem_at_cmd_custom {
  const char *cmd;
  int (*callback)(char *buf, size_t len, char *at_cmd);
  size_t cmd_strlen;
};

using vlk_modem_at_resp_handler_t = void (*)(const char *resp);
using vlk_modem_at_notif_handler_t = void (*)(const char *notif);
using vlk_modem_at_cfun_handler_t = void (*)(int mode);

/* Results of the synchronous calls: 0 for "OK", a negative errno, or
 * (type << 16) | code with type 1 "ERROR", 2 "+CME ERROR", 3 "+CMS ERROR".
 * A call waits at most 30 s each for another caller's command, for the
 * command in flight and for the modem's answer: -EAGAIN when a wait for
 * another command ran out, -ETIMEDOUT when the modem did not answer (its
 * command stays in flight until the answer comes and is dropped). */

/* Formats a command, runs the matching custom command or has the modem
 * execute it, and copies the whole response into buf. -EPERM (modem not
 * initialized), -EFAULT, -EINVAL, -EAGAIN, -ETIMEDOUT, -ENOMEM, -E2BIG (response longer
 * than len: buf holds its first len bytes, unterminated), a custom
 * callback's non-zero result, or the result code. May sleep. */
int vlk_modem_at_cmd(void *buf, size_t len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/* As vlk_modem_at_cmd without a buffer and always to the modem. May sleep. */
int vlk_modem_at_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Sends cmd unchanged to the modem and scans the response with fmt: the
 * scan count when not 0, -EBADMSG when nothing matched, or -EPERM,
 * -EFAULT, -EAGAIN, -ETIMEDOUT, -ENOMEM. May sleep. */
int vlk_modem_at_scanf(const char *cmd, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
/* Sends a formatted command; callback gets the response later, in the IPC
 * interrupt. 0 once the modem took the request, -EINPROGRESS while another
 * command is in flight, -EPERM, -EFAULT, -EINVAL, -ENOMEM, -ETIMEDOUT (no
 * acknowledgement in time). May sleep. */
int vlk_modem_at_cmd_async(vlk_modem_at_resp_handler_t callback, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* Registers the table (null with 0 removes it). -EINVAL when only one of
 * (null table, 0 entries) holds or an entry's cmd_strlen exceeds its name. */
int vlk_modem_at_cmd_custom_set(vlk_modem_at_cmd_custom *custom_commands, size_t len);
/* Every modem notification goes to handler (null: dropped). Returns 0. */
int vlk_modem_at_notif_handler_set(vlk_modem_at_notif_handler_t handler);
/* Called with the mode after a modem-accepted "AT+CFUN=<mode>". */
void vlk_modem_at_cfun_handler_set(vlk_modem_at_cfun_handler_t handler);
