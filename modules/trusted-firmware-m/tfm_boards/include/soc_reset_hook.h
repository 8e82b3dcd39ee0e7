/*
 * The chip start-up routine that the secure images share, and the secure
 * image's SystemInit that runs it.
 */
#pragma once

extern "C" void soc_reset_hook(void);
extern "C" void SystemInit(void);
