/*
 * Trace channel: the trace descriptor hand-shake with the modem and the
 * chunks of its trace rings handed to the trace thread.
 *
 * Placeholder until the channel is built: descriptor commands are
 * answered and cleared; reads report that tracing is not supported at
 * once, so no reader waits on it.
 */
#include "ipc_trace.h"

#include "rtos/errno.h"
#include "vlk_modem_os.h"
#include "vlk_modem_trace.h"

namespace {

constexpr uint32_t kAck = 0xA0000000;
constexpr uint32_t kDescAck = 2;
constexpr uint32_t kDescCommand = 4;
constexpr uint32_t kDescArgument = 5;

volatile uint32_t *trace_descr;
void *trace_sem;
bool initialized;

}  // namespace

int ipc_trace_init(uint32_t *descriptor) {
  trace_descr = descriptor;
  initialized = true;
  return vlk_modem_os_sem_init(&trace_sem, 0, 1);
}

void ipc_trace_uninit(void) {
  initialized = false;
  if (trace_sem) {
    vlk_modem_os_sem_give(trace_sem);
  }
}

void ipc_trace_handler(void) {
  if (!trace_descr) {
    return;
  }
  uint32_t cmd = trace_descr[kDescCommand];
  trace_descr[kDescCommand] = 0;
  trace_descr[kDescArgument] = 0;
  if (cmd == 1 || cmd == 3 || cmd == 4) {
    trace_descr[kDescAck] = kAck | cmd;
  }
  vlk_modem_os_sem_give(trace_sem);
}

int vlk_modem_trace_get(vlk_modem_trace_data **frags, size_t *n_frags, int) {
  if (!frags || !n_frags) {
    return -EFAULT;
  }
  *frags = nullptr;
  *n_frags = 0;
  return initialized ? -ENOTSUP : -EPERM;
}

int vlk_modem_trace_processed(size_t) { return -EINVAL; }
