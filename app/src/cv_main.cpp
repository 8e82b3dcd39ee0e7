/*
 * Start-up and work queues: the application's two work queues, the
 * start-up step that brings the modem up (or into bootloader mode),
 * confirms an application update and announces readiness, and the
 * application's hooks into the modem library (start-up log, modem fault
 * recovery, modem update result). The entry main() lives in main.cpp.
 */
#include "cv_main.h"

#include "boot/boot_control.h"
#include "cv_at_fota.h"
#include "cv_at_dfu.h"
#include "cv_at_host.h"
#include "cv_init_prio.h"
#include "cv_log.h"
#include "cv_settings.h"
#include "cv_uart_handler.h"
#include "rtos/log.h"
#include "soc/regs/clock_power.h"

LOG_MODULE_REGISTER(cv_main, LOG_LEVEL_DBG);

k_work_q cv_work_q;
k_work_q cv_blocking_work_q;
K_THREAD_STACK_DEFINE(cv_blocking_work_q_stack, CV_BLOCKING_WORK_Q_STACK_SIZE);
const k_work_queue_config cv_work_q_config = {"cv_work_q", false, true};
const k_work_queue_config cv_blocking_work_q_config = {"cv_blocking_wq", false, false};

bool cv_init_failed;
bool cv_bootloader_mode_requested;
bool cv_bootloader_mode_enabled;
uint8_t cv_modem_init_eio_retry_count;

VLK_MODEM_LIB_ON_INIT(lwm2m_init_hook, on_modem_lib_init, nullptr);
VLK_MODEM_LIB_ON_DFU_RES(main_dfu_hook, on_modem_dfu_res, nullptr);

namespace {

vlk_modem_fault_info modem_fault_info;
K_WORK_DEFINE(modem_failure_work, on_modem_failure);

constexpr int kDfuApplied = 0x5500001;
constexpr int kDfuFatalA = 0x4400001;
constexpr int kDfuFatalB = 0x4400002;
constexpr int kDfuFailedA = 0x4400003;
constexpr int kDfuFailedB = 0x4400004;
constexpr int kDfuPostponed = 0x4400005;

/* Empties the UART transmit ring and the log, then reboots cold. */
[[noreturn]] void reboot_with_flush() {
  cv_uart_tx_flush();
  cv_log_flush();
  k_msleep(100);
  sys_reboot(SYS_REBOOT_COLD);
}

/* Logs the reset reason and clears it. */
void reset_reason_take() {
  const soc_reg_t reg = SOC_CLOCK_POWER_NS.RESETREAS();
  const uint32_t reason = reg.read();
  reg.write(SOC_POWER_RESETREAS_ALL);
  LOG_INF("Reset reason: 0x%08x", reason);
}

/* The modem update result of this start, for the report (only for a
 * modem update of "#XFOTA"). */
int32_t mfw_result_this_start;

void mfw_result_record(int dfu_res) {
  if (cv_fota_type != CV_FOTA_TYPE_MFW) {
    return;
  }
  mfw_result_this_start = dfu_res;
  cv_fota_stage = dfu_res == kDfuPostponed ? FOTA_STAGE_ACTIVATE : FOTA_STAGE_COMPLETE;
  cv_fota_status = dfu_res == kDfuApplied ? FOTA_STATUS_OK : FOTA_STATUS_ERROR;
  cv_fota_info = dfu_res == kDfuApplied ? 0 : dfu_res;
}

/* Before a reboot forced by the modem start: keeps this start's modem
 * update result, which lives only in RAM, for the next start. */
void mfw_result_keep() {
  if (mfw_result_this_start != 0) {
    cv_fota_mfw_result = mfw_result_this_start;
    (void)cv_settings_fota_mfw_result_save();
  }
}

/* After a good modem start: a kept result that this start did not
 * replace is reported now; the kept copy goes either way. */
void mfw_result_restore() {
  if (cv_fota_mfw_result == 0) {
    return;
  }
  if (mfw_result_this_start == 0) {
    mfw_result_record(cv_fota_mfw_result);
  }
  cv_fota_mfw_result = 0;
  (void)cv_settings_fota_mfw_result_save();
}

/* Settles a trial run of a new application image. A downloaded update
 * that finds no swap at all is decided by what runs: a version above the
 * one before the update means the new image runs, confirmed already (the
 * power went before its result was reported); otherwise it was refused by
 * the bootloader or reverted, and is reported as failed too, so that its
 * stored type does not linger. */
void app_image_check() {
  const int swap = mcuboot_swap_type();
  if (swap == BOOT_SWAP_TYPE_NONE) {
    if (cv_fota_type == CV_FOTA_TYPE_APP) {
      if (cv_fota_app_version_raised()) {
        cv_fota_status = FOTA_STATUS_OK;
        cv_fota_info = 0;
      } else {
        LOG_WRN("Application update not installed");
        cv_fota_status = FOTA_STATUS_ERROR;
        cv_fota_info = swap;
      }
      cv_fota_stage = FOTA_STAGE_COMPLETE;
    }
    return;
  }
  int confirm = 0;
  if (swap == BOOT_SWAP_TYPE_REVERT) {
    confirm = boot_write_img_confirmed_multi(0);
    LOG_INF("Image confirmed: %d", confirm);
  }
  if (cv_fota_type != CV_FOTA_TYPE_APP) {
    return;
  }
  if (swap == BOOT_SWAP_TYPE_REVERT) {
    cv_fota_status = confirm == 0 ? FOTA_STATUS_OK : FOTA_STATUS_ERROR;
    cv_fota_info = confirm;
  } else {
    cv_fota_status = FOTA_STATUS_ERROR;
    cv_fota_info = swap;
  }
  cv_fota_stage = FOTA_STAGE_COMPLETE;
}

/* Starts the modem in bootloader mode; returns only when the request could
 * not be cleared (start-up then goes on in normal mode). */
bool bootloader_mode_start() {
  if (bootloader_mode_request(false) != 0) {
    LOG_ERR("Bootloader mode flag clear failed, starting in normal mode");
    return false;
  }
  int err = vlk_modem_lib_bootloader_init();
  if (err) {
    LOG_ERR("Failed to initialize bootloader mode: %d", err);
    reboot_with_flush();
  }
  LOG_INF("Bootloader mode active");
  urc_send("Bootloader mode ready\r\n");
  cv_bootloader_mode_enabled = true;
  return true;
}

}  // namespace

