/*
 * The chip's bus: the chip lock and its deferred actions, the map from
 * chip addresses to blocks and memories, soc_reg_read()/soc_reg_write(),
 * the block base class, the interrupt-line binding, the security state and
 * chip reset.
 */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "chip_internal.h"
#include "rtos/kernel.h"

namespace soc {
namespace {

// Recursive, so a thread that already holds the chip may construct another chip_lock. t_depth
// counts that nesting per thread, and only the outermost release runs what the thread put in
// t_deferred.
std::recursive_mutex g_mutex;
thread_local int t_depth;
thread_local std::vector<std::function<void()>> t_deferred;

struct page_entry {
  block *blk;
  uint32_t offset; /* of this page within the block */
  uint32_t flags;
};

// A function-local static is built on first use, so attaching a block does not depend on the order
// in which other units' globals are initialised. The key is the chip address shifted right by 12.
std::unordered_map<uint32_t, page_entry> &pages() {
  static std::unordered_map<uint32_t, page_entry> map;
  return map;
}

std::vector<block *> &blocks() {
  static std::vector<block *> list;
  return list;
}

std::atomic<bool> g_world_secure{true};

/* Injected bus faults: word address -> remaining count. */
std::unordered_map<uint32_t, unsigned int> g_injected;

const soc_nvic_ops kKernelOps = {
    [](unsigned int irq) { NVIC_SetPendingIRQ(irq); },
    [](unsigned int irq) { NVIC_ClearPendingIRQ(irq); },
    [](unsigned int irq) { return NVIC_GetPendingIRQ(irq); },
    [](unsigned int irq) { irq_enable(irq); },
    [](unsigned int irq) { irq_disable(irq); },
    [](unsigned int irq) { return irq_is_enabled(irq); },
    [](unsigned int irq, unsigned int prio) { irq_priority_set(irq, prio, 0); },
    [](unsigned int irq) { return irq_priority_get(irq); },
};
std::atomic<const soc_nvic_ops *> g_nvic{&kKernelOps};

/* Consumes one injected fault at the word. Invoked with the chip lock held;
 * true when the access faults. */
bool injected_fault_locked(uint32_t addr) {
  // The key is the word address, so an access has to clear the low two bits just as
  // soc_fault_inject_bus does. With a count of 2, the first access leaves 1, the second erases the
  // entry, and the third goes through.
  auto it = g_injected.find(addr & ~3u);
  if (it == g_injected.end()) {
    return false;
  }
  // An entry never stays at 0. If it did, the next unsigned decrement would wrap and the word
  // would keep faulting.
  if (--it->second == 0) {
    g_injected.erase(it);
  }
  return true;
}

/* The block page of a peripheral address, or nullptr. */
const page_entry *periph_page(uint32_t addr) {
  auto it = pages().find(addr >> 12);
  return it == pages().end() ? nullptr : &it->second;
}

/* Host word behind a memory address, or nullptr. Writable tells whether
 * the bus may store into it directly (RAM and the modem's memory). */
uint32_t *mem_word(uint32_t addr, bool *writable) {
  *writable = false;
  if (soc_addr_in_flash(addr)) {
    // The const is cast away only to share one return type. The flash view is mapped read-only, so
    // callers must honour writable == false and only load through this pointer.
    return reinterpret_cast<uint32_t *>(const_cast<uint8_t *>(flash_view()) + addr);
  }
  if (soc_addr_in_uicr(addr)) {
    return reinterpret_cast<uint32_t *>(const_cast<uint8_t *>(otp_view()) + (addr - SOC_UICR_BASE));
  }
  if (addr >= SOC_FICR_BASE && addr < SOC_FICR_BASE + SOC_FICR_SIZE) {
    return reinterpret_cast<uint32_t *>(mem_ficr() + (addr - SOC_FICR_BASE));
  }
  *writable = true;
  if (addr >= SOC_RAM_BASE && addr < SOC_RAM_BASE + SOC_RAM_SIZE) {
    return reinterpret_cast<uint32_t *>(mem_ram() + (addr - SOC_RAM_BASE));
  }
  if (addr >= SOC_MODEM_MEM_BASE && addr < SOC_MODEM_MEM_BASE + SOC_MODEM_MEM_SIZE) {
    return reinterpret_cast<uint32_t *>(mem_modem() + (addr - SOC_MODEM_MEM_BASE));
  }
  *writable = false;
  return nullptr;
}

/* Finds the block for a peripheral access and checks alias and world.
 * Invoked with the chip lock held; nullptr after raising the fault. */
block *periph_for(uint32_t addr, bool write, uint32_t *off, bus_access *a) {
  const page_entry *pe = periph_page(addr);
  bool secure_alias = (addr & SOC_PERIPH_SECURE_BIT) != 0;
  // The alias is checked before the CPU's state, so non-secure code touching an address with no
  // block gets a bus fault, not a security fault.
  if (pe == nullptr || !(pe->flags & (secure_alias ? kBusS : kBusNs))) {
    core_fault_locked(SOC_FAULT_BUS, addr, write);
    return nullptr;
  }
  if (secure_alias && !g_world_secure.load()) {
    core_fault_locked(SOC_FAULT_SECURE, addr, write);
    return nullptr;
  }
  *off = pe->offset + (addr & 0xFFF);
  *a = bus_access{addr, secure_alias};
  return pe->blk;
}

bool is_periph(uint32_t addr) { return addr >= SOC_PERIPH_NS && addr < 0x60000000; }

bool is_scs(uint32_t addr) {
  return (addr >= SOC_SCS_BASE && addr < SOC_SCS_BASE + SOC_SCS_SIZE) ||
         (addr >= SOC_SCS_NS_BASE && addr < SOC_SCS_NS_BASE + SOC_SCS_SIZE);
}

}  // namespace

chip_lock::chip_lock() {
  g_mutex.lock();
  ++t_depth;
}

// The queue is swapped out under the lock and run after the unlock, so a callback may use the chip
// again. Its own chip_lock then starts at depth 0 with an empty queue, and whatever it defers runs
// before the remaining entries here.
chip_lock::~chip_lock() {
  bool outer = --t_depth == 0;
  std::vector<std::function<void()>> run;
  if (outer) {
    run.swap(t_deferred);
  }
  g_mutex.unlock();
  for (auto &fn : run) {
    fn();
  }
}

// Call this with a chip_lock held. Without one, the action waits until the same thread next
// releases its outermost lock.
void chip_defer(std::function<void()> fn) { t_deferred.push_back(std::move(fn)); }

void chip_irq_raise(unsigned int irq) {
  // The ops table is looked up when the action runs, so the interrupt goes to the kernel bound at
  // that moment.
  chip_defer([irq] { chip_nvic().set_pending(irq); });
}

const soc_nvic_ops &chip_nvic(void) { return *g_nvic.load(); }

void bus_attach_periph(block *blk, uint32_t id, uint32_t flags) {
  // Rounds up to whole 4 KB pages: a size of 0x1800 gives 2. The second page carries offset
  // 0x1000, so an access 0x10 into it reaches block offset 0x1010. Both aliases lead to the same
  // block object and so share its registers.
  uint32_t n = (blk->size() + 0xFFF) / 0x1000;
  for (uint32_t i = 0; i < n; i++) {
    page_entry e{blk, i * 0x1000, flags};
    if (flags & kBusNs) {
      pages()[(soc_periph_ns(id) >> 12) + i] = e;
    }
    if (flags & kBusS) {
      pages()[(soc_periph_s(id) >> 12) + i] = e;
    }
  }
  blocks().push_back(blk);
}

// The pages are marked secure only, so base must have the secure alias bit set, or periph_for
// answers each access with a bus fault.
void bus_attach_at(block *blk, uint32_t base) {
  uint32_t n = (blk->size() + 0xFFF) / 0x1000;
  for (uint32_t i = 0; i < n; i++) {
    pages()[(base >> 12) + i] = page_entry{blk, i * 0x1000, kBusS};
  }
  blocks().push_back(blk);
}

const std::vector<block *> &bus_blocks(void) { return blocks(); }

/* ------------------------------------------------------------- block */

block::block(const char *name, uint32_t size, int irq) : name_(name), irq_(irq), regs_(size / 4) {}

uint32_t block::read(uint32_t off, const bus_access &) {
  if (off < SOC_SUBSCRIBE_OFFSET) {
    return 0; /* tasks read as 0 */
  }
  if (off == SOC_INTENSET || off == SOC_INTENCLR) {
    return inten();
  }
  return r(off);
}

void block::write(uint32_t off, uint32_t value, const bus_access &) {
  if (off < SOC_SUBSCRIBE_OFFSET) {
    if (value & 1) {
      task(off);
    }
    return;
  }
  if (off == SOC_INTENSET) {
    r(SOC_INTEN) |= value;
    // An event that was set while masked raises its interrupt now, as soon as it is enabled.
    update_irq();
    return;
  }
  if (off == SOC_INTENCLR) {
    r(SOC_INTEN) &= ~value;
    return;
  }
  r(off) = value;
  // Writing 0 clears an event and needs no new check. A nonzero write can raise the interrupt but,
  // unlike set_event, does not publish.
  if (off == SOC_INTEN || (off >= SOC_EVENTS_BASE && off < SOC_EVENTS_BASE + 0x80 && value != 0)) {
    update_irq();
  }
}

void block::reset() { std::fill(regs_.begin(), regs_.end(), 0); }

// All events of a block share one line, so the first event that is both set and enabled is enough.
// A negative irq_ means the block has no line.
void block::update_irq() {
  if (irq_ < 0) {
    return;
  }
  for (uint32_t k = 0; k < 32; k++) {
    if ((inten() & (1u << k)) && r(SOC_EVENTS_BASE + 4 * k) != 0) {
      chip_irq_raise(static_cast<unsigned int>(irq_));
      return;
    }
  }
}

// The event register is set before publishing, so a task triggered through the channel already
// sees it. The enable bit is the event's index: offset 0x108 is event 2.
void block::set_event(uint32_t off) {
  r(off) = 1;
  uint32_t pub = r(off + SOC_PUBLISH_OFFSET);
  if (pub & SOC_DPPI_EN) {
    dppi_publish_locked(pub & SOC_DPPI_CHIDX_MASK);
  }
  uint32_t k = (off - SOC_EVENTS_BASE) / 4;
  if (irq_ >= 0 && (inten() & (1u << k))) {
    chip_irq_raise(static_cast<unsigned int>(irq_));
  }
}

// Each subscribe register sits SOC_SUBSCRIBE_OFFSET above its task. One channel may start several
// tasks, in ascending offset order.
void block::deliver_channel(uint32_t ch) {
  for (uint32_t off = SOC_SUBSCRIBE_OFFSET; off < SOC_EVENTS_BASE; off += 4) {
    uint32_t sub = r(off);
    if ((sub & SOC_DPPI_EN) && (sub & SOC_DPPI_CHIDX_MASK) == ch) {
      task(off - SOC_SUBSCRIBE_OFFSET);
    }
  }
}

/* ------------------------------------------------------------ chip */

void chip_ensure(void) {
  // Callers run chip_ensure before taking the chip lock. In the other order, a thread holding the
  // lock could wait for the once flag while the creating thread waits for the lock.
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard<std::recursive_mutex> guard(g_mutex);
    create_memories();
    create_flash();
    create_core();
    create_clock_power();
    create_gpio();
    create_ipc();
    create_nvmc();
    create_spu();
    create_dppi();
    create_uarte();
    create_misc();
    for (block *b : blocks()) {
      b->reset();
    }
    core_reset_locked();
  });
}

}  // namespace soc

