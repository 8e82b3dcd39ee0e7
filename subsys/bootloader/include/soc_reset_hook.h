/*
 * The chip start-up routine of the secure images (first- and second-stage
 * bootloader, secure-world image), run by the reset code before the RTOS
 * or runtime starts: errata workarounds, factory trims, the UICR's crystal
 * words (programmed once, then a reset), and the FPU for the non-secure
 * world.
 */
#pragma once

extern "C" void soc_reset_hook(void);
