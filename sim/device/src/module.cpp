/*
 * One run of the simulated module: attaches the flash and OTP files,
 * restores what the last run left (RAM, reset reason), connects the DTR/RI
 * pins to the supervisor's shared state, loads the firmware images and
 * runs them from reset: the boot chain (each image found by the vector
 * table a bootloader's jump names), or the application image directly. A reset, System OFF, fatal error or flash
 * power cut ends the process with its sim_exit code.
 */
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/coverage.h"
#include "sim/image.h"
#if __has_include("sim/uart.h")
#include "sim/uart.h"
#define SIM_HAVE_UART 1
#endif
#if __has_include("sim_modem/modem.h")
#include "sim_modem/modem.h"
#include "sim_modem/identity.h"
#include "sim_modem/sock.h"
#include "sim_modem/dfu.h"
#include "sim_modem/gnss.h"
#include "sim_modem/bootloader.h"
#define SIM_HAVE_MODEM 1
#endif
#include "sim/module.h"
#include "soc/chip.h"
#include "soc/regs/clock_power.h"
#include "soc/regs/core.h"

namespace {

constexpr uint32_t kRetainedMagic = 0x52455431;  // "RET1"
constexpr uint32_t kDtrPin = 31;
constexpr uint32_t kRiPin = 30;

sim_retained *g_retained;

struct loaded_image {
  std::string path;
  const sim_image_exports *exports;
  sim_image_heap_use_fn heap_use;  // null when the image reports none
};
std::vector<loaded_image> g_images;

/* Loads an image; null (after a message) when it is not one. */
const sim_image_exports *load_image(const std::string &path) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "corvane-sim: cannot load image %s: %s\n", path.c_str(), dlerror());
    return nullptr;
  }
  auto *exports = static_cast<const sim_image_exports *>(dlsym(handle, SIM_IMAGE_EXPORTS_SYMBOL));
  if (!exports || exports->magic != SIM_IMAGE_MAGIC) {
    std::fprintf(stderr, "corvane-sim: %s is not a firmware image\n", path.c_str());
    return nullptr;
  }
  g_images.push_back(
      {path, exports, reinterpret_cast<sim_image_heap_use_fn>(dlsym(handle, SIM_IMAGE_HEAP_USE_SYMBOL))});
  sim_coverage_add_image(handle);
  return exports;
}

/* Code address resolver over every loaded image's export table. */
void *resolve_code(uint32_t chip_addr) {
  for (const loaded_image &img : g_images) {
    for (uint32_t i = 0; i < img.exports->num_symbols; i++) {
      if ((img.exports->symbols[i].chip_addr & ~1u) == chip_addr) {
        return img.exports->symbols[i].host_fn;
      }
    }
  }
  return nullptr;
}

uint32_t flash_word(uint32_t addr) {
  uint32_t v = 0;
  if (const void *p = soc_host_ptr(addr)) {
    std::memcpy(&v, p, 4);
  }
  return v;
}

/* Runs the chain from reset: the image at VTOR, then wherever it jumps. */
int run_chain(const sim_image_boot_args &args) {
  uint32_t vtor = SOC_SCS.VTOR().read();
  uint32_t target = flash_word(vtor + 4);
  for (;;) {
    const sim_image_exports *next = nullptr;
    for (const loaded_image &img : g_images) {
      if (img.exports->vector_table == vtor) {
        next = img.exports;
      }
    }
    if (next == nullptr || flash_word(vtor + 4) != target) {
      std::fprintf(stderr, "corvane-sim: no image with its vector table at 0x%x (reset vector 0x%x)\n", vtor,
                   target);
      return SIM_EXIT_NO_IMAGE;
    }
    next->reset(&args);
    if (!soc_core_branch_take(&target)) {
      return SIM_EXIT_RETURNED;
    }
    vtor = SOC_SCS.VTOR().read();
  }
}

std::string g_heap_report;

/* Appends the memory use of the run to the heap report file: a line
 * "<image>\t<heap>\t<configured size>\t<peak>" per heap or buffer of each
 * loaded image that reports them, and the modem's receive region. */
void write_heap_report() {
  std::FILE *f = std::fopen(g_heap_report.c_str(), "a");
  if (f == nullptr) {
    return;
  }
  for (const loaded_image &img : g_images) {
    if (img.heap_use == nullptr) {
      continue;
    }
    sim_heap_use use[32];
    const uint32_t n = img.heap_use(use, 32);
    for (uint32_t i = 0; i < n; i++) {
      std::fprintf(f, "%s\t%s\t%u\t%u\n", img.exports->name, use[i].name, use[i].size, use[i].peak);
    }
  }
#ifdef SIM_HAVE_MODEM
  const sim_modem_rx_usage rx = sim_modem_rx_usage_get();
  std::fprintf(f, "modem\tmodem receive region\t%u\t%u\n", rx.peak_region, rx.peak);
#endif
  std::fclose(f);
}