using namespace soc;

uint32_t soc_reg_read(uint32_t addr) {
  chip_ensure();
  // Interrupt controller registers are served before the chip lock is taken, so injected faults
  // and the alignment check below do not apply to them.
  if (is_scs(addr) && core_nvic_range(addr)) {
    return core_nvic_read(addr);
  }
  chip_lock lock;
  // The alignment test comes first, so an unaligned access faults without using up an injected
  // count.
  if ((addr & 3) != 0 || injected_fault_locked(addr)) {
    core_fault_locked(SOC_FAULT_BUS, addr, false);
    return 0;
  }
  bool writable;
  if (uint32_t *w = mem_word(addr, &writable)) {
    return __atomic_load_n(w, __ATOMIC_SEQ_CST);
  }
  if (is_scs(addr)) {
    return core_scs_read_locked(addr);
  }
  if (is_periph(addr)) {
    uint32_t off;
    bus_access a;
    if (block *b = periph_for(addr, false, &off, &a)) {
      return b->read(off, a);
    }
    return 0;
  }
  core_fault_locked(SOC_FAULT_BUS, addr, false);
  return 0;
}

void soc_reg_write(uint32_t addr, uint32_t value) {
  chip_ensure();
  if (is_scs(addr) && core_nvic_range(addr)) {
    core_nvic_write(addr, value);
    return;
  }
  chip_lock lock;
  if ((addr & 3) != 0 || injected_fault_locked(addr)) {
    core_fault_locked(SOC_FAULT_BUS, addr, true);
    return;
  }
  // This must come before mem_word, which reports flash and UICR as not writable and would turn a
  // programming write into a bus fault.
  if (soc_addr_in_flash(addr) || soc_addr_in_uicr(addr)) {
    nvmc_program_locked(addr, value, g_world_secure.load());
    return;
  }
  bool writable;
  if (uint32_t *w = mem_word(addr, &writable)) {
    if (!writable) {
      core_fault_locked(SOC_FAULT_BUS, addr, true); /* FICR is read-only */
      return;
    }
    __atomic_store_n(w, value, __ATOMIC_SEQ_CST);
    return;
  }
  if (is_scs(addr)) {
    core_scs_write_locked(addr, value);
    return;
  }
  if (is_periph(addr)) {
    uint32_t off;
    bus_access a;
    if (block *b = periph_for(addr, true, &off, &a)) {
      b->write(off, value, a);
    }
    return;
  }
  core_fault_locked(SOC_FAULT_BUS, addr, true);
}

