/*
 * Host-fed firmware update ("#XDFUINIT", "#XDFUWRITE", "#XDFUAPPLY"): the
 * host pushes an application or second-stage bootloader image (secondary
 * slot), a modem delta image, or a full modem image (modem bootloader
 * mode) over the AT channel, one fixed-length data-mode chunk per write.
 * Owns the persisted bootloader-mode request and full-modem segment type.
 *
 * Everything here runs on cv_work_q (command and data-mode work), so the
 * state is unlocked.
 */
#include "cv_at_dfu.h"

#include "at_cmd_custom.h"
#include "cv_at_fota.h"
#include "cv_at_host.h"
#include "cv_log.h"
#include "cv_main.h"
#include "cv_settings.h"
#include "cv_uart_handler.h"
#include "dfu/dfu_target.h"
#include "dfu/dfu_target_mcuboot.h"
#include "dfu/dfu_target_modem_delta.h"
#include "fota_download.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "vlk_modem_bootloader.h"

LOG_MODULE_REGISTER(cv_dfu, LOG_LEVEL_DBG);

xdfu_full_mfw_segment_type full_mfw_dfu_segment_type;

namespace {

constexpr uint16_t kTypeMax = DFU_TYPE_MCUBOOT_BL;
constexpr size_t kAppBufSize = 1024;
constexpr const char *kFullMfwWarning =
    "FW is programmed to modem flash in 8 kB blocks, after the first block the modem remains unusable until the "
    "update completes";

/* One chunk announced by "#XDFUWRITE". */
struct xdfu_datamode_context {
  size_t addr;
  size_t len;
};

xdfu_datamode_context xdfu_app_datamode_context;
xdfu_datamode_context xdfu_delta_mfw_datamode_context;
xdfu_datamode_context xdfu_full_mfw_datamode_context;

uint8_t xdfu_current_image_type;
uint32_t xdfu_bytes_written;
int xdfu_status;
/* The channel whose data mode writes a chunk now (none: no chunk write):
 * the chunk's address, count and status above are the one record of the
 * write, so a second channel's write is refused until this one ends. Set
 * by AT#XDFUWRITE, cleared at its data mode's end; both on cv_work_q. */
cv_at_host_ctx *xdfu_writer;

alignas(4) uint8_t app_dfu_buffer[kAppBufSize];
bool app_dfu_buffer_initialized;
/* A secondary-slot transfer was initialised and not yet applied: without
 * one, writes would land behind an image already finalised and an apply
 * would schedule whatever the slot holds. */
bool app_dfu_transfer_open;
/* A host-fed transfer of these targets was initialised since boot: before
 * that a chunk has nowhere to go at all. */
bool app_dfu_initialized;
bool delta_dfu_initialized;

/* The chunk record of a type; null for a type above the last. */
xdfu_datamode_context *datamode_context(unsigned type) {
  switch (type) {
    case DFU_TYPE_APP:
    case DFU_TYPE_MCUBOOT_BL:
      return &xdfu_app_datamode_context;
    case DFU_TYPE_DELTA_MFW:
      return &xdfu_delta_mfw_datamode_context;
    case DFU_TYPE_FULL_MFW:
      return &xdfu_full_mfw_datamode_context;
    default:
      return nullptr;
  }
}

/* The "#XDFU" line of a finished step (no leading CR LF), held until the
 * channel is idle. */
void report(unsigned type, unsigned op, int result) { urc_send("#XDFU: %u,%u,%d\r\n", type, op, result); }

/* A "#XFOTA" download holds a DFU target (the secondary slot's stream or
 * the modem's delta area with its callback): host-fed steps of any type
 * now would take it over or write into it, and mix two images. Also true
 * between an erase-done event and the next progress of a modem download,
 * when the stage is back at INIT while the download goes on. */
bool fota_download_running() {
  if (cv_fota_stage == FOTA_STAGE_DOWNLOAD || cv_fota_stage == FOTA_STAGE_DOWNLOAD_ERASE_PENDING ||
      cv_fota_stage == FOTA_STAGE_DOWNLOAD_ERASED || fota_download_is_active()) {
    LOG_ERR("FOTA download in progress, stage %d", cv_fota_stage);
    return true;
  }
  return false;
}

/* Whether type was initialised since boot. A full modem image needs no
 * init in this boot: its init reboots into bootloader mode. */
bool initialized(unsigned type) {
  switch (type) {
    case DFU_TYPE_APP:
    case DFU_TYPE_MCUBOOT_BL:
      return app_dfu_initialized;
    case DFU_TYPE_DELTA_MFW:
      return delta_dfu_initialized;
    default:
      return true;
  }
}

/* Empties the UART transmit ring and the log, then reboots cold. May sleep. */
[[noreturn]] void reboot_cold() {
  cv_uart_tx_flush();
  cv_log_flush();
  sys_reboot(SYS_REBOOT_COLD);
}

void delta_dfu_evt_handler(enum dfu_target_evt_id evt) {
  switch (evt) {
    case DFU_TARGET_EVT_ERASE_PENDING:
      LOG_INF("Delta DFU erase %s", "pending");
      break;
    case DFU_TARGET_EVT_TIMEOUT:
      LOG_WRN("Delta DFU erase %s", "timeout");
      break;
    case DFU_TARGET_EVT_ERASE_DONE:
      LOG_INF("Delta DFU erase %s", "done");
      break;
  }
}

/* Reads the type and applies the checks every set form shares. */
int get_type(at_parser *parser, uint16_t *type) {
  int err = at_parser_uint16_get(parser, 1, type);
  if (err) {
    LOG_ERR("Failed to get type: %d", err);
    return err;
  }
  if (cv_bootloader_mode_enabled && *type != DFU_TYPE_FULL_MFW) {
    LOG_ERR("DFU type %d is not supported in bootloader mode", *type);
    return -EOPNOTSUPP;
  }
  if (*type > kTypeMax) {
    LOG_ERR("Invalid target type: %d", *type);
    return -EINVAL;
  }
  return 0;
}

int init_app(uint16_t type, uint32_t size) {
  if (!app_dfu_buffer_initialized) {
    int err = dfu_target_mcuboot_set_buf(app_dfu_buffer, sizeof(app_dfu_buffer));
    if (err) {
      LOG_ERR("Failed to set MCUboot DFU buffer: %d", err);
      return err;
    }
    app_dfu_buffer_initialized = true;
  }
  app_dfu_transfer_open = false;
  int err = dfu_target_mcuboot_init(size, 0, nullptr);
  if (err == -EFAULT) {
    LOG_WRN("MCUboot DFU already initialized, aborting and retrying");
    dfu_target_mcuboot_done(false);
    err = dfu_target_mcuboot_init(size, 0, nullptr);
  }
  if (err) {
    LOG_ERR("Failed to initialize MCUboot DFU target: %d", err);
    return err;
  }
  app_dfu_transfer_open = true;
  app_dfu_initialized = true;
  LOG_INF("%s DFU initialized", type == DFU_TYPE_APP ? "MCUboot" : "MCUboot bootloader");
  return 0;
}

int init_delta(uint32_t size) {
  int err = dfu_target_modem_delta_init(size, 0, delta_dfu_evt_handler);
  if (err) {
    LOG_ERR("Failed to initialize delta modem firmware: %d", err);
    return err;
  }
  delta_dfu_initialized = true;
  LOG_INF("Delta modem firmware initialized");
  return 0;
}

/* Requests bootloader mode and reboots into it; returns only when the
 * request could not be saved. May sleep. */
int init_full_mfw() {
  LOG_WRN("%s", kFullMfwWarning);
  int err = bootloader_mode_request(true);
  if (err) {
    LOG_ERR("Failed to enable bootloader mode: %d", err);
    return err;
  }
  rsp_send_ok();
  set_full_mfw_dfu_segment_type(DFU_FULL_MFW_SEGMENT_BOOTLOADER);
  reboot_cold();
}

/* Writes one piece of a chunk to the current type's target; a failure is
 * kept in xdfu_status and the piece still counts as consumed. */
void write_piece(const uint8_t *data, int len) {
  int err = 0;
  const char *what = nullptr;
  switch (xdfu_current_image_type) {
    case DFU_TYPE_APP:
    case DFU_TYPE_MCUBOOT_BL:
      what = xdfu_current_image_type == DFU_TYPE_APP ? "app firmware" : "MCUboot bootloader firmware";
      err = app_dfu_transfer_open ? dfu_target_mcuboot_write(data, static_cast<size_t>(len)) : -EACCES;
      break;
    case DFU_TYPE_DELTA_MFW:
      what = "delta modem firmware";
      err = dfu_target_modem_delta_write(data, static_cast<size_t>(len));
      break;
    case DFU_TYPE_FULL_MFW:
      if (full_mfw_dfu_segment_type == DFU_FULL_MFW_SEGMENT_BOOTLOADER) {
        what = "bootloader segment";
        err = vlk_modem_bootloader_bl_write(data, static_cast<uint32_t>(len));
      } else if (full_mfw_dfu_segment_type == DFU_FULL_MFW_SEGMENT_FIRMWARE) {
        what = "firmware segment";
        xdfu_datamode_context &ctx = xdfu_full_mfw_datamode_context;
        err = vlk_modem_bootloader_fw_write(static_cast<uint32_t>(ctx.addr), data, static_cast<uint32_t>(len));
        ctx.addr += static_cast<size_t>(len);
      } else {
        LOG_ERR("Invalid segment type: %d", full_mfw_dfu_segment_type);
        xdfu_status = -EINVAL;
        return;
      }
      break;
  }
  if (err) {
    LOG_ERR("Failed to write %s: %d", what, err);
    xdfu_status = err;
    return;
  }
  if (xdfu_status == 0) {
    xdfu_bytes_written += static_cast<uint32_t>(len);
  }
}

int xdfu_datamode_callback(uint8_t op, const uint8_t *data, int len, uint8_t flags) {
  if (op == DATAMODE_SEND) {
    if (xdfu_current_image_type > kTypeMax) {
      LOG_ERR("Invalid image type: %d", xdfu_current_image_type);
      return -EINVAL;
    }
    if (!data || len <= 0) {
      LOG_ERR("Chunk data invalid data=%p len=%d", static_cast<const void *>(data), len);
      return -EINVAL;
    }
    write_piece(data, len);
    return len;
  }
  if (op == DATAMODE_CANCEL) {
    /* A flash write waits on no peer: nothing to give up. */
    return 0;
  }
  if (op == DATAMODE_EXIT) {
    xdfu_writer = nullptr;
    const xdfu_datamode_context *ctx = datamode_context(xdfu_current_image_type);
    if (!ctx) {
      LOG_ERR("Invalid image type: %d", xdfu_current_image_type);
      xdfu_status = -EINVAL;
      return -EINVAL;
    }
    if (xdfu_status == 0 && xdfu_bytes_written != ctx->len) {
      LOG_WRN("Wrote %u bytes, expected %zu", xdfu_bytes_written, ctx->len);
      xdfu_status = -EIO;
    }
    report(xdfu_current_image_type, DFU_OPERATION_DATA_WRITE, xdfu_status == 0 ? 0 : -1);
    xdfu_bytes_written = 0;
    xdfu_status = 0;
    return 0;
  }
  LOG_WRN("Unexpected data mode op=%u flags=0x%02x", op, flags);
  return 0;
}

void apply_app(uint16_t type) {
  const char *name = type == DFU_TYPE_APP ? "App firmware" : "MCUboot bootloader";
  int err = app_dfu_transfer_open ? dfu_target_mcuboot_done(true) : -EACCES;
  app_dfu_transfer_open = false;
  if (err) {
    LOG_ERR("%s update finalize failed: %d", name, err);
  } else {
    err = dfu_target_mcuboot_schedule_update(0);
    if (err) {
      LOG_ERR("Failed to schedule %s update: %d", name, err);
    } else {
      LOG_INF("%s update scheduled", name);
    }
  }
  report(type, DFU_OPERATION_APPLY_UPDATE, err ? -1 : 0);
}

void apply_delta() {
  int err = dfu_target_modem_delta_done(true);
  if (err) {
    LOG_ERR("Delta modem firmware update failed: %d", err);
  } else {
    err = dfu_target_modem_delta_schedule_update(0);
    if (err) {
      LOG_ERR("Failed to schedule delta MFW update: %d", err);
    } else {
      LOG_INF("Delta modem firmware update scheduled");
    }
  }
  report(DFU_TYPE_DELTA_MFW, DFU_OPERATION_APPLY_UPDATE, err ? -1 : 0);
}

/* After the firmware segment the module reboots into normal mode. May
 * sleep. */
void apply_full_mfw() {
  int err = vlk_modem_bootloader_update();
  if (err) {
    LOG_ERR("Failed to update bootloader: %d", err);
    report(DFU_TYPE_FULL_MFW, DFU_OPERATION_APPLY_UPDATE, -1);
    return;
  }
  switch (full_mfw_dfu_segment_type) {
    case DFU_FULL_MFW_SEGMENT_BOOTLOADER:
      LOG_INF("Bootloader segment updated");
      LOG_WRN("%s", kFullMfwWarning);
      set_full_mfw_dfu_segment_type(DFU_FULL_MFW_SEGMENT_FIRMWARE);
      break;
    case DFU_FULL_MFW_SEGMENT_FIRMWARE:
      set_full_mfw_dfu_segment_type(DFU_FULL_MFW_SEGMENT_BOOTLOADER);
      rsp_send_ok();
      rsp_send("#XDFU: %u,%u,%d\r\n", DFU_TYPE_FULL_MFW, DFU_OPERATION_APPLY_UPDATE, 0);
      cv_uart_tx_flush();
      LOG_INF("Firmware update complete, rebooting");
      cv_log_flush();
      sys_reboot(SYS_REBOOT_COLD);
    default:
      break;
  }
  report(DFU_TYPE_FULL_MFW, DFU_OPERATION_APPLY_UPDATE, 0);
}

}  // namespace

