/*
 * SMS commands: the listener registration, sending, and the assembly of
 * concatenated messages into one "#XSMS" URC (the text of at most 10 parts,
 * each part taken once, dropped 180 s after the last part when incomplete;
 * a message of more parts is reported once its first 10 have come).
 *
 * The message text goes to the host escaped, so that no sender can end
 * the URC's line or its quoted string: every control character (0x00 to
 * 0x1F, 0x7F to 0x9F), the double quote, and a backslash that is followed
 * by two hexadecimal digits are written as a backslash and two upper-case
 * hexadecimal digits ("\0D", "\22", "\5C"); every other byte goes out
 * unchanged, so plain texts stay byte-identical.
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
/* The sender, with its "+" or escaped (three characters a byte). */
constexpr size_t kSenderSize = 1 + 3 * SMS_MAX_ADDRESS_LEN_CHARS + 1;
/* The URC head: 43 characters and the sender. */
constexpr size_t kHeadSize = 48 + kSenderSize;
/* Type of number in the type-of-address octet: 1 international. */
constexpr uint8_t kTypeOfNumberMask = 0x70;
constexpr uint8_t kTypeOfNumberInternational = 0x10;
constexpr size_t kNumberSize = SMS_MAX_ADDRESS_LEN_CHARS + 1;
/* A URC is at most this long (the AT host's response buffer less its NUL). */
constexpr size_t kUrcMax = 4095;
constexpr char kUrcTail[] = "\"\r\n";

void sms_concat_cleanup_work_fn(k_work *work);

struct cv_sms_context {
  int sms_handle = -1;
  modem_pipe *pipe = nullptr;
  uint16_t ref_number = 0;
  uint8_t total_msgs = 0;
  uint8_t count = 0;
  /* Parts taken so far (bit k-1 for part k) and the length of each. */
  uint16_t parts_seen = 0;
  uint8_t part_len[CV_SMS_MAX_CONCAT_PARTS] = {};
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
  sms_ctx.parts_seen = 0;
  std::memset(sms_ctx.part_len, 0, sizeof(sms_ctx.part_len));
}

/* The zone as printed: sign, hours and minutes of quarter hours tz (a zone
 * west of UTC by less than an hour keeps its minus sign). */
char zone_sign(int8_t tz) { return tz < 0 ? '-' : '+'; }
int zone_hours(int8_t tz) { return std::abs(tz) / 4; }
int zone_minutes(int8_t tz) { return (std::abs(tz) * 15) % 60; }

bool is_hex_digit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

/* True when byte i of text[0..len) is written as an escape. */
bool needs_escape(const uint8_t *text, size_t len, size_t i) {
  const uint8_t c = text[i];
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"') {
    return true;
  }
  return c == '\\' && i + 2 < len && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2]);
}

/* Sends the message URC: head, the text escaped, and the closing quote.
 * A text whose escaped form would not fit one URC is cut after its last
 * whole character that does (logged). Invoked with sms_ctx_lock held. */
void text_urc_send(const char *head, const uint8_t *text, size_t len) {
  const size_t head_len = std::strlen(head);
  const size_t room = kUrcMax - head_len - (sizeof(kUrcTail) - 1);
  size_t out_len = 0;
  size_t taken = 0;
  for (; taken < len; taken++) {
    const size_t w = needs_escape(text, len, taken) ? 3 : 1;
    if (out_len + w > room) {
      LOG_WRN("SMS text cut at %zu of %zu bytes", taken, len);
      break;
    }
    out_len += w;
  }
  char *out = static_cast<char *>(std::malloc(head_len + out_len + sizeof(kUrcTail)));
  if (out == nullptr) {
    LOG_ERR("SMS URC alloc failed size=%zu", head_len + out_len + sizeof(kUrcTail));
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::memcpy(out, head, head_len);
  char *p = out + head_len;
  for (size_t i = 0; i < taken; i++) {
    const uint8_t c = text[i];
    if (needs_escape(text, len, i)) {
      *p++ = '\\';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0x0F];
    } else {
      *p++ = static_cast<char>(c);
    }
  }
  std::memcpy(p, kUrcTail, sizeof(kUrcTail));
  urc_send_to(sms_ctx.pipe, "%s", out);
  std::free(out);
}

/* The sender as the host reads it: an international number with its "+",
 * a name (which may hold any character) escaped as the text is. */
void sender_format(char *out, size_t size, const sms_address &a) {
  size_t pos = 0;
  if ((a.type & kTypeOfNumberMask) == kTypeOfNumberInternational) {
    out[pos++] = '+';
  }
  const auto *s = reinterpret_cast<const uint8_t *>(a.address_str);
  const size_t len = strnlen(a.address_str, sizeof(a.address_str));
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < len && pos + 4 <= size; i++) {
    if (needs_escape(s, len, i)) {
      out[pos++] = '\\';
      out[pos++] = kHex[s[i] >> 4];
      out[pos++] = kHex[s[i] & 0x0F];
    } else {
      out[pos++] = static_cast<char>(s[i]);
    }
  }
  out[pos] = '\0';
}

