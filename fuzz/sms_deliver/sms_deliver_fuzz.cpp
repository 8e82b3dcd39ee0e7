// libFuzzer target for the SMS-DELIVER decoder: the input is the PDU line
// of a "+CMT" notification. The first byte chooses whether the rest is
// that line as it stands (any text) or PDU octets that are written as hex
// first (reaches the field decoders far more often). Checks that the
// record stays within its bounds and keeps its terminators.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_kernel.h"
#include "fuzz_log.h"
#include "rtos/errno.h"
#include "sms.h"
#include "sms_deliver.h"

namespace {

void setup() { fuzz_log_quiet(); }

void step(const uint8_t *data, size_t size) {
  if (size < 1) {
    return;
  }
  const bool as_octets = data[0] & 1;
  data++;
  size--;

  // The text in a buffer of exactly its size, so over-reads are caught.
  std::vector<char> text;
  if (as_octets) {
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < size; i++) {
      text.push_back(kHex[data[i] >> 4]);
      text.push_back(kHex[data[i] & 0x0F]);
    }
  } else {
    const size_t len = strnlen(reinterpret_cast<const char *>(data), size);
    text.assign(data, data + len);
  }
  text.push_back('\0');

  static sms_data record;
  std::memset(&record, 0xA5, sizeof(record));
  record.type = SMS_TYPE_DELIVER;
  const int err = sms_deliver_pdu_parse(text.data(), &record);
  if (err == 0) {
    const sms_deliver_header &h = record.header.deliver;
    CHECK(record.payload_len >= 0 && record.payload_len <= SMS_MAX_PAYLOAD_LEN_CHARS);
    CHECK(h.originating_address.length <= SMS_MAX_ADDRESS_LEN_CHARS);
    CHECK(strnlen(h.originating_address.address_str, sizeof(h.originating_address.address_str)) ==
          h.originating_address.length);
    if (h.concatenated.present) {
      CHECK(h.concatenated.total_msgs > 0);
      CHECK(h.concatenated.seq_number > 0 && h.concatenated.seq_number <= h.concatenated.total_msgs);
    }
  } else {
    CHECK(err == -EMSGSIZE || err == -EINVAL || err == -ENOTSUP || err == -ENOMEM);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_kernel_run(setup, step, data, size);
  return 0;
}