int bootloader_mode_request(bool enable) {
  cv_bootloader_mode_requested = enable;
  int err = cv_settings_bootloader_mode_save();
  if (err) {
    LOG_ERR("Bootloader mode request save failed: %d", err);
    return err;
  }
  LOG_DBG("%s: Bootloader mode request: %s", __func__, enable ? "enabled" : "disabled");
  /* The request is cleared as the modem enters bootloader mode, whose boot
   * ROM always takes the bootloader segment first: a firmware segment type
   * left by an update that failed before the reboot (or by the start-up's
   * own request after repeated modem I/O errors) would refuse it. */
  if (!enable && full_mfw_dfu_segment_type != DFU_FULL_MFW_SEGMENT_BOOTLOADER) {
    set_full_mfw_dfu_segment_type(DFU_FULL_MFW_SEGMENT_BOOTLOADER);
  }
  return 0;
}

void set_full_mfw_dfu_segment_type(xdfu_full_mfw_segment_type type) {
  full_mfw_dfu_segment_type = type;
  int err = cv_settings_full_mfw_dfu_segment_type_save();
  if (err) {
    LOG_ERR("Full MFW DFU segment type save failed: %d", err);
  }
}

int handle_at_xdfu_init(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  if (cmd_type == AT_PARSER_CMD_TYPE_TEST) {
    rsp_send("\r\n#XDFUINIT: (%d,%d,%d,%d),<size>\r\n", DFU_TYPE_APP, DFU_TYPE_DELTA_MFW, DFU_TYPE_FULL_MFW,
             DFU_TYPE_MCUBOOT_BL);
    return 0;
  }
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    LOG_ERR("Invalid command type: %d", cmd_type);
    return -EINVAL;
  }
  uint16_t type;
  int err = get_type(parser, &type);
  if (err) {
    return err;
  }
  if (fota_download_running()) {
    return -EBUSY;
  }
  if (type == DFU_TYPE_FULL_MFW) {
    return init_full_mfw();
  }
  uint32_t size;
  err = at_parser_uint32_get(parser, 2, &size);
  if (err) {
    LOG_ERR("Failed to get size: %d", err);
    return err;
  }
  if (type == DFU_TYPE_DELTA_MFW) {
    return init_delta(size);
  }
  return init_app(type, size);
}

