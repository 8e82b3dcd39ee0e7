/*
 * Modem credential management: owns the mutex that serialises every
 * operation, the modem's extended error reports switched on around each
 * command, and the translation of CME errors.
 */
#include "modem_key_mgmt.h"

#include <cstring>

#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "vlk_modem_at.h"

LOG_MODULE_REGISTER(modem_key_mgmt);

namespace {

constexpr size_t kScratchSize = 4096;
/* An answer of only "OK\r\n" lists nothing. */
constexpr size_t kEmptyListLen = 4;

K_MUTEX_DEFINE(key_mgmt_mutex);
char scratch_buf[kScratchSize];

/* Error reports were already on before the operation. */
bool cmee_was_enabled;

/* Switches extended error reports on, remembering the setting before.
 * May sleep; invoked with key_mgmt_mutex held. */
void cmee_enable() {
  int cmee = 0;
  const int ret = vlk_modem_at_scanf("AT+CMEE?", "+CMEE: %d", &cmee);
  if (ret != 1) {
    LOG_WRN("Failed to retrieve CMEE status, err %d", ret);
    cmee = 0;
  }
  cmee_was_enabled = cmee == 1;
  if (!cmee_was_enabled) {
    (void)vlk_modem_at_printf("AT+CMEE=%d", 1);
  }
}

/* Restores the setting cmee_enable found. May sleep; invoked with
 * key_mgmt_mutex held. */
void cmee_disable() {
  if (!cmee_was_enabled) {
    (void)vlk_modem_at_printf("AT+CMEE=%d", 0);
  }
}

struct cme_entry {
  int code;
  int err;
  const char *text;
};

constexpr cme_entry kCmeTable[] = {
    {0, -EIO, "Phone failure"},
    {23, -E2BIG, "Memory failure"},
    {50, -EINVAL, "Incorrect parameters in command"},
    {60, -ENOEXEC, "System error"},
    {513, -ENOENT, "Key not found"},
    {514, -EACCES, "Key access refused"},
    {515, -ENOMEM, "Key storage memory full"},
    {518, -EPERM, "Not allowed when LTE connection is active"},
    {519, -EALREADY, "Key already exists"},
    {527, -EINVAL, "Invalid content"},
    {528, -ECANCELED, "Not allowed when power off warning is active"},
};

/* A modem result as an errno value: negative values as they are, error
 * answers by their code (a bare "ERROR" counts as code 0). */
int translate_error(int err) {
  if (err < 0) {
    return err;
  }
  const int code = err & ~(0xFF << 16);
  for (const cme_entry &e : kCmeTable) {
    if (e.code == code) {
      LOG_WRN("%s", e.text);
      return e.err;
    }
  }
  LOG_ERR("Untranslated CME error %d", code);
  return -EIO;
}

}  // namespace

int modem_key_mgmt_write(vlk_sec_tag_t sec_tag, enum modem_key_mgmt_cred_type cred_type, const void *buf,
                         size_t len) {
  if (buf == nullptr || len == 0) {
    return -EINVAL;
  }
  /* The content travels as one quoted parameter (up to len characters or
   * a NUL): a quote would end it and let the rest pass as further
   * parameters of the command. */
  const char *content = static_cast<const char *>(buf);
  const size_t sent = strnlen(content, len);
  if (sent == 0 || std::memchr(content, '"', sent) != nullptr) {
    return -EINVAL;
  }

  k_mutex_lock(&key_mgmt_mutex, K_FOREVER);
  cmee_enable();
  const int ret = vlk_modem_at_printf("AT%%CMNG=0,%u,%d,\"%.*s\"", static_cast<unsigned>(sec_tag),
                                      static_cast<int>(cred_type), static_cast<int>(len), content);
  cmee_disable();
  k_mutex_unlock(&key_mgmt_mutex);

  return ret == 0 ? 0 : translate_error(ret);
}

int modem_key_mgmt_exists(vlk_sec_tag_t sec_tag, enum modem_key_mgmt_cred_type cred_type, bool *exists) {
  if (exists == nullptr) {
    return -EINVAL;
  }

  k_mutex_lock(&key_mgmt_mutex, K_FOREVER);
  cmee_enable();
  std::memset(scratch_buf, 0, sizeof(scratch_buf));
  int ret = vlk_modem_at_cmd(scratch_buf, sizeof(scratch_buf), "AT%%CMNG=1,%u,%d", static_cast<unsigned>(sec_tag),
                             static_cast<int>(cred_type));
  cmee_disable();
  if (ret == 0) {
    *exists = std::strlen(scratch_buf) > kEmptyListLen;
  } else {
    ret = translate_error(ret);
  }
  k_mutex_unlock(&key_mgmt_mutex);
  return ret;
}
