/*
 * Flash write protection over the SPU: one permission register per 32 KB
 * region, written locked without write permission. A locked region keeps
 * its permissions until reset, so a read-back that differs means the region
 * was locked before with other permissions.
 */
#include "fprotect.h"

#include "rtos/errno.h"
#include "soc/regs/spu.h"

namespace {

/* Execute, read, secure, locked; write permission off. */
constexpr uint32_t kLockedReadExecute =
    SOC_SPU_PERM_EXECUTE | SOC_SPU_PERM_READ | SOC_SPU_PERM_SECATTR | SOC_SPU_PERM_LOCK;
static_assert(kLockedReadExecute == 0x115);

}  // namespace

int fprotect_area(uint32_t start, uint32_t length) {
  if (start % CONFIG_FPROTECT_BLOCK_SIZE != 0 || length % CONFIG_FPROTECT_BLOCK_SIZE != 0) {
    return -EINVAL;
  }
  const uint64_t end = (uint64_t{start} + length) / CONFIG_FPROTECT_BLOCK_SIZE;
  if (end > SOC_SPU_FLASH_REGIONS) {
    return -EINVAL;
  }
  int err = 0;
  for (uint32_t n = start / CONFIG_FPROTECT_BLOCK_SIZE; n < end; n++) {
    SOC_SPU_S.FLASHREGION_PERM(n).write(kLockedReadExecute);
    if (SOC_SPU_S.FLASHREGION_PERM(n).read() != kLockedReadExecute) {
      err = -EIO;
    }
  }
  return err;
}
