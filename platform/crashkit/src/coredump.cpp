/*
 * The crash kit's coredump capture: at a fatal error the storage is
 * erased, the data written as one ascending run from offset 12 and the
 * header written last, so a coredump counts only once all of it is in
 * the storage. Runs with interrupts off: no locks, no RTOS services.
 */
#include "crashkit/coredump.h"

#include <cstring>

#include "crashkit/log.h"
#include "crashkit/platform.h"
#include "rtos/kernel.h"

namespace {

/* Piece size of the ascending writes. */
constexpr size_t kWritePiece = 64;
/* Identity texts kept in the coredump. */
constexpr size_t kIdentityText = 32;

struct coredump_regs {
  uint32_t reason;
  uint32_t have_frame;
  arch_esf esf;
  int64_t uptime_ms;
  char serial[kIdentityText];
  char software_version[kIdentityText];
};

/* The coredump being written: its fixed part and the log tail. */
coredump_regs g_regs;
char g_log_tail[MEMFAULT_RAM_LOG_SIZE];

/* Writes len bytes at offset in pieces; false on the first failure. */
bool write_run(uint32_t offset, const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (len) {
    const size_t n = len < kWritePiece ? len : kWritePiece;
    if (!memfault_platform_coredump_storage_write(offset, p, n)) {
      return false;
    }
    offset += n;
    p += n;
    len -= n;
  }
  return true;
}

void copy_text(char *dst, const char *src) {
  std::memset(dst, 0, kIdentityText);
  if (src) {
    std::strncpy(dst, src, kIdentityText - 1);
  }
}

}  // namespace

size_t memfault_coredump_stored_size(void) {
  sMfltCoredumpStorageInfo info = {};
  memfault_platform_coredump_storage_get_info(&info);
  memfault_coredump_header h = {};
  if (info.size < sizeof(h) || !memfault_coredump_read(0, &h, sizeof(h))) {
    return 0;
  }
  if (h.magic != MEMFAULT_COREDUMP_MAGIC || h.version != MEMFAULT_COREDUMP_VERSION ||
      h.total_size <= sizeof(h) || h.total_size > info.size) {
    return 0;
  }
  return h.total_size;
}

bool memfault_coredump_save(unsigned int reason, const arch_esf *esf) {
  sMfltCoredumpStorageInfo info = {};
  memfault_platform_coredump_storage_get_info(&info);
  if (info.size <= MEMFAULT_COREDUMP_HEADER_SIZE + sizeof(g_regs)) {
    return false;
  }
  if (memfault_coredump_stored_size() != 0) {
    /* The earlier crash was not sent yet: keep it. */
    return false;
  }
  g_regs = {};
  g_regs.reason = reason;
  if (esf) {
    g_regs.have_frame = 1;
    g_regs.esf = *esf;
  }
  g_regs.uptime_ms = k_uptime_get();
  sMemfaultDeviceInfo dev = {};
  memfault_platform_get_device_info(&dev);
  copy_text(g_regs.serial, dev.device_serial);
  copy_text(g_regs.software_version, dev.software_version);
  size_t room = info.size - MEMFAULT_COREDUMP_HEADER_SIZE - sizeof(g_regs);
  if (room > sizeof(g_log_tail)) {
    room = sizeof(g_log_tail);
  }
  const size_t log_len = memfault_log_ram_read(g_log_tail, room);

  if (!memfault_platform_coredump_storage_erase(0, info.size)) {
    return false;
  }
  uint32_t offset = MEMFAULT_COREDUMP_HEADER_SIZE;
  if (!write_run(offset, &g_regs, sizeof(g_regs))) {
    return false;
  }
  offset += sizeof(g_regs);
  if (!write_run(offset, g_log_tail, log_len)) {
    return false;
  }
  offset += log_len;
  const memfault_coredump_header h = {MEMFAULT_COREDUMP_MAGIC, MEMFAULT_COREDUMP_VERSION, offset};
  return memfault_platform_coredump_storage_write(0, &h, sizeof(h));
}
