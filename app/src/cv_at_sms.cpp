/*
 * SMS commands: the listener registration, sending, and the assembly of
 * concatenated messages into one "#XSMS" URC (at most 10 parts, dropped
 * 180 s after the last part when incomplete).
 *
 * The listener and the clean-up work run on the system work queue, the
 * command on cv_work_q: sms_ctx_lock keeps the stop command's clearing
 * and the assembly from overlapping.
 */
#include "cv_at_sms.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_cmd_custom.h"
#include "cv_at_host.h"
#include "cv_util.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "sms.h"

LOG_MODULE_REGISTER(cv_sms, LOG_LEVEL_DBG);

namespace {

constexpr size_t kPartSize = 160;
constexpr size_t kHeadSize = 64;
constexpr size_t kNumberSize = SMS_MAX_ADDRESS_LEN_CHARS + 1;

void sms_concat_cleanup_work_fn(k_work *work);

struct cv_sms_context {
  int sms_handle = -1;
  modem_pipe *pipe = nullptr;
  uint16_t ref_number = 0;
  uint8_t total_msgs = 0;
  uint8_t count = 0;
  char *concat_rsp_buf = nullptr;
  k_work_delayable cleanup_work = Z_WORK_DELAYABLE_INITIALIZER(sms_concat_cleanup_work_fn);
};

cv_sms_context sms_ctx;
K_MUTEX_DEFINE(sms_ctx_lock);

/* Drops the assembly state. Invoked with sms_ctx_lock held. */
void concat_clear_locked() {
  k_work_cancel_delayable(&sms_ctx.cleanup_work);
  std::free(sms_ctx.concat_rsp_buf);
  sms_ctx.concat_rsp_buf = nullptr;
  sms_ctx.ref_number = 0;
  sms_ctx.total_msgs = 0;
  sms_ctx.count = 0;
}

int zone_hours(int8_t tz) { return tz / 4; }
int zone_minutes(int8_t tz) { return (std::abs(tz) * 15) % 60; }

/* Assembles the parts after the head and sends the URC. Invoked with
 * sms_ctx_lock held. */
void concat_report_locked() {
  char *buf = sms_ctx.concat_rsp_buf;
  const size_t capacity = sms_ctx.total_msgs * kPartSize + kHeadSize + 1;
  size_t pos = std::strlen(buf);
  for (int k = 0; k < sms_ctx.total_msgs; k++) {
    const char *slot = buf + kHeadSize + k * kPartSize;
    size_t n = strnlen(slot, kPartSize);
    n = std::min(n, capacity - 1 - pos);
    std::memmove(buf + pos, slot, n);
    pos += n;
  }
  const char tail[] = "\"\r\n";
  const size_t n = std::min(sizeof(tail) - 1, capacity - 1 - pos);
  std::memcpy(buf + pos, tail, n);
  pos += n;
  buf[pos] = '\0';
  urc_send_to(sms_ctx.pipe, "%s", buf);
  concat_clear_locked();
}

/* Takes one part of a concatenated message. Invoked with sms_ctx_lock held. */
void concat_part_locked(const sms_data *data) {
  const sms_deliver_header &h = data->header.deliver;
  const sms_udh_concat &c = h.concatenated;
  LOG_DBG("%s: Concat msg ref=%d total=%d seq=%d", __func__, c.ref_number, c.total_msgs, c.seq_number);

  if (sms_ctx.concat_rsp_buf && sms_ctx.ref_number != c.ref_number) {
    LOG_ERR("Concat msg ref mismatch stored=%d received=%d", sms_ctx.ref_number, c.ref_number);
    concat_clear_locked();
  }
  if (!sms_ctx.concat_rsp_buf) {
    sms_ctx.ref_number = c.ref_number;
    if (c.total_msgs > CV_SMS_MAX_CONCAT_PARTS) {
      LOG_WRN("Ignoring concat msg parts=%d max=%d", c.total_msgs, CV_SMS_MAX_CONCAT_PARTS);
      concat_clear_locked();
      return;
    }
    const size_t size = c.total_msgs * kPartSize + kHeadSize + 1;
    sms_ctx.concat_rsp_buf = static_cast<char *>(std::calloc(1, size));
    if (!sms_ctx.concat_rsp_buf) {
      LOG_ERR("Concat msg alloc failed size=%zu parts=%d", size, c.total_msgs);
      concat_clear_locked();
      return;
    }
  }
  if (sms_ctx.total_msgs == 0) {
    sms_ctx.total_msgs = c.total_msgs;
  } else if (sms_ctx.total_msgs != c.total_msgs) {
    LOG_ERR("Concat msg total mismatch stored=%d received=%d", sms_ctx.total_msgs, c.total_msgs);
    concat_clear_locked();
    return;
  }
  if (c.seq_number == 0 || c.seq_number > sms_ctx.total_msgs) {
    LOG_ERR("Concat msg invalid seq=%d total=%d", c.seq_number, sms_ctx.total_msgs);
    concat_clear_locked();
    return;
  }
  if (c.seq_number == 1) {
    /* The head is cut at 63 characters by design. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
    std::snprintf(sms_ctx.concat_rsp_buf, kHeadSize, "\r\n#XSMS: \"%02d-%02d-%02d %02d:%02d:%02d UTC%+03d:%02d\",\"%s\",\"",
                  h.time.year, h.time.month, h.time.day, h.time.hour, h.time.minute, h.time.second,
                  zone_hours(h.time.timezone), zone_minutes(h.time.timezone), h.originating_address.address_str);
#pragma GCC diagnostic pop
  }
  char *slot = sms_ctx.concat_rsp_buf + kHeadSize + (c.seq_number - 1) * kPartSize;
  const size_t n = (data->payload_len > 0 && data->payload_len < static_cast<int>(kPartSize))
                       ? static_cast<size_t>(data->payload_len)
                       : kPartSize;
  std::memcpy(slot, data->payload, n);

  sms_ctx.count++;
  if (sms_ctx.count == sms_ctx.total_msgs) {
    concat_report_locked();
    return;
  }
  k_work_reschedule(&sms_ctx.cleanup_work, K_SECONDS(CV_SMS_CONCAT_TIMEOUT_S));
}

/* The SMS listener (system work queue). */
void sms_callback(sms_data *const data, void *) {
  if (data == nullptr) {
    return;
  }
  if (data->type != SMS_TYPE_DELIVER) {
    LOG_WRN("Unknown SMS type: %d", data->type);
    return;
  }
  const sms_deliver_header &h = data->header.deliver;
  k_mutex_lock(&sms_ctx_lock, K_FOREVER);
  if (!h.concatenated.present) {
    urc_send_to(sms_ctx.pipe, "\r\n#XSMS: \"%02d-%02d-%02d %02d:%02d:%02d UTC%+03d:%02d\",\"%s\",\"%s\"\r\n",
                h.time.year, h.time.month, h.time.day, h.time.hour, h.time.minute, h.time.second,
                zone_hours(h.time.timezone), zone_minutes(h.time.timezone), h.originating_address.address_str,
                reinterpret_cast<const char *>(data->payload));
  } else {
    concat_part_locked(data);
  }
  k_mutex_unlock(&sms_ctx_lock);
}

/* Clean-up work (system work queue): drops an incomplete message. */
void sms_concat_cleanup_work_fn(k_work *) {
  k_mutex_lock(&sms_ctx_lock, K_FOREVER);
  LOG_INF("Concat msg timeout ref_number=%u", sms_ctx.ref_number);
  concat_clear_locked();
  k_mutex_unlock(&sms_ctx_lock);
}

int do_sms_start() {
  sms_ctx.pipe = cv_at_host_get_current_pipe();
  if (sms_ctx.sms_handle >= 0) {
    return -EBUSY;
  }
  const int handle = sms_register_listener(sms_callback, nullptr);
  if (handle < 0) {
    LOG_ERR("SMS register failed: %d", handle);
    sms_ctx.sms_handle = -1;
    return handle;
  }
  sms_ctx.sms_handle = handle;
  return 0;
}

void do_sms_stop() {
  sms_unregister_listener(sms_ctx.sms_handle);
  sms_ctx.sms_handle = -1;
  k_mutex_lock(&sms_ctx_lock, K_FOREVER);
  concat_clear_locked();
  k_mutex_unlock(&sms_ctx_lock);
}

int do_sms_send(at_parser *parser) {
  char number[kNumberSize];
  size_t len = sizeof(number);
  int err = util_string_get(parser, 2, number, &len);
  if (err) {
    return err;
  }
  const char *message = nullptr;
  size_t message_len = 0;
  err = at_parser_string_ptr_get(parser, 3, &message, &message_len);
  if (err) {
    return err;
  }
  if (sms_ctx.sms_handle < 0) {
    LOG_ERR("Not registered");
    return -1;
  }
  if (message_len > UINT16_MAX) {
    return -E2BIG;
  }
  err = sms_send(number, reinterpret_cast<const uint8_t *>(message), static_cast<uint16_t>(message_len),
                 SMS_DATA_TYPE_ASCII);
  if (err) {
    LOG_ERR("SMS send failed: %d", err);
  }
  return err;
}

}  // namespace

int handle_at_sms(at_parser_cmd_type cmd_type, at_parser *parser, uint32_t) {
  switch (cmd_type) {
    case AT_PARSER_CMD_TYPE_SET: {
      uint16_t op;
      int err = at_parser_uint16_get(parser, 1, &op);
      if (err) {
        return err;
      }
      switch (op) {
        case AT_SMS_STOP:
          do_sms_stop();
          return 0;
        case AT_SMS_START:
          return do_sms_start();
        case AT_SMS_SEND:
          return do_sms_send(parser);
        default:
          LOG_ERR("Unknown operation: %d", op);
          return -EINVAL;
      }
    }
    case AT_PARSER_CMD_TYPE_TEST:
      rsp_send("\r\n#XSMS: (%d,%d,%d),<number>,<message>\r\n", AT_SMS_STOP, AT_SMS_START, AT_SMS_SEND);
      return 0;
    default:
      return -EINVAL;
  }
}

namespace {

int handle_at_sms_wrapper_xsms(char *buf, size_t len, char *at_cmd) {
  return cv_at_cb_wrapper(buf, len, at_cmd, sizeof("AT#XSMS") - 1, handle_at_sms);
}

}  // namespace

VLK_MODEM_AT_CMD_CUSTOM(xsms, "AT#XSMS", handle_at_sms_wrapper_xsms);
