/*
 * The DTR/RI UART driver: the virtual UART "dtr-uart" over uart0, the DTR
 * input with its debounce and state machine, the RI output, the one
 * transmission held back while DTR is deasserted, and the device's power
 * actions.
 *
 * The driver's state is shared by the user's thread (API calls), the real
 * UART's interrupt (its events, and API calls the user makes from them) and
 * the state machine (system work queue, or the thread that suspends or
 * resumes the device). Every decision that reads the DTR state and changes
 * the transmit or receive state is taken with interrupts locked, so that no
 * transmission is deferred, and RI raised, after the state machine decided
 * that DTR is asserted. Events to the user and log lines go out after the
 * lock is released.
 */
#include "dtr_uart.h"

#include "rtos/log.h"

LOG_MODULE_REGISTER(dtr_uart, LOG_LEVEL_INF);

namespace {

constexpr int kRxDisableWaitMs = 100;

struct dtr_uart_config {
  const device *uart;
  gpio_dt_spec dtr_gpio;
  gpio_dt_spec ri_gpio;
};

struct dtr_uart_data {
  const device *dev;
  const uint8_t *tx_buf;
  size_t tx_len;
  bool tx_in_progress;
  bool app_rx_enabled;
  bool rx_active;
  int32_t rx_timeout;
  k_sem rx_disable_sync;
  bool dtr_state;
  gpio_callback dtr_cb;
  k_mutex dtr_mutex;
  k_work_delayable dtr_work;
  bool ri_active;
  bool pm_suspended;
  uart_callback_t user_callback;
  void *user_data;
};

/* Interrupts locked for a scope. */
class irq_guard {
 public:
  irq_guard() : key_(irq_lock()) {}
  ~irq_guard() { irq_unlock(key_); }
  irq_guard(const irq_guard &) = delete;
  irq_guard &operator=(const irq_guard &) = delete;

