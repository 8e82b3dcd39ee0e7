/*
 * The system protection unit model: flash and RAM region permissions with
 * their lock, the access-error events, and the security attribution that
 * the secure runtime's memory check reads.
 */
#include "chip_internal.h"
#include "soc/regs/spu.h"

namespace soc {
namespace {

constexpr uint32_t kFlashAccErr = 0x104;
constexpr uint32_t kFlashPerm = 0x600;
constexpr uint32_t kRamPerm = 0x700;
constexpr uint32_t kPermMask =
    SOC_SPU_PERM_EXECUTE | SOC_SPU_PERM_WRITE | SOC_SPU_PERM_READ | SOC_SPU_PERM_SECATTR | SOC_SPU_PERM_LOCK;

// Holds the permission words that other models consult: the flash controller asks before each
// write or erase and reports refusals back as an access error.
class spu_block : public block {
 public:
  spu_block() : block("SPU", 0x1000, static_cast<int>(SOC_IRQ_SPU)) {}

  void write(uint32_t off, uint32_t value, const bus_access &a) override {
    if (is_perm(off)) {
      // The lock is judged by the stored value, so one write can set permissions and the lock
      // together.
      if (!(r(off) & SOC_SPU_PERM_LOCK)) {
        r(off) = value & kPermMask; /* a locked region keeps its permissions until reset */
      }
      return;
    }
    block::write(off, value, a);
  }

  // Writes the registers directly, bypassing write(), which is why locked regions open again here.
  void reset() override {
    block::reset();
    for (uint32_t n = 0; n < SOC_SPU_FLASH_REGIONS; n++) {
      r(kFlashPerm + 4 * n) = SOC_SPU_PERM_RESET;
    }
    for (uint32_t n = 0; n < SOC_SPU_RAM_REGIONS; n++) {
      r(kRamPerm + 4 * n) = SOC_SPU_PERM_RESET;
    }
  }

  // Outside flash the result is 0, which callers read as no permission at all. Dividing the
  // address directly relies on flash starting at 0.
  uint32_t flash_perm(uint32_t addr) const {
    return soc_addr_in_flash(addr) ? r(kFlashPerm + 4 * (addr / SOC_SPU_FLASH_REGION_SIZE)) : 0;
  }

  uint32_t ram_perm(uint32_t addr) const {
    if (addr < SOC_RAM_BASE || addr >= SOC_RAM_BASE + SOC_RAM_SIZE) {
      return 0;
    }
    return r(kRamPerm + 4 * ((addr - SOC_RAM_BASE) / SOC_SPU_RAM_REGION_SIZE));
  }

  void flash_error() { set_event(kFlashAccErr); }

 private:
  static bool is_perm(uint32_t off) {
    return (off >= kFlashPerm && off < kFlashPerm + 4 * SOC_SPU_FLASH_REGIONS) ||
           (off >= kRamPerm && off < kRamPerm + 4 * SOC_SPU_RAM_REGIONS);
  }
};

spu_block *g_spu;

/* Is the byte at addr non-secure? Invoked with the chip lock held. */
bool byte_nonsecure(uint32_t addr) {
  // Peripheral addresses are decided by their alias alone, ahead of the SAU and region checks.
  if (addr >= SOC_PERIPH_NS && addr < SOC_PERIPH_S) {
    return true;
  }
  if (addr >= SOC_PERIPH_S && addr < 0x60000000) {
    return false;
  }
  if (core_sau_all_secure_locked()) {
    return false;
  }
  // A zero word covers both an address in no memory and a region without permissions; neither
  // counts as non-secure.
  uint32_t perm = soc_addr_in_flash(addr) ? g_spu->flash_perm(addr) : g_spu->ram_perm(addr);
  return perm != 0 && !(perm & SOC_SPU_PERM_SECATTR);
}

}  // namespace

void create_spu(void) {
  g_spu = new spu_block();
  bus_attach_periph(g_spu, SOC_ID_SPU, kBusS);
}

uint32_t spu_flash_perm_locked(uint32_t addr) { return g_spu->flash_perm(addr); }
uint32_t spu_ram_perm_locked(uint32_t addr) { return g_spu->ram_perm(addr); }
void spu_flash_access_error_locked(void) { g_spu->flash_error(); }

}  // namespace soc

using namespace soc;

// True only if the whole range is non-secure. An empty range is refused, as is one whose end
// wraps, including a range that ends exactly at the top of the address space.
bool soc_security_range_nonsecure(uint32_t addr, uint32_t len) {
  chip_ensure();
  if (len == 0 || addr + len < addr) {
    return false;
  }
  chip_lock lock;
  uint32_t end = addr + len;
  /* Attribution changes only at region boundaries (8 KB or larger). */
  for (uint32_t a = addr; a < end && a >= addr;) {
    if (!byte_nonsecure(a)) {
      return false;
    }
    // Jumps to the next region start. With 8 KB regions, 0x20001234 becomes 0x20001FFF and then
    // 0x20002000, so an unaligned start costs only a shorter first step.
    uint32_t next = (a | (SOC_SPU_RAM_REGION_SIZE - 1)) + 1;
    // The step past the last region wraps to 0, which would restart the walk at the bottom of the
    // address space.
    if (next == 0) {
      break;
    }
    a = next;
  }
  // Tests the last byte itself as well as the start of each region.
  return byte_nonsecure(end - 1);
}

// Takes the chip lock, so code that already holds it uses spu_flash_perm_locked() instead.
uint32_t soc_spu_flash_perm(uint32_t addr) {
  chip_ensure();
  chip_lock lock;
  return g_spu->flash_perm(addr);
}

uint32_t soc_spu_ram_perm(uint32_t addr) {
  chip_ensure();
  chip_lock lock;
  return g_spu->ram_perm(addr);
}
