/*
 * Security attribution and the SPU's permissions as the secure runtime's
 * memory check and tests read them.
 */
#pragma once

#include <cstdint>

/* True when every byte of [addr, addr + len) is non-secure: flash and RAM
 * by the SPU region's SECATTR unless the SAU marks all memory secure (SAU
 * disabled without ALLNS), peripherals by alias. An empty range or one that
 * wraps, or touches unmapped space, is false. */
bool soc_security_range_nonsecure(uint32_t addr, uint32_t len);
/* The SPU permission word of the flash region holding addr (0 outside). */
uint32_t soc_spu_flash_perm(uint32_t addr);
uint32_t soc_spu_ram_perm(uint32_t addr);
