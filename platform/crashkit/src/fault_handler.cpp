/*
 * The crash kit's fault-path entry: put in front of the RTOS's
 * fatal-error path at link time (--wrap of z_fatal_error, added by the
 * kit's library in images), it saves the coredump with interrupts locked
 * and then goes on to the RTOS.
 */
#include "crashkit/coredump.h"
#include "rtos/kernel.h"

extern "C" [[noreturn]] void __real__Z13z_fatal_errorjPK8arch_esf(unsigned int reason, const arch_esf *esf);

void memfault_fault_handler(unsigned int reason, const arch_esf *esf) {
  unsigned int key = irq_lock();
  (void)memfault_coredump_save(reason, esf);
  irq_unlock(key);
  __real__Z13z_fatal_errorjPK8arch_esf(reason, esf);
}

/* The RTOS's fatal-error entry, wrapped at link time (the kit's
 * library adds --wrap for it) so that the coredump comes first. */
extern "C" [[noreturn]] void __wrap__Z13z_fatal_errorjPK8arch_esf(unsigned int reason, const arch_esf *esf) {
  memfault_fault_handler(reason, esf);
}
