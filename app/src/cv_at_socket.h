/*
 * Socket family: the per-channel poll works the host creates with each
 * context.
 */
#pragma once

#include "rtos/kernel.h"

void cv_at_socket_poll_work_handler(k_work *work);
void cv_at_socket_poll_idle_handler(k_work *work);
