/*
 * SMS client: registration as the modem's one SMS client ("AT+CNMI"),
 * the listener slots, reception of "+CMT" notifications with their
 * acknowledgement ("AT+CNMA=1"), delivery to the listeners from the
 * system work queue, re-registration when the modem drops the client or
 * comes back online, and sending (sms_submit).
 *
 * Reception runs in the IPC interrupt: each decoded message goes into a
 * slot of a small queue, and the delivery work copies it into
 * sms_data_info before it calls the listeners, so a message arriving
 * while listeners read never rewrites the record under them. The
 * interrupt side has its own text buffer. The registration check reads
 * the modem's short answer into a buffer of its own call, so it holds no
 * lock of this library across an AT command: the functional-mode hook
 * runs it with the AT client's mutex held, and the AT client's mutex is
 * the only lock on that path.
 */
#include "sms.h"

#include <cstdio>
#include <cstring>

#include "at_monitor.h"
#include "rtos/atomic.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "sms_submit.h"
#include "vlk_modem_at.h"
#include "vlk_modem_lib.h"

LOG_MODULE_REGISTER(sms);

namespace {

constexpr size_t kBufSize = 512;
/* "+CNMI: <mode>,<mt>,<bm>,<ds>,<bfr>" and the final result. */
constexpr size_t kCnmiAnswerSize = 64;
constexpr int kSubscriberCount = 2;
constexpr size_t kRxQueueLen = 4;
constexpr int kAckRetryMs = 1000;

sms_subscriber subscribers[kSubscriberCount];
bool sms_client_registered;

/* The PDU text of a received message. Interrupt side only. */
char sms_rx_buf[kBufSize];
/* Decoded messages waiting for delivery: written in the interrupt at
 * rx_head, taken by the delivery work at rx_tail, under rx_lock. */
sms_data rx_queue[kRxQueueLen];
size_t rx_head;
size_t rx_count;
k_spinlock rx_lock;
/* "+CMT" notifications not yet acknowledged. */
atomic_t acks_pending;

void sms_ack(k_work *work);
void sms_notify(k_work *work);
void sms_reregister(k_work *work);

/* Defined statically, so a "+CMT" never finds them uninitialised. */
K_WORK_DELAYABLE_DEFINE(sms_ack_work, sms_ack);
K_WORK_DEFINE(sms_notify_work, sms_notify);
K_WORK_DEFINE(sms_reregister_work, sms_reregister);

void sms_at_cmd_handler_cmt(const char *notif);
void sms_at_cmd_handler_cms(const char *notif);

}  // namespace

sms_data sms_data_info;

AT_MONITOR(sms_at_handler_cmt, "+CMT", sms_at_cmd_handler_cmt, PAUSED, DIRECT);
AT_MONITOR(sms_at_handler_cms, "+CMS", sms_at_cmd_handler_cms, PAUSED, DIRECT);
VLK_MODEM_LIB_ON_CFUN(sms, sms_on_cfun, nullptr);

