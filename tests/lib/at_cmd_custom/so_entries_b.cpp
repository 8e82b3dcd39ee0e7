/*
 * Three more shared-object entries; xmemstats follows xgnss by name, though its command sorts
 * earlier.
 */
#include "at_cmd_custom.h"

namespace {
int so_callback(char *, size_t, char *) { return 0; }
}  // namespace

VLK_MODEM_AT_CMD_CUSTOM(xgnss, "AT#XGNSS", so_callback);
VLK_MODEM_AT_CMD_CUSTOM(ate1, "ATE1", so_callback);
VLK_MODEM_AT_CMD_CUSTOM(xmemstats, "AT#XDBGSTATSMEM", so_callback);