int init_cv_work_q(void) {
  cv_init_failed = false;
  cv_bootloader_mode_enabled = false;
  mfw_result_this_start = 0;
  k_work_init(&modem_failure_work, on_modem_failure);
  k_work_queue_init(&cv_work_q);
  k_work_queue_init(&cv_blocking_work_q);
  return 0;
}
SYS_INIT(init_cv_work_q, PRE_KERNEL_1, CV_INIT_PRIO_WORK_Q);

int cv_main(void) {
  reset_reason_take();

  if (cv_bootloader_mode_requested && bootloader_mode_start()) {
    return 0;
  }

  int ret = vlk_modem_lib_init();
  if (ret) {
    LOG_ERR("Modem library init failed: %d", ret);
    if (ret == -EIO) {
      /* A reboot helps only when the next start knows it is a retry (or
       * has the bootloader-mode request): with a store that cannot take
       * it, every start would end the same way, and the module would
       * reboot for ever. It stays up instead and reports the failed start. */
      int err;
      if (cv_modem_init_eio_retry_count == 0) {
        cv_modem_init_eio_retry_count = 1;
        LOG_WRN("Rebooting %u/%u, requesting bootloader mode", 1u, 1u);
        err = cv_settings_modem_eio_retried_save();
      } else {
        cv_modem_init_eio_retry_count = 0;
        cv_settings_modem_eio_retried_save();
        LOG_ERR("Full modem firmware update required");
        err = bootloader_mode_request(true);
      }
      if (err) {
        LOG_ERR("Modem start retry state not saved (%d), not rebooting", err);
        urc_send("INIT ERROR\r\n");
        return ret;
      }
      mfw_result_keep();
      reboot_with_flush();
    }
    if (ret != -EAGAIN) {
      return ret;
    }
  } else if (cv_modem_init_eio_retry_count == 1) {
    cv_modem_init_eio_retry_count = 0;
    cv_settings_modem_eio_retried_save();
  }

  mfw_result_restore();
  cv_fota_mcuboot_bl_boot_check();
  app_image_check();
  urc_send(cv_init_failed ? "INIT ERROR\r\n" : "Ready\r\n");
  cv_fota_post_process();
  LOG_INF("Corvane");
  return ret;
}
SYS_INIT(cv_main, APPLICATION, CV_INIT_PRIO_MAIN);

void on_modem_lib_init(int ret, void *) { LOG_INF("lib_modem init: %d", ret); }

void vlk_modem_fault_handler(const vlk_modem_fault_info *fault_info) {
  modem_fault_info.reason = fault_info->reason;
  modem_fault_info.program_counter = fault_info->program_counter;
  k_work_submit_to_queue(&cv_work_q, &modem_failure_work);
}

void on_modem_failure(k_work *) {
  modem_pipe *pipe = cv_at_host_get_urc_pipe();
  memfault_trace_event_with_log_capture(kMfltTraceReasonUser_modem_fault, "Modem fault: reason=0x%x pc=0x%x",
                                        modem_fault_info.reason, modem_fault_info.program_counter);
  urc_send_to(pipe, "\r\n#XMODEM: FAULT,0x%x,0x%x\r\n", modem_fault_info.reason, modem_fault_info.program_counter);
  int err = vlk_modem_lib_shutdown();
  urc_send_to(pipe, "\r\n#XMODEM: SHUTDOWN,%d\r\n", err);
  err = vlk_modem_lib_init();
  urc_send_to(pipe, "\r\n#XMODEM: INIT,%d\r\n", err);
}

void on_modem_dfu_res(int dfu_res, void *) {
  switch (dfu_res) {
    case kDfuApplied:
      LOG_INF("Modem update OK, running new firmware");
      break;
    case kDfuPostponed:
      LOG_ERR("Modem update postponed, low voltage");
      break;
    case kDfuFailedA:
    case kDfuFailedB:
      LOG_ERR("Modem update failed: 0x%x, running old firmware", dfu_res);
      break;
    case kDfuFatalA:
    case kDfuFatalB:
      LOG_ERR("Fatal modem update error: 0x%x", dfu_res);
      break;
    default:
      LOG_ERR("Unhandled DFU result: 0x%x", dfu_res);
      break;
  }
  mfw_result_record(dfu_res);
}
