/*
 * The modem core's AT service: a command interpreter with a table of
 * handlers, run on the modem thread for the AT client's requests.
 *
 * Responses have the modem's layout: no leading CR LF, information lines
 * each ended by CR LF, then exactly one final result ("OK\r\n",
 * "ERROR\r\n", "+CME ERROR: <n>\r\n" or "+CMS ERROR: <n>\r\n"). Other
 * services (credentials, sockets, PDN state) add their commands here.
 *
 * Installation: sim_modem_attach() installs the service (the module
 * program gets it that way); sim_modem_reset() removes every service, so a
 * test that resets the core calls sim_modem_at_service_install() again.
 * The built-in commands: "AT", "AT+CFUN", "AT+CEREG", "AT+CMEE",
 * "AT+CGSN", "AT+CGMR", "AT+CGMI", "AT+CGMM", "AT%XSYSTEMMODE".
 *
 * Scenario section "at" (every key optional; absent keys take the
 * defaults in parentheses):
 *   {"manufacturer": text ("VLK"),          answer of AT+CGMI
 *    "model": text ("ZT40"),                answer of AT+CGMM
 *    "revision": text ("mfw_zt40_1.3.6"),   answer of AT+CGMR
 *    "imei": text ("352656100367872"),      answer of AT+CGSN
 *    "registration": "home" | "roaming" | "searching" | "denied"
 *                    ("home"),              status reached after CFUN=1/21
 *                                           (1, 5, 2, 3; "searching" stays 2)
 *    "tac": text ("0A1B"), "cell_id": text ("0012BEEF"), "act": n (7),
 *                                           location fields of +CEREG
 *    "system_mode": [lte-m, nb-iot, gnss, preference] ([1, 0, 1, 0])}
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

/* A command handler: line is the whole command line as sent (without the
 * terminating CR/LF/NUL); the handler returns the complete response,
 * final result included. Runs on the modem thread. */
using sim_modem_at_handler = std::function<std::string(const std::string &line)>;

/* Registers the handler for a command name ("AT+CFUN", "AT%CMNG", "AT",
 * ...). Names compare case-insensitively; the longest registered name that
 * the line starts with, and that is followed by the end, "=", "?" or a
 * character that cannot continue a name (letters, digits and "+%#&_"
 * can), takes the line. A later registration replaces the earlier one; an
 * empty function removes it. Lines no handler takes get "ERROR\r\n". */
void sim_modem_at_register(const std::string &name, sim_modem_at_handler handler);

/* Registers the AT service (RPC client 3) with the core, with the
 * built-in commands, and resets the run state. Idempotent. */
void sim_modem_at_service_install(void);

/* The final results, honouring the +CMEE setting: with CMEE 0 an error
 * answer is the plain "ERROR\r\n", with CMEE 1 "+CME ERROR: <code>"
 * (sim_modem_at_error: 50, incorrect parameters, the error of a command
 * whose parameters or form the modem refuses). A line that no command
 * takes is a syntax error and answers the plain "ERROR\r\n" either way. */
std::string sim_modem_at_ok(void);
std::string sim_modem_at_error(void);
std::string sim_modem_at_cme_error(int code);
std::string sim_modem_at_cms_error(int code);

/* A command line split for a handler: the form after the name and the
 * comma-separated parameters (quotes removed from quoted ones). */
struct sim_modem_at_args {
  enum form_t { EXEC, SET, READ, TEST } form = EXEC;
  std::vector<std::string> params;
};
/* Splits line after its name_len-character name. False on text that is
 * not an AT parameter list (unterminated quote, text after "?"). */
bool sim_modem_at_parse(const std::string &line, size_t name_len, sim_modem_at_args *out);

/* Runs a command line through the interpreter on the calling thread and
 * returns the response (for host tests; notifications it causes are sent
 * as usual). */
std::string sim_modem_at_execute(const std::string &line);

/* Sends a notification to the library (the text as the modem sends it:
 * no leading CR LF, ended by CR LF). Callable from any thread. */
void sim_modem_at_notify(const std::string &text);

/* The functional mode set with AT+CFUN (0 at modem start). */
int sim_modem_at_cfun(void);
/* Observes functional-mode changes (runs on the modem thread). */
void sim_modem_at_cfun_observe(std::function<void(int mode)> observer);

/* Sends the packet-domain event "+CGEV: <event>" behind the job in hand
 * while "AT+CGEREP" is 1 (nothing otherwise). Callable from any thread. */
void sim_modem_at_packet_event(const std::string &event);

/* The packet data contexts that are up (active while the modem is
 * online), by cid; and a context activated or deactivated as the network
 * would, without an event of its own (pdn_commands.cpp). */
std::vector<int> sim_modem_pdn_up_cids(void);
void sim_modem_pdn_set_active(int cid, bool active);
/* Observes contexts coming up and going down ("AT+CGACT", "AT+CFUN", the
 * network's doing): pdn_id is the context's PDN id, first tells the first
 * context (the one of sockets bound to none). Runs on the modem thread,
 * after the command that caused it; nothing is reported before the first
 * change. */
void sim_modem_pdn_observe(std::function<void(int pdn_id, bool first, bool up)> observer);
/* The IPv4 address and gateway of the context with PDN id pdn_id (the
 * first context for -1); false when there is none. Either out may be null.
 * Callable from any thread. */
bool sim_modem_pdn_ipv4(int pdn_id, std::string *address, std::string *gateway);
/* The size of the largest IP packet the context with PDN id pdn_id (the
 * first for -1) carries: its MTU, 1500 where it reports none. Any thread. */
int sim_modem_pdn_mtu(int pdn_id);
/* True when text is the IPv4 address of a context. Any thread. */
bool sim_modem_pdn_is_ipv4(const std::string &text);

/* The registration status (+CEREG <stat>). */
int sim_modem_at_registration(void);
/* Sets the registration status now, as the network would (for example 2
 * when coverage is lost), with a +CEREG notification when it changes.
 * Callable from any thread. */
void sim_modem_at_registration_set(int stat);

/* While on, commands are acknowledged but their responses kept back (a
 * modem that does not answer); turning it off sends them in order. A
 * modem start forgets kept responses. Callable from any thread. */
void sim_modem_at_responses_hold(bool hold);

/* Lines the interpreter ran and notifications it sent since the last
 * clear (at most the last 256 of each), for tests. */
std::vector<std::string> sim_modem_at_history(void);
std::vector<std::string> sim_modem_at_notifications(void);
void sim_modem_at_history_clear(void);
