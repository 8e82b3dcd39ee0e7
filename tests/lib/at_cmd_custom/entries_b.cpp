/*
 * Defines five more unsorted entries, and the callback shared by the units, which answers OK
 * through the response helper.
 */
#include "entries.h"

VLK_MODEM_AT_CMD_CUSTOM(xsocket, "AT#XSOCKET", entries_callback);
VLK_MODEM_AT_CMD_CUSTOM(cgdata, "AT+CGDATA", entries_callback);
VLK_MODEM_AT_CMD_CUSTOM(xcmuxcld, "AT#XCMUXCLD", entries_callback);
VLK_MODEM_AT_CMD_CUSTOM(atcmux, "AT+CMUX", entries_callback);
VLK_MODEM_AT_CMD_CUSTOM(ate1, "ATE1", entries_callback);

int entries_callback(char *buf, size_t len, char *) { return at_cmd_custom_respond(buf, len, "OK\r\n"); }