/* Saves what outlives the reset and ends the process. */
void end_run(int exit_code, uint32_t next_resetreas) {
  /* A flash power cut ends the run under the chip lock, which the modem
   * core's counters must not wait behind: no report then. */
  if (!g_heap_report.empty() && exit_code != SIM_EXIT_POWER_CUT) {
    write_heap_report();
  }
  if (g_retained) {
    std::memcpy(g_retained->ram, soc_host_ptr(SOC_RAM_BASE), sizeof(g_retained->ram));
    g_retained->ram_valid = 1;
    g_retained->resetreas = next_resetreas;
    g_retained->last_exit = static_cast<uint32_t>(exit_code);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  sim_coverage_dump();
  _exit(exit_code);
}

void on_reset_request(void *, uint32_t resetreas) { end_run(SIM_EXIT_REBOOT_WARM, resetreas); }

void on_system_off(void *, const soc_systemoff_snapshot *snapshot) {
  if (g_retained) {
    g_retained->off_snapshot = *snapshot;
  }
  end_run(SIM_EXIT_SYSTEM_OFF, SOC_POWER_RESETREAS_OFF);
}

/* The flash operation log of flash-cut tests. Runs under the chip lock. */
std::FILE *g_op_log;
void on_flash_op(void *, uint32_t addr, bool erase) {
  std::fprintf(g_op_log, "%u %c %x\n", g_retained ? g_retained->runs : 0u, erase ? 'E' : 'W', addr);
  std::fflush(g_op_log);
}

void on_power_cut(void *) { end_run(SIM_EXIT_POWER_CUT, SOC_POWER_RESETREAS_POWER_ON); }

void on_ri_output(void *, uint32_t pin, bool level) {
  if (pin == kRiPin && g_retained) {
    g_retained->ri_level = level ? 1 : 0;
  }
}

/* Follows the DTR level the supervisor drives, for the life of the run. Host thread. */
void pin_follower() {
  int last = -1;
  for (;;) {
    /* The sequence number is read before the level: what it reports as
     * applied is on the pin. */
    const int32_t seq = __atomic_load_n(&g_retained->dtr_seq, __ATOMIC_ACQUIRE);
    int level = g_retained->dtr_level;
    if (level != last) {
      soc_gpio_input_set(kDtrPin, level != 0);
      last = level;
    }
    __atomic_store_n(&g_retained->dtr_applied_seq, seq, __ATOMIC_RELEASE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

/* For the images (weak references there): the loaded image behind a vector
 * table, and the host code behind a chip code address. Weak here so that a
 * test program can stand in with its own. */
extern "C" __attribute__((weak)) const sim_image_exports *sim_device_image_at(uint32_t vector_table) {
  for (const loaded_image &img : g_images) {
    if (img.exports->vector_table == vector_table) {
      return img.exports;
    }
  }
  return nullptr;
}

extern "C" __attribute__((weak)) void *sim_device_code_at(uint32_t chip_addr) { return resolve_code(chip_addr); }

extern "C" __attribute__((visibility("default"))) void sim_device_reset(int type, int code) {
  int exit_code = SIM_EXIT_REBOOT_WARM;
  if ((code & RTOS_EXIT_FATAL) == RTOS_EXIT_FATAL && code != RTOS_EXIT_REBOOT_WARM &&
      code != RTOS_EXIT_REBOOT_COLD) {
    exit_code = SIM_EXIT_FATAL;
  } else if (type == SYS_REBOOT_COLD) {
    exit_code = SIM_EXIT_REBOOT_COLD;
  }
  end_run(exit_code, SOC_POWER_RESETREAS_SREQ);
}

sim_retained *sim_retained_create() {
  void *p = mmap(nullptr, sizeof(sim_retained), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return nullptr;
  }
  auto *r = static_cast<sim_retained *>(p);
  std::memset(r, 0, sizeof(*r));
  r->magic = kRetainedMagic;
  r->resetreas = SOC_POWER_RESETREAS_POWER_ON;  /* the first start is a power-up */
  r->dtr_level = 1;  // pulled up: deasserted until a host drives it
  r->ri_level = -1;
  return r;
}

int sim_module_run(const sim_module_config &cfg) {
  sim_coverage_run_started();
  g_retained = cfg.retained;
  g_heap_report = cfg.heap_report;
  if (!cfg.flash_path.empty() && soc_flash_attach(cfg.flash_path.c_str()) < 0) {
    std::fprintf(stderr, "corvane-sim: cannot open flash file %s\n", cfg.flash_path.c_str());
    return SIM_EXIT_SETUP_FAILED;
  }
  if (!cfg.otp_path.empty() && soc_otp_attach(cfg.otp_path.c_str()) < 0) {
    std::fprintf(stderr, "corvane-sim: cannot open OTP file %s\n", cfg.otp_path.c_str());
    return SIM_EXIT_SETUP_FAILED;
  }
  if (g_retained) {
    if (g_retained->ram_valid) {
      std::memcpy(soc_host_ptr(SOC_RAM_BASE), g_retained->ram, sizeof(g_retained->ram));
    }
    soc_power_resetreas_set(g_retained->resetreas);
    g_retained->runs++;
  }
  soc_set_reset_handler(on_reset_request, nullptr);
  soc_power_set_systemoff_handler(on_system_off, nullptr);
  soc_gpio_set_output_observer(on_ri_output, nullptr);
  const bool cut_run = cfg.flash_power_cut_run == 0 || (g_retained && g_retained->runs == cfg.flash_power_cut_run);
  if (cfg.flash_power_cut_after && cut_run) {
    soc_flash_set_power_cut_handler(on_power_cut, nullptr);
    soc_flash_power_cut(cfg.flash_power_cut_after,
                        cfg.flash_power_cut_during ? SOC_POWER_CUT_DURING : SOC_POWER_CUT_AFTER);
  }
  if (!cfg.flash_op_log.empty() && (g_op_log = std::fopen(cfg.flash_op_log.c_str(), "a")) != nullptr) {
    soc_flash_set_op_observer(on_flash_op, nullptr);
  }
  std::thread pins;
  if (g_retained) {
    pins = std::thread(pin_follower);
    pins.detach();
  }

#ifdef SIM_HAVE_UART
  if (cfg.uart0_fd >= 0) {
    sim_uart_attach_fd(0, cfg.uart0_fd, cfg.uart0_is_pty ? SIM_UART_PTY : SIM_UART_SOCKET);
  }
  if (cfg.uart1_fd >= 0) {
    sim_uart_attach_fd(1, cfg.uart1_fd, cfg.uart1_is_pty ? SIM_UART_PTY : SIM_UART_FILE);
  }
#endif
#ifdef SIM_HAVE_MODEM
  /* Modem sockets, with their credentials kept beside the flash file (the
   * modem's own storage); installed first, so the scenario's sections for
   * them load. */
  sim_modem_cred_path_set(cfg.flash_path.empty() ? std::string() : cfg.flash_path + ".cred");
  sim_modem_identity_path_set(cfg.flash_path.empty() ? std::string() : cfg.flash_path + ".modemid");
  sim_modem_sock_install();
  sim_modem_dfu_path_set(cfg.flash_path.empty() ? std::string() : cfg.flash_path + ".dfu");
  sim_modem_dfu_install();
  sim_modem_gnss_install();
  sim_modem_bootloader_path_set(cfg.flash_path.empty() ? std::string() : cfg.flash_path + ".fw");
  sim_modem_bootloader_install();
  if (!cfg.scenario.empty()) {
    std::string err;
    if (!sim_modem_scenario_load_file(cfg.scenario, &err)) {
      std::fprintf(stderr, "corvane-sim: scenario %s: %s\n", cfg.scenario.c_str(), err.c_str());
      return SIM_EXIT_SETUP_FAILED;
    }
  }
  sim_modem_attach();
#endif

  sim_image_boot_args args{cfg.mode};
  if (!cfg.boot_images.empty()) {
    for (const std::string &path : cfg.boot_images) {
      if (load_image(path) == nullptr) {
        return SIM_EXIT_SETUP_FAILED;
      }
    }
    soc_code_set_resolver(resolve_code);
    int rc = run_chain(args);
    end_run(rc, SOC_POWER_RESETREAS_SREQ);
    return rc;
  }
  const sim_image_exports *exports = load_image(cfg.image);
  if (exports == nullptr) {
    return SIM_EXIT_SETUP_FAILED;
  }
  soc_code_set_resolver(resolve_code);
  exports->reset(&args);
  end_run(SIM_EXIT_RETURNED, SOC_POWER_RESETREAS_SREQ);
  return SIM_EXIT_RETURNED;
}