int handle_at_xdfu_write(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t param_count) {
  if (cmd_type == AT_PARSER_CMD_TYPE_TEST) {
    rsp_send("\r\n#XDFUWRITE: (%d,%d,%d,%d),<addr>,<len>\r\n", DFU_TYPE_APP, DFU_TYPE_DELTA_MFW, DFU_TYPE_FULL_MFW,
             DFU_TYPE_MCUBOOT_BL);
    return 0;
  }
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    LOG_ERR("Invalid command type: %d", cmd_type);
    return -EINVAL;
  }
  uint16_t type;
  int err = get_type(parser, &type);
  if (err) {
    return err;
  }
  if (param_count != 4) {
    LOG_ERR("Invalid number of parameters for data write");
    return -EINVAL;
  }
  xdfu_datamode_context *ctx = datamode_context(type);
  uint32_t addr, len;
  err = at_parser_uint32_get(parser, 2, &addr);
  if (err) {
    LOG_ERR("Failed to get address: %d", err);
    return err;
  }
  err = at_parser_uint32_get(parser, 3, &len);
  if (err) {
    LOG_ERR("Failed to get length: %d", err);
    return err;
  }
  if (len == 0) {
    LOG_ERR("Length cannot be 0");
    return -EINVAL;
  }
  /* Refused before data mode, so that the chunk's bytes are not taken
   * from the host (nor its next command line as payload). */
  if (fota_download_running()) {
    return -EBUSY;
  }
  if (!initialized(type)) {
    LOG_ERR("DFU type %d not initialized", type);
    return -EACCES;
  }
  /* A writer no longer in the context list, or this very channel (which
   * runs a command, so it writes no chunk now), lost its data mode
   * without its end. */
  cv_at_host_ctx *const me = cv_at_host_get_current();
  if (xdfu_writer != nullptr && xdfu_writer != me && cv_at_host_ctx_is_valid(xdfu_writer)) {
    LOG_ERR("Data write of another channel runs");
    return -EBUSY;
  }
  xdfu_writer = me;
  ctx->addr = addr;
  ctx->len = len;
  xdfu_current_image_type = static_cast<uint8_t>(type);
  xdfu_bytes_written = 0;
  xdfu_status = 0;
  err = enter_datamode(xdfu_datamode_callback, len);
  if (err) {
    LOG_ERR("Failed to enter data write mode: %d", err);
    xdfu_writer = nullptr;
    return err;
  }
  return 0;
}

