/*
 * AT client (RPC client 3): owns the command token and mutex, the response
 * of the command in flight, the custom-command table and its match, the
 * notification and functional-mode hooks and the client start hand-shake.
 */
#include "vlk_modem_at.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "rpc.h"
#include "rtos/errno.h"
#include "vlk_modem_internal.h"
#include "vlk_modem_os.h"

namespace {

constexpr uint32_t kAtParam = 0xA7;
constexpr size_t kAtParamLen = 4;
constexpr uint16_t kAtCmd = 1;
constexpr uint16_t kAtAck = 2;
constexpr uint16_t kAtResponse = 3;
constexpr uint16_t kAtNotification = 4;
constexpr uint16_t kAtClientStart = 5;

enum response_status_t : uint8_t {
  RESPONSE_SENT = 0,
  RESPONSE_ACKED = 1,
  RESPONSE_STORED = 2,
  /* The caller gave up waiting: the token stays with the command until
   * its response comes, which is then dropped. */
  RESPONSE_ABANDONED = 3,
  /* The response went to the asynchronous callback or was dropped. */
  RESPONSE_DONE = 4,
};

/* How long a caller waits for the mutex, for the token and for the
 * modem's answer, each. A modem that does not answer in time leaves its
 * command holding the token until it does; callers meanwhile get -EAGAIN
 * after their wait for the token. */
constexpr int kAtTimeoutMs = 30000;

/* Final-result patterns, searched in this order. */
constexpr std::string_view at_response_str[] = {"OK\r\n", "ERROR\r\n", "+CME ERROR:", "+CMS ERROR:"};
constexpr int kResultError = 1 << 16;

constexpr std::string_view kCfunSet = "AT+CFUN=";

struct at_response {
  const char *data;
  uint32_t len;
};

vlk_modem_at_cmd_custom *custom_commands;
int custom_commands_len;
vlk_modem_at_notif_handler_t notif_handler;
vlk_modem_at_cfun_handler_t cfun_handler;
volatile vlk_modem_at_resp_handler_t response_handler;
at_response response;
/* Written by the waiting caller and by the interrupt side: atomics. */
uint8_t response_status;
void *at_call_mutex;
void *at_call_sem;
int at_timeout_ms;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

/* Case-insensitive comparison of n characters; stops after a common NUL. */
bool equal_nocase(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (to_upper(a[i]) != to_upper(b[i])) {
      return false;
    }
    if (a[i] == '\0') {
      return true;
    }
  }
  return true;
}

/* The text's length, bounded by the bytes that may be read. */
std::string_view bounded(const char *text, size_t max) {
  return text ? std::string_view{text, strnlen(text, max)} : std::string_view{};
}

/* True when the modem's text ends within its length. */
bool terminated(const char *text, uint32_t len) { return text && bounded(text, len).size() < len; }

/* Classifies a response: 0 for "OK\r\n", 65536 for "ERROR\r\n" or no
 * final result, (i << 16) | code for +CME (2) and +CMS (3). */
int at_response_match(std::string_view text) {
  for (size_t i = 0; i < std::size(at_response_str); i++) {
    size_t at = text.find(at_response_str[i]);
    if (at == std::string_view::npos) {
      continue;
    }
    if (i == 0) {
      return 0;
    }
    if (i == 1) {
      return kResultError;
    }
    /* The code that follows, leading blanks and a sign accepted; parsed
     * within the text only. */
    char digits[16] = {};
    std::string_view rest = text.substr(at + at_response_str[i].size());
    rest = rest.substr(0, std::min(rest.size(), sizeof(digits) - 1));
    std::copy(rest.begin(), rest.end(), digits);
    return static_cast<int>(i << 16) | static_cast<int>(std::strtol(digits, nullptr, 10));
  }
  return kResultError;
}

/* Formats into a transmit-heap buffer; *len gets the length with the NUL.
 * 0, -EINVAL (formatting failed) or -ENOMEM. */
int at_cmd_vsprintf(char **out, size_t *len, const char *fmt, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (n < 0) {
    return -EINVAL;
  }
  auto *text = static_cast<char *>(rpc_client_msg_data_tx_alloc(static_cast<size_t>(n) + 1));
  if (!text) {
    return -ENOMEM;
  }
  std::vsnprintf(text, static_cast<size_t>(n) + 1, fmt, args);
  *out = text;
  *len = static_cast<size_t>(n) + 1;
  return 0;
}

uint8_t status_get() { return __atomic_load_n(&response_status, __ATOMIC_ACQUIRE); }

/* Moves response_status from *from to to; on failure *from gets the
 * status found. */
