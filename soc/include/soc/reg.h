/*
 * The chip's register bus as firmware sees it: 32-bit reads and writes of
 * chip addresses, and named registers of peripheral blocks built on them.
 *
 * A write reaches the simulated peripheral synchronously: when
 * soc_reg_write() returns, the peripheral has reacted (a flash word is
 * programmed, a task has run, an observer such as the modem core has been
 * told). Interrupts a write raises are handed to the kernel before the call
 * returns. Reads and writes are callable from any firmware context and any
 * host thread.
 *
 * Addresses: peripheral registers (the blocks under soc/regs), the system
 * control space, and also flash, UICR, FICR and RAM words (a write of a
 * flash or UICR word goes to the flash controller, which programs it only in
 * write mode). An access outside every block, or one a test has marked with
 * soc_fault_inject_bus(), is a bus fault (soc/chip.h); a faulting read gives
 * 0.
 */
#pragma once

#include <cstdint>

uint32_t soc_reg_read(uint32_t chip_addr);
void soc_reg_write(uint32_t chip_addr, uint32_t value);

/* One 32-bit register at a chip address. */
struct soc_reg_t {
  uint32_t addr;

  uint32_t read() const { return soc_reg_read(addr); }
  void write(uint32_t value) const { soc_reg_write(addr, value); }
  /* Read-modify-write of the bits in mask. */
  void modify(uint32_t mask, uint32_t value) const { write((read() & ~mask) | (value & mask)); }
  /* Field access by position and width. */
  uint32_t field(uint32_t pos, uint32_t width) const { return (read() >> pos) & ((1u << width) - 1); }
  void field_set(uint32_t pos, uint32_t width, uint32_t value) const {
    modify(((1u << width) - 1) << pos, value << pos);
  }
};

/* Base of a register block; each block type adds named registers. */
struct soc_block_t {
  uint32_t base;
  constexpr soc_reg_t at(uint32_t offset) const { return {base + offset}; }
};

/* Task and event conventions shared by every peripheral: tasks at
 * 0x000-0x07C (write 1 to trigger), their subscribe registers 0x80 higher,
 * events at 0x100-0x17C (set to 1 by the peripheral, cleared by writing 0),
 * their publish registers 0x80 higher; INTEN 0x300, INTENSET 0x304,
 * INTENCLR 0x308, where bit n enables the event at 0x100 + 4n. */
inline constexpr uint32_t SOC_TASKS_BASE = 0x000;
inline constexpr uint32_t SOC_SUBSCRIBE_OFFSET = 0x080;
inline constexpr uint32_t SOC_EVENTS_BASE = 0x100;
inline constexpr uint32_t SOC_PUBLISH_OFFSET = 0x080;
inline constexpr uint32_t SOC_INTEN = 0x300;
inline constexpr uint32_t SOC_INTENSET = 0x304;
inline constexpr uint32_t SOC_INTENCLR = 0x308;
/* Publish and subscribe registers: channel in the low bits, bit 31 enable. */
inline constexpr uint32_t SOC_DPPI_EN = 1u << 31;
inline constexpr uint32_t SOC_DPPI_CHIDX_MASK = 0xFF;
