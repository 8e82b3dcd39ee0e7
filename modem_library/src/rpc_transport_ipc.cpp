/*
 * Shared-memory IPC transport: owns the control region, the library's
 * control and data lists with their message buffers, the sequence
 * counters, the start and stop hand-shakes with the modem core and the
 * IPC event handling that feeds the RPC dispatch.
 */
#include "rpc_transport_ipc.h"

#include <algorithm>
#include <cstring>

#include "ipc_trace.h"
#include "rtos/errno.h"
#include "soc/regs/clock_power.h"
#include "vlk_modem_internal.h"
#include "vlk_modem_os.h"
#include "vlkx_ipc.h"

namespace {

enum ipc_transport_state_t : uint8_t {
  IPC_STATE_IDLE = 0,
  IPC_STATE_STARTING = 1,
  IPC_STATE_RUNNING = 2,
  IPC_STATE_FAILED = 3,
};

constexpr int32_t kStartTimeoutMs = 150000;
constexpr int32_t kStopTimeoutMs = 30000;
constexpr int32_t kCtrlAllocBudgetMs = 10;
constexpr int32_t kCtrlAllocIsrRetryUs = 10000;
constexpr int32_t kSendDelayUs = 3;
constexpr uint32_t kStartResultDfuOk = 0x5500001;
constexpr uint32_t kStartResultDfuClass = 0x0440;

constexpr vlkx_ipc_config kIpcConfig = {
    .send_task_config = {0, 1u << 1, 0, 1u << 3, 0, 1u << 5, 0, 0},
    .receive_event_config = {1u << 0, 0, 1u << 2, 0, 1u << 4, 0, 1u << 6, 1u << 7},
    .receive_events_enabled = 0xD5,
};

volatile uint8_t ipc_transport_state;
void *ipc_sem;
volatile int initialization_result;
rpc_ctrl_region *ctrl;
uint32_t *mdm_desc;
struct {
  rpc_list *ctrl;
  rpc_list *data;
} modem_chan;
rpc_list *rpc_ctrl_list;
rpc_list *rpc_data_list;
rpc_msg *rpc_ctrl_buf;
rpc_msg *rpc_data_buf;
volatile uint16_t sequence_num;
uint16_t expected_seq_num;
volatile uint8_t data_tx_suspend;
/* Data-list entries (bit per index) that no allocation may claim. */
volatile uint8_t data_msg_held;
/* Nesting count of data-dispatch masks; while non-zero no data-list
 * message is dispatched, from any event. */
volatile uint8_t data_rx_suspend;
struct {
  uint32_t tx_size;
  uint32_t rx_base;
  uint32_t rx_size;
} shmem;

/* Sets every preamble of a library list free. Invoked before the modem runs. */
void rpc_list_preambles_init(rpc_list *list, rpc_msg *bufs) {
  list->count = RPC_LIST_ENTRIES;
  for (uint32_t i = 0; i < RPC_LIST_ENTRIES; i++) {
    list->entries[i].msg = vlk_modem_shm_addr(&bufs[i]);
    list->entries[i].preamble = RPC_ENTRY_FREE;
  }
}

/* Claims the first free entry of a library list that is not held. Null
 * when none is free. Callable from an interrupt. */
rpc_msg *rpc_transport_ipc_msg_alloc(rpc_list *list, rpc_msg *bufs, uint8_t held = 0) {
  for (uint32_t i = 0; i < RPC_LIST_ENTRIES; i++) {
    if (!(held & (1u << i)) && rpc_entry_claim(&list->entries[i])) {
      std::memset(&bufs[i], 0, sizeof(rpc_msg));
      list->entries[i].msg = vlk_modem_shm_addr(&bufs[i]);
      return &bufs[i];
    }
  }
  return nullptr;
}

/* Publishes a claimed message and signals the modem. Callable from an
 * interrupt. */
void msg_send(rpc_msg *msg, rpc_list *list, rpc_msg *bufs, uint32_t channel, uint8_t task) {
  msg->channel = channel;
  rpc_list_entry *entry = &list->entries[msg - bufs];
  uint16_t seq = __atomic_fetch_add(&sequence_num, 1, __ATOMIC_SEQ_CST);
  rpc_entry_seq_set(entry, seq);
  rpc_entry_state_set(entry, RPC_ENTRY_READY);
  vlk_modem_os_busywait(kSendDelayUs);
  vlkx_ipc_task_trigger(task);
}

/* A control message, retried until one comes free. In an interrupt each
 * retry busy-waits; in a thread it waits for control events. Null only
 * once the modem has stopped. May sleep (threads). */
rpc_msg *rpc_transport_ipc_ctrl_msg_alloc() {
  int32_t budget = kCtrlAllocBudgetMs;
  for (;;) {
    if (rpc_msg *msg = rpc_transport_ipc_msg_alloc(rpc_ctrl_list, rpc_ctrl_buf)) {
      return msg;
    }
    if (vlk_modem_os_is_in_isr()) {
      /* An interrupt that spins for a modem that has gone would never end. */
      if (!vlk_modem_state_is_initialized()) {
        return nullptr;
      }
      vlk_modem_os_busywait(kCtrlAllocIsrRetryUs);
    } else if (vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_CTRL, &budget) == -ESHUTDOWN) {
      return nullptr;
    }
  }
}

