/*
 * Delta firmware update client (RPC client 6): the modem's update area,
 * its write phases, erase, scheduling, and the running firmware's UUID.
 *
 * Every request carries the address of a result cookie on the caller's
 * stack in its first parameter word. Where a response holds a value (UUID,
 * size, offset) the caller's output is registered for that response id
 * while its request is in flight; calls come from one thread.
 */
#include "vlk_modem_delta_dfu.h"

#include <cstring>

#include "rpc.h"
#include "rtos/errno.h"
#include "vlk_modem_internal.h"
#include "vlk_modem_os.h"

namespace {

enum dfu_request : uint16_t {
  kReqUuid = 1,
  kReqAreaSize = 2,
  kReqWriteInit = 3,
  kReqWrite = 4,
  kReqUpdate = 5,
  kReqWriteDone = 6,
  kReqErase = 8,
  kReqOffset = 9,
};

constexpr uint16_t kResponse = 0x8000;
constexpr size_t kUuidLen = sizeof(vlk_modem_delta_dfu_uuid::data);
constexpr int32_t kWriteInitPauseMs = 200;

bool write_initialized;
/* Outputs of the requests in flight, written by the response handler. */
char *uuid_out;
size_t *area_out;
size_t *offset_out;

/* Sends a request without payload with param_len parameter bytes (word 1
 * = arg when 8) and waits for its response. 0, -EPERM, -ENOMEM, the
 * negated modem status or the wait's error. May sleep. */
int simple_request(uint16_t id, size_t param_len = 4, uint32_t arg = 0) {
  if (!vlk_modem_state_is_initialized()) {
    return -EPERM;
  }
  rpc_client_msg *msg = rpc_client_msg_alloc(param_len, 0);
  if (!msg) {
    return -ENOMEM;
  }
  if (param_len >= 8) {
    msg->param.words[1] = arg;
  }
  uint32_t cookie;
  return _delta_dfu_req_forward(id, msg, &cookie);
}

/* Runs a value request with *slot pointing at out for its duration. */
template <typename T>
int value_request(uint16_t id, T **slot, T *out) {
  *slot = out;
  int err = simple_request(id);
  *slot = nullptr;
  return err;
}

}  // namespace

int rpc_delta_dfu_init(void) { return 0; }

int rpc_delta_dfu_deinit(void) { return 0; }

/* Response handling: payload released, the value copied to the caller's
 * output, then the status into the cookie (which ends the wait). Callable
 * from an interrupt. */
void rpc_dfu_event_handler(rpc_client_msg *msg, uint16_t msg_id) {
  if (void *data = rpc_client_msg_data(msg)) {
    rpc_client_msg_data_rx_free(data);
  }
  if ((msg_id & 0xFF00) != kResponse) {
    return;
  }
  switch (msg_id) {
    case kResponse | kReqUuid:
      if (uuid_out) {
        std::memcpy(uuid_out, &msg->param.words[2], kUuidLen);
      }
      break;
    case kResponse | kReqAreaSize:
      if (area_out) {
        *area_out = msg->param.words[2];
      }
      break;
    case kResponse | kReqOffset:
      if (offset_out) {
        *offset_out = msg->param.words[2];
      }
      break;
    default:
      break;
  }
  delta_dfu_res_forward(msg);
}

int vlk_modem_delta_dfu_uuid(struct vlk_modem_delta_dfu_uuid *modem_uuid) {
  if (!modem_uuid) {
    return -EFAULT;
  }
  return value_request(kReqUuid, &uuid_out, modem_uuid->data);
}

int vlk_modem_delta_dfu_area(size_t *area_size) {
  if (!area_size) {
    return -EFAULT;
  }
  return value_request(kReqAreaSize, &area_out, area_size);
}

int vlk_modem_delta_dfu_offset(size_t *offset) {
  if (!offset) {
    return -EFAULT;
  }
  return value_request(kReqOffset, &offset_out, offset);
}

int vlk_modem_delta_dfu_write_init(void) {
  if (write_initialized) {
    return -EALREADY;
  }
  size_t offset = 0;
  int err = vlk_modem_delta_dfu_offset(&offset);
  if (err) {
    return err;
  }
  err = simple_request(kReqWriteInit, 8, static_cast<uint32_t>(offset));
  if (err) {
    return err;
  }
  /* The modem needs a moment to ready its area; a stopped modem ends the
   * pause early. */
  int32_t budget = kWriteInitPauseMs;
  while (budget > 0) {
    if (vlk_modem_os_timedwait(VLK_MODEM_OS_EVENT_ANY, &budget) == -ESHUTDOWN) {
      break;
    }
  }
  write_initialized = true;
  return 0;
}

int vlk_modem_delta_dfu_write(const void *buf, size_t len) {
  if (!buf) {
    return -EFAULT;
  }
  if (len == 0) {
    return -EINVAL;
  }
  if (!vlk_modem_state_is_initialized()) {
    return -EPERM;
  }
  rpc_client_msg *msg = rpc_client_msg_alloc(4, len);
  if (!msg) {
    return -ENOMEM;
  }
  std::memcpy(rpc_client_msg_data(msg), buf, len);
  uint32_t cookie;
  return _delta_dfu_req_forward(kReqWrite, msg, &cookie);
}

int vlk_modem_delta_dfu_write_done(void) {
  int err = simple_request(kReqWriteDone);
  if (err == 0) {
    write_initialized = false;
  }
  return err;
}

int vlk_modem_delta_dfu_update(void) { return simple_request(kReqUpdate); }

int vlk_modem_delta_dfu_erase(void) { return simple_request(kReqErase); }
