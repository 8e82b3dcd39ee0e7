/*
 * Provisioning client frame: initialisation, the work queue on which every
 * exchange runs, the manual trigger, the "provisioning" settings, events
 * to the application, the wait for valid modem time, coordination of the
 * functional mode, and the modem hooks (root CA, packet-domain reports).
 */
#include "vlk_provisioning.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "at_monitor.h"
#include "modem_attest_token.h"
#include "modem_key_mgmt.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "rtos/settings.h"
#include "vlk_modem_at.h"
#include "vlk_modem_lib.h"
#include "vlk_provisioning_at.h"
#include "vlk_provisioning_coap.h"

// Runs provisioning exchanges on a work queue of its own and tells the application about them
// through one callback. vlk_provisioning_init must succeed first: it starts the queue and submits
// the settings setup, and vlk_provisioning_trigger_manually then queues a run. A run loads the
// settings, waits for modem time, calls vlk_provisioning_coap_req and turns its result into
// events. Separately, modem hooks install the root CA and switch on packet-domain reports, from
// which cgev_handler keeps the connection state that
// vlk_provisioning_notify_event_and_wait_for_modem_state polls.
LOG_MODULE_REGISTER(vlk_provisioning, LOG_LEVEL_INF);

namespace {

constexpr size_t kStackSize = 2560;
constexpr int kPriority = 14;
constexpr size_t kCertMax = 4096;
// Room for 19 characters and a terminator; the largest 64-bit signed value has 19 decimal digits.
constexpr size_t kIntervalBufSize = 20;

bool initialized;
vlk_provisioning_event_cb_t callback_local;
k_work_q provisioning_work_q;
K_THREAD_STACK_DEFINE(vlk_provisioning_stack, kStackSize);
k_work init_work;
k_work_delayable provisioning_work;
// Socket -1 means none is open, since 0 would be a valid descriptor.
vlk_provisioning_coap_context coap_ctx = {-1, nullptr, 0, 0, nullptr, 0};
int64_t provisioning_interval;
/* The packet-domain state from "+CGEV"; until the first such event the
 * modem is asked instead. */
volatile bool nw_connected = false;
// While false, nw_connected carries no information and the modem has to be queried.
volatile bool nw_state_known = false;
// These two flags record which setup steps have succeeded, so that a repeated init_work_fn skips
// them.
bool settings_subsys_done;
bool settings_register_done;

settings_handler settings = {"provisioning", nullptr, vlk_provisioning_set, nullptr, nullptr, nullptr};

void send_event(vlk_provisioning_event type) {
  vlk_provisioning_callback_data data = {};
  data.type = type;
  if (callback_local != nullptr) {
    callback_local(&data);
  }
}

/* Runs once on the work queue. */
void init_work_fn(k_work *) {
  int err = 0;
  if (!settings_subsys_done) {
    err = settings_subsys_init();
    if (err) {
      LOG_ERR("settings_subsys_init failed, error: %d", err);
    } else {
      settings_subsys_done = true;
    }
  }
  if (err == 0 && !settings_register_done) {
    err = settings_register(&settings);
    if (err) {
      LOG_ERR("settings_register failed, error: %d", err);
    } else {
      settings_register_done = true;
    }
  }
  if (err && err != -EALREADY) {
    LOG_ERR("Can't initialize settings");
    send_event(VLK_PROVISIONING_EVENT_FATAL_ERROR);
  }
}

// The token lives only until the callback returns, so the application must copy what it wants to
// keep. If no token can be had, the event is still sent, with a null token.
void report_not_claimed() {
  vlk_attestation_token token = {};
  vlk_provisioning_callback_data data = {};
  data.type = VLK_PROVISIONING_EVENT_FAILED_DEVICE_NOT_CLAIMED;
  const int err = modem_attest_token_get(&token);
  if (err) {
    LOG_ERR("Failed to get token, err %d", err);
    data.token = nullptr;
  } else {
    data.token = &token;
  }
  if (callback_local != nullptr) {
    callback_local(&data);
  }
  modem_attest_token_free(&token);
}

/* One provisioning run. May sleep. */
void vlk_provisioning_work(k_work *) {
  (void)settings_load_subtree("provisioning");
  send_event(VLK_PROVISIONING_EVENT_START);

  char time_buf[65];
  bool time_ok = false;
  // Up to 60 tries, one second apart. The exchange needs the clock because JWT generation depends
  // on valid modem time.
  for (int i = 0; i < CONFIG_VLK_PROVISIONING_VALID_DATE_TIME_TIMEOUT_SECONDS; i++) {
    if (vlk_provisioning_at_time_get(time_buf, sizeof(time_buf)) == 0) {
      time_ok = true;
      break;
    }
    k_sleep(K_SECONDS(1));
  }
  if (!time_ok) {
    LOG_ERR("Failed to get valid modem time, err %d", -ETIMEDOUT);
    send_event(VLK_PROVISIONING_EVENT_FAILED_NO_VALID_DATETIME);
    // STOP follows START on this early exit too, so the application can rely on the pair.
    send_event(VLK_PROVISIONING_EVENT_STOP);
    return;
  }

  const int ret = vlk_provisioning_coap_req(&coap_ctx);
  // A positive result means a "finished" command was acknowledged. Zero sends neither DONE nor
  // FAILED, just the closing STOP.
  if (ret > 0) {
    send_event(VLK_PROVISIONING_EVENT_DONE);
  } else if (ret == 0) {
    /* Nothing to report. */
  } else if (ret == -ENODATA) {
    send_event(VLK_PROVISIONING_EVENT_NO_COMMANDS);
  } else if (ret == -EACCES) {
    LOG_WRN("Unauthorized access: device is not yet claimed.");
    report_not_claimed();
  } else if (ret == -ENOMEM) {
    LOG_ERR("Not enough memory to process the incoming list of commands");
    send_event(VLK_PROVISIONING_EVENT_FAILED_TOO_MANY_COMMANDS);
  } else if (ret == -ECONNREFUSED) {
    // A refused connection is reported as a wrong root CA, hence the hint about the tag.
    LOG_ERR("Connection refused");
    LOG_WRN("Please check the CA certificate stored in sectag %d", CONFIG_VLK_PROVISIONING_ROOT_CA_SEC_TAG);
    send_event(VLK_PROVISIONING_EVENT_FAILED_WRONG_ROOT_CA);
  } else {
    if (ret == -EINVAL) {
      LOG_ERR("Invalid exchange");
    } else if (ret == -EBUSY) {
      LOG_WRN("Provisioning client busy");
    } else if (ret == -ETIMEDOUT) {
      LOG_WRN("Provisioning timed out");
    } else {
      LOG_ERR("Provisioning failed, error: %d", ret);
    }
    send_event(VLK_PROVISIONING_EVENT_FAILED);
  }
  send_event(VLK_PROVISIONING_EVENT_STOP);
}

// Takes the text after the colon and its spaces and compares it by prefix, so trailing fields do
// not matter: "+CGEV: ME PDN ACT 0" sets the state to connected. Events outside the table leave
// the state as it was.
void cgev_handler(const char *notif) {
  const char *p = strchr(notif, ':');
  if (p == nullptr) {
    return;
  }
  p++;
  while (*p == ' ') {
    p++;
  }
  struct pattern {
    const char *text;
    bool connected;
  };
  static const pattern patterns[] = {
      {"ME PDN ACT 0", true}, {"ME PDN DEACT 0", false}, {"NW PDN DEACT 0", false},
      {"ME DETACH", false},   {"NW DETACH", false},
  };
  for (const pattern &pt : patterns) {
    if (strncmp(p, pt.text, strlen(pt.text)) == 0) {
      // The state is stored before the flag, so a waiter that runs between the two still asks the
      // modem instead of using an unset value.
      nw_connected = pt.connected;
      nw_state_known = true;
      return;
    }
  }
}

// Acts on modes 1 and 21 only. A failed command is logged and does not keep the other from being
// sent.
void on_modem_cfun(int mode, void *) {
  if (mode != 1 && mode != 21) {
    return;
  }
  int err = vlk_modem_at_printf("AT+CGEREP=1");
  if (err) {
    LOG_ERR("Failed to subscribe to packet domain events, err %d", err);
  }
  // The doubled percent sign is the printf escape; the modem receives AT%XTIME=1.
  err = vlk_modem_at_printf("AT%%XTIME=1");
  if (err) {
    LOG_ERR("Failed to enable network time notifications, err %d", err);
  }
}

}  // namespace

