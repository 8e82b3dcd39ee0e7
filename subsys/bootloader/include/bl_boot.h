/*
 * Hand-over from the first-stage bootloader to a validated image: its
 * external-API requests filled, the console UARTs released, interrupts,
 * SysTick and fault handlers off, the vector table and stacks of the new
 * image set, and the branch to its reset handler (RAM is not cleared: the
 * EXT_API pointers in the image's no-init RAM must survive).
 */
#pragma once

#include <cstdint>

#include "fw_info.h"

inline constexpr uint32_t BL_BOOT_UARTE0 = 0x50008000;
inline constexpr uint32_t BL_BOOT_UARTE1 = 0x50009000;

/* Boots the image info describes. Returns only when a required EXT_API
 * request of the image cannot be met (after printing why). */
void bl_boot(const fw_info *info);

/* Disables the UARTE at uarte and returns each connected pin (TXD, RXD,
 * RTS, CTS) to its reset configuration: input, buffer disconnected, no
 * pull, standard drive, no sense. A pin number above 31 is a fault. */
void uninit_used_uarte(uint32_t uarte);

/* Branches to reset_vector (on the chip: code run from RAM). Never returns. */
[[noreturn]] void jump_in(uint32_t reset_vector);
