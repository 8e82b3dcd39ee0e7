/*
 * Bootloader-mode firmware update: owns the control block and transfer
 * buffer shared with the modem's bootloader, the bootloader upload and the
 * programming of firmware segments in chunks of up to 8192 bytes.
 *
 * The modem's bootloader is driven by one IPC task (1, channel 1) and
 * answers with event 2 (channel 2); event 0 reports a modem fault.
 */
#include "ipc_bootloader.h"

#include <cstring>

#include "rtos/errno.h"
#include "soc/regs/clock_power.h"
#include "vlk_modem_bootloader.h"
#include "vlk_modem_internal.h"
#include "vlk_modem_os.h"
#include "vlk_modem_shm.h"
#include "vlkx_ipc.h"

namespace {

enum bootloader_state_t : uint8_t {
  BOOTLOADER_STATE_IDLE = 0,
  BOOTLOADER_STATE_BL_UPLOAD = 1,
  BOOTLOADER_STATE_FW_PROGRAMMING = 2,
  BOOTLOADER_STATE_ERROR = 3,
};

constexpr uint32_t kAddrFlag = 0x01000000;
constexpr uint32_t kTransferOffset = 12;
constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kChunkMax = 8192;
constexpr int32_t kEventTimeoutMs = 2000;

constexpr uint32_t kCmdProgram = 3;
constexpr uint32_t kStatusReady = 0xA5000001;
constexpr uint32_t kStatusProgrammed = 0xA5000005;
constexpr uint32_t kStatusRefused = 0x5A000001;
constexpr uint32_t kStatusBadImage = 0x5A000002;

constexpr uint8_t kEventFault = 0;
constexpr uint8_t kTaskCommand = 1;

constexpr vlkx_ipc_config kIpcConfig = {
    .send_task_config = {0, 1u << 1, 0, 0, 0, 0, 0, 0},
    .receive_event_config = {1u << 0, 0, 1u << 2, 0, 0, 0, 0, 0},
    .receive_events_enabled = 0x05,
};

struct {
  uint8_t state;
  uint64_t addr;    /* target address of the pending run */
  uint64_t pending; /* bytes in the buffer not yet programmed */
} status;

volatile uint8_t ipc_state;
void *modem_resp_sem;
uint8_t *ipc_bl_buffer;

volatile uint32_t *buffer_word(uint32_t i) { return reinterpret_cast<volatile uint32_t *>(ipc_bl_buffer) + i; }

/* Gives the semaphore for every event; a fault event is remembered.
 * Interrupt context. */
void ipc_bootloader_irq_handler(uint8_t event, void *) {
  if (event == kEventFault) {
    ipc_state = 1;
  }
  vlk_modem_os_sem_give(modem_resp_sem);
}

/* Waits for the modem's next event. 0, -ETIMEDOUT or -EIO for a fault.
 * May sleep. */
int ipc_wait_for_event() {
  if (vlk_modem_os_sem_take(modem_resp_sem, kEventTimeoutMs) != 0) {
    return -ETIMEDOUT;
  }
  return ipc_state ? -EIO : 0;
}

/* Raises the command task and checks the modem's answer against expected
 * (0: any answer but a refusal). May sleep. */
int trigger_and_check(uint32_t expected) {
  vlkx_ipc_task_trigger(kTaskCommand);
  int err = ipc_wait_for_event();
  if (err) {
    return err;
  }
  uint32_t answer = *buffer_word(0);
  if (answer == kStatusRefused) {
    return -EPERM;
  }
  if (answer == kStatusBadImage) {
    return -ENOEXEC;
  }
  if (expected == 0 || answer == expected) {
    return 0;
  }
  return -EIO;
}

/* Programs the pending bytes at the current address. May sleep. */
int program_and_flush() {
  *buffer_word(0) = kCmdProgram;
  *buffer_word(1) = static_cast<uint32_t>(status.addr);
  *buffer_word(2) = static_cast<uint32_t>(status.pending);
  status.addr += status.pending;
  status.pending = 0;
  return trigger_and_check(kStatusProgrammed);
}

int fail(int err) {
  status.state = BOOTLOADER_STATE_ERROR;
  return err;
}

}  // namespace