/* Publishes a control message. Callable from an interrupt. */
void rpc_transport_ipc_ctrl_msg_send(rpc_msg *msg) {
  msg_send(msg, rpc_ctrl_list, rpc_ctrl_buf, RPC_CHANNEL_CTRL, IPC_TASK_CTRL);
}

/* One pass over a modem list, taking every ready entry whose turn it is.
 * Returns the number taken. Interrupt context. */
unsigned scan_modem_list(rpc_list *list, bool data) {
  unsigned taken = 0;
  uint32_t count = std::min<uint32_t>(list->count, RPC_LIST_ENTRIES);
  for (uint32_t i = 0; i < count; i++) {
    rpc_list_entry *entry = &list->entries[i];
    if (rpc_entry_state(entry) != RPC_ENTRY_READY || rpc_entry_seq(entry) != expected_seq_num) {
      continue;
    }
    if (auto *msg = vlk_modem_shm_ptr_as<rpc_msg>(entry->msg)) {
      if (data) {
        rpc_handle_data_message(msg);
      } else {
        rpc_handle_ctrl_message(msg, rpc_msg_id(msg));
      }
    }
    rpc_entry_state_set(entry, RPC_ENTRY_FREE);
    expected_seq_num++;
    taken++;
  }
  return taken;
}

/* Takes the modem's messages in sequence order across both lists. While
 * data dispatch is masked only control messages whose turn it is are
 * taken; the pending data event resumes the rest. Interrupt context. */
void rpc_message_handler() {
  if (!modem_chan.ctrl || !modem_chan.data) {
    return;
  }
  for (;;) {
    if (!data_rx_suspend) {
      while (scan_modem_list(modem_chan.data, true)) {
      }
    }
    unsigned ctrl_taken = 0;
    while (unsigned n = scan_modem_list(modem_chan.ctrl, false)) {
      ctrl_taken += n;
    }
    if (!ctrl_taken) {
      return;
    }
  }
}

/* The modem wrote its list addresses before its first control event; an
 * address that does not translate fails the start with -EIO. Interrupt
 * context. */
void handle_modem_rpc_msg() {
  modem_chan.ctrl = vlk_modem_shm_ptr_as<rpc_list>(mdm_desc[1]);
  modem_chan.data = vlk_modem_shm_ptr_as<rpc_list>(mdm_desc[2]);
  if (!modem_chan.ctrl || !modem_chan.data) {
    modem_chan = {};
    initialization_result = -EIO;
    ipc_transport_state = IPC_STATE_FAILED;
    return;
  }
  ipc_transport_state = IPC_STATE_RUNNING;
  vlk_modem_state_set(VLK_MODEM_STATE_INITIALIZED);
}

/* Fault event: the start outcome while starting, a modem fault otherwise.
 * Interrupt context. */
void handle_fault_event() {
  uint32_t result = vlkx_ipc_gpmem_get(1);
  uint32_t pc = vlkx_ipc_gpmem_get(2);
  uint8_t prev = ipc_transport_state;
  ipc_transport_state = IPC_STATE_FAILED;
  vlk_modem_state_set(VLK_MODEM_STATE_FAULT);
  if (prev == IPC_STATE_STARTING) {
    if (result == kStartResultDfuOk || (result >> 16) == kStartResultDfuClass) {
      initialization_result = static_cast<int>(result);
    } else if (result == IPC_START_RESULT_EINVAL) {
      initialization_result = -EINVAL;
    } else if (result == IPC_START_RESULT_ENOTSUP) {
      initialization_result = -ENOTSUP;
    } else if (result == IPC_START_RESULT_ENOMEM) {
      initialization_result = -ENOMEM;
    } else {
      initialization_result = -EIO;
      vlk_modem_fault_handler_internal(result & 0xFFF, pc);
    }
  } else {
    vlk_modem_fault_handler_internal(result & 0xFFF, pc);
  }
  vlk_modem_os_sem_give(ipc_sem);
  vlk_modem_os_event_notify(VLK_MODEM_OS_EVENT_ANY);
}

