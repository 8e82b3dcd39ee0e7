/*
 * The modem core's AT service: a command interpreter with a table of
 * handlers, run on the modem thread for the AT client's requests.
 *
 * Responses have the modem's layout: no leading CR LF, information lines
 * each ended by CR LF, then exactly one final result ("OK\r\n",
 * "ERROR\r\n", "+CME ERROR: <n>\r\n" or "+CMS ERROR: <n>\r\n"). Other
 * services (credentials, sockets, PDN state) add their commands here.
 */
#pragma once

#include <functional>
#include <string>

/* A command handler: line is the whole command line as sent (without the
 * terminating CR/LF/NUL); the handler returns the complete response,
 * final result included. Runs on the modem thread. */
using sim_modem_at_handler = std::function<std::string(const std::string &line)>;

/* Registers the handler for a command name ("AT+CFUN", "AT%CMNG", "AT",
 * ...). Names compare case-insensitively; the longest registered name that
 * the line starts with, and that is followed by the end, "=", "?" or a
 * non-name character, takes the line. A later registration replaces the
 * earlier one; an empty function removes it. Lines no handler takes get
 * "ERROR\r\n". */
void sim_modem_at_register(const std::string &name, sim_modem_at_handler handler);

/* The final results, honouring the +CMEE setting: with CMEE 0 an error
 * answer is the plain "ERROR\r\n". */
std::string sim_modem_at_ok(void);
std::string sim_modem_at_cme_error(int code);
std::string sim_modem_at_cms_error(int code);

/* Sends a notification to the library (the text as the modem sends it:
 * no leading CR LF, ended by CR LF). Callable from any thread. */
void sim_modem_at_notify(const std::string &text);

/* The functional mode set with AT+CFUN (0 at modem start). */
int sim_modem_at_cfun(void);
/* Observes functional-mode changes (runs on the modem thread). */
void sim_modem_at_cfun_observe(std::function<void(int mode)> observer);
