/*
 * The trace backend of an image that brings none of its own: it takes
 * every byte and drops it, so the modem's trace rings never fill.
 */
#include "vlk_modem_lib_trace.h"

namespace {

vlk_modem_lib_trace_processed_cb processed;

int drop_init(vlk_modem_lib_trace_processed_cb cb) {
  processed = cb;
  return 0;
}

int drop_deinit(void) { return 0; }

int drop_write(const void *, size_t len) {
  if (processed) {
    int err = processed(len);
    if (err) {
      return err;
    }
  }
  return static_cast<int>(len);
}

}  // namespace

__attribute__((weak)) extern const vlk_modem_lib_trace_backend trace_backend = {
    drop_init, drop_deinit, drop_write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