/* The IPC event handler. Interrupt context. */
void ipc_irq_handler(uint8_t event, void *) {
  switch (event) {
    case IPC_EVENT_FAULT:
      handle_fault_event();
      break;
    case IPC_EVENT_CTRL:
      if (ipc_transport_state == IPC_STATE_STARTING) {
        handle_modem_rpc_msg();
        vlk_modem_os_sem_give(ipc_sem);
      }
      rpc_message_handler();
      vlk_modem_os_event_notify(VLK_MODEM_OS_EVENT_CTRL);
      break;
    case IPC_EVENT_DATA:
      rpc_message_handler();
      vlk_modem_os_event_notify(VLK_MODEM_OS_EVENT_DATA);
      break;
    case IPC_EVENT_SHUTDOWN:
      ipc_transport_state = IPC_STATE_IDLE;
      vlk_modem_state_set(VLK_MODEM_STATE_UNINITIALIZED);
      vlk_modem_os_sem_give(ipc_sem);
      vlk_modem_os_event_notify(VLK_MODEM_OS_EVENT_ANY);
      break;
    case IPC_EVENT_TRACE:
      ipc_trace_handler();
      vlk_modem_os_event_notify(VLK_MODEM_OS_EVENT_TRACE);
      break;
    default:
      break;
  }
}

/* Releases the IPC driver and the trace channel of a failed start. Returns
 * err. Starting thread. */
int start_failed(int err) {
  vlkx_ipc_uninit();
  ipc_trace_uninit();
  return err;
}

}  // namespace

int rpc_transport_ipc_init(const vlk_modem_shmem_cfg *cfg, uint32_t ipc_irq_prio) {
  if (vlk_modem_os_sem_init(&ipc_sem, 0, 1) != 0) {
    return -ENOLCK;
  }
  int err = vlkx_ipc_init(static_cast<uint8_t>(ipc_irq_prio), ipc_irq_handler, nullptr);
  if (err) {
    return err;
  }
  vlkx_ipc_config_load(&kIpcConfig);

  uint64_t total = uint64_t{cfg->ctrl.size} + cfg->tx.size + cfg->rx.size + cfg->trace.size;
  ctrl = vlk_modem_shm_ptr_as<rpc_ctrl_region>(cfg->ctrl.base);
  if (cfg->ctrl.size != RPC_CTRL_REGION_SIZE || total > RPC_SHMEM_TOTAL_MAX || !ctrl) {
    vlkx_ipc_uninit();
    return -EINVAL;
  }

  std::memset(ctrl, 0, sizeof(*ctrl));
  ctrl->version[2] = 1;
  ctrl->rx_base = cfg->rx.base;
  ctrl->rx_size = cfg->rx.size;
  ctrl->ctrl_list = vlk_modem_shm_addr(&ctrl->ctrl_list_mem);
  ctrl->data_list = vlk_modem_shm_addr(&ctrl->data_list_mem);
  ctrl->modem_desc = vlk_modem_shm_addr(ctrl->modem_descriptor);
  mdm_desc = ctrl->modem_descriptor;
  if (cfg->trace.size) {
    ctrl->trace_desc = vlk_modem_shm_addr(ctrl->trace_descriptor);
    ctrl->trace_descriptor[0] = cfg->trace.size;
    ctrl->trace_descriptor[1] = cfg->trace.base;
    ipc_trace_init(ctrl->trace_descriptor);
  }
  rpc_ctrl_list = &ctrl->ctrl_list_mem;
  rpc_data_list = &ctrl->data_list_mem;
  rpc_ctrl_buf = ctrl->ctrl_buf;
  rpc_data_buf = ctrl->data_buf;
  rpc_list_preambles_init(rpc_ctrl_list, rpc_ctrl_buf);
  rpc_list_preambles_init(rpc_data_list, rpc_data_buf);
  shmem = {cfg->tx.size, cfg->rx.base, cfg->rx.size};
  modem_chan = {};

  vlkx_ipc_gpmem_set(0, cfg->ctrl.base);
  vlkx_ipc_gpmem_set(1, 0);
  sequence_num = 0;
  expected_seq_num = 0;
  initialization_result = 0;
  data_tx_suspend = 1;
  data_rx_suspend = 0;
  data_msg_held = 0;
  ipc_transport_state = IPC_STATE_STARTING;

  SOC_CLOCK_POWER_NS.LTEMODEM_STARTN().write(0);
  (void)SOC_CLOCK_POWER_NS.LTEMODEM_STARTN().read();

  if (vlk_modem_os_sem_take(ipc_sem, kStartTimeoutMs) != 0) {
    ipc_transport_state = IPC_STATE_FAILED;
    return start_failed(-ETIMEDOUT);
  }
  if (initialization_result != 0) {
    return start_failed(initialization_result);
  }
  data_tx_suspend = 0;
  return 0;
}

