/*
 * The non-secure fault service: keeps the registered record and callback
 * and, in the reset path after a fault the non-secure world caused, fills
 * the record from the saved exception information and calls back.
 */
#include "ns_fault_service.h"

#include "soc/regs/core.h"
#include "tfm/tfm_spm.h"

namespace tfm::board {
namespace {

tfm_ns_fault_service_handler_context *ns_callback_context;
tfm_ns_fault_service_handler_callback ns_callback;

}  // namespace
}  // namespace tfm::board

using namespace tfm::board;

int ns_fault_service_set_handler(tfm_ns_fault_service_handler_context *context,
                                 tfm_ns_fault_service_handler_callback callback) {
  ns_callback_context = context;
  ns_callback = callback;
  return 0;
}

void ns_fault_service_call_handler(void) {
  tfm_exception_info_t e;
  tfm_exception_info_get(&e);
  bool from_ns = e.exc_return != 0 && !(e.exc_return & TFM_EXC_RETURN_S);
  bool reported = e.vectactive == TFM_EXC_NUM_BUSFAULT || e.vectactive == TFM_EXC_NUM_SECUREFAULT;
  if (!from_ns || !reported || ns_callback == nullptr || ns_callback_context == nullptr) {
    return;
  }
  auto &c = *ns_callback_context;
  c.registers = {e.callee[0], e.callee[1], e.callee[2], e.callee[3],
                 e.callee[4], e.callee[5], e.callee[6], e.callee[7]};
  c.frame = {e.frame[0], e.frame[1], e.frame[2], e.frame[3], e.frame[4], e.frame[5], e.frame[6], e.frame[7]};
  c.status.msp = soc_core_special_read(SOC_CORE_MSP_NS);
  c.status.psp = soc_core_special_read(SOC_CORE_PSP_NS);
  c.status.exc_return = e.exc_return;
  c.status.control = soc_core_special_read(SOC_CORE_CONTROL_NS);
  c.status.cfsr = e.cfsr;
  c.status.hfsr = e.hfsr;
  c.status.sfsr = e.sfsr;
  c.status.bfar = e.bfar;
  c.status.mmfar = e.mmfar;
  c.status.sfar = e.sfar;
  c.status.spu_events = e.spu_events;
  c.status.vectactive = e.vectactive;
  c.valid = true;
  tfm_ns_call(ns_callback);
}