AT_MONITOR(vlk_provisioning_cgev, "CGEV", cgev_handler);

void vlk_provisioning_on_modem_init(int ret, void *) {
  if (ret != 0) {
    LOG_ERR("Modem library init error: %d", ret);
    return;
  }
  if (cert_coap_root_ca_pem_size > kCertMax) {
    LOG_ERR("Certificate too large");
    return;
  }
  bool exists = false;
  int err = modem_key_mgmt_exists(CONFIG_VLK_PROVISIONING_ROOT_CA_SEC_TAG, MODEM_KEY_MGMT_CRED_TYPE_CA_CHAIN, &exists);
  if (err) {
    LOG_ERR("Failed to check for certificates err %d", err);
    return;
  }
  // A certificate already under the tag is kept and not compared with the built-in one.
  if (exists) {
    return;
  }
  if (cert_coap_root_ca_pem_size == 0) {
    LOG_ERR("Provided certificate size is 0");
    return;
  }
  err = modem_key_mgmt_write(CONFIG_VLK_PROVISIONING_ROOT_CA_SEC_TAG, MODEM_KEY_MGMT_CRED_TYPE_CA_CHAIN,
                             cert_coap_root_ca_pem, cert_coap_root_ca_pem_size);
  if (err) {
    LOG_ERR("Failed to provision certificate, err %d", err);
  }
}