bool status_move(uint8_t *from, uint8_t to) {
  return __atomic_compare_exchange_n(&response_status, from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

/* True once the status reached awaited: an acknowledgement awaited also
 * counts as reached when the response came right behind it. */
bool status_reached(uint8_t status, uint8_t awaited) {
  return status == awaited || (awaited == RESPONSE_ACKED && status == RESPONSE_DONE);
}

/* Sends text (owned by the modem from here on, or released on failure)
 * with msg_id and waits up to wait_ms until response_status reaches
 * awaited. 0, -ENOMEM, the wait's error (-ESHUTDOWN), or -ETIMEDOUT when
 * the modem did not answer in time: the command is then abandoned and
 * keeps the token, which the interrupt side gives back when the late
 * response comes. May sleep. */
int at_cmd_send(char *text, size_t length, uint16_t msg_id, uint8_t awaited, int32_t wait_ms) {
  rpc_client_msg *msg = rpc_client_msg_alloc(kAtParamLen, 0);
  if (!msg) {
    if (text) {
      rpc_client_msg_data_tx_free(text);
    }
    return -ENOMEM;
  }
  rpc_client_msg_data_set(msg, text, static_cast<uint32_t>(length));
  msg->param.words[0] = kAtParam;
  __atomic_store_n(&response_status, RESPONSE_SENT, __ATOMIC_RELEASE);
  rpc_client_msg_send(RPC_CLIENT_AT, msg_id, msg);
  int32_t timeout = wait_ms;
  while (!status_reached(status_get(), awaited)) {
    int err = vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_DATA, &timeout);
    if (err == -EAGAIN) {
      uint8_t status = status_get();
      while (!status_reached(status, awaited)) {
        if (status_move(&status, RESPONSE_ABANDONED)) {
          return -ETIMEDOUT;
        }
      }
      return 0;
    }
    if (err) {
      return err;
    }
  }
  return 0;
}

/* Gives back the token after a failed send, unless the abandoned command
 * keeps it. */
void token_give_after(int err) {
  if (err != -ETIMEDOUT) {
    vlk_modem_os_sem_give(at_call_sem);
  }
}

/* The mode of an "AT+CFUN=<mode>" line when a handler is set, else -1. */
int cfun_pre_modem(const char *text) {
  if (!cfun_handler || strnlen(text, kCfunSet.size() + 1) <= kCfunSet.size() || text[kCfunSet.size()] == '?' ||
      !equal_nocase(text, kCfunSet.data(), kCfunSet.size())) {
    return -1;
  }
  const char *p = text + kCfunSet.size();
  if (*p < '0' || *p > '9') {
    return -1;
  }
  unsigned long mode = std::strtoul(p, nullptr, 10);
  return mode > 0x7FFFFFFF ? -1 : static_cast<int>(mode);
}

/* Calls the CFUN handler after an accepted command. Caller's thread, with
 * the mutex held. */
void cfun_post_modem(int result, int mode) {
  vlk_modem_at_cfun_handler_t handler = cfun_handler;
  if (result == 0 && handler && mode >= 0) {
    handler(mode);
  }
}

/* Takes the mutex, then the token. 0 or -EAGAIN. May sleep. */
int at_call_begin() {
  if (vlk_modem_os_mutex_lock(at_call_mutex, at_timeout_ms) != 0) {
    return -EAGAIN;
  }
  if (vlk_modem_os_sem_take(at_call_sem, at_timeout_ms) != 0) {
    vlk_modem_os_mutex_unlock(at_call_mutex);
    return -EAGAIN;
  }
  return 0;
}

/* Takes the stored response over from the interrupt side. */
at_response response_take() {
  at_response r = response;
  response = {};
  return r;
}

void response_release(const at_response &r) {
  if (r.data) {
    rpc_client_msg_data_rx_free(const_cast<char *>(r.data));
  }
}

/* The custom entry for text (leading white space already skipped), r the
 * bytes left with the NUL; null when none matches. Longest cmd_strlen
 * wins, the first in table order among equals. */
const vlk_modem_at_cmd_custom *custom_match(const char *text, size_t r) {
  const vlk_modem_at_cmd_custom *best = nullptr;
  size_t b = 0;
  for (const auto &entry : std::span(custom_commands, static_cast<size_t>(custom_commands_len))) {
    if (entry.cmd_strlen > b && equal_nocase(text, entry.cmd, std::min(entry.cmd_strlen, r))) {
      best = &entry;
      b = entry.cmd_strlen;
    }
  }
  return best;
}

/* The modem path of the synchronous calls: sends text, takes the
 * response, gives back the token and runs the CFUN post-step. buf may be
 * null (result only). Invoked with the mutex and the token held; returns
 * with the mutex still held. May sleep. */
int at_cmd_modem_locked(char *text, size_t length, void *buf, size_t len) {
  const int mode = cfun_pre_modem(text);
  int err = at_cmd_send(text, length, kAtCmd, RESPONSE_STORED, at_timeout_ms);
  if (err) {
    token_give_after(err);
    return err;
  }
  const at_response r = response_take();
  const std::string_view resp = bounded(r.data, r.len);
  int result;
  if (buf && r.len > len) {
    std::memcpy(buf, r.data, len);
    result = -E2BIG;
  } else {
    if (buf) {
      if (r.data) {
        std::memcpy(buf, r.data, r.len);
      }
      /* A response without its NUL still ends inside the buffer. */
      if (r.len < len && !terminated(r.data, r.len)) {
        static_cast<char *>(buf)[r.len] = '\0';
      }
    }
    result = at_response_match(resp);
  }
  response_release(r);
  vlk_modem_os_sem_give(at_call_sem);
  cfun_post_modem(result, mode);
  return result;
}

/* A response from the modem: stored for the waiting caller, handed to
 * the asynchronous callback, or dropped (one is stored already, or its
 * caller gave up: that command's token comes back here). Interrupt
 * context. */
void at_response_in(char *data, uint32_t data_len) {
  uint8_t status = status_get();
  for (;;) {
    if (status == RESPONSE_ABANDONED) {
      response_handler = nullptr;
      __atomic_store_n(&response_status, RESPONSE_DONE, __ATOMIC_RELEASE);
      break;
    }
    if (status == RESPONSE_STORED || status == RESPONSE_DONE) {
      break;
    }
    if (vlk_modem_at_resp_handler_t handler = response_handler) {
      if (!status_move(&status, RESPONSE_DONE)) {
        continue;
      }
      response_handler = nullptr;
      handler(terminated(data, data_len) ? data : "");
      break;
    }
    response = {data, data ? data_len : 0};
    if (status_move(&status, RESPONSE_STORED)) {
      /* The waiting caller releases it. */
      return;
    }
    response = {};
  }
  if (data) {
    rpc_client_msg_data_rx_free(data);
  }
  if (status != RESPONSE_STORED && status != RESPONSE_DONE) {
    vlk_modem_os_sem_give(at_call_sem);
  }
}

}  // namespace

