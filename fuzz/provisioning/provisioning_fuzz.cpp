// libFuzzer target for the provisioning command codec: the input is the
// command list the service returns (CBOR), after a header that sets how
// the modem and the settings store answer (offline or not, the
// functional-mode waits, each AT command's answer length and result, the
// settings write that fails). The codec decodes, executes through
// stand-ins of the modem AT calls, the settings store and the
// functional-mode wait, and encodes the response list; the target checks
// the result, the response list's bounds and that every AT command
// reaches the modem whole and NUL-terminated.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_log.h"
#include "rtos/errno.h"
#include "vlk_provisioning.h"
#include "vlk_provisioning_at.h"
#include "vlk_provisioning_codec.h"

namespace {

constexpr size_t kAtBuffSize = 2304;
constexpr size_t kOutSize = 2304;

struct knobs {
  bool offline;
  uint8_t wait;      // bit 0: going offline fails, bit 1: going online fails
  uint8_t at_len;    // answer length / 16 (up to 4 KB)
  uint8_t at_result; // 0 OK, 1 CME error, 2 ERROR, 3 local failure
  uint8_t at_code;
  uint8_t fail_key;  // settings write number that fails (0: none)
} g_k;
int g_saves;

}  // namespace

// Stand-ins of the provisioning client's AT calls and functional-mode wait.
bool vlk_provisioning_at_func_mode_is_offline(void) { return g_k.offline; }
vlk_provisioning_at_cmee_state vlk_provisioning_at_cmee_enable(void) { return VLK_PROVISIONING_AT_CMEE_STATE_DISABLE; }
int vlk_provisioning_at_cmee_control(vlk_provisioning_at_cmee_state) { return 0; }
int vlk_provisioning_at_del_credential(int, int) { return 0; }
int vlk_provisioning_at_cmd(char *resp, size_t size, const char *cmd) {
  CHECK(resp != nullptr && cmd != nullptr);
  const size_t len = strnlen(cmd, kAtBuffSize);
  CHECK(len < kAtBuffSize && std::strncmp(cmd, "AT", 2) == 0);
  const size_t answer = static_cast<size_t>(g_k.at_len) * 16;
  if (answer + 1 > size) {
    return -E2BIG;
  }
  std::memset(resp, 'a', answer);
  resp[answer] = '\0';
  switch (g_k.at_result & 3) {
    case 0:
      return 0;
    case 1:
      return (2 << 16) | g_k.at_code;
    case 2:
      return 1 << 16;
    default:
      return -EIO;
  }
}
int vlk_provisioning_notify_event_and_wait_for_modem_state(int, vlk_provisioning_event event,
                                                            vlk_provisioning_event_cb_t) {
  if (event == VLK_PROVISIONING_EVENT_NEED_LTE_DEACTIVATED) {
    return (g_k.wait & 1) ? -ETIMEDOUT : 0;
  }
  return (g_k.wait & 2) ? -ETIMEDOUT : 0;
}
int settings_save_one(const char *name, const void *value, size_t val_len) {
  CHECK(name != nullptr);
  CHECK(val_len == 0 || value != nullptr);
  (void)strlen(name);
  return ++g_saves == g_k.fail_key ? -ENOSPC : 0;
}

namespace {

void setup() { fuzz_log_quiet(); }

void step(const uint8_t *data, size_t size) {
  if (size < 6) {
    return;
  }
  g_k = {static_cast<bool>(data[0] & 1), data[1], data[2], data[3], data[4], data[5]};
  g_saves = 0;
  data += 6;
  size -= 6;

  // The payload in a buffer of exactly its size, so over-reads are caught.
  std::vector<char> payload(data, data + size);
  static char at_buff[kAtBuffSize];
  std::vector<char> out(kOutSize);
  cdc_context ctx{};
  ctx.ipkt = payload.data();
  ctx.ipkt_sz = payload.size();
  ctx.opkt = out.data();
  ctx.opkt_sz = out.size();
  CHECK(vlk_provisioning_codec_setup(&ctx, at_buff, sizeof(at_buff)) == 0);
  const int rc = vlk_provisioning_codec_process_commands();
  CHECK(rc == 0 || rc == 1 || rc == -ENOMEM || rc == -EINVAL || rc == -ENODATA || rc == -ETIMEDOUT);
  if (rc >= 0) {
    CHECK(ctx.opkt_sz > 0 && ctx.opkt_sz <= kOutSize);
  }
  const char *id = vlk_provisioning_codec_get_latest_cmd_id();
  CHECK(strnlen(id, 46) < 46);
  vlk_provisioning_codec_teardown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_kernel_run(setup, step, data, size);
  return 0;
}
