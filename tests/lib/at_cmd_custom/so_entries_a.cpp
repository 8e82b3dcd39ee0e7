// Entries of a shared object linked as the firmware images are
// (-Bsymbolic, only one exported name).
#include "at_cmd_custom.h"

namespace {
int so_callback(char *, size_t, char *) { return 0; }
}  // namespace

VLK_MODEM_AT_CMD_CUSTOM(xvlkprov, "AT#XVLKPROV", so_callback);
VLK_MODEM_AT_CMD_CUSTOM(xclac, "AT#XCLAC", so_callback);

/* The object's own table as its code sees it. */
extern "C" int at_cmd_custom_so_table(const vlk_modem_at_cmd_custom **first) {
  *first = _vlk_modem_at_cmd_custom_list_start;
  return static_cast<int>(_vlk_modem_at_cmd_custom_list_end - _vlk_modem_at_cmd_custom_list_start);
}