 private:
  unsigned int key_;
};

const dtr_uart_config *cfg_of(const device *dev) { return static_cast<const dtr_uart_config *>(dev->config); }
dtr_uart_data *data_of(const device *dev) { return static_cast<dtr_uart_data *>(dev->data); }

/* ------------------------------------------------------ events to the user */

void user_event(dtr_uart_data *d, uart_event &evt) {
  if (d->user_callback != nullptr) {
    d->user_callback(d->dev, &evt, d->user_data);
  }
}

void user_tx_event(dtr_uart_data *d, uart_event_type type, const uint8_t *buf, size_t len) {
  uart_event evt{};
  evt.type = type;
  evt.data.tx = {buf, len};
  user_event(d, evt);
}

void user_rx_buf_released(dtr_uart_data *d, uint8_t *buf) {
  uart_event evt{};
  evt.type = UART_RX_BUF_RELEASED;
  evt.data.rx_buf = {buf};
  user_event(d, evt);
}

void user_simple_event(dtr_uart_data *d, uart_event_type type) {
  uart_event evt{};
  evt.type = type;
  user_event(d, evt);
}

/* Clears the deferred transmission. Invoked with interrupts locked. */
void tx_clear_locked(dtr_uart_data *d) {
  d->tx_buf = nullptr;
  d->tx_len = 0;
  d->tx_in_progress = false;
}

/* ------------------------------------------------------ deactivation */

/* Drops a deferred transmission not yet handed to the UART (the user gets
 * it back as aborted), else aborts the real transmission. 0, -EFAULT when
 * nothing runs, or the abort's error. May be called from any thread. */
int deactivate_tx(const device *dev) {
  dtr_uart_data *d = data_of(dev);
  const uint8_t *dropped = nullptr;
  {
    irq_guard lock;
    if (d->tx_buf != nullptr && !d->tx_in_progress) {
      dropped = d->tx_buf;
      tx_clear_locked(d);
    }
  }
  if (dropped != nullptr) {
    user_tx_event(d, UART_TX_ABORTED, dropped, 0);
    return 0;
  }
  int err = uart_tx_abort(cfg_of(dev)->uart);
  if (err != 0 && err != -EFAULT) {
    LOG_ERR("TX: Abort (%d).", err);
  }
  return err;
}

/* Stops reception on the real UART; its events follow in the interrupt.
 * 0 or the error of the disable. */
int deactivate_rx(const device *dev) {
  dtr_uart_data *d = data_of(dev);
  d->rx_active = false;
  int err = uart_rx_disable(cfg_of(dev)->uart);
  if (err == -EFAULT) {
    return 0;
  }
  if (err != 0) {
    LOG_ERR("RX: Failed to disable (%d).", err);
  }
  return err;
}

/* ------------------------------------------------------ state machine */

/* DTR pin active (a failed read counts as active) and not suspended. */
bool effective_dtr(const device *dev) {
  return gpio_pin_get_dt(&cfg_of(dev)->dtr_gpio) != 0 && !data_of(dev)->pm_suspended;
}

/* Powers the real UART on or off as the DTR state asks. May sleep. */
void uart_power(const device *uart, bool on) {
  pm_device_state state = PM_DEVICE_STATE_ACTIVE;
  int err = pm_device_state_get(uart, &state);
  if (err != 0) {
    LOG_ERR("Failed to get PM device state (%d).", err);
    if (!on) {
      return;
    }
    state = PM_DEVICE_STATE_SUSPENDED;
  }
  if (on && state != PM_DEVICE_STATE_ACTIVE) {
    err = pm_device_action_run(uart, PM_DEVICE_ACTION_RESUME);
  } else if (!on && state != PM_DEVICE_STATE_SUSPENDED) {
    err = pm_device_action_run(uart, PM_DEVICE_ACTION_SUSPEND);
  } else {
    return;
  }
  if (err != 0) {
    LOG_ERR("Failed to %s UART device (%d).", on ? "resume" : "suspend", err);
  }
}

/* DTR went asserted. Invoked with dtr_mutex held; may sleep. */
void dtr_asserted_locked(const device *dev) {
  const dtr_uart_config *cfg = cfg_of(dev);
  dtr_uart_data *d = data_of(dev);
  uart_power(cfg->uart, true);

  /* Reception restarts through a buffer request; a user that does not
   * answer it gets reception disabled, as a real UART would report, so
   * that it can enable reception again later. */
  if (d->app_rx_enabled && !d->rx_active) {
    user_simple_event(d, UART_RX_BUF_REQUEST);
    bool unanswered = false;
    {
      irq_guard lock;
      if (d->app_rx_enabled && !d->rx_active) {
        d->app_rx_enabled = false;
        unanswered = true;
      }
    }
    if (unanswered) {
      user_simple_event(d, UART_RX_DISABLED);
    }
  }

  const uint8_t *failed = nullptr;
  int err = 0;
  {
    irq_guard lock;
    if (d->tx_buf != nullptr && !d->tx_in_progress) {
      d->tx_in_progress = true;
      err = uart_tx(cfg->uart, d->tx_buf, d->tx_len, SYS_FOREVER_US);
      if (err != 0) {
        failed = d->tx_buf;
        tx_clear_locked(d);
      }
    }
  }
  if (failed != nullptr) {
    LOG_ERR("TX: Not started (%d).", err);
    user_tx_event(d, UART_TX_ABORTED, failed, 0);
  }

  bool ri_stop = false;
  {
    irq_guard lock;
    if (d->ri_active) {
      gpio_pin_set_dt(&cfg->ri_gpio, 0);
      d->ri_active = false;
      ri_stop = true;
    }
  }
  if (ri_stop) {
    LOG_INF("RI: Stop");
  }
}

/* DTR went deasserted. Invoked with dtr_mutex held; may sleep. */
void dtr_deasserted_locked(const device *dev) {
  dtr_uart_data *d = data_of(dev);
  deactivate_tx(dev);
  k_sem_reset(&d->rx_disable_sync);
  deactivate_rx(dev);
  k_sem_take(&d->rx_disable_sync, K_MSEC(kRxDisableWaitMs));
  uart_power(cfg_of(dev)->uart, false);
}

/* Acts on a change of the effective DTR state. May sleep. */
void dtr_state_machine(const device *dev) {
  dtr_uart_data *d = data_of(dev);
  k_mutex_lock(&d->dtr_mutex, K_FOREVER);
  const bool asserted = effective_dtr(dev);
  bool changed = false;
  {
    irq_guard lock;
    if (asserted != d->dtr_state) {
      d->dtr_state = asserted;
      changed = true;
    }
  }
  if (changed) {
    LOG_INF("DTR %s", asserted ? "asserted" : "deasserted");
    if (asserted) {
      dtr_asserted_locked(dev);
    } else {
      dtr_deasserted_locked(dev);
    }
  }
  k_mutex_unlock(&d->dtr_mutex);
}

void dtr_work_handler(k_work *work) {
  k_work_delayable *dwork = k_work_delayable_from_work(work);
  dtr_uart_data *d = CONTAINER_OF(dwork, dtr_uart_data, dtr_work);
  dtr_state_machine(d->dev);
}

/* DTR edge: the state machine runs once the line has been quiet for the
 * debounce time. Callable from an interrupt. */
void uart_dtr_input_gpio_callback(const device *, gpio_callback *cb, gpio_port_pins_t) {
  dtr_uart_data *d = CONTAINER_OF(cb, dtr_uart_data, dtr_cb);
  k_work_reschedule(&d->dtr_work, K_MSEC(DTR_UART_DEBOUNCE_MS));
}

/* ------------------------------------------------------ real UART events */

/* Events of the real UART. Interrupt context. */
void uart_callback(const device *, uart_event *evt, void *user_data) {
  const device *dev = static_cast<const device *>(user_data);
  dtr_uart_data *d = data_of(dev);
  switch (evt->type) {
    case UART_TX_DONE:
    case UART_TX_ABORTED: {
      {
        irq_guard lock;
        tx_clear_locked(d);
      }
      user_event(d, *evt);
      break;
    }
    case UART_RX_RDY:
    case UART_RX_BUF_REQUEST:
    case UART_RX_BUF_RELEASED:
      user_event(d, *evt);
      break;
    case UART_RX_DISABLED:
      if (!d->dtr_state) {
        k_sem_give(&d->rx_disable_sync);
        break;
      }
      if (d->app_rx_enabled) {
        d->app_rx_enabled = false;
        d->rx_active = false;
        user_event(d, *evt);
        if (!d->dtr_state) {
          k_sem_give(&d->rx_disable_sync);
        }
      }
      break;
    case UART_RX_STOPPED:
      if (d->dtr_state && d->app_rx_enabled) {
        user_event(d, *evt);
      }
      break;
  }
}

/* ------------------------------------------------------ operations */

int api_callback_set(const device *dev, uart_callback_t cb, void *user_data) {
  dtr_uart_data *d = data_of(dev);
  irq_guard lock;
  d->user_callback = cb;
  d->user_data = user_data;
  return 0;
}

int api_tx(const device *dev, const uint8_t *buf, size_t len, int32_t timeout_us) {
  const dtr_uart_config *cfg = cfg_of(dev);
  dtr_uart_data *d = data_of(dev);
  if (buf == nullptr || len == 0) {
    user_tx_event(d, UART_TX_DONE, buf, 0);
    return 0;
  }
  {
    irq_guard lock;
    if (d->tx_buf == nullptr && d->dtr_state) {
      return uart_tx(cfg->uart, buf, len, timeout_us);
    }
    if (d->tx_buf == nullptr) {
      /* Held back until DTR is asserted; the time-out is not kept. */
      d->tx_buf = buf;
      d->tx_len = len;
      d->tx_in_progress = false;
      gpio_pin_set_dt(&cfg->ri_gpio, 1);
      d->ri_active = true;
      buf = nullptr;
    }
  }
  if (buf != nullptr) {
    LOG_WRN("TX: already scheduled");
    return -EBUSY;
  }
  LOG_INF("RI: Start");
  return 0;
}

int api_tx_abort(const device *dev) { return deactivate_tx(dev); }

int api_rx_enable(const device *dev, uint8_t *buf, size_t len, int32_t timeout_us) {
  const dtr_uart_config *cfg = cfg_of(dev);
  dtr_uart_data *d = data_of(dev);
  bool passed = false;
  int err = 0;
  {
    irq_guard lock;
    if (d->app_rx_enabled) {
      err = -EBUSY;
    } else {
      d->app_rx_enabled = true;
      d->rx_timeout = timeout_us;
      if (d->dtr_state) {
        passed = true;
        d->rx_active = true;
        err = uart_rx_enable(cfg->uart, buf, len, timeout_us);
        if (err != 0) {
          /* Not running: a later enable must not be refused as busy. */
          d->rx_active = false;
          d->app_rx_enabled = false;
        }
      }
    }
  }
  if (err == -EBUSY && !passed) {
    LOG_ERR("RX already enabled");
    return err;
  }
  if (!passed) {
    user_rx_buf_released(d, buf);
    return 0;
  }
  return err;
}

int api_rx_buf_rsp(const device *dev, uint8_t *buf, size_t len) {
  const dtr_uart_config *cfg = cfg_of(dev);
  dtr_uart_data *d = data_of(dev);
  int err = 0;
  {
    irq_guard lock;
    if (!d->dtr_state || !d->app_rx_enabled) {
      err = 1;  // give the buffer back
    } else if (d->rx_active) {
      return uart_rx_buf_rsp(cfg->uart, buf, len);
    } else {
      d->rx_active = true;
      err = uart_rx_enable(cfg->uart, buf, len, d->rx_timeout);
      /* -EBUSY also comes while the real reception still runs (its stop
       * not yet reported): a stop then succeeds, reception stays marked
       * running and the real UART's receive disabled reaches the user.
       * Otherwise reception does not run: the buffer request on assertion
       * ends in receive disabled, and the user can enable again. */
      if (err != 0 && !(err == -EBUSY && uart_rx_disable(cfg->uart) == 0)) {
        d->rx_active = false;
      }
    }
  }
  if (err == 0) {
    return 0;
  }
  if (err == -EBUSY) {
    LOG_ERR("RX: Busy");
    err = 0;
  } else if (err < 0) {
    LOG_ERR("RX: Enable failed (%d).", err);
  } else {
    err = 0;
  }
  user_rx_buf_released(d, buf);
  return err;
}

int api_rx_disable(const device *dev) {
  dtr_uart_data *d = data_of(dev);
  bool deactivate = false;
  {
    irq_guard lock;
    if (!d->app_rx_enabled) {
      return -EALREADY;
    }
    if (d->rx_active && d->dtr_state) {
      deactivate = true;
    } else {
      d->app_rx_enabled = false;
    }
  }
  if (deactivate) {
    return deactivate_rx(dev);
  }
  user_simple_event(d, UART_RX_DISABLED);
  return 0;
}

int api_err_check(const device *dev) { return uart_err_check(cfg_of(dev)->uart); }

int api_configure(const device *dev, const uart_config *cfg) { return uart_configure(cfg_of(dev)->uart, cfg); }

int api_config_get(const device *dev, uart_config *cfg) { return uart_config_get(cfg_of(dev)->uart, cfg); }

/* Suspend and resume act as a DTR deassertion and its end. May sleep. */
int dtr_uart_pm_action(const device *dev, pm_device_action action) {
  dtr_uart_data *d = data_of(dev);
  switch (action) {
    case PM_DEVICE_ACTION_SUSPEND:
      d->pm_suspended = true;
      break;
    case PM_DEVICE_ACTION_RESUME:
      d->pm_suspended = false;
      break;
    default:
      return -ENOTSUP;
  }
  dtr_state_machine(dev);
  return 0;
}

int dtr_uart_init(const device *dev) {
  const dtr_uart_config *cfg = cfg_of(dev);
  dtr_uart_data *d = data_of(dev);
  *d = dtr_uart_data{};
  d->dev = dev;
  if (dev->pm != nullptr) {
    dev->pm->state = PM_DEVICE_STATE_ACTIVE;
  }
  if (!device_is_ready(cfg->uart)) {
    LOG_ERR("UART device not ready");
    return -ENODEV;
  }
  if (!gpio_is_ready_dt(&cfg->dtr_gpio)) {
    LOG_ERR("DTR GPIO not ready");
    return -ENODEV;
  }
  int err = gpio_pin_configure_dt(&cfg->dtr_gpio, GPIO_INPUT);
  if (err != 0) {
    LOG_ERR("Failed to configure DTR GPIO (%d).", err);
    return err;
  }
  if (!gpio_is_ready_dt(&cfg->ri_gpio)) {
    LOG_ERR("RI GPIO not ready");
    return -ENODEV;
  }
  err = gpio_pin_configure_dt(&cfg->ri_gpio, GPIO_OUTPUT_INACTIVE);
  if (err != 0) {
    LOG_ERR("Failed to configure RI GPIO (%d).", err);
    return err;
  }

  d->rx_timeout = -1;
  k_mutex_init(&d->dtr_mutex);
  k_sem_init(&d->rx_disable_sync, 0, 1);
  k_work_init_delayable(&d->dtr_work, dtr_work_handler);

  err = uart_callback_set(cfg->uart, uart_callback, const_cast<device *>(dev));
  if (err != 0) {
    LOG_ERR("Failed to set UART callback (%d).", err);
    return -EINVAL;
  }
  gpio_init_callback(&d->dtr_cb, uart_dtr_input_gpio_callback, 1u << cfg->dtr_gpio.pin);
  err = gpio_add_callback_dt(&cfg->dtr_gpio, &d->dtr_cb);
  if (err != 0) {
    LOG_ERR("Failed to add DTR GPIO callback (%d).", err);
    return err;
  }
  err = gpio_pin_interrupt_configure_dt(&cfg->dtr_gpio, GPIO_INT_EDGE_BOTH);
  if (err != 0) {
    LOG_ERR("Failed to configure DTR GPIO interrupt (%d).", err);
    return err;
  }

  /* A host that holds DTR deasserted at start gets the UART stopped by
   * the first run of the state machine. */
  d->dtr_state = true;
  k_work_schedule(&d->dtr_work, K_NO_WAIT);
  return 0;
}

const uart_driver_api dtr_uart_api = {
    api_callback_set, api_tx,        api_tx_abort,  api_rx_enable,  api_rx_buf_rsp, api_rx_disable,
    nullptr,          nullptr,       api_err_check, api_configure,  api_config_get,
};

/* uart0 with DTR on P0.31 (active low, pulled up) and RI on P0.30 (active low). */
const dtr_uart_config kConfig = {
    DEVICE_GET(uart0),
    {DEVICE_GET(gpio0), 31, static_cast<gpio_dt_flags_t>(GPIO_ACTIVE_LOW | GPIO_PULL_UP)},
    {DEVICE_GET(gpio0), 30, static_cast<gpio_dt_flags_t>(GPIO_ACTIVE_LOW)},
};

dtr_uart_data g_data;

}  // namespace

PM_DEVICE_DEFINE(dtr_uart, dtr_uart_pm_action);
DEVICE_DEFINE(dtr_uart, "dtr-uart", dtr_uart_init, PM_DEVICE_GET(dtr_uart), &g_data, &kConfig, POST_KERNEL, 40,
              &dtr_uart_api);
