/*
 * Inside the simulated chip: the register-block base class, the bus that
 * maps chip addresses to blocks and memories, the chip lock with its
 * deferred actions, and the models' constructors.
 *
 * Locking: every access runs under one recursive chip lock. What must not
 * run under it (interrupt lines to the kernel, observers, handlers) is
 * deferred with chip_defer() and runs on the same thread once the
 * outermost lock is released, still inside the call that caused it.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "soc/chip.h"

namespace soc {

/* Holds the chip lock; the outermost holder runs the deferred actions
 * after releasing it. */
class chip_lock {
 public:
  chip_lock();
  ~chip_lock();
  chip_lock(const chip_lock &) = delete;
  chip_lock &operator=(const chip_lock &) = delete;
};

/* Runs fn after the outermost chip lock of this thread is released.
 * Invoked with the chip lock held. */
void chip_defer(std::function<void()> fn);

/* Raises an interrupt line (deferred). */
void chip_irq_raise(unsigned int irq);
const soc_nvic_ops &chip_nvic(void);

struct bus_access {
  uint32_t addr;
  bool secure; /* through the secure alias / secure world */
};

/* A peripheral register block with the chip's task, event, publish,
 * subscribe and interrupt-enable conventions (soc/reg.h). Subclasses
 * handle their own registers and pass the rest on. All members are
 * invoked with the chip lock held. */
class block {
 public:
  block(const char *name, uint32_t size, int irq);
  virtual ~block() = default;

  virtual uint32_t read(uint32_t off, const bus_access &a);
  virtual void write(uint32_t off, uint32_t value, const bus_access &a);
  /* A task was triggered, by a register write of 1 or through DPPI. */
  virtual void task(uint32_t off) { (void)off; }
  virtual void reset();

  /* Sets an event: the register becomes 1, a publishing channel carries
   * it, and an enabled interrupt is raised. */
  void set_event(uint32_t off);
  /* Subscribe registers of this block subscribed to channel ch: trigger
   * their tasks. */
  void deliver_channel(uint32_t ch);

  const char *name() const { return name_; }
  uint32_t size() const { return static_cast<uint32_t>(regs_.size() * 4); }

 protected:
  uint32_t &r(uint32_t off) { return regs_[off / 4]; }
  uint32_t r(uint32_t off) const { return regs_[off / 4]; }
  const uint32_t *regs_data(uint32_t off) const { return &regs_[off / 4]; }
  uint32_t inten() const { return r(SOC_INTEN); }
  /* Raises the interrupt when an enabled event is set. */
  void update_irq();

 private:
  const char *name_;
  int irq_;
  std::vector<uint32_t> regs_;
};

/* Block flags for the bus. */
inline constexpr uint32_t kBusNs = 1u << 0; /* reachable through the non-secure alias */
inline constexpr uint32_t kBusS = 1u << 1;  /* reachable through the secure alias */

/* Maps blk at the 4 KB pages of id (both aliases as flags say); a block
 * larger than 4 KB takes consecutive pages. Called while the chip is
 * built. */
void bus_attach_periph(block *blk, uint32_t id, uint32_t flags);
/* Maps blk at an absolute base (secure only). */
void bus_attach_at(block *blk, uint32_t base);
/* Every attached block once, in attach order. */
const std::vector<block *> &bus_blocks(void);

/* Memories (memmap.cpp): host views. */
uint8_t *mem_ram(void);
uint8_t *mem_modem(void);
uint8_t *mem_ficr(void);
void mem_ram_clear(void);

/* Flash store (flash.cpp): read-only views and programming. */
const uint8_t *flash_view(void);
const uint8_t *otp_view(void);
/* Programs one word (old & value); torn programs only the low half-word. */
void flash_store_word(uint32_t chip_addr, uint32_t value, bool torn);
/* Erases a page of flash; torn erases only its first half. */
void flash_store_erase_page(uint32_t chip_addr, bool torn);
/* Counts an accepted operation against an armed power cut. False when
 * power is already gone; torn is set for the operation a cut tears. Must be
 * followed by flash_op_end(). */
bool flash_op_begin(bool *torn, uint32_t chip_addr, bool erase);
void flash_op_end(void);
void flash_refuse(soc_flash_refusal why);
void flash_reset(void);

/* Cross-model calls, invoked with the chip lock held. */
uint32_t spu_flash_perm_locked(uint32_t addr);
uint32_t spu_ram_perm_locked(uint32_t addr);
void spu_flash_access_error_locked(void);
bool core_sau_all_secure_locked(void);
void core_fault_locked(soc_fault_kind kind, uint32_t addr, bool write);
void core_request_reset_locked(uint32_t resetreas);
uint32_t nvmc_read_locked(uint32_t off, bool secure);
void nvmc_program_locked(uint32_t chip_addr, uint32_t value, bool secure);
uint32_t gpio_levels_locked(void);
const uint32_t *gpio_pin_cnf_locked(void);
void gpio_reevaluate_locked(void);
void dppi_publish_locked(uint32_t ch);
/* SCS accesses (core.cpp); the NVIC part runs without the chip lock. */
bool core_nvic_range(uint32_t addr);
uint32_t core_nvic_read(uint32_t addr);
void core_nvic_write(uint32_t addr, uint32_t value);
uint32_t core_scs_read_locked(uint32_t addr);
void core_scs_write_locked(uint32_t addr, uint32_t value);

/* Builds the chip once; every entry point calls it first. */
void chip_ensure(void);
/* Model constructors, called once while the chip is built. */
void create_memories(void);
void create_flash(void);
void create_core(void);
void create_clock_power(void);
void create_gpio(void);
void create_ipc(void);
void create_nvmc(void);
void create_spu(void);
void create_dppi(void);
void create_uarte(void);
void create_misc(void);
/* Reset of the models that are not blocks. */
void core_reset_locked(void);

}  // namespace soc
