/*
 * Defines five table entries deliberately out of name order, so the link has to sort them.
 */
#include "entries.h"

VLK_MODEM_AT_CMD_CUSTOM(xsocketopt, "AT#XSOCKETOPT", entries_callback);
VLK_MODEM_AT_CMD_CUSTOM(cv_urcf_cfun_interceptor, "AT+CFUN=", entries_callback);
VLK_MODEM_AT_CMD_CUSTOM(xcmuxurc, "AT#XCMUXURC", entries_callback);
VLK_MODEM_AT_CMD_CUSTOM(ate0, "ATE0", entries_callback);
VLK_MODEM_AT_CMD_CUSTOM(xcmux, "AT#XCMUX", entries_callback);
