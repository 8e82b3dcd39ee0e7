/* Busy and idle reports of the modem core to the firmware's kernel. */
#include "outside.h"

#include "rtos/kernel.h"

void sim_modem_outside_busy(void) { rtos_outside_busy(); }

void sim_modem_outside_idle(void) { rtos_outside_idle(); }
