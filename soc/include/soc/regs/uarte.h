/*
 * UARTE instances 0 and 1 (interrupts 8 and 9). The model keeps the
 * configuration registers and tells an observer about writes; data
 * transfer is added by the UART driver's model.
 */
#pragma once

#include "soc/memmap.h"
#include "soc/reg.h"

inline constexpr uint32_t SOC_UARTE_ENABLE_DISABLED = 0;
/* The enabled value is 8, not 1, so code that switches an instance on must write this constant
   rather than a boolean. */
inline constexpr uint32_t SOC_UARTE_ENABLE_ENABLED = 8;
/* PSEL registers: pin in bits 0-4, bit 31 set = disconnected. */
inline constexpr uint32_t SOC_UARTE_PSEL_PIN_Msk = 0x1F;
/* This bit alone decides whether a pin is in use: 0x00000006 is pin 6 connected, 0x80000006 is
   disconnected. */
inline constexpr uint32_t SOC_UARTE_PSEL_DISCONNECTED = 1u << 31;
/* All ones includes bit 31, so a register at reset counts as disconnected. Its low five bits still
   read as 31, a valid pin number, so test the disconnect bit before using the pin field. */
inline constexpr uint32_t SOC_UARTE_PSEL_RESET = 0xFFFFFFFF;

/* Each accessor only forms a register handle from the base address; the access happens when read
   or write is called on the result. A block can therefore be built from an address known at run
   time, as uninit_used_uarte does. */
struct soc_uarte_regs : soc_block_t {
  constexpr soc_reg_t TASKS_STARTRX() const { return at(0x000); }
  constexpr soc_reg_t TASKS_STOPRX() const { return at(0x004); }
  constexpr soc_reg_t TASKS_STARTTX() const { return at(0x008); }
  constexpr soc_reg_t TASKS_STOPTX() const { return at(0x00C); }
  constexpr soc_reg_t TASKS_FLUSHRX() const { return at(0x02C); }
  /* Takes the task's byte offset, not an index: 0x008 selects the subscription of TASKS_STARTTX. */
  constexpr soc_reg_t SUBSCRIBE(uint32_t task_offset) const { return at(task_offset + SOC_SUBSCRIBE_OFFSET); }
  constexpr soc_reg_t EVENTS_CTS() const { return at(0x100); }
  constexpr soc_reg_t EVENTS_NCTS() const { return at(0x104); }
  constexpr soc_reg_t EVENTS_RXDRDY() const { return at(0x108); }
  constexpr soc_reg_t EVENTS_ENDRX() const { return at(0x110); }
  constexpr soc_reg_t EVENTS_TXDRDY() const { return at(0x11C); }
  constexpr soc_reg_t EVENTS_ENDTX() const { return at(0x120); }
  constexpr soc_reg_t EVENTS_ERROR() const { return at(0x124); }
  constexpr soc_reg_t EVENTS_RXTO() const { return at(0x144); }
  constexpr soc_reg_t EVENTS_RXSTARTED() const { return at(0x14C); }
  constexpr soc_reg_t EVENTS_TXSTARTED() const { return at(0x150); }
  constexpr soc_reg_t EVENTS_TXSTOPPED() const { return at(0x158); }
  /* Takes the event's byte offset, for example 0x120 for EVENTS_ENDTX. */
  constexpr soc_reg_t PUBLISH(uint32_t event_offset) const { return at(event_offset + SOC_PUBLISH_OFFSET); }
  /* An event's interrupt bit follows from its offset, (offset - 0x100) / 4, so EVENTS_ENDTX at
     0x120 is bit 8. */
  constexpr soc_reg_t INTEN() const { return at(SOC_INTEN); }
  constexpr soc_reg_t INTENSET() const { return at(SOC_INTENSET); }
  constexpr soc_reg_t INTENCLR() const { return at(SOC_INTENCLR); }
  constexpr soc_reg_t ERRORSRC() const { return at(0x480); }
  constexpr soc_reg_t ENABLE() const { return at(0x500); }
  constexpr soc_reg_t PSEL_RTS() const { return at(0x508); }
  constexpr soc_reg_t PSEL_TXD() const { return at(0x50C); }
  constexpr soc_reg_t PSEL_CTS() const { return at(0x510); }
  constexpr soc_reg_t PSEL_RXD() const { return at(0x514); }
  constexpr soc_reg_t BAUDRATE() const { return at(0x524); }
  constexpr soc_reg_t RXD_PTR() const { return at(0x534); }
  constexpr soc_reg_t RXD_MAXCNT() const { return at(0x538); }
  constexpr soc_reg_t RXD_AMOUNT() const { return at(0x53C); }
  constexpr soc_reg_t TXD_PTR() const { return at(0x544); }
  constexpr soc_reg_t TXD_MAXCNT() const { return at(0x548); }
  constexpr soc_reg_t TXD_AMOUNT() const { return at(0x54C); }
  constexpr soc_reg_t CONFIG() const { return at(0x56C); }
};

inline constexpr soc_uarte_regs SOC_UARTE0_NS{{soc_periph_ns(SOC_ID_UARTE0)}};
inline constexpr soc_uarte_regs SOC_UARTE0_S{{soc_periph_s(SOC_ID_UARTE0)}};
inline constexpr soc_uarte_regs SOC_UARTE1_NS{{soc_periph_ns(SOC_ID_UARTE1)}};
inline constexpr soc_uarte_regs SOC_UARTE1_S{{soc_periph_s(SOC_ID_UARTE1)}};