int vlk_modem_at_cmd(void *buf, size_t len, const char *fmt, ...) {
  if (!vlk_modem_state_is_initialized()) {
    return -EPERM;
  }
  if (!buf || !fmt) {
    return -EFAULT;
  }
  if (len == 0) {
    return -EINVAL;
  }
  /* The token is taken only on the way to the modem: a custom command
   * runs while a command the modem has not answered still holds it. */
  if (vlk_modem_os_mutex_lock(at_call_mutex, at_timeout_ms) != 0) {
    return -EAGAIN;
  }
  char *text;
  size_t length;
  va_list args;
  va_start(args, fmt);
  int err = at_cmd_vsprintf(&text, &length, fmt, args);
  va_end(args);
  if (err) {
    vlk_modem_os_mutex_unlock(at_call_mutex);
    return err;
  }

  if (custom_commands) {
    const char *t = text;
    size_t r = length;
    while (r > 0 && is_space(*t)) {
      t++;
      r--;
    }
    if (const vlk_modem_at_cmd_custom *entry = custom_match(t, r)) {
      /* The callback may send commands of its own on this thread (the
       * mutex is recursive). */
      err = entry->callback(static_cast<char *>(buf), len, const_cast<char *>(t));
      if (err == 0) {
        err = at_response_match(bounded(static_cast<const char *>(buf), len));
      }
      rpc_client_msg_data_tx_free(text);
      vlk_modem_os_mutex_unlock(at_call_mutex);
      return err;
    }
  }

  if (vlk_modem_os_sem_take(at_call_sem, at_timeout_ms) != 0) {
    rpc_client_msg_data_tx_free(text);
    vlk_modem_os_mutex_unlock(at_call_mutex);
    return -EAGAIN;
  }
  err = at_cmd_modem_locked(text, length, buf, len);
  vlk_modem_os_mutex_unlock(at_call_mutex);
  return err;
}

int vlk_modem_at_printf(const char *fmt, ...) {
  if (!vlk_modem_state_is_initialized()) {
    return -EPERM;
  }
  if (!fmt) {
    return -EFAULT;
  }
  int err = at_call_begin();
  if (err) {
    return err;
  }
  char *text;
  size_t length;
  va_list args;
  va_start(args, fmt);
  err = at_cmd_vsprintf(&text, &length, fmt, args);
  va_end(args);
  if (err) {
    vlk_modem_os_sem_give(at_call_sem);
  } else {
    err = at_cmd_modem_locked(text, length, nullptr, 0);
  }
  vlk_modem_os_mutex_unlock(at_call_mutex);
  return err;
}

