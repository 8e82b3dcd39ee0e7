/*
 * The interrupt lines and activity reports of the simulated chip's agents,
 * forwarded to the kernel of the image that runs. Each image carries its
 * own kernel; when a kernel run starts it binds its functions here.
 */
#include <atomic>

#include "rtos/kernel.h"

namespace {

std::atomic<const rtos_bridge_ops *> g_ops{nullptr};
std::atomic<int> g_early_busy{0};

/* Probes are kept here too, so an image that starts later gets them all. */
constexpr int kMaxProbes = 16;
struct Probe {
  rtos_idle_probe_t fn;
  void *arg;
};
Probe g_probes[kMaxProbes];

}  // namespace

extern "C" void sim_bridge_bind(const rtos_bridge_ops *ops) {
  g_ops = ops;
  /* Activity reported before the image's kernel existed carries over. */
  for (int n = g_early_busy.exchange(0); n > 0; n--) {
    ops->outside_busy();
  }
  for (auto &p : g_probes) {
    if (p.fn) {
      ops->register_idle_probe(p.fn, p.arg);
    }
  }
}

void NVIC_SetPendingIRQ(unsigned int irq) {
  if (auto *o = g_ops.load()) o->set_pending(irq);
}
void NVIC_ClearPendingIRQ(unsigned int irq) {
  if (auto *o = g_ops.load()) o->clear_pending(irq);
}
bool NVIC_GetPendingIRQ(unsigned int irq) {
  auto *o = g_ops.load();
  return o && o->get_pending(irq);
}
void irq_enable(unsigned int irq) {
  if (auto *o = g_ops.load()) o->enable(irq);
}
void irq_disable(unsigned int irq) {
  if (auto *o = g_ops.load()) o->disable(irq);
}
bool irq_is_enabled(unsigned int irq) {
  auto *o = g_ops.load();
  return o && o->is_enabled(irq);
}
void irq_priority_set(unsigned int irq, unsigned int prio, uint32_t flags) {
  if (auto *o = g_ops.load()) o->priority_set(irq, prio, flags);
}
unsigned int irq_priority_get(unsigned int irq) {
  auto *o = g_ops.load();
  return o ? o->priority_get(irq) : 0;
}
void rtos_outside_busy(void) {
  if (auto *o = g_ops.load()) {
    o->outside_busy();
  } else {
    g_early_busy++;
  }
}
void rtos_outside_idle(void) {
  if (auto *o = g_ops.load()) {
    o->outside_idle();
  } else if (g_early_busy > 0) {
    g_early_busy--;
  }
}
void rtos_kick(void) {
  if (auto *o = g_ops.load()) o->kick();
}
void rtos_register_idle_probe(rtos_idle_probe_t probe, void *arg) {
  for (auto &p : g_probes) {
    if (!p.fn) {
      p = {probe, arg};
      break;
    }
  }
  if (auto *o = g_ops.load()) o->register_idle_probe(probe, arg);
}
void rtos_unregister_idle_probe(rtos_idle_probe_t probe, void *arg) {
  for (auto &p : g_probes) {
    if (p.fn == probe && p.arg == arg) {
      p = {nullptr, nullptr};
    }
  }
  if (auto *o = g_ops.load()) o->unregister_idle_probe(probe, arg);
}
int64_t k_uptime_ticks(void) {
  auto *o = g_ops.load();
  return o ? o->uptime_ticks() : 0;
}
int64_t k_uptime_get(void) { return k_ticks_to_ms_floor64(k_uptime_ticks()); }
int rtos_outside_alarm_set(rtos_outside_alarm_t fn, void *arg, int64_t ticks) {
  auto *o = g_ops.load();
  return o ? o->outside_alarm_set(fn, arg, ticks) : -ENODEV;
}

bool rtos_kernel_running(void) { return g_ops.load() != nullptr; }

/* Only reached when no reset handler is installed: end the run warm. */
void sys_reboot(int type) {
  sim_device_reset(type, type == SYS_REBOOT_COLD ? RTOS_EXIT_REBOOT_COLD : RTOS_EXIT_REBOOT_WARM);
  for (;;) {
  }
}
