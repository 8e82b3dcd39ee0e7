/*
 * The boot images' console: printk on the second UART (UARTE1, TX P0.01,
 * 1000000 baud), sent by polling, without interrupts, so that every line is
 * out before the image hands over. A line the UART cannot send in time is
 * dropped, and so is everything after it while the line stays held.
 */
#pragma once

/* Sets the UARTE up and routes the console to it (PRE_KERNEL_1). 0. */
int boot_console_init(void);