int vlk_modem_at_scanf(const char *cmd, const char *fmt, ...) {
  if (!vlk_modem_state_is_initialized()) {
    return -EPERM;
  }
  if (!cmd || !fmt) {
    return -EFAULT;
  }
  int err = at_call_begin();
  if (err) {
    return err;
  }
  const size_t length = std::strlen(cmd) + 1;
  auto *text = static_cast<char *>(rpc_client_msg_data_tx_alloc(length));
  if (!text) {
    vlk_modem_os_sem_give(at_call_sem);
    vlk_modem_os_mutex_unlock(at_call_mutex);
    return -ENOMEM;
  }
  std::memcpy(text, cmd, length);
  const int mode = cfun_pre_modem(text);
  err = at_cmd_send(text, length, kAtCmd, RESPONSE_STORED, at_timeout_ms);
  if (err) {
    token_give_after(err);
    vlk_modem_os_mutex_unlock(at_call_mutex);
    return err;
  }
  const at_response r = response_take();
  vlk_modem_os_sem_give(at_call_sem);
  const std::string_view resp = bounded(r.data, r.len);
  if (mode >= 0) {
    cfun_post_modem(at_response_match(resp), mode);
  }
  /* Scanning needs a terminated text; the modem's always is. */
  int count = 0;
  if (terminated(r.data, r.len)) {
    va_list args;
    va_start(args, fmt);
    count = std::vsscanf(r.data, fmt, args);
    va_end(args);
  }
  response_release(r);
  vlk_modem_os_mutex_unlock(at_call_mutex);
  return count != 0 ? count : -EBADMSG;
}

int vlk_modem_at_cmd_async(vlk_modem_at_resp_handler_t callback, const char *fmt, ...) {
  if (!vlk_modem_state_is_initialized()) {
    return -EPERM;
  }
  if (!callback || !fmt) {
    return -EFAULT;
  }
  if (vlk_modem_os_sem_take(at_call_sem, VLK_MODEM_OS_NO_WAIT) != 0) {
    return -EINPROGRESS;
  }
  char *text;
  size_t length;
  va_list args;
  va_start(args, fmt);
  int err = at_cmd_vsprintf(&text, &length, fmt, args);
  va_end(args);
  if (err) {
    vlk_modem_os_sem_give(at_call_sem);
    return err;
  }
  response_handler = callback;
  err = at_cmd_send(text, length, kAtCmd, RESPONSE_ACKED, at_timeout_ms);
  if (err == -ETIMEDOUT) {
    /* The interrupt side clears the callback with the late response. */
    return err;
  }
  if (err) {
    response_handler = nullptr;
    vlk_modem_os_sem_give(at_call_sem);
    return err;
  }
  return 0;
}

int vlk_modem_at_cmd_custom_set(vlk_modem_at_cmd_custom *table, size_t len) {
  if ((table == nullptr) != (len == 0)) {
    return -EINVAL;
  }
  for (const auto &entry : std::span(table, len)) {
    if (!entry.cmd || entry.cmd_strlen > std::strlen(entry.cmd)) {
      return -EINVAL;
    }
  }
  custom_commands = table;
  custom_commands_len = static_cast<int>(len);
  return 0;
}

int vlk_modem_at_notif_handler_set(vlk_modem_at_notif_handler_t handler) {
  notif_handler = handler;
  return 0;
}

void vlk_modem_at_cfun_handler_set(vlk_modem_at_cfun_handler_t handler) { cfun_handler = handler; }

int rpc_at_init(void) {
  if (vlk_modem_os_sem_init(&at_call_sem, 1, 1) != 0 || vlk_modem_os_mutex_init(&at_call_mutex) != 0) {
    return -ENOLCK;
  }
  at_timeout_ms = kAtTimeoutMs;
  response_handler = nullptr;
  response = {};
  /* The library's start has a time-out of its own. */
  return at_cmd_send(nullptr, 0, kAtClientStart, RESPONSE_ACKED, VLK_MODEM_OS_FOREVER);
}

int rpc_at_deinit(void) { return 0; }

/* Incoming AT messages. Interrupt context. */
void rpc_at_event_handler(rpc_client_msg *msg, uint16_t msg_id) {
  auto *data = static_cast<char *>(rpc_client_msg_data(msg));
  if (msg->param.words[0] != kAtParam) {
    if (data) {
      rpc_client_msg_data_rx_free(data);
    }
    return;
  }
  switch (msg_id) {
    case kAtAck: {
      /* An abandoned command stays abandoned. */
      uint8_t sent = RESPONSE_SENT;
      (void)status_move(&sent, RESPONSE_ACKED);
      break;
    }
    case kAtResponse:
      at_response_in(data, msg->data_len);
      break;
    case kAtNotification:
      /* Text that does not end within its length is not passed on. */
      if (notif_handler && terminated(data, msg->data_len)) {
        notif_handler(data);
      }
      if (data) {
        rpc_client_msg_data_rx_free(data);
      }
      break;
    default:
      break;
  }
}
