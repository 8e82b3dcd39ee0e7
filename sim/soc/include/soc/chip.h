/*
 * The simulated chip as a whole, for the agents around the firmware (the
 * module program, the modem core, tests): reset, the CPU's security state,
 * the binding of interrupt lines to a kernel, bus and security faults,
 * reset requests, and the debug, watchdog and crypto-engine knobs.
 *
 * The chip exists from its first use; until a flash file is attached
 * (soc/flash.h) flash and OTP are erased memory. Agent functions are
 * callable from any host thread. Callbacks the chip makes (observers,
 * handlers) run on the thread whose access caused them, after the chip has
 * released its lock, so they may call back into the chip; they must not
 * block for long.
 */
#pragma once

#include <cstdint>

#include "soc/clock.h"
#include "soc/flash.h"
#include "soc/gpio.h"
#include "soc/ipc.h"
#include "soc/memmap.h"
#include "soc/power.h"
#include "soc/reg.h"
#include "soc/security.h"
#include "soc/uarte.h"

/* Puts every peripheral and core register back to its reset value (SPU
 * locks released, flash controller read-only, pins in their reset
 * configuration, knobs of the clock and flash models cleared, pending
 * faults dropped). Memories, attached files, the reset-reason register,
 * observers and handlers are kept. RAM is zeroed only with clear_ram. */
void soc_reset(bool clear_ram = false);

/* --------------------------------------------------- security state */

/* The CPU's current security state; secure after reset. The module program
 * switches it when it enters the non-secure image and around secure calls.
 * Non-secure code may not reach the secure peripheral aliases (a security
 * fault), and the flash controller programs for it only under CONFIGNS. */
void soc_cpu_world_set(bool secure);
bool soc_cpu_world_secure(void);

/* --------------------------------------------------- interrupt lines */

/* Where the chip's interrupt lines go. The default is the kernel linked
 * into the program (NVIC_SetPendingIRQ, irq_enable, ...). A program that
 * runs several images binds the running image's kernel; tests may bind a
 * recorder. */
struct soc_nvic_ops {
  void (*set_pending)(unsigned int irq);
  void (*clear_pending)(unsigned int irq);
  bool (*is_pending)(unsigned int irq);
  void (*enable)(unsigned int irq);
  void (*disable)(unsigned int irq);
  bool (*is_enabled)(unsigned int irq);
  void (*priority_set)(unsigned int irq, unsigned int prio);
  unsigned int (*priority_get)(unsigned int irq);
};
/* nullptr restores the kernel's. The table must outlive its use. */
void soc_nvic_set_ops(const soc_nvic_ops *ops);
const soc_nvic_ops *soc_nvic_kernel_ops(void);

/* ------------------------------------------------------------ faults */

enum soc_fault_kind {
  SOC_FAULT_BUS = 0,    /* access outside every block, or injected */
  SOC_FAULT_SECURE = 1, /* non-secure access to a secure alias */
};

struct soc_fault_info {
  soc_fault_kind kind;
  uint32_t addr;
  bool write;
};

/* Called after the fault status registers (CFSR/BFAR, SFSR/SFAR) are set.
 * The default prints the fault and aborts the program, as a fault with no
 * handler stops the chip. A handler that returns lets the access complete
 * as nothing (a read gives 0). */
using soc_fault_handler_t = void (*)(void *ctx, const soc_fault_info *info);
void soc_fault_set_handler(soc_fault_handler_t handler, void *ctx);

/* The next count accesses (read or write) of the word at chip_addr fault
 * with a precise bus error. */
void soc_fault_inject_bus(uint32_t chip_addr, unsigned int count = 1);
/* Raises a fault now, as if an access had caused it. */
void soc_fault_raise(soc_fault_kind kind, uint32_t chip_addr, bool write);

/* ---------------------------------------------------- reset requests */

/* A system reset request (AIRCR SYSRESETREQ) or a watchdog time-out. The
 * handler gets the reset-reason bits the next start should see (the
 * module program gives them to the next run with
 * soc_power_resetreas_set()). Without a
 * handler the chip reboots the kernel when it runs (sys_reboot) and
 * otherwise only records the request (soc_reset_requested). */
using soc_reset_handler_t = void (*)(void *ctx, uint32_t resetreas);
void soc_set_reset_handler(soc_reset_handler_t handler, void *ctx);
/* Reset-reason bits of the last request since soc_reset(), 0 if none. */
uint32_t soc_reset_requested(void);

/* ------------------------------------------------------------ knobs */

/* Changes a factory information word (part, variant, trim pairs) as a
 * different part would have it. False outside FICR or unaligned. */
bool soc_ficr_write(uint32_t chip_addr, uint32_t value);

/* A debugger attached (DHCSR C_DEBUGEN). */
void soc_debugger_attach(bool attached);

/* Watchdog: reloads seen since reset, and a forced time-out (a reset
 * request with the watchdog reason when the watchdog runs). */
uint32_t soc_wdt_reload_count(void);
bool soc_wdt_running(void);
void soc_wdt_expire(void);

/* CryptoCell: make the random-number generator report failures. */
void soc_cryptocell_trng_fail(bool fail);
/* Times ENABLE went from 0 to 1 since reset. */
uint32_t soc_cryptocell_enable_count(void);
