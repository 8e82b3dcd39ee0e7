/*
 * The flash and UICR/OTP store: each a file mapped twice, read-only for
 * the firmware's view and writable for the flash controller, so every word
 * the controller programs is in the file at once and nothing else writes
 * it. Also the power-cut injection and the refusal record.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "chip_internal.h"

namespace soc {
namespace {

struct store {
  uint32_t size;
  int fd = -1;
  uint8_t *ro = nullptr; /* fixed address for the chip's lifetime */
  uint8_t *rw = nullptr;
};

store g_flash{SOC_FLASH_SIZE};
store g_otp{SOC_UICR_SIZE};

uint32_t g_ops;
uint32_t g_refused;
soc_flash_refusal g_last_refusal;
uint32_t g_cut_left;
soc_power_cut_mode g_cut_mode;
bool g_power_lost;
bool g_op_cuts; /* the operation in progress is the one the cut hits */
soc_power_cut_handler_t g_cut_handler;
void *g_cut_ctx;
soc_flash_op_observer_t g_observer;
void *g_observer_ctx;

/* Fills the file with erased bytes from its current size up to size.
 * 0 or a negative errno. */
int extend_erased(int fd, uint32_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return -errno;
  }
  static uint8_t ff[4096];
  std::memset(ff, 0xFF, sizeof(ff));
  for (off_t at = st.st_size; at < static_cast<off_t>(size);) {
    size_t n = std::min<off_t>(sizeof(ff), size - at);
    ssize_t w = pwrite(fd, ff, n, at);
    if (w <= 0) {
      return w < 0 ? -errno : -EIO;
    }
    at += w;
  }
  return 0;
}

/* Maps fd into s, the read-only view at its fixed address. Invoked with the
 * chip lock held; 0 or a negative errno (s unchanged on failure). */
int map_store(store &s, int fd) {
  if (int err = extend_erased(fd, s.size); err != 0) {
    return err;
  }
  void *rw = mmap(nullptr, s.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (rw == MAP_FAILED) {
    return -errno;
  }
  void *ro = mmap(s.ro, s.size, PROT_READ, MAP_SHARED | (s.ro != nullptr ? MAP_FIXED : 0), fd, 0);
  if (ro == MAP_FAILED) {
    int err = -errno;
    munmap(rw, s.size);
    return err;
  }
  if (s.rw != nullptr) {
    msync(s.rw, s.size, MS_SYNC);
    munmap(s.rw, s.size);
  }
  if (s.fd >= 0) {
    close(s.fd);
  }
  s.fd = fd;
  s.rw = static_cast<uint8_t *>(rw);
  s.ro = static_cast<uint8_t *>(ro);
  return 0;
}

/* A fresh unnamed erased file for s. Invoked with the chip lock held. */
int map_anonymous(store &s) {
  const char *dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/soc-flash-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) {
    return -errno;
  }
  unlink(path.c_str());
  int err = map_store(s, fd);
  if (err != 0) {
    close(fd);
  }
  return err;
}

int attach(store &s, const char *path) {
  chip_ensure();
  chip_lock lock;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return -errno;
  }
  int err = map_store(s, fd);
  if (err != 0) {
    close(fd);
  }
  return err;
}

/* Store and offset for a flash or UICR address, or nullptr. */
store *store_for(uint32_t addr, uint32_t *off) {
  if (soc_addr_in_flash(addr)) {
    *off = addr - SOC_FLASH_BASE;
    return &g_flash;
  }
  if (soc_addr_in_uicr(addr)) {
    *off = addr - SOC_UICR_BASE;
    return &g_otp;
  }
  return nullptr;
}

}  // namespace

void create_flash(void) {
  if (map_anonymous(g_flash) != 0 || map_anonymous(g_otp) != 0) {
    std::perror("soc: flash store");
    std::abort();
  }
}

const uint8_t *flash_view(void) { return g_flash.ro; }
const uint8_t *otp_view(void) { return g_otp.ro; }

void flash_store_word(uint32_t addr, uint32_t value, bool torn) {
  uint32_t off;
  store *s = store_for(addr, &off);
  auto *w = reinterpret_cast<uint32_t *>(s->rw + off);
  uint32_t v = torn ? (value | 0xFFFF0000u) : value;
  __atomic_and_fetch(w, v, __ATOMIC_SEQ_CST);
}