int ipc_bootloader_setup(uint32_t shmem_base, uint32_t ipc_irq_prio) {
  auto *region = vlk_modem_shm_ptr_as<uint8_t>(shmem_base);
  if (!region) {
    return -EINVAL;
  }
  status.addr = 0;
  status.pending = 0;
  const uint8_t head[4] = {0, 0, 1, 0x80};
  const uint8_t tail[4] = {24, 32, 0, 0};
  const uint32_t buffer_addr = (shmem_base + kTransferOffset) | kAddrFlag;
  std::memcpy(region, head, sizeof(head));
  std::memcpy(region + 4, &buffer_addr, sizeof(buffer_addr));
  std::memcpy(region + 8, tail, sizeof(tail));
  ipc_bl_buffer = region + kTransferOffset;
  std::memset(ipc_bl_buffer, 0, kHeaderSize);
  status.state = BOOTLOADER_STATE_BL_UPLOAD;

  if (vlk_modem_os_sem_init(&modem_resp_sem, 0, 1) != 0) {
    return fail(-ENOLCK);
  }
  vlkx_ipc_gpmem_set(0, shmem_base | kAddrFlag);
  vlkx_ipc_gpmem_set(1, 0);
  ipc_state = 0;
  int err = vlkx_ipc_init(static_cast<uint8_t>(ipc_irq_prio), ipc_bootloader_irq_handler, nullptr);
  if (err) {
    return fail(err);
  }
  vlkx_ipc_config_load(&kIpcConfig);

  SOC_CLOCK_POWER_NS.LTEMODEM_STARTN().write(0);
  (void)SOC_CLOCK_POWER_NS.LTEMODEM_STARTN().read();
  err = ipc_wait_for_event();
  if (err) {
    vlkx_ipc_uninit();
    return fail(err);
  }
  if (*buffer_word(0) != kStatusReady) {
    vlkx_ipc_uninit();
    return fail(-EACCES);
  }
  vlk_modem_state_set(VLK_MODEM_STATE_BOOTLOADER);
  return 0;
}

void ipc_bootloader_shutdown(void) {
  /* Calls after the stop must not reach the released buffer. */
  status.state = BOOTLOADER_STATE_IDLE;
  status.pending = 0;
  vlkx_ipc_uninit();
}

int vlk_modem_bootloader_bl_write(const void *data, uint32_t len) {
  if (status.state != BOOTLOADER_STATE_BL_UPLOAD) {
    return -EOPNOTSUPP;
  }
  if (!data || status.pending + len > kChunkMax) {
    return -EINVAL;
  }
  std::memcpy(ipc_bl_buffer + status.pending, data, len);
  status.pending += len;
  return 0;
}

int vlk_modem_bootloader_fw_write(uint32_t addr, const void *data, uint32_t len) {
  if (!data || addr == 0) {
    return -EINVAL;
  }
  if (status.state != BOOTLOADER_STATE_FW_PROGRAMMING) {
    return -EOPNOTSUPP;
  }
  if (status.pending && status.addr + status.pending != addr) {
    int err = program_and_flush();
    if (err) {
      return fail(err);
    }
  }
  if (!status.pending) {
    status.addr = addr;
  }
  const auto *src = static_cast<const uint8_t *>(data);
  while (len) {
    uint32_t room = kChunkMax - static_cast<uint32_t>(status.pending);
    uint32_t n = len < room ? len : room;
    std::memcpy(ipc_bl_buffer + kHeaderSize + status.pending, src, n);
    status.pending += n;
    src += n;
    len -= n;
    if (status.pending == kChunkMax) {
      int err = program_and_flush();
      if (err) {
        return fail(err);
      }
    }
  }
  return 0;
}

int vlk_modem_bootloader_update(void) {
  if (status.state != BOOTLOADER_STATE_BL_UPLOAD && status.state != BOOTLOADER_STATE_FW_PROGRAMMING) {
    return -EOPNOTSUPP;
  }
  if (!status.pending) {
    return 0;
  }
  int err;
  if (status.state == BOOTLOADER_STATE_FW_PROGRAMMING) {
    err = program_and_flush();
  } else {
    err = trigger_and_check(0);
    if (err == 0) {
      status.state = BOOTLOADER_STATE_FW_PROGRAMMING;
    }
  }
  status.pending = 0;
  return err ? fail(err) : 0;
}
