/*
 * The memory check of buffers that a non-secure caller hands to the
 * secure world. Chip memory (flash, RAM, FICR, UICR) is judged by the
 * security attribution and the SPU's region permissions. The firmware's
 * own host memory is judged by the loaded object that holds it: the secure
 * image's segments are secure; another object's segments give their own
 * read, write and execute rights; memory outside every object (heap and
 * thread stacks) is non-secure RAM.
 */
#include <dlfcn.h>
#include <link.h>

#include <cstdint>

#include "soc/memmap.h"
#include "soc/regs/spu.h"
#include "tfm/tfm_spm.h"
#include "tfm_core_port.h"

namespace tfm::mem {
namespace {

struct segment_query {
  uintptr_t start;
  uintptr_t end; /* exclusive */
  uintptr_t marker; /* an address inside the secure image */
  bool found;
  bool contained;
  bool secure;
  uint32_t flags; /* PF_R, PF_W, PF_X */
};

bool in_object(const dl_phdr_info *info, uintptr_t addr) {
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const auto &ph = info->dlpi_phdr[i];
    uintptr_t s = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && addr >= s && addr < s + ph.p_memsz) {
      return true;
    }
  }
  return false;
}

/* dl_iterate_phdr callback: finds the loaded segment holding q->start. */
int segment_cb(dl_phdr_info *info, size_t, void *data) {
  auto *q = static_cast<segment_query *>(data);
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const auto &ph = info->dlpi_phdr[i];
    uintptr_t s = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type != PT_LOAD || q->start < s || q->start >= s + ph.p_memsz) {
      continue;
    }
    q->found = true;
    q->contained = q->end <= s + ph.p_memsz;
    q->secure = in_object(info, q->marker);
    q->flags = ph.p_flags;
    return 1;
  }
  return 0;
}

constexpr uint32_t spu_rights(uint32_t access) {
  return ((access & TFM_HAL_ACCESS_READ) ? SOC_SPU_PERM_READ : 0) |
         ((access & TFM_HAL_ACCESS_WRITE) ? SOC_SPU_PERM_WRITE : 0) |
         ((access & TFM_HAL_ACCESS_EXECUTE) ? SOC_SPU_PERM_EXECUTE : 0);
}

/* Chip memory: non-secure by attribution and allowed by every SPU region
 * the range touches. Flash and the information pages take no plain
 * stores. */
bool check_chip(uint32_t addr, uint32_t len, uint32_t access) {
  if (!tfm_core_range_nonsecure(addr, len)) {
    return false;
  }
  bool flash = soc_addr_in_flash(addr);
  bool ram = addr >= SOC_RAM_BASE && addr < SOC_RAM_BASE + SOC_RAM_SIZE;
  if (!flash && !ram) {
    return false;
  }
  if (flash && (access & TFM_HAL_ACCESS_WRITE)) {
    return false;
  }
  uint32_t step = flash ? SOC_SPU_FLASH_REGION_SIZE : SOC_SPU_RAM_REGION_SIZE;
  uint32_t need = spu_rights(access);
  uint64_t end = static_cast<uint64_t>(addr) + len;
  for (uint64_t a = addr; a < end; a = (a / step + 1) * step) {
    uint32_t perm = flash ? tfm_core_spu_flash_perm(static_cast<uint32_t>(a)) : tfm_core_spu_ram_perm(static_cast<uint32_t>(a));
    if ((perm & need) != need) {
      return false;
    }
  }
  return true;
}

bool check_host(uintptr_t start, uintptr_t end, uint32_t access) {
  segment_query q{start, end, reinterpret_cast<uintptr_t>(&check_chip), false, false, false, 0};
  dl_iterate_phdr(segment_cb, &q);
  if (!q.found) {
    /* Heap and stacks: non-secure RAM, never code. */
    return !(access & TFM_HAL_ACCESS_EXECUTE);
  }
  if (q.secure || !q.contained) {
    return false;
  }
  if ((access & TFM_HAL_ACCESS_READ) && !(q.flags & PF_R)) {
    return false;
  }
  if ((access & TFM_HAL_ACCESS_WRITE) && !(q.flags & PF_W)) {
    return false;
  }
  return !(access & TFM_HAL_ACCESS_EXECUTE) || (q.flags & PF_X);
}

}  // namespace
}  // namespace tfm::mem

bool tfm_hal_memory_check(const void *p, size_t len, uint32_t access) {
  using namespace tfm::mem;
  auto start = reinterpret_cast<uintptr_t>(p);
  if (p == nullptr || len == 0 || start + len < start || access == 0) {
    return false;
  }
  uint32_t chip = soc_chip_addr(p);
  if (chip != 0 || p == soc_host_ptr(SOC_FLASH_BASE)) {
    /* The whole range must lie in the same chip block. */
    const auto *last = static_cast<const uint8_t *>(p) + len - 1;
    if (soc_chip_addr(last) != chip + len - 1) {
      return false;
    }
    return check_chip(chip, static_cast<uint32_t>(len), access);
  }
  return check_host(start, start + len, access);
}
