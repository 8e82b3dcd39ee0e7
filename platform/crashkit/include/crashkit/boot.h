/*
 * The crash kit's start at the APPLICATION init level (after the CoAP
 * set-up, before date-time).
 */
#pragma once

#include "crashkit/packetizer.h"

inline constexpr int MEMFAULT_BOOT_INIT_PRIO = 35;

/* Starts the kit; always 0. */
int memfault_boot(void);
