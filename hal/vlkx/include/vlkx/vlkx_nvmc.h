/*
 * The flash controller driver: page erase and word writes of the internal
 * flash (and word writes of the UICR page). The functions do not lock:
 * their callers serialise flash access. Addresses are chip addresses.
 */
#pragma once

#include <cstdint>

/* Erases the 4 KB page at address. 0, or -EACCES when address is not a
 * page start in flash (nothing changes). May spin until the controller is
 * ready. */
int vlkx_nvmc_page_erase(uint32_t address);

/* Writes one word (only clearing bits). address word-aligned, in flash or
 * UICR. */
void vlkx_nvmc_word_write(uint32_t address, uint32_t value);

/* Writes num_words words from src (word-aligned) to address. */
void vlkx_nvmc_words_write(uint32_t address, const void *src, uint32_t num_words);

uint32_t vlkx_nvmc_flash_size_get(void);
uint32_t vlkx_nvmc_flash_page_size_get(void);
uint32_t vlkx_nvmc_flash_page_count_get(void);
