/*
 * URC filter and notification interceptors: the modem stays subscribed to
 * "+CEREG", "+CGEV" and "%XTIME" for the application whenever it is on,
 * while the host sees these notifications only as it subscribed to them.
 * Every other modem notification reaches the host as a URC.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* The host's subscriptions (all clear at start, not persisted). */
extern uint8_t cv_urcf_host_cereg_mode;
extern bool cv_urcf_fwd_cereg;
extern bool cv_urcf_fwd_cgev;
extern bool cv_urcf_fwd_xtime;

/* Interceptors of the custom-command table: each writes the complete
 * answer into buf and returns 0, a modem error or -errno. They run in the
 * AT command path and may sleep. */
int cv_urcf_cereg_callback(char *buf, size_t len, char *at_cmd);
int cv_urcf_cgerep_callback(char *buf, size_t len, char *at_cmd);
int cv_urcf_xtime_callback(char *buf, size_t len, char *at_cmd);
int cv_urcf_cfun_callback(char *buf, size_t len, char *at_cmd);

/* Monitor of every modem notification (system work queue). */
void cv_urcf_notification_handler(const char *notif);
