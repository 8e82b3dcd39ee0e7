/*
 * The flash controller model: its mode registers, READY / READYNEXT with
 * an optional busy time, and the programming of flash and UICR words that
 * every write of a flash or UICR address becomes.
 */
#include "chip_internal.h"
#include "soc/regs/nvmc.h"
#include "soc/regs/spu.h"

namespace soc {
namespace {

constexpr uint32_t kReady = 0x400;
constexpr uint32_t kReadyNext = 0x408;
constexpr uint32_t kConfig = 0x504;
constexpr uint32_t kConfigNs = 0x584;

// Flash writes arrive through program(), which picks write, erase or refusal from the mode
// registers. Busy time is counted in status reads, not in time: a finished operation loads the
// counters and firmware's polling runs them down.
class nvmc_block : public block {
 public:
  nvmc_block() : block("NVMC", 0x1000, -1) {}

  uint32_t read(uint32_t off, const bus_access &a) override {
    switch (off) {
      case kReady:
        // With a count of 2, two reads return 0 and the third returns ready. READY and READYNEXT
        // count down separately.
        return poll(busy_ready_) ? SOC_NVMC_READY_READY : 0;
      case kReadyNext:
        return poll(busy_next_) ? SOC_NVMC_READYNEXT_READY : 0;
      case kConfig:
        // The secure mode register reads 0 to a non-secure master, and its writes to it are
        // dropped without an error.
        return a.secure ? config_ : 0;
      case kConfigNs:
        return config_ns_;
      default:
        return block::read(off, a);
    }
  }

  void write(uint32_t off, uint32_t value, const bus_access &a) override {
    switch (off) {
      case kReady:
      case kReadyNext:
        return;
      case kConfig:
        if (a.secure) {
          config_ = value & SOC_NVMC_CONFIG_MASK;
        }
        return;
      case kConfigNs:
        config_ns_ = value & SOC_NVMC_CONFIG_MASK;
        return;
      default:
        block::write(off, value, a);
    }
  }

  void reset() override {
    block::reset();
    config_ = config_ns_ = SOC_NVMC_CONFIG_REN;
    busy_ready_ = busy_next_ = 0;
    next_polls_ = ready_polls_ = 0;
  }

  /* A write of a flash or UICR word by a secure or non-secure master. */
  void program(uint32_t addr, uint32_t value, bool secure) {
    // A secure master uses CONFIG unless that is still read-only, then falls back to CONFIGNS.
    // With CONFIG at REN and CONFIGNS at WEN, a secure write is therefore programmed.
    uint32_t mode = config_ns_;
    if (secure && config_ != SOC_NVMC_CONFIG_REN) {
      mode = config_;
    }
    if (mode == SOC_NVMC_CONFIG_WEN) {
      write_word(addr, value, secure);
    } else if (mode == SOC_NVMC_CONFIG_EEN) {
      erase(addr, value, secure);
    } else {
      flash_refuse(SOC_FLASH_REFUSED_MODE);
    }
  }

  // Sets the counts loaded by later operations; a busy time already running is not changed.
  void set_busy(uint32_t next, uint32_t ready) {
    next_polls_ = next;
    ready_polls_ = ready;
  }

 private:
  /* Counts down a busy time by one read; true when ready. */
  static bool poll(uint32_t &busy) {
    if (busy == 0) {
      return true;
    }
    busy--;
    return false;
  }

  /* SPU and security check of a write or erase at addr. */
  static bool allowed(uint32_t addr, bool secure) {
    // UICR is outside the SPU's flash regions, so security alone decides.
    if (soc_addr_in_uicr(addr)) {
      return secure;
    }
    uint32_t perm = spu_flash_perm_locked(addr);
    // The region must permit writes to either master; a non-secure one also needs the region to be
    // non-secure.
    return (perm & SOC_SPU_PERM_WRITE) && (secure || !(perm & SOC_SPU_PERM_SECATTR));
  }

  void write_word(uint32_t addr, uint32_t value, bool secure) {
    // A word write waits only for READYNEXT, so it may follow another while READY is still low; an
    // erase waits for READY.
    if (busy_next_ != 0) {
      flash_refuse(SOC_FLASH_REFUSED_BUSY);
      return;
    }
    if (!allowed(addr, secure)) {
      flash_refuse(SOC_FLASH_REFUSED_PROTECTED);
      // A protection refusal also sets the SPU's flash access-error event; the other refusals do
      // not.
      spu_flash_access_error_locked();
      return;
    }
    bool torn;
    // When begin declines, nothing is stored, no busy time starts and flash_op_end() is not
    // called.
    if (!flash_op_begin(&torn, addr, false)) {
      return;
    }
    flash_store_word(addr, value, torn);
    flash_op_end();
    busy_next_ = next_polls_;
    busy_ready_ = ready_polls_;
  }

  void erase(uint32_t addr, uint32_t value, bool secure) {
    if (soc_addr_in_uicr(addr)) {
      flash_refuse(SOC_FLASH_REFUSED_OTP_ERASE);
      return;
    }
    // An erase is requested by writing the erased value to the first word of a page; an address 4
    // bytes into the page is refused.
    if (value != SOC_FLASH_ERASED_WORD || (addr % SOC_FLASH_PAGE_SIZE) != 0) {
      flash_refuse(SOC_FLASH_REFUSED_ALIGN);
      return;
    }
    if (busy_ready_ != 0) {
      flash_refuse(SOC_FLASH_REFUSED_BUSY);
      return;
    }
    if (!allowed(addr, secure)) {
      flash_refuse(SOC_FLASH_REFUSED_PROTECTED);
      spu_flash_access_error_locked();
      return;
    }
    bool torn;
    if (!flash_op_begin(&torn, addr, true)) {
      return;
    }
    flash_store_erase_page(addr, torn);
    flash_op_end();
    // An erase loads only the READY count.
    busy_ready_ = ready_polls_;
  }

  uint32_t config_ = 0, config_ns_ = 0;
  uint32_t busy_ready_ = 0, busy_next_ = 0;
  uint32_t next_polls_ = 0, ready_polls_ = 0;
};

nvmc_block *g_nvmc;

}  // namespace

void create_nvmc(void) {
  g_nvmc = new nvmc_block();
  bus_attach_periph(g_nvmc, SOC_ID_NVMC, kBusNs | kBusS);
}

// The caller holds the chip lock. Alignment is tested before the mode, so a misaligned address is
// refused as such even in read-only mode.
void nvmc_program_locked(uint32_t addr, uint32_t value, bool secure) {
  if ((addr & 3) != 0) {
    flash_refuse(SOC_FLASH_REFUSED_ALIGN);
    return;
  }
  g_nvmc->program(addr, value, secure);
}

}  // namespace soc

void soc_nvmc_set_busy_polls(uint32_t next_polls, uint32_t ready_polls) {
  soc::chip_ensure();
  soc::chip_lock lock;
  soc::g_nvmc->set_busy(next_polls, ready_polls);
}
