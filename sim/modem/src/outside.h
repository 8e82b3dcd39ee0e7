/*
 * The modem core's link to the firmware's kernel: it tells the kernel when
 * it is processing something the firmware waits for, so virtual time does
 * not jump past the answer. Kept apart so that the kernel's headers (and
 * their errno numbering) stay out of the rest of the modem core.
 */
#pragma once

void sim_modem_outside_busy(void);
void sim_modem_outside_idle(void);
