/*
 * General commands and the final-call mechanism that runs a reset or
 * shutdown after the command's answer has gone out.
 */
#pragma once

#include "rtos/kernel.h"

/* Runs func once, 50 ms later, on cv_work_q. */
void final_call(void (*func)(k_work *));
/* Final call of "AT#XRESET": modem off, flush, cold reboot. */
void cv_reset(k_work *work);
/* Echo on or off for the current context. */
void cv_at_host_echo(bool enable);
