/*
 * General commands: version, device UUID, the list of the application's
 * commands, echo, reset, modem reset, shutdown, sleep, second-stage
 * bootloader information and a heap report; and the final call that runs a
 * reset or shutdown only after the command's answer has gone out.
 */
#pragma once

#include <cstdint>

#include "at_parser/at_parser.h"
#include "rtos/kernel.h"

/* Functional modes of the modem ("AT+CFUN"). */
enum lte_lc_func_mode {
  LTE_LC_FUNC_MODE_POWER_OFF = 0,
  LTE_LC_FUNC_MODE_NORMAL = 1,
  LTE_LC_FUNC_MODE_RX_ONLY = 2,
  LTE_LC_FUNC_MODE_OFFLINE = 4,
  LTE_LC_FUNC_MODE_DEACTIVATE_LTE = 20,
  LTE_LC_FUNC_MODE_ACTIVATE_LTE = 21,
  LTE_LC_FUNC_MODE_DEACTIVATE_GNSS = 30,
  LTE_LC_FUNC_MODE_ACTIVATE_GNSS = 31,
  LTE_LC_FUNC_MODE_DEACTIVATE_UICC = 40,
  LTE_LC_FUNC_MODE_ACTIVATE_UICC = 41,
  LTE_LC_FUNC_MODE_OFFLINE_UICC_ON = 44,
};

/* "AT#XSLEEP" modes. */
enum cv_sleep_mode : uint32_t {
  SLEEP_MODE_DEEP = 1,
  SLEEP_MODE_IDLE = 2,
};

/* Runs func once, 50 ms later, on cv_work_q; dropped (logged) while another
 * final call is pending or running. On cv_work_q. */
void final_call(void (*func)(k_work *));
/* True while a final call is pending or running. */
bool final_call_pending(void);

/* Final calls: "AT#XRESET" (modem off, flush, cold reboot), "AT#XSHUTDOWN"
 * (modem off, System OFF) and "AT#XMODEMRESET" (modem library restart). */
void cv_reset(k_work *work);
void cv_shutdown(k_work *work);
void cv_modemreset(k_work *work);

/* "AT+CFUN=0" through the command table. 0, a modem error or -errno. May sleep. */
int cv_power_off_modem(void);
/* True when "AT+CFUN?" reports exactly mode. May sleep. */
bool cv_is_modem_functional_mode(enum lte_lc_func_mode mode);
/* Echo on or off for the current context. */
void cv_at_host_echo(bool enable);

/* Command handlers (the handler contract of the AT host). */
int handle_at_cvver(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_uuid(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_clac(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_ate0(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_ate1(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_reset(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_shutdown(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_modemreset(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_sleep(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_xbootinfo(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
int handle_at_memstats(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count);