void flash_store_erase_page(uint32_t addr, bool torn) {
  uint32_t page = addr & ~(SOC_FLASH_PAGE_SIZE - 1);
  std::memset(g_flash.rw + page, 0xFF, torn ? SOC_FLASH_PAGE_SIZE / 2 : SOC_FLASH_PAGE_SIZE);
}

bool flash_op_begin(bool *torn, uint32_t chip_addr, bool erase) {
  *torn = false;
  g_op_cuts = false;
  if (g_power_lost) {
    flash_refuse(SOC_FLASH_REFUSED_POWER);
    return false;
  }
  g_ops++;
  if (g_observer != nullptr) {
    g_observer(g_observer_ctx, chip_addr, erase);
  }
  if (g_cut_left != 0 && --g_cut_left == 0) {
    g_op_cuts = true;
    *torn = g_cut_mode == SOC_POWER_CUT_DURING;
  }
  return true;
}

void flash_op_end(void) {
  if (!g_op_cuts) {
    return;
  }
  g_op_cuts = false;
  g_power_lost = true;
  if (g_cut_handler != nullptr) {
    chip_defer([h = g_cut_handler, ctx = g_cut_ctx] { h(ctx); });
  }
}

void flash_refuse(soc_flash_refusal why) {
  g_refused++;
  g_last_refusal = why;
}

void flash_reset(void) {
  g_ops = 0;
  g_refused = 0;
  g_last_refusal = SOC_FLASH_REFUSED_NONE;
  g_cut_left = 0;
  g_power_lost = false;
  g_op_cuts = false;
}

}  // namespace soc

using namespace soc;

int soc_flash_attach(const char *path) { return attach(g_flash, path); }
int soc_otp_attach(const char *path) { return attach(g_otp, path); }

void soc_flash_detach(void) {
  chip_ensure();
  chip_lock lock;
  if (map_anonymous(g_flash) != 0 || map_anonymous(g_otp) != 0) {
    std::perror("soc: flash store");
    std::abort();
  }
}

int soc_flash_program(uint32_t addr, const void *data, uint32_t len) {
  chip_ensure();
  chip_lock lock;
  uint32_t off;
  store *s = store_for(addr, &off);
  if (s == nullptr || len > s->size - off) {
    return -EINVAL;
  }
  auto src = static_cast<const uint8_t *>(data);
  for (uint32_t i = 0; i < len; i++) {
    s->rw[off + i] &= src[i];
  }
  return 0;
}

int soc_flash_erase_range(uint32_t addr, uint32_t len) {
  chip_ensure();
  chip_lock lock;
  uint32_t off;
  store *s = store_for(addr, &off);
  if (s == nullptr || len > s->size - off) {
    return -EINVAL;
  }
  uint32_t start = off & ~(SOC_FLASH_PAGE_SIZE - 1);
  uint32_t end = (off + len + SOC_FLASH_PAGE_SIZE - 1) & ~(SOC_FLASH_PAGE_SIZE - 1);
  std::memset(s->rw + start, 0xFF, end - start);
  return 0;
}

uint32_t soc_flash_op_count(void) {
  chip_ensure();
  chip_lock lock;
  return g_ops;
}

uint32_t soc_flash_refused_count(void) {
  chip_ensure();
  chip_lock lock;
  return g_refused;
}

soc_flash_refusal soc_flash_last_refusal(void) {
  chip_ensure();
  chip_lock lock;
  return g_last_refusal;
}

void soc_flash_power_cut(uint32_t n, soc_power_cut_mode mode) {
  chip_ensure();
  chip_lock lock;
  g_cut_left = n;
  g_cut_mode = mode;
}

void soc_flash_set_op_observer(soc_flash_op_observer_t observer, void *ctx) {
  g_observer = observer;
  g_observer_ctx = ctx;
}

void soc_flash_set_power_cut_handler(soc_power_cut_handler_t handler, void *ctx) {
  chip_ensure();
  chip_lock lock;
  g_cut_handler = handler;
  g_cut_ctx = ctx;
}

bool soc_flash_power_lost(void) {
  chip_ensure();
  chip_lock lock;
  return g_power_lost;
}

void soc_flash_power_restore(void) {
  chip_ensure();
  chip_lock lock;
  g_power_lost = false;
}