/* Writes the URC head of a message into buf (size bytes, cut to fit). */
void head_format(char *buf, size_t size, const sms_deliver_header &h) {
  char sender[kSenderSize];
  sender_format(sender, sizeof(sender), h.originating_address);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
  std::snprintf(buf, size, "\r\n#XSMS: \"%02d-%02d-%02d %02d:%02d:%02d UTC%c%02d:%02d\",\"%s\",\"", h.time.year,
                h.time.month, h.time.day, h.time.hour, h.time.minute, h.time.second, zone_sign(h.time.timezone),
                zone_hours(h.time.timezone), zone_minutes(h.time.timezone), sender);
#pragma GCC diagnostic pop
}

/* Joins the parts in order after the head and sends the URC. Invoked with
 * sms_ctx_lock held. */
void concat_report_locked() {
  char *buf = sms_ctx.concat_rsp_buf;
  size_t pos = kHeadSize;
  const int kept = std::min<int>(sms_ctx.total_msgs, CV_SMS_MAX_CONCAT_PARTS);
  for (int k = 0; k < kept; k++) {
    const char *slot = buf + kHeadSize + k * kPartSize;
    std::memmove(buf + pos, slot, sms_ctx.part_len[k]);
    pos += sms_ctx.part_len[k];
  }
  text_urc_send(buf, reinterpret_cast<const uint8_t *>(buf + kHeadSize), pos - kHeadSize);
  concat_clear_locked();
}

/* Takes one part of a concatenated message. Invoked with sms_ctx_lock held. */
void concat_part_locked(const sms_data *data) {
  const sms_deliver_header &h = data->header.deliver;
  const sms_udh_concat &c = h.concatenated;
  LOG_DBG("%s: Concat msg ref=%d total=%d seq=%d", __func__, c.ref_number, c.total_msgs, c.seq_number);

  /* A message of more parts than are kept is reported with the text of
   * its first parts; the others are not taken. */
  const int kept = std::min<int>(c.total_msgs, CV_SMS_MAX_CONCAT_PARTS);
  if (c.seq_number > kept && c.seq_number <= c.total_msgs) {
    LOG_WRN("Concat msg ref=%d part %d of %d not kept (max=%d)", c.ref_number, c.seq_number, c.total_msgs,
            CV_SMS_MAX_CONCAT_PARTS);
    return;
  }
  if (sms_ctx.concat_rsp_buf && sms_ctx.ref_number != c.ref_number) {
    LOG_ERR("Concat msg ref mismatch stored=%d received=%d", sms_ctx.ref_number, c.ref_number);
    concat_clear_locked();
  }
  if (!sms_ctx.concat_rsp_buf) {
    sms_ctx.ref_number = c.ref_number;
    if (c.total_msgs > CV_SMS_MAX_CONCAT_PARTS) {
      LOG_WRN("Concat msg parts=%d cut to max=%d", c.total_msgs, CV_SMS_MAX_CONCAT_PARTS);
    }
    const size_t size = kept * kPartSize + kHeadSize + 1;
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
    head_format(sms_ctx.concat_rsp_buf, kHeadSize, h);
  }
  /* A repeated part replaces the earlier copy and is not counted again. */
  const int k = c.seq_number - 1;
  char *slot = sms_ctx.concat_rsp_buf + kHeadSize + k * kPartSize;
  const size_t n = static_cast<size_t>(std::clamp(data->payload_len, 0, static_cast<int>(kPartSize)));
  std::memset(slot, 0, kPartSize);
  std::memcpy(slot, data->payload, n);
  sms_ctx.part_len[k] = static_cast<uint8_t>(n);
  const uint16_t bit = static_cast<uint16_t>(1u << k);
  if ((sms_ctx.parts_seen & bit) == 0) {
    sms_ctx.parts_seen |= bit;
    sms_ctx.count++;
  } else {
    LOG_DBG("%s: Concat msg ref=%d seq=%d repeated", __func__, c.ref_number, c.seq_number);
  }
  if (sms_ctx.count == kept) {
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
    char head[kHeadSize];
    head_format(head, sizeof(head), h);
    const size_t n = static_cast<size_t>(std::clamp(data->payload_len, 0, static_cast<int>(SMS_MAX_PAYLOAD_LEN_CHARS)));
    text_urc_send(head, data->payload, n);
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
  /* One listener: a second start is refused and leaves the messages with
   * the channel that started reception. */
  if (sms_ctx.sms_handle >= 0) {
    return -EBUSY;
  }
  sms_ctx.pipe = cv_at_host_get_current_pipe();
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


}  // namespace

CV_AT_CMD(xsms, "AT#XSMS", handle_at_sms, cv_at_runs_here);
