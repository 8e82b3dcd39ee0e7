/*
 * The chip's flash (1 MB, 4 KB pages, 32-bit write unit, erased to 0xFF)
 * and the UICR/OTP page, each backed by a file, and the flash controller
 * (NVMC) model that alone writes them.
 *
 * The files hold the memory byte for byte; a missing file is created
 * erased. Firmware sees the memory through a read-only mapping of the file
 * (soc_host_ptr), so a word reaches the file only through the controller,
 * which refuses what the chip's controller refuses:
 * - a write while not in write mode, or an erase trigger while not in erase
 *   mode (a secure access is enabled by CONFIG or CONFIGNS, a non-secure one
 *   only by CONFIGNS);
 * - a write while READYNEXT is low, an erase while READY is low;
 * - an unaligned word, an erase trigger other than 0xFFFFFFFF at a page
 *   start, any erase of the UICR page (it is one-time programmable);
 * - a write or erase in a flash region the SPU does not let the writer
 *   write (no WRITE permission, or a non-secure writer and a secure region),
 *   and any non-secure write to the UICR.
 * A write that would set bits does not set them: the word becomes old & new.
 *
 * Power cuts: after the Nth accepted write or erase from now (or during it,
 * leaving it half done) power is cut. The cut handler runs (the module
 * program ends its run there); without one, the controller refuses every
 * later write and erase until soc_flash_power_restore() or soc_reset().
 */
#pragma once

#include <cstdint>

/* Attaches the flash / OTP file (created erased when missing; a shorter
 * file is extended erased). 0 or a negative host errno. Until attached, an
 * unnamed erased file backs each. Attaching keeps the chip's other state. */
int soc_flash_attach(const char *path);
int soc_otp_attach(const char *path);
/* Detaches both and goes back to unnamed erased memory. */
void soc_flash_detach(void);

/* Writes bytes into flash or UICR as a production programmer would,
 * bypassing the controller (images, provisioning records). Only clears
 * bits, like programming. 0 or -EINVAL when outside flash and UICR. */
int soc_flash_program(uint32_t chip_addr, const void *data, uint32_t len);
/* Erases flash pages (or the UICR page) as a programmer would. */
int soc_flash_erase_range(uint32_t chip_addr, uint32_t len);

/* Count of accepted writes and erases since reset (flash and UICR). */
uint32_t soc_flash_op_count(void);
/* Called for every accepted write or erase (before it takes effect), with
 * its address; null: none. */
using soc_flash_op_observer_t = void (*)(void *ctx, uint32_t chip_addr, bool erase);
void soc_flash_set_op_observer(soc_flash_op_observer_t observer, void *ctx);
/* Count of refused writes and erases since reset, and the last refusal. */
uint32_t soc_flash_refused_count(void);
enum soc_flash_refusal {
  SOC_FLASH_REFUSED_NONE = 0,
  SOC_FLASH_REFUSED_MODE,      /* controller not in write / erase mode */
  SOC_FLASH_REFUSED_BUSY,      /* READY / READYNEXT low */
  SOC_FLASH_REFUSED_ALIGN,     /* unaligned word, bad erase trigger */
  SOC_FLASH_REFUSED_PROTECTED, /* SPU permission or security */
  SOC_FLASH_REFUSED_OTP_ERASE, /* the UICR page cannot be erased */
  SOC_FLASH_REFUSED_POWER,     /* power cut */
};
soc_flash_refusal soc_flash_last_refusal(void);

/* Busy controller: after each accepted write READYNEXT reads low for
 * next_polls reads and READY for ready_polls reads; after an erase READY
 * reads low for ready_polls reads. 0 (the default) = always ready. */
void soc_nvmc_set_busy_polls(uint32_t next_polls, uint32_t ready_polls);

enum soc_power_cut_mode {
  SOC_POWER_CUT_AFTER = 0,  /* the Nth operation completes, then power goes */
  SOC_POWER_CUT_DURING = 1, /* the Nth is torn: an erase leaves the page's
                               second half as it was, a write clears only
                               the bits of its low half-word */
};
/* Arms a cut at the Nth accepted operation from now (n >= 1); 0 disarms. */
void soc_flash_power_cut(uint32_t n, soc_power_cut_mode mode = SOC_POWER_CUT_AFTER);
using soc_power_cut_handler_t = void (*)(void *ctx);
void soc_flash_set_power_cut_handler(soc_power_cut_handler_t handler, void *ctx);
bool soc_flash_power_lost(void);
void soc_flash_power_restore(void);