VLK_MODEM_LIB_ON_INIT(vlk_provisioning, vlk_provisioning_on_modem_init, nullptr);
VLK_MODEM_LIB_ON_CFUN(vlk_provisioning, on_modem_cfun, nullptr);

int vlk_provisioning_init(vlk_provisioning_event_cb_t callback) {
  if (callback == nullptr) {
    LOG_ERR("Callback handler is NULL");
    return -EINVAL;
  }
  if (initialized) {
    LOG_ERR("Already initialized");
    return -EALREADY;
  }
  callback_local = callback;
  const int err = vlk_provisioning_coap_init(callback);
  if (err) {
    LOG_ERR("Failed to initialize VLK Provisioning transport, err %d", err);
    return err;
  }
  // The queue is started before any work is submitted to it, and the settings setup goes in first,
  // ahead of any triggered run.
  k_work_queue_init(&provisioning_work_q);
  const k_work_queue_config cfg = {"vlk_provisioning_work_q", false};
  k_work_queue_start(&provisioning_work_q, vlk_provisioning_stack, kStackSize, kPriority, &cfg);
  k_work_init(&init_work, init_work_fn);
  k_work_init_delayable(&provisioning_work, vlk_provisioning_work);
  k_work_submit_to_queue(&provisioning_work_q, &init_work);
  // Set last, so that a trigger is refused with -EFAULT until the queue and its work items exist.
  initialized = true;
  return 0;
}

// Returns without waiting for the exchange; 0 says only that the run was requested, and its
// outcome arrives as events.
int vlk_provisioning_trigger_manually(void) {
  if (!initialized) {
    return -EFAULT;
  }
  k_work_reschedule_for_queue(&provisioning_work_q, &provisioning_work, K_NO_WAIT);
  return 0;
}

