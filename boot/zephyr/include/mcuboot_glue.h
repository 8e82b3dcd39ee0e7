/*
 * The system's glue in the second-stage bootloader (mcuboot, slots s0 and
 * s1): where each build lives and what it carries in its flash, the
 * selection of second-stage updates, the bedrock self-update into the
 * other s-slot, and the peripheral clean-up before the jump to the secure
 * image.
 */
#pragma once

#include <cstdint>

#include "boot/boot_loader.h"

inline constexpr uint32_t MCUBOOT_S0_ADDRESS = 0x8000;
inline constexpr uint32_t MCUBOOT_S1_ADDRESS = 0x14000;
inline constexpr uint32_t MCUBOOT_S_SLOT_SIZE = 0xC000;
inline constexpr uint8_t MCUBOOT_S0_AREA = 1;
inline constexpr uint8_t MCUBOOT_S1_AREA = 2;

/* An s-slot build's flash, from its vector table (slot + 0x200): the
 * vector table, the firmware-info record 0x200 further, the trusted public
 * key of the primary image's signer 0x400 further (64 bytes, X then Y;
 * written by the flash assembler, covered by the first stage's validation),
 * and the reset handler's code address. */
inline constexpr uint32_t MCUBOOT_BOOT_OFFSET = 0x200;
inline constexpr uint32_t MCUBOOT_INFO_OFFSET = 0x200;
inline constexpr uint32_t MCUBOOT_KEY_OFFSET = 0x400;
inline constexpr uint32_t MCUBOOT_RESET_OFFSET = 0x601;
inline constexpr uint32_t MCUBOOT_INITIAL_SP = 0x20010000;
inline constexpr uint32_t MCUBOOT_IMAGE_SIZE = 0x1000; /* counted from the slot address */

constexpr uint32_t mcuboot_slot_address(uint32_t slot) { return slot == 0 ? MCUBOOT_S0_ADDRESS : MCUBOOT_S1_ADDRESS; }
constexpr uint32_t mcuboot_vector_table(uint32_t slot) { return mcuboot_slot_address(slot) + MCUBOOT_BOOT_OFFSET; }

/* Secure image's vector table after the primary slot's header. */
inline constexpr uint32_t MCUBOOT_SECURE_VECTOR_TABLE = 0x20200;
/* SRAM cleared before the jump. */
inline constexpr uint32_t MCUBOOT_SRAM_CLEAR_SIZE = 48 * 1024;

/* The running build's s-slot (0 or 1). */
uint32_t mcuboot_running_slot(void);

/* How the loader treats a pending secondary image of this build: a load
 * address in the other s-slot is a second-stage update (bedrock), one in
 * the running s-slot is refused. */
boot_secondary_kind mcuboot_classify(const image_header *hdr);

/* Copies the second-stage update in the secondary slot into the other
 * s-slot and scrambles the secondary; a flash error is fatal. 0. */
int bedrock_swap_run(boot_loader_state *state);

/* RTC0/1, both UARTEs, the DPPI channels and the HF clock back to rest. */
void vlk_cleanup_peripheral(void);

/* The second stage's flow: returns only when nothing can be booted. */
int mcuboot_main(void);

/* The boot-loader log hook: "%c: " with the level, then the text. */
void mcuboot_log(char level, const char *fmt, va_list ap);
