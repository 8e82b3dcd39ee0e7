/*
 * IPC: eight send tasks and eight receive events between the application
 * core and the modem core. Triggering send task n signals the channels set
 * in SEND_CNF[n] to the modem; a channel the modem signals sets every
 * receive event n whose RECEIVE_CNF[n] holds it. Interrupt 42.
 */
#pragma once

#include "soc/memmap.h"
#include "soc/reg.h"

inline constexpr uint32_t SOC_IPC_CH_NUM = 8;
inline constexpr uint32_t SOC_IPC_GPMEM_NUM = 4; /* [0] control region, [1] start result, [2] fault PC */

struct soc_ipc_regs : soc_block_t {
  constexpr soc_reg_t TASKS_SEND(uint32_t n) const { return at(0x000 + 4 * n); }
  constexpr soc_reg_t EVENTS_RECEIVE(uint32_t n) const { return at(0x100 + 4 * n); }
  constexpr soc_reg_t INTEN() const { return at(SOC_INTEN); }
  constexpr soc_reg_t INTENSET() const { return at(SOC_INTENSET); }
  constexpr soc_reg_t INTENCLR() const { return at(SOC_INTENCLR); }
  constexpr soc_reg_t INTPEND() const { return at(0x30C); } /* events set and enabled */
  constexpr soc_reg_t SEND_CNF(uint32_t n) const { return at(0x510 + 4 * n); }
  constexpr soc_reg_t RECEIVE_CNF(uint32_t n) const { return at(0x590 + 4 * n); }
  constexpr soc_reg_t GPMEM(uint32_t n) const { return at(0x610 + 4 * n); }
};

inline constexpr soc_ipc_regs SOC_IPC_NS{{soc_periph_ns(SOC_ID_IPC)}};
inline constexpr soc_ipc_regs SOC_IPC_S{{soc_periph_s(SOC_ID_IPC)}};
