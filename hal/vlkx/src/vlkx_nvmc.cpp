/*
 * The flash controller driver. Every erase waits until the controller is
 * ready before it starts and until it is done; every word waits until the
 * controller can take the next word, and the last one is finished before
 * the controller goes back to read-only.
 */
#include "vlkx/vlkx_nvmc.h"

#include <cstring>

#include "vlkx/vlkx_common.h"

namespace {

/* The mode register of this image's world. */
soc_reg_t config_reg() { return kVlkxSecure ? VLKX_NVMC.CONFIG() : VLKX_NVMC.CONFIGNS(); }

/* Spins until READY. No time limit: the controller always finishes. */
void wait_ready() {
  while (!(VLKX_NVMC.READY().read() & SOC_NVMC_READY_READY)) {
  }
}

/* Spins until READYNEXT. */
void wait_ready_next() {
  while (!(VLKX_NVMC.READYNEXT().read() & SOC_NVMC_READYNEXT_READY)) {
  }
}

[[maybe_unused]] bool writable(uint32_t address) { return soc_addr_in_flash(address) || soc_addr_in_uicr(address); }

}  // namespace

int vlkx_nvmc_page_erase(uint32_t address) {
  /* An address outside the flash is refused, not asserted on. */
  if (!soc_addr_in_flash(address) || (address % SOC_FLASH_PAGE_SIZE) != 0) {
    return -EACCES;
  }
  wait_ready();
  config_reg().write(SOC_NVMC_CONFIG_EEN);
  soc_reg_write(address, SOC_FLASH_ERASED_WORD);
  wait_ready();
  config_reg().write(SOC_NVMC_CONFIG_REN);
  return 0;
}

void vlkx_nvmc_word_write(uint32_t address, uint32_t value) { vlkx_nvmc_words_write(address, &value, 1); }

void vlkx_nvmc_words_write(uint32_t address, const void *src, uint32_t num_words) {
  VLKX_ASSERT(num_words == 0 || (writable(address) && writable(address + 4 * num_words - 1)));
  VLKX_ASSERT((address & 3) == 0);
  VLKX_ASSERT((reinterpret_cast<uintptr_t>(src) & 3) == 0);
  auto bytes = static_cast<const uint8_t *>(src);
  config_reg().write(SOC_NVMC_CONFIG_WEN);
  for (uint32_t i = 0; i < num_words; i++) {
    uint32_t word;
    std::memcpy(&word, bytes + 4 * i, 4);
    wait_ready_next();
    soc_reg_write(address + 4 * i, word);
    vlkx_dmb();
  }
  wait_ready();
  config_reg().write(SOC_NVMC_CONFIG_REN);
}

uint32_t vlkx_nvmc_flash_size_get(void) { return SOC_FLASH_SIZE; }
uint32_t vlkx_nvmc_flash_page_size_get(void) { return SOC_FLASH_PAGE_SIZE; }
uint32_t vlkx_nvmc_flash_page_count_get(void) { return SOC_FLASH_PAGE_COUNT; }
