/*
 * The core's registers: the system control space (NVIC, SysTick, SCB,
 * SAU, debug status) with its secure and non-secure banks, the special
 * registers, the fault status that faults set, and system reset requests.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "chip_internal.h"
#include "rtos/kernel.h"
#include "soc/regs/clock_power.h"
#include "soc/regs/core.h"

namespace soc {
namespace {

// Priorities occupy the top bits of their byte, so values shift by 8 - 3 = 5: priority 2 reads as
// 0x40, and a written 0x5F also becomes 2.
constexpr uint32_t kPrioBits = 3;

/* One security state's bank of the banked registers. */
struct bank {
  uint32_t vtor;
  uint32_t syst_csr, syst_rvr, syst_cvr;
  uint32_t shcsr;
  bool pendst;
  // Indexed by soc_core_special. The _NS names use the same slots of the non-secure bank after
  // SOC_CORE_MSP_NS is subtracted, so both groups of names must keep the same order.
  uint32_t special[6];
};

// Everything here is cleared by core_reset_locked(). The debugger flag and the handlers are kept
// outside so that they survive it.
struct core_state {
  bank banks[2]; /* [0] non-secure, [1] secure */
  uint32_t aircr;  /* PRIGROUP and SYSRESETREQS */
  uint32_t scr, ccr, cpacr, nsacr;
  uint32_t cfsr, hfsr, mmfar, bfar;
  uint32_t sau_ctrl, sfsr, sfar;
  uint32_t reset_requested;
};

core_state g_core;
// Atomic because soc_debugger_attach() changes it without the chip lock.
std::atomic<bool> g_debugger{false};
soc_fault_handler_t g_fault_handler;
void *g_fault_ctx;
soc_reset_handler_t g_reset_handler;
void *g_reset_ctx;

/* The SCS offset and bank an address reaches, or false when the access is
 * read-as-zero (the non-secure alias from the non-secure state). */
bool scs_target(uint32_t addr, uint32_t *off, bank **b) {
  bool ns_alias = addr >= SOC_SCS_NS_BASE;
  bool secure = soc_cpu_world_secure();
  if (ns_alias && !secure) {
    return false;
  }
  *off = addr - (ns_alias ? SOC_SCS_NS_BASE : SOC_SCS_BASE);
  *b = &g_core.banks[(secure && !ns_alias) ? 1 : 0];
  return true;
}

/* Secure-only registers read as zero and ignore writes from the non-secure
 * state. */
bool secure_only(uint32_t off) { return off == 0xD8C || (off >= 0xDD0 && off <= 0xDE8); }

[[noreturn]] void default_fault(const soc_fault_info &info) {
  std::fprintf(stderr, "soc: %s fault, %s of 0x%08x, no fault handler: stopping\n",
               info.kind == SOC_FAULT_BUS ? "bus" : "security", info.write ? "write" : "read", info.addr);
  std::abort();
}

}  // namespace

void create_core(void) {}

void core_reset_locked(void) {
  g_core = core_state{};
  g_core.banks[0].special[SOC_CORE_CONTROL] = 0;
  g_core.banks[1].special[SOC_CORE_CONTROL] = 0;
}

// Needs both bits clear: with the SAU disabled, ALLNS makes memory non-secure instead of secure.
bool core_sau_all_secure_locked(void) {
  return !(g_core.sau_ctrl & SOC_SAU_CTRL_ENABLE) && !(g_core.sau_ctrl & SOC_SAU_CTRL_ALLNS);
}

// The status is latched before the handler is deferred, so the handler can read it. Flags
// accumulate until software clears them, while the address register holds the latest fault. The
// info pointer is valid only during the handler call.
void core_fault_locked(soc_fault_kind kind, uint32_t addr, bool write) {
  if (kind == SOC_FAULT_BUS) {
    g_core.cfsr |= SOC_CFSR_PRECISERR | SOC_CFSR_BFARVALID;
    g_core.bfar = addr;
  } else {
    g_core.sfsr |= SOC_SFSR_AUVIOL | SOC_SFSR_SFARVALID;
    g_core.sfar = addr;
  }
  soc_fault_info info{kind, addr, write};
  chip_defer([info, h = g_fault_handler, ctx = g_fault_ctx] {
    if (h == nullptr) {
      default_fault(info);
    } else {
      h(ctx, &info);
    }
  });
}

// Records the reason and defers the action; the registers are not reset here. With neither a
// handler nor a running kernel, the recorded reason is the only effect.
void core_request_reset_locked(uint32_t resetreas) {
  g_core.reset_requested = resetreas;
  chip_defer([resetreas, h = g_reset_handler, ctx = g_reset_ctx] {
    if (h != nullptr) {
      h(ctx, resetreas);
    } else if (rtos_kernel_running()) {
      sys_reboot(SYS_REBOOT_COLD);
    }
  });
}

