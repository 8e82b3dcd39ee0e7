/*
 * IPC peripheral driver: owns the IPC block's configuration and interrupt
 * enables and dispatches its receive events to one registered handler.
 */
#include "vlkx_ipc.h"

#include "rtos/kernel.h"
#include "soc/regs/ipc.h"

namespace {

constexpr const soc_ipc_regs &kIpc = SOC_IPC_NS;

vlkx_ipc_handler_t ipc_handler;
void *ipc_context;
bool ipc_initialized;

}  // namespace

int vlkx_ipc_init(uint8_t, vlkx_ipc_handler_t handler, void *context) {
  __ASSERT(handler != nullptr, "IPC handler required");
  if (ipc_initialized) {
    return -EALREADY;
  }
  // Handler and context are stored before the interrupt line is enabled, because an event may fire
  // at once and the dispatcher reads both.
  ipc_handler = handler;
  ipc_context = context;
  ipc_initialized = true;
  irq_enable(SOC_IRQ_IPC);
  return 0;
}

void vlkx_ipc_config_load(const vlkx_ipc_config *config) {
  __ASSERT(ipc_initialized, "IPC not initialised");
  for (uint32_t i = 0; i < VLKX_IPC_CH_NUM; i++) {
    kIpc.SEND_CNF(i).write(config->send_task_config[i]);
    kIpc.RECEIVE_CNF(i).write(config->receive_event_config[i]);
  }
  // This replaces the whole enable mask, so events enabled earlier but absent from the
  // configuration go off. It comes last, once every channel is mapped.
  kIpc.INTEN().write(config->receive_events_enabled);
}

void vlkx_ipc_uninit(void) {
  for (uint32_t i = 0; i < VLKX_IPC_CH_NUM; i++) {
    kIpc.SEND_CNF(i).write(0);
    kIpc.RECEIVE_CNF(i).write(0);
  }
  irq_disable(SOC_IRQ_IPC);
  kIpc.INTENCLR().write(0xFFFFFFFF);
  ipc_initialized = false;
}

// Only bits written as 1 take effect, so no read-modify-write is needed: index 3 writes 0x8 and
// leaves the other events alone.
void vlkx_ipc_receive_event_enable(uint8_t index) { kIpc.INTENSET().write(1u << index); }

void vlkx_ipc_receive_event_disable(uint8_t index) { kIpc.INTENCLR().write(1u << index); }

void vlkx_ipc_task_trigger(uint8_t index) { kIpc.TASKS_SEND(index).write(1); }

uint32_t vlkx_ipc_gpmem_get(uint8_t index) { return kIpc.GPMEM(index).read(); }

void vlkx_ipc_gpmem_set(uint8_t index, uint32_t value) { kIpc.GPMEM(index).write(value); }

void vlkx_ipc_irq_handler(void) {
  uint32_t pending = kIpc.INTPEND().read();
  while (pending) {
    uint8_t index = static_cast<uint8_t>(__builtin_ctz(pending));
    // Drops the lowest set bit: 0b1010 gives index 1, then leaves 0b1000 for index 3.
    pending &= pending - 1;
    __ASSERT(index < VLKX_IPC_CH_NUM, "IPC event out of range");
    // Cleared before the handler runs, so that a signal arriving meanwhile sets the event again
    // instead of being lost.
    kIpc.EVENTS_RECEIVE(index).write(0);
    if (ipc_handler) {
      ipc_handler(index, ipc_context);
    }
  }
}
