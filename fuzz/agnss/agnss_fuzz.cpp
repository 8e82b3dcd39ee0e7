// libFuzzer target for the A-GNSS document walk: the input is the cloud's
// answer to an assistance request (the binary document, or a JSON error
// message). Every element that reaches the modem is checked by a stand-in
// of the GNSS client's write (the codec's device-information calls are
// stand-ins too): a known modem element type, the record size
// of that type, at most the signals the record holds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_log.h"
#include "modem_info.h"
#include "rtos/errno.h"
#include "vlk_cloud_agnss.h"
#include "vlk_modem_gnss.h"
#include "vlk_modem_gnss_records.h"

namespace {

int g_writes;

}  // namespace

// Stand-in of the GNSS client's write; every other write fails, so the walk
// also goes on after failed writes.
int vlk_modem_gnss_agnss_write(void *buf, size_t buf_len, uint16_t type) {
  CHECK(buf != nullptr);
  const size_t want = agnss_record_size(type);
  CHECK(want != 0 && buf_len == want);
  // Touch the whole record, so a short one is caught.
  std::vector<uint8_t> copy(static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + buf_len);
  if (type == VLK_MODEM_GNSS_AGNSS_INTEGRITY) {
    const auto *rec = static_cast<const vlk_modem_gnss_agnss_data_integrity *>(buf);
    CHECK(rec->signal_count <= VLK_MODEM_GNSS_AGNSS_MAX_SIGNALS);
  }
  return (++g_writes & 1) ? 0 : -EINVAL;
}

// The codec's device-information calls, which the walk never makes.
int modem_info_init(void) { return 0; }
int modem_info_params_init(struct modem_param_info *) { return -ENOTSUP; }

namespace {

void setup() { fuzz_log_quiet(); }

void step(const uint8_t *data, size_t size) {
  // The document in a buffer of exactly its size, so over-reads are caught.
  std::vector<char> doc(data, data + size);
  const int err = vlk_cloud_agnss_process(size ? doc.data() : nullptr, size);
  CHECK(err == 0 || err == -EINVAL || err == -EFAULT || err == -ENOMSG || err == -EBADMSG);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_kernel_run(setup, step, data, size);
  return 0;
}