// Looks only at the offset within the page, so the caller must already know that the address lies
// in the SCS.
bool core_nvic_range(uint32_t addr) {
  uint32_t off = addr & 0xFFF;
  return off >= 0x100 && off < 0x500;
}

/* NVIC words run without the chip lock: they go straight to the kernel's
 * interrupt lines. The non-secure alias is not modelled for them. */
uint32_t core_nvic_read(uint32_t addr) {
  const soc_nvic_ops &n = chip_nvic();
  uint32_t off = addr & 0xFFF;
  if (off >= 0x400) {
    uint32_t line = off - 0x400, v = 0;
    for (uint32_t i = 0; i < 4 && line + i < CONFIG_NUM_IRQS; i++) {
      v |= (n.priority_get(line + i) << (8 - kPrioBits)) << (8 * i);
    }
    return v;
  }
  uint32_t word = (off & 0x7F) / 4, group = (off - 0x100) / 0x80, v = 0;
  for (uint32_t bit = 0; bit < 32; bit++) {
    uint32_t line = word * 32 + bit;
    if (line >= CONFIG_NUM_IRQS) {
      break;
    }
    bool set = group < 2 ? n.is_enabled(line) : n.is_pending(line);
    v |= set ? (1u << bit) : 0;
  }
  return group < 4 ? v : 0;
}

void core_nvic_write(uint32_t addr, uint32_t value) {
  const soc_nvic_ops &n = chip_nvic();
  uint32_t off = addr & 0xFFF;
  if (off >= 0x400) {
    uint32_t line = off - 0x400;
    // A write sets all four priorities, so changing one line means writing back the other three
    // bytes too.
    for (uint32_t i = 0; i < 4 && line + i < CONFIG_NUM_IRQS; i++) {
      n.priority_set(line + i, ((value >> (8 * i)) & 0xFF) >> (8 - kPrioBits));
    }
    return;
  }
  uint32_t word = (off & 0x7F) / 4, group = (off - 0x100) / 0x80;
  for (uint32_t bit = 0; bit < 32; bit++) {
    uint32_t line = word * 32 + bit;
    // Zero bits are skipped: these registers act only on ones, so one line can be changed without
    // reading the others first.
    if (line >= CONFIG_NUM_IRQS || !(value & (1u << bit))) {
      continue;
    }
    switch (group) {
      case 0: n.enable(line); break;
      case 1: n.disable(line); break;
      case 2: n.set_pending(line); break;
      case 3: n.clear_pending(line); break;
      default: break;
    }
  }
}

uint32_t core_scs_read_locked(uint32_t addr) {
  uint32_t off;
  bank *b;
  bool secure = soc_cpu_world_secure();
  // scs_target() must come first, since secure_only() uses the offset it fills in.
  if (!scs_target(addr, &off, &b) || (!secure && secure_only(off))) {
    return 0;
  }
  switch (off) {
    case 0x010: return b->syst_csr;
    case 0x014: return b->syst_rvr;
    case 0x018: return b->syst_cvr;
    case 0xD00: return 0x410FD213; /* implementer, variant, part, revision of this core */
    case 0xD04: return b->pendst ? SOC_ICSR_PENDSTSET : 0;
    case 0xD08: return b->vtor;
    // The key field reads back differently from the key a write needs, so software that modifies
    // this register must insert VECTKEY itself.
    case 0xD0C: return SOC_AIRCR_VECTKEYSTAT | (g_core.aircr & (SOC_AIRCR_PRIGROUP_Msk | SOC_AIRCR_SYSRESETREQS));
    case 0xD10: return g_core.scr;
    case 0xD14: return g_core.ccr;
    case 0xD24: return b->shcsr;
    case 0xD28: return g_core.cfsr;
    case 0xD2C: return g_core.hfsr;
    case 0xD34: return g_core.mmfar;
    case 0xD38: return g_core.bfar;
    case 0xD88: return g_core.cpacr;
    case 0xD8C: return g_core.nsacr;
    case 0xDD0: return g_core.sau_ctrl;
    case 0xDD4: return 0; /* no SAU regions */
    case 0xDE4: return g_core.sfsr;
    case 0xDE8: return g_core.sfar;
    case 0xDF0: return g_debugger.load() ? SOC_DHCSR_C_DEBUGEN : 0;
    default: return 0;
  }
}

