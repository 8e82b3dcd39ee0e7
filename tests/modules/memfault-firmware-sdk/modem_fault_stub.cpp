// The application's modem fault handler, which the modem library's
// integration names; these tests inject no faults.
#include "vlk_modem_lib.h"

void vlk_modem_fault_handler(const vlk_modem_fault_info *) {}