// Everything happens under one lock, so actions deferred by the individual resets run only once
// the whole chip is back in its reset state.
void soc_reset(bool clear_ram) {
  chip_ensure();
  chip_lock lock;
  g_injected.clear();
  g_world_secure = true;
  for (block *b : blocks()) {
    b->reset();
  }
  core_reset_locked();
  flash_reset();
  if (clear_ram) {
    mem_ram_clear();
  }
  // Comes after the block resets so that pin levels are worked out from the reset configuration.
  gpio_reevaluate_locked();
}

// One flag serves the whole process, not one per thread. It is atomic because it is set without
// the chip lock.
void soc_cpu_world_set(bool secure) { g_world_secure = secure; }
bool soc_cpu_world_secure(void) { return g_world_secure.load(); }

// Another thread may have fetched the previous table just before the switch, so that table must
// stay valid until such calls have finished.
void soc_nvic_set_ops(const soc_nvic_ops *ops) { g_nvic = ops != nullptr ? ops : &kKernelOps; }
const soc_nvic_ops *soc_nvic_kernel_ops(void) { return &kKernelOps; }

void soc_fault_inject_bus(uint32_t chip_addr, unsigned int count) {
  chip_ensure();
  chip_lock lock;
  if (count == 0) {
    g_injected.erase(chip_addr & ~3u);
    return;
  }
  // Replaces any count still left for the word instead of adding to it; a count of 0 cancels the
  // injection above.
  g_injected[chip_addr & ~3u] = count;
}

void soc_fault_raise(soc_fault_kind kind, uint32_t chip_addr, bool write) {
  chip_ensure();
  chip_lock lock;
  core_fault_locked(kind, chip_addr, write);
}