namespace {

void monitors_resume() {
  at_monitor_resume(&sms_at_handler_cmt);
  at_monitor_resume(&sms_at_handler_cms);
}

void monitors_pause() {
  at_monitor_pause(&sms_at_handler_cmt);
  at_monitor_pause(&sms_at_handler_cms);
}

/* Registers the library as the modem's SMS client unless it is already.
 * 0, -EBADMSG, -EBUSY, or the AT client's or modem's error. May sleep. */
int sms_init() {
  char answer[kCnmiAnswerSize] = {};
  int err = vlk_modem_at_cmd(answer, sizeof(answer) - 1, "AT+CNMI?");
  if (err) {
    LOG_ERR("Unable to check if an SMS client exists, err: %d", err);
    return err;
  }
  unsigned mode = 0, mt = 0, bm = 0, ds = 0;
  const int count = std::sscanf(answer, "+CNMI: %u,%u,%u,%u", &mode, &mt, &bm, &ds);
  if (count < 4) {
    LOG_ERR("CNMI parsing failure, err: %d", count);
    return -EBADMSG;
  }
  if (mode || mt || bm || ds) {
    if (sms_client_registered) {
      return 0;
    }
    LOG_ERR("Only one SMS client can be registered");
    return -EBUSY;
  }

  monitors_resume();
  err = vlk_modem_at_printf("AT+CNMI=3,2,0,0");
  if (err) {
    monitors_pause();
    LOG_ERR("Unable to register a new SMS client, err: %d", err);
    return err;
  }
  sms_client_registered = true;
  return 0;
}

/* Direct monitor of "+CMT". Callable from an interrupt. */
void sms_at_cmd_handler_cmt(const char *notif) {
  /* Every message is acknowledged, decodable or not. */
  atomic_inc(&acks_pending);
  k_work_reschedule(&sms_ack_work, K_NO_WAIT);

  const int ret = std::sscanf(notif, "+CMT: %*[^,],%*u\r\n%511s\r\n", sms_rx_buf);
  if (ret < 1) {
    LOG_ERR("Unable to parse CMT notification, err=%d: %s", ret, notif);
    return;
  }

  k_spinlock_key_t key = k_spin_lock(&rx_lock);
  if (rx_count == kRxQueueLen) {
    k_spin_unlock(&rx_lock, key);
    LOG_ERR("SMS reception queue full, message dropped");
    return;
  }
  sms_data *slot = &rx_queue[rx_head];
  k_spin_unlock(&rx_lock, key);

  /* The slot is not visible to the delivery work until it is counted. */
  std::memset(slot, 0, sizeof(*slot));
  if (sms_deliver_pdu_parse(sms_rx_buf, slot) != 0) {
    return;
  }
  slot->type = SMS_TYPE_DELIVER;
  key = k_spin_lock(&rx_lock);
  rx_head = (rx_head + 1) % kRxQueueLen;
  rx_count++;
  k_spin_unlock(&rx_lock, key);
  k_work_submit(&sms_notify_work);
}

/* Direct monitor of "+CMS". Callable from an interrupt. */
void sms_at_cmd_handler_cms(const char *notif) {
  if (std::strstr(notif, "+CMS ERROR: 524") == nullptr) {
    return;
  }
  LOG_WRN("Modem unregistered the SMS client, performing re-registration");
  k_work_submit(&sms_reregister_work);
}

/* Delivery work (system work queue): every queued message in order. */
void sms_notify(k_work *) {
  for (;;) {
    k_spinlock_key_t key = k_spin_lock(&rx_lock);
    if (rx_count == 0) {
      k_spin_unlock(&rx_lock, key);
      return;
    }
    const size_t tail = (rx_head + kRxQueueLen - rx_count) % kRxQueueLen;
    sms_data_info = rx_queue[tail];
    rx_count--;
    k_spin_unlock(&rx_lock, key);

    for (const sms_subscriber &s : subscribers) {
      if (s.listener) {
        s.listener(&sms_data_info, s.ctx);
      }
    }
  }
}

/* Response of "AT+CNMA=1". Callable from an interrupt. */
void sms_ack_resp_handler(const char *resp) {
  if (std::strncmp(resp, "OK", 2) != 0) {
    LOG_ERR("AT+CNMA=1 response not OK: %s", resp);
  }
}

/* Acknowledgement work (system work queue): one "AT+CNMA=1" per run. */
void sms_ack(k_work *) {
  if (atomic_get(&acks_pending) <= 0) {
    return;
  }
  const int err = vlk_modem_at_cmd_async(sms_ack_resp_handler, "AT+CNMA=1");
  if (err == -EINPROGRESS) {
    k_work_reschedule(&sms_ack_work, K_MSEC(kAckRetryMs));
    return;
  }
  if (err) {
    LOG_ERR("Unable to ACK the SMS PDU");
  }
  if (atomic_dec(&acks_pending) > 1) {
    /* The next one once this command is through. */
    k_work_reschedule(&sms_ack_work, K_NO_WAIT);
  }
}

/* Re-registration work (system work queue). */
void sms_reregister(k_work *) {
  const int err = vlk_modem_at_printf("AT+CNMI=3,2,0,0");
  if (err) {
    LOG_ERR("Unable to re-register SMS client, err: %d", err);
    monitors_pause();
    for (auto &s : subscribers) {
      s = {};
    }
    sms_client_registered = false;
  }
}

}  // namespace

int sms_register_listener(sms_callback_t listener, void *context) {
  if (listener == nullptr) {
    return -EINVAL;
  }
  /* The slot is taken before the client registers, so a message that
   * arrives right after the registration finds its listener. */
  int handle = -ENOSPC;
  for (int i = 0; i < kSubscriberCount; i++) {
    if (subscribers[i].ctx == nullptr && subscribers[i].listener == nullptr) {
      subscribers[i] = {context, listener};
      handle = i;
      break;
    }
  }
  if (!sms_client_registered) {
    const int err = sms_init();
    if (err) {
      if (handle >= 0) {
        subscribers[handle] = {};
      }
      return err;
    }
  }
  return handle;
}

void sms_unregister_listener(int handle) {
  if (handle < 0 || handle >= kSubscriberCount) {
    return;
  }
  subscribers[handle] = {};
  if (!sms_client_registered) {
    return;
  }
  for (const auto &s : subscribers) {
    if (s.ctx != nullptr || s.listener != nullptr) {
      return;
    }
  }
  const int err = vlk_modem_at_printf("AT+CNMI=0,0,0,0");
  if (err < 0) {
    LOG_ERR("Sending AT command failed, err: %d", err);
    return;
  }
  sms_client_registered = false;
  monitors_pause();
  /* Without a client the modem expects no acknowledgement. */
  atomic_clear(&acks_pending);
}

int sms_send(const char *number, const uint8_t *data, uint16_t data_len, enum sms_data_type type) {
  if (data == nullptr) {
    return -EINVAL;
  }
  return sms_submit_send(number, data, data_len, type);
}

void sms_on_cfun(int mode, void *) {
  if (!sms_client_registered || (mode != 1 && mode != 21)) {
    return;
  }
  if (sms_init() != 0) {
    sms_client_registered = false;
    monitors_pause();
  }
}