int handle_at_xdfu_apply(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  if (cmd_type == AT_PARSER_CMD_TYPE_TEST) {
    rsp_send("\r\n#XDFUAPPLY: (%d,%d,%d,%d)\r\n", DFU_TYPE_APP, DFU_TYPE_DELTA_MFW, DFU_TYPE_FULL_MFW,
             DFU_TYPE_MCUBOOT_BL);
    return 0;
  }
  if (cmd_type != AT_PARSER_CMD_TYPE_SET) {
    LOG_ERR("Invalid command type: %d", cmd_type);
    return -EINVAL;
  }
  uint16_t type;
  int err = get_type(parser, &type);
  if (err) {
    return err;
  }
  if (fota_download_running()) {
    return -EBUSY;
  }
  switch (type) {
    case DFU_TYPE_APP:
    case DFU_TYPE_MCUBOOT_BL:
      apply_app(type);
      break;
    case DFU_TYPE_DELTA_MFW:
      apply_delta();
      break;
    default:
      apply_full_mfw();
      break;
  }
  return 0;
}

int cv_at_handle_xdfu_init(char *buf, size_t len, char *at_cmd) {
  return cv_at_cb_wrapper(buf, len, at_cmd, sizeof("AT#XDFUINIT") - 1, handle_at_xdfu_init);
}

int cv_at_handle_xdfu_write(char *buf, size_t len, char *at_cmd) {
  return cv_at_cb_wrapper(buf, len, at_cmd, sizeof("AT#XDFUWRITE") - 1, handle_at_xdfu_write);
}

int cv_at_handle_xdfu_apply(char *buf, size_t len, char *at_cmd) {
  return cv_at_cb_wrapper(buf, len, at_cmd, sizeof("AT#XDFUAPPLY") - 1, handle_at_xdfu_apply);
}

VLK_MODEM_AT_CMD_CUSTOM(xdfu_apply, "AT#XDFUAPPLY", cv_at_handle_xdfu_apply);
VLK_MODEM_AT_CMD_CUSTOM(xdfu_init, "AT#XDFUINIT", cv_at_handle_xdfu_init);
VLK_MODEM_AT_CMD_CUSTOM(xdfu_write, "AT#XDFUWRITE", cv_at_handle_xdfu_write);
