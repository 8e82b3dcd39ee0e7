/*
 * Translation of the chip addresses that shared-memory structures carry.
 * Address fields exchanged with the modem core are chip addresses; the
 * library holds host pointers to the memory behind them.
 */
#pragma once

#include <cstdint>

#include "soc/memmap.h"

/* Chip address of shared memory the library holds; 0 for null. */
inline uint32_t vlk_modem_shm_addr(const void *p) { return p ? soc_chip_addr(p) : 0; }

/* Host memory behind a chip address; null for 0 or an untranslatable address. */
inline void *vlk_modem_shm_ptr(uint32_t addr) { return addr ? soc_host_ptr(addr) : nullptr; }

template <typename T>
inline T *vlk_modem_shm_ptr_as(uint32_t addr) {
  return static_cast<T *>(vlk_modem_shm_ptr(addr));
}
