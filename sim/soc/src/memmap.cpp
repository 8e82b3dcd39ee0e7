/*
 * Host memory behind the chip's memories (RAM, the modem core's memory,
 * FICR) and the translation between chip addresses and host pointers.
 * Flash and UICR views belong to the flash store.
 */
#include <link.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chip_internal.h"

namespace soc {
namespace {

// Null until create_memories() runs; within() treats a null base as no match.
uint8_t *g_ram;
uint8_t *g_modem;
uint8_t *g_ficr;

/* Page-aligned host memory that never moves. Called while the chip is built. */
uint8_t *map_block(uint32_t size) {
  // An anonymous mapping starts zeroed and page-aligned; mprotect() needs that alignment for the
  // FICR block.
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("soc: mmap");
    std::abort();
  }
  return static_cast<uint8_t *>(p);
}

// Takes a chip address, not an offset, and needs the FICR pages to be writable at the time.
void ficr_put(uint32_t addr, uint32_t value) {
  std::memcpy(g_ficr + (addr - SOC_FICR_BASE), &value, 4);
}

/* Factory values of this simulated part: identification, no trim pairs. */
void ficr_defaults() {
  // Words without a value below keep reading as all ones.
  std::memset(g_ficr, 0xFF, SOC_FICR_SIZE);
  ficr_put(SOC_FICR_INFO_PART, 0x00000009);
  ficr_put(SOC_FICR_INFO_VARIANT, 0x00000001);
  static constexpr uint32_t kDeviceId[SOC_FICR_DEVICE_ID_SIZE / 4] = {
      0x5A544034, 0x00000001, 0xC0A7E5E1, 0x1D0B2C3A, 0x00000100, 0x00040000,
      0x00000400, 0x00000100, 0x00000000, 0x00000000, 0x00000000};
  std::memcpy(g_ficr + (SOC_FICR_DEVICE_ID - SOC_FICR_BASE), kDeviceId, sizeof(kDeviceId));
  // From here on a direct host store into FICR faults; soc_ficr_write() is the way to change a
  // word.
  mprotect(g_ficr, SOC_FICR_SIZE, PROT_READ);
}

// Passed through dl_iterate_phdr(): p is the question, hit the answer.
struct in_range {
  const uint8_t *p;
  bool hit;
};

/* dl_iterate_phdr callback: does p lie in a read-only loaded segment? */
int readonly_segment_cb(dl_phdr_info *info, size_t, void *arg) {
  auto *q = static_cast<in_range *>(arg);
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const auto &ph = info->dlpi_phdr[i];
    // Writable segments hold the program's variables, which count as RAM, so only non-writable
    // ones can produce a hit.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) {
      continue;
    }
    // Program headers hold link-time addresses; dlpi_addr is the offset at which the object was
    // loaded.
    auto start = reinterpret_cast<const uint8_t *>(info->dlpi_addr + ph.p_vaddr);
    if (q->p >= start && q->p < start + ph.p_memsz) {
      q->hit = true;
      // A non-zero result ends the walk over the loaded objects.
      return 1;
    }
  }
  return 0;
}

// The range is half-open: base + size itself is outside.
bool within(const void *p, const uint8_t *base, uint32_t size) {
  auto b = static_cast<const uint8_t *>(p);
  return base != nullptr && b >= base && b < base + size;
}

}  // namespace

void create_memories(void) {
  g_ram = map_block(SOC_RAM_SIZE);
  g_modem = map_block(SOC_MODEM_MEM_SIZE);
  g_ficr = map_block(SOC_FICR_SIZE);
  // Must follow the FICR mapping, which it fills and then write-protects.
  ficr_defaults();
}

uint8_t *mem_ram(void) { return g_ram; }
uint8_t *mem_modem(void) { return g_modem; }
uint8_t *mem_ficr(void) { return g_ficr; }
void mem_ram_clear(void) { std::memset(g_ram, 0, SOC_RAM_SIZE); }

}  // namespace soc

using namespace soc;

