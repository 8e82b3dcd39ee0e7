/*
 * The device model: driver instances with an API table, initialised at
 * their init level, with a readiness query and power management.
 */
#pragma once

#include <cstdint>

#include "rtos/kernel.h"

struct device;

enum pm_device_state {
  PM_DEVICE_STATE_ACTIVE = 0,
  PM_DEVICE_STATE_SUSPENDED = 1,
  PM_DEVICE_STATE_SUSPENDING = 2,
  PM_DEVICE_STATE_OFF = 3,
};

enum pm_device_action {
  PM_DEVICE_ACTION_SUSPEND = 0,
  PM_DEVICE_ACTION_RESUME = 1,
  PM_DEVICE_ACTION_TURN_OFF = 2,
  PM_DEVICE_ACTION_TURN_ON = 3,
};

using pm_device_action_cb_t = int (*)(const device *dev, pm_device_action action);

struct pm_device {
  pm_device_action_cb_t action_cb;
  pm_device_state state;
};
#define PM_DEVICE_DEFINE(sym, cb) static pm_device _pm_device_##sym = {(cb), PM_DEVICE_STATE_ACTIVE}
#define PM_DEVICE_GET(sym) (&_pm_device_##sym)

struct device_state {
  bool initialized;
  int init_res;
};

struct device {
  const char *name;
  const void *config;
  const void *api;
  device_state *state;
  void *data;
  int (*init)(const device *dev);
  pm_device *pm;
  init_entry *entry;
};

/* Defines a device instance `sym`, initialised at level/prio by init_fn. */
#define DEVICE_DEFINE(sym, dev_name, init_fn, pm_ptr, data_ptr, cfg_ptr, level, prio, api_ptr) \
  static device_state _dev_state_##sym;                                                       \
  static int _dev_init_##sym(void);                                                           \
  static init_entry _dev_entry_##sym = {_dev_init_##sym, (level), (prio), dev_name, nullptr};   \
  device _device_##sym = {(dev_name), (cfg_ptr), (api_ptr), &_dev_state_##sym, (data_ptr),   \
                          (init_fn), (pm_ptr), &_dev_entry_##sym};                            \
  static int _dev_init_##sym(void) { return z_device_init(&_device_##sym); }                  \
  static z_device_registrar _dev_reg_##sym{&_device_##sym}
#define DEVICE_DECLARE(sym) extern device _device_##sym
#define DEVICE_GET(sym) (&_device_##sym)

/* Runs a device's init function and records its result (init levels). */
int z_device_init(device *dev);
void z_device_register(device *dev);
struct z_device_registrar {
  explicit z_device_registrar(device *dev) { z_device_register(dev); }
};

/* True when the device initialised successfully. */
bool device_is_ready(const device *dev);
/* Finds a device by name; null when absent or not ready. */
const device *device_get_binding(const char *name);

/* Runs a suspend/resume action: -EALREADY when already in that state,
 * -ENOSYS when the device has no power management, else the driver's result. */
int pm_device_action_run(const device *dev, pm_device_action action);
int pm_device_state_get(const device *dev, pm_device_state *state);
bool pm_device_is_busy(const device *dev);
