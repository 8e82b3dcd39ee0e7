/*
 * Modem library lifecycle: owns the library and modem states, the normal
 * and bootloader-mode starts with the update results reported at start,
 * the orderly stop and the fault report.
 */
#include "vlk_modem.h"

#include "ipc_bootloader.h"
#include "rpc.h"
#include "rtos/atomic.h"
#include "rtos/errno.h"
#include "soc/regs/clock_power.h"
#include "soc/regs/core.h"
#include "vlk_modem_internal.h"
#include "vlk_modem_os.h"

namespace {

enum library_state_t : atomic_val_t {
  LIBRARY_STATE_UNINITIALIZED = 0,
  LIBRARY_STATE_INITIALIZING = 1,
  LIBRARY_STATE_INITIALIZED = 2,
  LIBRARY_STATE_BOOTLOADER = 3,
  LIBRARY_STATE_SHUTTING_DOWN = 4,
};

constexpr uint32_t kBootloaderShmemMin = 8216;
constexpr uint32_t kPowerPollMs = 10;
constexpr int kPowerPollCount = 4800;
constexpr int32_t kPrestartDelayUs = 200;
constexpr int32_t kForceOffPulseUs = 500;

atomic_t library_state = ATOMIC_INIT(LIBRARY_STATE_UNINITIALIZED);
volatile uint32_t modem_state = VLK_MODEM_STATE_UNINITIALIZED;
vlk_modem_fault_handler_t fault_handler;

constexpr const soc_clock_power_regs &kPower = SOC_CLOCK_POWER_NS;

/* Update results after which the modem runs and is started again. */
bool update_result_restarts(uint32_t result) {
  return result == VLK_MODEM_DFU_RESULT_FAILED_A || result == VLK_MODEM_DFU_RESULT_FAILED_B ||
         result == VLK_MODEM_DFU_RESULT_APPLIED;
}

/* The end of every start: marks it over, wakes all waiters and sets the
 * library state. Starting thread; returns err. */
int start_done(int err) {
  kPower.TASKS_MODEM_STARTED().write(1);
  if (err == 0) {
    atomic_set(&library_state, LIBRARY_STATE_INITIALIZED);
    return 0;
  }
  vlk_modem_os_shutdown();
  atomic_set(&library_state, LIBRARY_STATE_UNINITIALIZED);
  return err;
}

/* Polls the modem's power status after a stop request. May sleep. */
void wait_for_power_down() {
  if (SOC_SCS.DHCSR().read() & SOC_DHCSR_C_DEBUGEN) {
    (void)vlk_modem_os_sleep(kPowerPollMs);
    return;
  }
  for (int i = 0; i < kPowerPollCount && (kPower.POWERSTATUS().read() & 1); i++) {
    (void)vlk_modem_os_sleep(kPowerPollMs);
  }
}

}  // namespace

void vlk_modem_fault_handler_set(vlk_modem_fault_handler_t handler) { fault_handler = handler; }

void vlk_modem_fault_handler_internal(uint32_t reason, uint32_t program_counter) {
  const vlk_modem_fault_info info = {reason, program_counter};
  if (fault_handler) {
    fault_handler(&info);
  }
}

void vlk_modem_state_set(vlk_modem_state state) { modem_state = state; }
bool vlk_modem_state_is_initialized(void) { return modem_state == VLK_MODEM_STATE_INITIALIZED; }
bool vlk_modem_state_is_uninitialized(void) { return modem_state == VLK_MODEM_STATE_UNINITIALIZED; }
bool vlk_modem_state_is_fault(void) { return modem_state == VLK_MODEM_STATE_FAULT; }
int vlk_modem_is_initialized(void) { return vlk_modem_state_is_initialized(); }

void modem_off(void) {
  kPower.LTEMODEM_FORCEOFF().write(1);
  vlk_modem_os_busywait(kForceOffPulseUs);
  kPower.LTEMODEM_FORCEOFF().write(0);
  kPower.LTEMODEM_STARTN().write(1);
  (void)kPower.LTEMODEM_STARTN().read();
}

int vlk_modem_platform_init(const vlk_modem_init_params *params) {
  int err = rpc_init(params);
  if (err) {
    return err;
  }
  err = rpc_clients_init();
  if (err) {
    /* The transport is up and the modem counts as initialised: take both
     * down, or the next start finds the IPC driver taken. */
    rpc_abort();
  }
  return err;
}

int vlk_modem_init(const vlk_modem_init_params *params) {
  if (!params) {
    return -EFAULT;
  }
  if (!params->fault_handler || !params->dfu_handler) {
    return -EINVAL;
  }
  if (!atomic_cas(&library_state, LIBRARY_STATE_UNINITIALIZED, LIBRARY_STATE_INITIALIZING)) {
    return -EPERM;
  }
  vlk_modem_fault_handler_set(params->fault_handler);
  vlk_modem_os_init();

  kPower.TASKS_MODEM_PRESTART().write(1);
  vlk_modem_os_busywait(kPrestartDelayUs);

  int err = vlk_modem_platform_init(params);
  if (err == 0) {
    return start_done(0);
  }
  modem_off();
  if (err < 0) {
    return start_done(err);
  }
  auto result = static_cast<uint32_t>(err);
  params->dfu_handler(result);
  if (update_result_restarts(result)) {
    err = vlk_modem_platform_init(params);
    if (err == 0) {
      return start_done(0);
    }
    modem_off();
    /* A second update result is no success either. */
    return start_done(err < 0 ? err : -EIO);
  }
  return start_done(result == VLK_MODEM_DFU_RESULT_POSTPONED ? -EAGAIN : -EIO);
}

int vlk_modem_bootloader_init(const vlk_modem_bootloader_init_params *params) {
  if (!params) {
    return -EFAULT;
  }
  if (!params->fault_handler) {
    return -EINVAL;
  }
  if (!atomic_cas(&library_state, LIBRARY_STATE_UNINITIALIZED, LIBRARY_STATE_INITIALIZING)) {
    return -EPERM;
  }
  vlk_modem_fault_handler_set(params->fault_handler);
  vlk_modem_os_init();

  int err = params->shmem.size < kBootloaderShmemMin ? -ENOMEM
                                                     : ipc_bootloader_setup(params->shmem.base, params->ipc_irq_prio);
  if (err == 0) {
    atomic_set(&library_state, LIBRARY_STATE_BOOTLOADER);
    return 0;
  }
  modem_off();
  vlk_modem_os_shutdown();
  atomic_set(&library_state, LIBRARY_STATE_UNINITIALIZED);
  return err;
}

int vlk_modem_shutdown(void) {
  if (atomic_cas(&library_state, LIBRARY_STATE_INITIALIZED, LIBRARY_STATE_SHUTTING_DOWN)) {
    rpc_clients_deinit();
    bool faulted = vlk_modem_state_is_fault();
    rpc_shutdown();
    if (!faulted) {
      wait_for_power_down();
    }
  } else if (atomic_cas(&library_state, LIBRARY_STATE_BOOTLOADER, LIBRARY_STATE_SHUTTING_DOWN)) {
    ipc_bootloader_shutdown();
  } else {
    return -EPERM;
  }
  /* Also when the modem never acknowledged the stop: waiters must see it
   * gone, or they would go back to waiting for good. */
  vlk_modem_state_set(VLK_MODEM_STATE_UNINITIALIZED);
  modem_off();
  vlk_modem_os_shutdown();
  atomic_set(&library_state, LIBRARY_STATE_UNINITIALIZED);
  return 0;
}