void core_scs_write_locked(uint32_t addr, uint32_t v) {
  uint32_t off;
  bank *b;
  bool secure = soc_cpu_world_secure();
  if (!scs_target(addr, &off, &b) || (!secure && secure_only(off))) {
    return;
  }
  switch (off) {
    case 0x010: b->syst_csr = v & 0x7; break;
    case 0x014: b->syst_rvr = v & 0xFFFFFF; break;
    case 0x018: b->syst_cvr = 0; break;
    case 0xD04:
      // Clear is applied before set, so a write with both bits leaves SysTick pending.
      if (v & SOC_ICSR_PENDSTCLR) b->pendst = false;
      if (v & SOC_ICSR_PENDSTSET) b->pendst = true;
      break;
    // The table base is 128-byte aligned: 0x10FF is stored as 0x1080.
    case 0xD08: b->vtor = v & ~0x7Fu; break;
    case 0xD0C: {
      if ((v & SOC_AIRCR_VECTKEY_Msk) != SOC_AIRCR_VECTKEY) {
        break; /* writes without the key are ignored */
      }
      // Non-secure code can change only PRIGROUP. SYSRESETREQS therefore still holds what the
      // secure state last chose when the refusal is decided below.
      uint32_t keep = secure ? (SOC_AIRCR_PRIGROUP_Msk | SOC_AIRCR_SYSRESETREQS) : SOC_AIRCR_PRIGROUP_Msk;
      g_core.aircr = (g_core.aircr & ~keep) | (v & keep);
      bool refused = !secure && (g_core.aircr & SOC_AIRCR_SYSRESETREQS);
      if ((v & SOC_AIRCR_SYSRESETREQ) && !refused) {
        core_request_reset_locked(SOC_POWER_RESETREAS_SREQ);
      }
      break;
    }
    case 0xD10: g_core.scr = v; break;
    case 0xD14: g_core.ccr = v; break;
    case 0xD24: b->shcsr = v; break;
    // Fault status bits clear on writing 1, so a handler can write back what it read without
    // losing flags it has not seen.
    case 0xD28: g_core.cfsr &= ~v; break;
    case 0xD2C: g_core.hfsr &= ~v; break;
    case 0xD34: g_core.mmfar = v; break;
    case 0xD38: g_core.bfar = v; break;
    case 0xD88: g_core.cpacr = v; break;
    case 0xD8C: g_core.nsacr = v & (SOC_NSACR_CP10 | SOC_NSACR_CP11); break;
    case 0xDD0: g_core.sau_ctrl = v & (SOC_SAU_CTRL_ENABLE | SOC_SAU_CTRL_ALLNS); break;
    case 0xDE4: g_core.sfsr &= ~v; break;
    case 0xDE8: g_core.sfar = v; break;
    default: break;
  }
}

}  // namespace soc

using namespace soc;

uint32_t soc_core_special_read(soc_core_special reg) {
  chip_ensure();
  if (reg < 0 || reg >= SOC_CORE_SPECIAL_COUNT) {
    return 0;
  }
  chip_lock lock;
  // The _NS names always mean bank 0 and are open only to the secure state; the plain names mean
  // the caller's own bank.
  bool ns = reg >= SOC_CORE_MSP_NS;
  if (ns && !soc_cpu_world_secure()) {
    return 0;
  }
  int idx = ns ? reg - SOC_CORE_MSP_NS : reg;
  return g_core.banks[(soc_cpu_world_secure() && !ns) ? 1 : 0].special[idx];
}

void soc_core_special_write(soc_core_special reg, uint32_t value) {
  chip_ensure();
  if (reg < 0 || reg >= SOC_CORE_SPECIAL_COUNT) {
    return;
  }
  chip_lock lock;
  bool ns = reg >= SOC_CORE_MSP_NS;
  if (ns && !soc_cpu_world_secure()) {
    return;
  }
  int idx = ns ? reg - SOC_CORE_MSP_NS : reg;
  g_core.banks[(soc_cpu_world_secure() && !ns) ? 1 : 0].special[idx] = value;
}

void soc_fault_set_handler(soc_fault_handler_t handler, void *ctx) {
  chip_ensure();
  chip_lock lock;
  g_fault_handler = handler;
  g_fault_ctx = ctx;
}

void soc_set_reset_handler(soc_reset_handler_t handler, void *ctx) {
  chip_ensure();
  chip_lock lock;
  g_reset_handler = handler;
  g_reset_ctx = ctx;
}

// Zero until a reset is requested, and zero again after core_reset_locked().
uint32_t soc_reset_requested(void) {
  chip_ensure();
  chip_lock lock;
  return g_core.reset_requested;
}

void soc_debugger_attach(bool attached) { g_debugger = attached; }

/* ------------------------------------------------------------ branch */

namespace {
std::atomic<bool> g_branch_pending{false};
std::atomic<uint32_t> g_branch_target{0};
}  // namespace

void soc_core_branch(uint32_t target) {
  // The target is stored before the flag, so a taker that sees the flag also sees its target. A
  // second branch before the take replaces the first.
  g_branch_target = target;
  g_branch_pending = true;
}

bool soc_core_branch_take(uint32_t *target) {
  // The exchange claims the request, so one branch is not taken twice. When nothing is pending,
  // the target is left untouched.
  if (!g_branch_pending.exchange(false)) {
    return false;
  }
  *target = g_branch_target.load();
  return true;
}
