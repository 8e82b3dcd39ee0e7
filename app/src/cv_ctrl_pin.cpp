/*
 * Sleep, wake and shutdown control. Idle suspends the host link (the DTR
 * UART) and adds a callback on the DTR pin that resumes it once DTR is
 * asserted; deep sleep and shutdown enter System OFF, from which DTR wakes
 * the chip through the pin's low-level sense (a full restart).
 *
 * The DTR UART driver owns the pin and its edge interrupt; this unit only
 * adds its callback while idle.
 */
#include "cv_ctrl_pin.h"

#include "cv_at_cmd_general.h"
#include "cv_at_host.h"
#include "cv_init_prio.h"
#include "cv_log.h"
#include "cv_main.h"
#include "dtr_uart.h"
#include "rtos/device.h"
#include "rtos/gpio.h"
#include "rtos/log.h"
#include "soc/regs/clock_power.h"
#include "vlkx/vlkx_gpio.h"

LOG_MODULE_REGISTER(cv_ctrl_pin, LOG_LEVEL_DBG);

namespace {

const device *const cv_uart_dev = DEVICE_GET(dtr_uart);
const device *const dtr_port = DEVICE_GET(gpio0);

gpio_callback dtr_gpio_cb;

void dtr_enable_fn(k_work *work);
K_WORK_DEFINE(dtr_enable_work, dtr_enable_fn);

/* Resumes the host link after DTR was asserted. On cv_work_q. */
void dtr_enable_fn(k_work *) {
  LOG_INF("DTR asserted, powering on");
  cv_at_host_power_on();
}

/* Callable from an interrupt (the GPIO port's). */
void dtr_pin_callback(const device *port, gpio_callback *cb, gpio_port_pins_t) {
  const int level = gpio_pin_get(port, CV_CTRL_PIN_DTR);
  LOG_DBG("%s: DTR pin %s", __func__, level == 0 ? "de-asserted" : "asserted");
  if (level == 0) {
    return;  // only an assertion wakes the link
  }
  gpio_remove_callback(port, cb);
  k_work_submit_to_queue(&cv_work_q, &dtr_enable_work);
}

/* Enters System OFF; DTR asserted later resets the chip. */
[[noreturn]] void system_off() {
  SOC_REGULATORS_NS.SYSTEMOFF().write(1);
  for (;;) {
    k_sleep(K_FOREVER);
  }
}

}  // namespace

int cv_ctrl_pin_init_gpios(void) {
  k_work_init(&dtr_enable_work, dtr_enable_fn);
  vlk_gpio_cfg_sense_set(CV_CTRL_PIN_DTR, VLK_GPIO_PIN_SENSE_LOW);
  return 0;
}
SYS_INIT(cv_ctrl_pin_init_gpios, POST_KERNEL, CV_INIT_PRIO_CTRL_PIN_GPIOS);

int cv_ctrl_pin_init(void) { return 0; }
SYS_INIT(cv_ctrl_pin_init, APPLICATION, CV_INIT_PRIO_CTRL_PIN);

int cv_ctrl_pin_ready(void) {
  if (!device_is_ready(dtr_port)) {
    LOG_ERR("dtr-gpios is not ready");
    return -EFAULT;
  }
  return 0;
}

void cv_ctrl_pin_enter_idle(void) {
  LOG_INF("Entering idle");
  if (cv_ctrl_pin_ready() != 0) {
    return;
  }
  gpio_init_callback(&dtr_gpio_cb, dtr_pin_callback, 1u << CV_CTRL_PIN_DTR);
  int err = gpio_add_callback(dtr_port, &dtr_gpio_cb);
  if (err) {
    LOG_ERR("gpio_add_callback failed: %d", err);
    return;
  }
  /* The callback sees only edges from now on: a host that asserted DTR
   * again before (right after the command) makes none, so the level is
   * read once the callback is armed. */
  dtr_pin_callback(dtr_port, &dtr_gpio_cb, 1u << CV_CTRL_PIN_DTR);
}

void cv_ctrl_pin_enter_sleep(void) {
  if (!cv_is_modem_functional_mode(LTE_LC_FUNC_MODE_OFFLINE)) {
    cv_power_off_modem();
  }
  LOG_INF("Entering sleep, no uninit");
  cv_log_flush();
  k_msleep(100);
  system_off();
}

void cv_ctrl_pin_enter_shutdown(void) {
  LOG_INF("Entering shutdown");
  cv_log_flush();
  k_msleep(100);
  system_off();
}

int cv_at_host_power_off(void) {
  int err = pm_device_action_run(cv_uart_dev, PM_DEVICE_ACTION_SUSPEND);
  if (err) {
    LOG_WRN("UART suspend failed: %d", err);
  }
  urc_send("Ready\r\n");
  return err;
}

int cv_at_host_power_on(void) {
  int err = pm_device_action_run(cv_uart_dev, PM_DEVICE_ACTION_RESUME);
  if (err == -EALREADY) {
    return 0;
  }
  if (err) {
    LOG_ERR("UART resume failed: %d", err);
  }
  return err;
}
