/*
 * The application's non-secure fault service: registration of the fault
 * record and callback with the secure world at PRE_KERNEL_1, the callback
 * that turns the filled record into an exception frame, and the decoder
 * that logs the fault and enters the fatal-error path.
 */
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "soc/regs/core.h"
#include "tfm_ioctl_api.h"

// Control enters twice: once at start-up, when ns_fault_init hands out the address of g_context,
// and again from the secure world after a fault has been written there. The callback rebuilds an
// arch_esf from that record and passes it to arm_fault. That picks a report by the active vector
// number, and each report logs its causes and returns the reason code given to z_fatal_error. The
// reports read the shared record directly, so it must be filled before arm_fault runs.
LOG_MODULE_REGISTER(os);

namespace tfm::ns_fault {
namespace {

constexpr uint32_t kVectBusFault = 5;
constexpr uint32_t kVectSecureFault = 7;
constexpr uint32_t kVectSpu = 19;
constexpr uint32_t kFirstIrq = 16;

constexpr uint32_t kExcReturnThread = 1u << 3;
constexpr uint32_t kExcReturnSpsel = 1u << 2;
constexpr uint32_t kExcReturnBit0 = 1u << 0;
constexpr uint32_t kControlSpsel = 1u << 1;
constexpr uint32_t kXpsrExcNum = 0x1FF;

/* SFSR bits. */
constexpr uint32_t kSfsrSfarValid = 1u << 6;
constexpr uint32_t kSfsrLserr = 1u << 7;
/* CFSR bus-fault bits. */
constexpr uint32_t kCfsrIbuserr = 1u << 8;
constexpr uint32_t kCfsrPreciserr = 1u << 9;
constexpr uint32_t kCfsrImpreciserr = 1u << 10;
constexpr uint32_t kCfsrUnstkerr = 1u << 11;
constexpr uint32_t kCfsrStkerr = 1u << 12;
constexpr uint32_t kCfsrLsperr = 1u << 13;
constexpr uint32_t kCfsrBfarValid = 1u << 15;

/* The architecture's fatal-error reasons. */
constexpr unsigned kErrBusGeneric = 22;
constexpr unsigned kErrBusStacking = 23;
constexpr unsigned kErrBusUnstacking = 24;
constexpr unsigned kErrBusPrecise = 25;
constexpr unsigned kErrBusImprecise = 26;
constexpr unsigned kErrBusInstruction = 27;
constexpr unsigned kErrBusFpLazy = 28;
constexpr unsigned kErrSecureGeneric = 37;
constexpr unsigned kErrSecureLazyStateError = 44;
constexpr unsigned kErrSpu = 19;

struct secure_cause {
  uint32_t bit;
  const char *text;
  unsigned reason;
};
// Table order is priority, because secure_fault stops at the first match. Reasons run 38 to 43
// along bits 0 to 5.
constexpr secure_cause kSecureCauses[] = {
    {1u << 0, "  Invalid entry point", 38},        {1u << 1, "  Invalid integrity signature", 39},
    {1u << 2, "  Invalid exception return", 40},   {1u << 3, "  Attribution unit violation", 41},
    {1u << 4, "  Invalid transition", 42},         {1u << 5, "  Lazy state preservation", 43},
};

struct spu_cause {
  uint32_t bit;
  const char *text;
};
constexpr spu_cause kSpuCauses[] = {
    {TFM_SPU_EVENT_FLASHACCERR, "  Security violation for the flash memory space"},
    {TFM_SPU_EVENT_RAMACCERR, "  Security violation for the RAM memory space"},
    {TFM_SPU_EVENT_PERIPHACCERR, "  Security violation on one or several peripherals."},
};

// Static storage keeps the registered address good for as long as the application runs, and zero
// initialisation leaves valid false until a fault is recorded.
tfm_ns_fault_service_handler_context g_context;

// Returns the reason of the first cause found. For example, sfsr 0x48 has bits 6 and 3 set, so it
// logs the address, then the attribution unit violation, and returns 41.
unsigned secure_fault(const tfm_ns_fault_service_handler_context &c) {
  LOG_ERR("***** SECURE FAULT *****");
  if (c.status.sfsr & kSfsrSfarValid) {
    LOG_ERR("  Address: 0x%x", c.status.sfar);
  }
  for (const auto &cause : kSecureCauses) {
    if (c.status.sfsr & cause.bit) {
      LOG_ERR("%s", cause.text);
      return cause.reason;
    }
  }
  if (c.status.sfsr & kSfsrLserr) {
    LOG_ERR("  Lazy state error");
    return kErrSecureLazyStateError;
  }
  return kErrSecureGeneric;
}

unsigned spu_interrupt(const tfm_ns_fault_service_handler_context &c) {
  LOG_ERR("***** SPU INTERRUPT *****");
  // No early exit here: several events can be pending together, and each gets its own line under
  // the one reason code.
  for (const auto &cause : kSpuCauses) {
    if (c.status.spu_events & cause.bit) {
      LOG_ERR("%s", cause.text);
    }
  }
  return kErrSpu;
}

// Logs each cause it finds, with later checks overriding the reason. For example, cfsr 0x1200 logs
// a stacking error and a precise error, and returns 25 rather than 23.
unsigned bus_fault(const tfm_ns_fault_service_handler_context &c) {
  LOG_ERR("***** BUS FAULT *****");
  uint32_t cfsr = c.status.cfsr;
  unsigned reason = kErrBusGeneric;
  if (cfsr & kCfsrStkerr) {
    LOG_ERR("  Stacking error");
    reason = kErrBusStacking;
  }
  if (cfsr & kCfsrUnstkerr) {
    LOG_ERR("  Unstacking error");
    reason = kErrBusUnstacking;
  }
  if (cfsr & kCfsrPreciserr) {
    LOG_ERR("  Precise data bus error");
    if (cfsr & kCfsrBfarValid) {
      LOG_ERR("  BFAR Address: 0x%x", SOC_SCS.BFAR().read());
    }
    reason = kErrBusPrecise;
  }
  if (cfsr & kCfsrImpreciserr) {
    LOG_ERR("  Imprecise data bus error");
    reason = kErrBusImprecise;
  }
  if (cfsr & kCfsrIbuserr) {
    LOG_ERR("  Instruction bus error");
    // The lazy-preservation bit is looked at only when the instruction bus bit is clear.
    reason = kErrBusInstruction;
  } else if (cfsr & kCfsrLsperr) {
    LOG_ERR("  Floating-point lazy state preservation error");
    reason = kErrBusFpLazy;
  }
  return reason;
}

// Passes a registration error back to the init system after logging it; without registration the
// secure side has no record to fill.
int ns_fault_init(void) {
  int err = tfm_platform_ns_fault_set_handler(&g_context, tfm_ns_fault_handler_callback);
  if (err != 0) {
    LOG_ERR("TF-M non-secure callback initialization failed, error: %d", err);
  }
  return err;
}

}  // namespace
}  // namespace tfm::ns_fault