int vlk_provisioning_set(const char *key, size_t len, ssize_t (*read_cb)(void *, void *, size_t), void *cb_arg) {
  if (key == nullptr) {
    return -ENOENT;
  }
  const char *next = nullptr;
  const size_t klen = static_cast<size_t>(settings_name_next(key, &next));
  // The length check matters because strncmp over zero characters reports a match, which would
  // accept an empty name.
  if (klen > 0 && strncmp(key, "interval-sec", klen) == 0) {
    if (len >= kIntervalBufSize) {
      return -ENOMEM;
    }
    char buf[kIntervalBufSize] = {};
    const ssize_t n = read_cb(cb_arg, buf, len);
    if (n < 0) {
      LOG_ERR("Unable to read the timestamp of next provisioning");
      return static_cast<int>(n);
    }
    // n is at most len, which is below the buffer size, so the terminator fits.
    buf[n] = '\0';
    if (n == 0) {
      provisioning_interval = CONFIG_VLK_PROVISIONING_INTERVAL_S;
      return 0;
    }
    char *end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    // Base 0 takes the base from the prefix: "3600" gives 3600, "0x10" gives 16 and "010" gives 8.
    // Text after the number, as in "3600s", is rejected, and the default of 86400 is set along
    // with -EINVAL.
    const long long v = strtoll(buf, &end, 0);
    if (errno != 0 || end == buf || *end != '\0' || v < 0) {
      LOG_ERR("Invalid interval value: %s", buf);
      provisioning_interval = CONFIG_VLK_PROVISIONING_INTERVAL_S;
      return -EINVAL;
    }
    provisioning_interval = v;
    return 0;
  }
  if (klen > 0 && strncmp(key, "after-correlation-id", klen) == 0) {
    // An id already in RAM wins. The settings are loaded again at the start of every run, and a
    // stored id would otherwise replace that of the last processed command.
    if (vlk_provisioning_latest_corr_id[0] != '\0') {
      return 0;
    }
    if (len >= sizeof(vlk_provisioning_latest_corr_id)) {
      return -ENOMEM;
    }
    // Clearing the whole array supplies the terminator, since at most 45 of its 46 bytes are read.
    memset(vlk_provisioning_latest_corr_id, 0, sizeof(vlk_provisioning_latest_corr_id));
    const ssize_t n = read_cb(cb_arg, vlk_provisioning_latest_corr_id, len);
    if (n < 0) {
      // Emptied again after a failed read, so that the next load can try once more.
      vlk_provisioning_latest_corr_id[0] = '\0';
      return static_cast<int>(n);
    }
    return 0;
  }
  return -ENOENT;
}

int vlk_provisioning_notify_event_and_wait_for_modem_state(int timeout_s, vlk_provisioning_event event,
                                                          vlk_provisioning_event_cb_t callback) {
  if (callback == nullptr) {
    LOG_ERR("Callback data is NULL");
    return -EINVAL;
  }
  if (event != VLK_PROVISIONING_EVENT_NEED_LTE_DEACTIVATED && event != VLK_PROVISIONING_EVENT_NEED_LTE_ACTIVATED) {
    LOG_ERR("Invalid event");
    return -EINVAL;
  }
  vlk_provisioning_callback_data data = {};
  data.type = event;
  // Runs in the caller's thread, so time spent in the callback is not counted in timeout_s. With a
  // timeout of 0 or less the event is still sent, but -ETIMEDOUT follows without a check.
  callback(&data);
  for (int i = 0; i < timeout_s; i++) {
    if (event == VLK_PROVISIONING_EVENT_NEED_LTE_DEACTIVATED) {
      if (vlk_provisioning_at_func_mode_is_offline()) {
        return 0;
      }
    } else if (nw_state_known ? nw_connected : vlk_provisioning_at_pdn_is_active()) {
      // Gives the new connection two more seconds before the caller uses it; this can run past
      // timeout_s.
      k_sleep(K_SECONDS(2));
      return 0;
    }
    k_sleep(K_SECONDS(1));
  }
  LOG_ERR("Timeout waiting for the desired functional mode");
  return -ETIMEDOUT;
}

int64_t vlk_provisioning_interval_get(void) { return provisioning_interval; }

void vlk_provisioning_test_reset(void) {
  initialized = false;
  callback_local = nullptr;
  coap_ctx = {-1, nullptr, 0, 0, nullptr, 0};
  provisioning_interval = 0;
  nw_connected = false;
  nw_state_known = false;
  settings_subsys_done = false;
  settings_register_done = false;
  // An empty id lets the next settings load fill it from storage again.
  memset(vlk_provisioning_latest_corr_id, 0, sizeof(vlk_provisioning_latest_corr_id));
  vlk_provisioning_coap_test_reset();
}