rpc_msg *rpc_transport_ipc_data_msg_alloc(void) {
  if (data_tx_suspend) {
    return nullptr;
  }
  return rpc_transport_ipc_msg_alloc(rpc_data_list, rpc_data_buf, data_msg_held);
}

void rpc_transport_ipc_data_msg_hold(rpc_msg *msg) {
  __atomic_fetch_or(&data_msg_held, static_cast<uint8_t>(1u << (msg - rpc_data_buf)), __ATOMIC_SEQ_CST);
}

void rpc_transport_ipc_data_msg_hold_end(rpc_msg *msg) {
  __atomic_fetch_and(&data_msg_held, static_cast<uint8_t>(~(1u << (msg - rpc_data_buf))), __ATOMIC_SEQ_CST);
}

size_t rpc_transport_ipc_msg_data_tx_size(void) { return shmem.tx_size; }

void rpc_transport_ipc_data_msg_send(rpc_msg *msg) {
  msg_send(msg, rpc_data_list, rpc_data_buf, RPC_CHANNEL_DATA, IPC_TASK_DATA);
}

void rpc_transport_ipc_msg_tx_free(rpc_msg *msg) {
  uint32_t addr = vlk_modem_shm_addr(msg);
  for (auto &entry : rpc_data_list->entries) {
    if (entry.msg == addr) {
      uint8_t expected = RPC_ENTRY_ALLOCATED;
      __atomic_compare_exchange_n(reinterpret_cast<volatile uint8_t *>(&entry.preamble), &expected,
                                  RPC_ENTRY_FREE, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
      return;
    }
  }
}

void rpc_transport_ipc_msg_data_rx_free(void *data) {
  if (ipc_transport_state != IPC_STATE_RUNNING) {
    return;
  }
  rpc_msg *msg = rpc_transport_ipc_ctrl_msg_alloc();
  if (!msg) {
    return;
  }
  msg->msg_word = RPC_CTRL_RX_FREE;
  msg->data = vlk_modem_shm_addr(data);
  rpc_transport_ipc_ctrl_msg_send(msg);
}

void rpc_transport_ipc_request_shutdown(void) {
  if (rpc_msg *msg = rpc_transport_ipc_ctrl_msg_alloc()) {
    msg->msg_word = RPC_CTRL_SHUTDOWN;
    rpc_transport_ipc_ctrl_msg_send(msg);
  }
  data_tx_suspend = 1;
  rpc_transport_ipc_data_rx_suspend();
  (void)vlk_modem_os_sem_take(ipc_sem, kStopTimeoutMs);
}

void rpc_transport_ipc_shutdown(void) {
  vlkx_ipc_uninit();
  ipc_trace_uninit();
  ipc_transport_state = IPC_STATE_IDLE;
  modem_chan = {};
}

void rpc_transport_ipc_data_rx_suspend(void) {
  /* Mark first: a control event taken between the two steps already
   * leaves the data list alone. */
  __atomic_fetch_add(&data_rx_suspend, 1, __ATOMIC_SEQ_CST);
  vlkx_ipc_receive_event_disable(IPC_EVENT_DATA);
}

void rpc_transport_ipc_data_rx_resume(void) {
  /* Unmark first: a data event taken in between must scan the list, or
   * the messages it announced would wait for the next event. */
  uint8_t prev = data_rx_suspend;
  if (prev == 0) {
    return;
  }
  if (__atomic_sub_fetch(&data_rx_suspend, 1, __ATOMIC_SEQ_CST) == 0) {
    vlkx_ipc_receive_event_enable(IPC_EVENT_DATA);
  }
}

const rpc_transport_ops rpc_transport = {
    rpc_transport_ipc_data_msg_alloc,   rpc_transport_ipc_msg_data_tx_size, rpc_transport_ipc_data_msg_send,
    rpc_transport_ipc_msg_tx_free,      rpc_transport_ipc_msg_data_rx_free, rpc_transport_ipc_init,
    rpc_transport_ipc_request_shutdown, rpc_transport_ipc_shutdown,         rpc_transport_ipc_data_rx_suspend,
    rpc_transport_ipc_data_rx_resume,
};
