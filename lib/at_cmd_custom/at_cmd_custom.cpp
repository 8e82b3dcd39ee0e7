/*
 * Custom AT command registry: owns the hand-over of the link-time command
 * table to the modem library and the responder that callbacks write their
 * answers with.
 */
#include "at_cmd_custom.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(at_cmd_custom);

namespace {

/* Entries between the linker's delimiters; the section is a plain array. */
int table_count() {
  const auto span = reinterpret_cast<uintptr_t>(_vlk_modem_at_cmd_custom_list_end) -
                    reinterpret_cast<uintptr_t>(_vlk_modem_at_cmd_custom_list_start);
  return static_cast<int>(span / sizeof(vlk_modem_at_cmd_custom));
}

}  // namespace

int at_cmd_custom_sys_init(void) {
  const int count = table_count();
  const int err = vlk_modem_at_cmd_custom_set(_vlk_modem_at_cmd_custom_list_start, static_cast<size_t>(count));
  LOG_INF("Custom AT commands enabled with %d entr%s.", count, count > 1 ? "ies" : "y");
  return err;
}

SYS_INIT(at_cmd_custom_sys_init, APPLICATION, AT_CMD_CUSTOM_INIT_PRIO);

int at_cmd_custom_respond(char *buf, size_t buf_size, const char *fmt, ...) {
  if (buf == nullptr) {
    return -EFAULT;
  }
  va_list args;
  va_start(args, fmt);
  const int ret = std::vsnprintf(buf, buf_size, fmt, args);
  va_end(args);
  if (ret < 0) {
    /* An encoding failure leaves nothing usable; never report it as an answer. */
    if (buf_size > 0) {
      buf[0] = '\0';
    }
    return -EINVAL;
  }
  if (static_cast<size_t>(ret) < buf_size) {
    return 0;
  }
  LOG_WRN("formatted response too big for the response buffer (%d >= %d)", ret, static_cast<int>(buf_size));
  return -E2BIG;
}