using namespace tfm::ns_fault;

SYS_INIT(ns_fault_init, PRE_KERNEL_1, 0);

tfm_ns_fault_service_handler_context *tfm_ns_fault_context(void) { return &g_context; }

void arm_fault(uint32_t exc_return, arch_esf *esf) {
  const auto &c = g_context;
  uint32_t vect = c.status.vectactive;
  unsigned reason = K_ERR_CPU_EXCEPTION;
  if (vect == kVectSecureFault) {
    reason = secure_fault(c);
  } else if (vect == kVectSpu) {
    reason = spu_interrupt(c);
  } else if (vect == kVectBusFault) {
    reason = bus_fault(c);
  } else {
    // External interrupts start at vector 16, so vector 20 is logged as IRQ 4. The reason stays
    // K_ERR_CPU_EXCEPTION.
    LOG_ERR("***** %s %d) *****", vect < kFirstIrq ? "Reserved Exception (" : "Spurious interrupt (IRQ ",
            static_cast<int>(vect) - static_cast<int>(kFirstIrq));
  }
  // Makes the stacked exception number agree with exc_return: zero for a fault in thread mode,
  // non-zero in handler mode. A handler frame that holds zero gets 0x1FF as a filler.
  if (exc_return & kExcReturnThread) {
    esf->basic.xpsr &= ~kXpsrExcNum;
  } else if ((esf->basic.xpsr & kXpsrExcNum) == 0) {
    esf->basic.xpsr |= kXpsrExcNum;
  }
  z_fatal_error(reason, esf);
}

void tfm_ns_fault_handler_callback(void) {
  const auto &c = g_context;
  // The secure side sets valid after the other fields, so a false value means there is nothing to
  // report.
  if (!c.valid) {
    return;
  }
  arch_esf esf{};
  esf.basic = {c.frame.r0, c.frame.r1, c.frame.r2, c.frame.r3, c.frame.r12, c.frame.lr, c.frame.pc, c.frame.xpsr};
  // The trailing zero holds the place of exc_return, which is worked out below.
  esf.extra_info = {c.registers.r4, c.registers.r5, c.registers.r6, c.registers.r7, c.registers.r8,
                    c.registers.r9, c.registers.r10, c.registers.r11, c.status.psp, c.status.msp, 0};
  // The saved value describes an exception taken to the secure world. Clearing bit 0 marks it as
  // non-secure, and the stack selection is taken from the non-secure CONTROL instead. For example,
  // 0xFFFFFFB9 with control 2 becomes 0xFFFFFFBC.
  uint32_t exc_return = c.status.exc_return & ~(kExcReturnBit0 | kExcReturnSpsel);
  if (c.status.control & kControlSpsel) {
    exc_return |= kExcReturnSpsel;
  }
  esf.extra_info.exc_return = exc_return;
  arm_fault(exc_return, &esf);
}
