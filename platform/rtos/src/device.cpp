/*
 * Device instances: registration, init at their level, readiness and
 * power-management actions.
 */
#include "rtos/device.h"

#include <cstring>

namespace {

// Keeps a fixed table of registered devices for lookup by name and hands each device's init entry
// to the init system. z_device_init records the outcome in the device's state, and readiness, and
// with it lookup, depends on that record. Power actions are separate: they go through the driver's
// callback and track the state reached.
constexpr int kMaxDevices = 64;
device *g_devices[kMaxDevices];
int g_num_devices;

}  // namespace

void z_device_register(device *dev) {
  if (g_num_devices < kMaxDevices) {
    g_devices[g_num_devices++] = dev;
  }
  z_init_register(dev->entry);
}

int z_device_init(device *dev) {
  // A device without an init function counts as successfully initialised.
  int res = dev->init ? dev->init(dev) : 0;
  dev->state->init_res = res;
  dev->state->initialized = true;
  return res;
}

bool device_is_ready(const device *dev) {
  return dev != nullptr && dev->state->initialized && dev->state->init_res == 0;
}

const device *device_get_binding(const char *name) {
  for (int i = 0; i < g_num_devices; i++) {
    if (std::strcmp(g_devices[i]->name, name) == 0) {
      // The first name match decides: if it is not ready the result is null, without searching
      // further.
      return device_is_ready(g_devices[i]) ? g_devices[i] : nullptr;
    }
  }
  return nullptr;
}

int pm_device_action_run(const device *dev, pm_device_action action) {
  pm_device *pm = dev->pm;
  if (pm == nullptr || pm->action_cb == nullptr) {
    return -ENOSYS;
  }
  pm_device_state target;
  switch (action) {
    case PM_DEVICE_ACTION_SUSPEND:
      target = PM_DEVICE_STATE_SUSPENDED;
      break;
    case PM_DEVICE_ACTION_RESUME:
      target = PM_DEVICE_STATE_ACTIVE;
      break;
    case PM_DEVICE_ACTION_TURN_OFF:
      target = PM_DEVICE_STATE_OFF;
      break;
    default:
      return -ENOTSUP;
  }
  if (pm->state == target) {
    return -EALREADY;
  }
  int ret = pm->action_cb(dev, action);
  // On failure the recorded state stays as it was, so the same action can be tried again.
  if (ret < 0) {
    return ret;
  }
  pm->state = target;
  return 0;
}

int pm_device_state_get(const device *dev, pm_device_state *state) {
  if (dev->pm == nullptr) {
    return -ENOSYS;
  }
  *state = dev->pm->state;
  return 0;
}

bool pm_device_is_busy(const device *) { return false; }