// Maps a chip address to the host byte behind it, or to nullptr when it lies in none of the five
// memories, as with a peripheral register.
void *soc_host_ptr(uint32_t a) {
  chip_ensure();
  if (soc_addr_in_flash(a)) {
    // The address is used directly as an index, which relies on flash starting at chip address 0.
    return const_cast<uint8_t *>(flash_view()) + a;
  }
  if (soc_addr_in_uicr(a)) {
    return const_cast<uint8_t *>(otp_view()) + (a - SOC_UICR_BASE);
  }
  if (a >= SOC_FICR_BASE && a < SOC_FICR_BASE + SOC_FICR_SIZE) {
    return g_ficr + (a - SOC_FICR_BASE);
  }
  if (a >= SOC_RAM_BASE && a < SOC_RAM_BASE + SOC_RAM_SIZE) {
    return g_ram + (a - SOC_RAM_BASE);
  }
  if (a >= SOC_MODEM_MEM_BASE && a < SOC_MODEM_MEM_BASE + SOC_MODEM_MEM_SIZE) {
    return g_modem + (a - SOC_MODEM_MEM_BASE);
  }
  return nullptr;
}

// The inverse of soc_host_ptr(): finds the memory whose host block contains p and rebases the
// offset. Zero means no match, so where flash begins at 0 it is also the result for the first
// flash byte.
uint32_t soc_chip_addr(const void *p) {
  chip_ensure();
  auto b = static_cast<const uint8_t *>(p);
  if (within(p, flash_view(), SOC_FLASH_SIZE)) {
    return SOC_FLASH_BASE + static_cast<uint32_t>(b - flash_view());
  }
  if (within(p, otp_view(), SOC_UICR_SIZE)) {
    return SOC_UICR_BASE + static_cast<uint32_t>(b - otp_view());
  }
  if (within(p, g_ficr, SOC_FICR_SIZE)) {
    return SOC_FICR_BASE + static_cast<uint32_t>(b - g_ficr);
  }
  if (within(p, g_ram, SOC_RAM_SIZE)) {
    return SOC_RAM_BASE + static_cast<uint32_t>(b - g_ram);
  }
  if (within(p, g_modem, SOC_MODEM_MEM_SIZE)) {
    return SOC_MODEM_MEM_BASE + static_cast<uint32_t>(b - g_modem);
  }
  return 0;
}

// Firmware runs as host code, so its stack, heap and static variables live outside the simulated
// RAM block yet must count as RAM.
bool soc_ptr_in_ram(const void *p) {
  chip_ensure();
  if (p == nullptr) {
    return false;
  }
  if (within(p, g_ram, SOC_RAM_SIZE)) {
    return true;
  }
  // These are mappings of their own, not loaded segments, so the walk below would not find them
  // and would report them as RAM.
  if (within(p, flash_view(), SOC_FLASH_SIZE) || within(p, otp_view(), SOC_UICR_SIZE) ||
      within(p, g_ficr, SOC_FICR_SIZE) || within(p, g_modem, SOC_MODEM_MEM_SIZE)) {
    return false;
  }
  in_range q{static_cast<const uint8_t *>(p), false};
  dl_iterate_phdr(readonly_segment_cb, &q);
  // Whatever is not in a read-only segment, such as constants or code, is taken as RAM.
  return !q.hit;
}

bool soc_ficr_write(uint32_t chip_addr, uint32_t value) {
  chip_ensure();
  if (chip_addr < SOC_FICR_BASE || chip_addr >= SOC_FICR_BASE + SOC_FICR_SIZE || (chip_addr & 3) != 0) {
    return false;
  }
  chip_lock lock;
  // The pages are opened for this one word only and closed again while the lock is still held.
  mprotect(g_ficr, SOC_FICR_SIZE, PROT_READ | PROT_WRITE);
  ficr_put(chip_addr, value);
  mprotect(g_ficr, SOC_FICR_SIZE, PROT_READ);
  return true;
}

namespace {
// Atomic because it is set and read without the chip lock.
std::atomic<soc_code_resolver_t> g_code_resolver{nullptr};
}  // namespace

void soc_code_set_resolver(soc_code_resolver_t resolver) { g_code_resolver = resolver; }

void *soc_code_host_ptr(uint32_t chip_addr) {
  soc_code_resolver_t r = g_code_resolver.load();
  // Bit 0 of a code address is the Thumb marker, not part of the location: 0x1235 is looked up as
  // 0x1234. Without a resolver the result is null.
  return r != nullptr ? r(chip_addr & ~1u) : nullptr;
}
