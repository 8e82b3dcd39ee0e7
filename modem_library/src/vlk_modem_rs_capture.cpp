/*
 * RS capture client (RPC client 13, receiving side): responses are kept in
 * rs_capture_event; notifications (samples, report, end) are decoded and
 * passed to the registered callback. Samples are copied into a static
 * buffer first, so that every message's payload is released once handled.
 */
#include "vlk_modem_rs_capture.h"

#include <cstring>

#include "rpc.h"
#include "rtos/errno.h"
#include "vlk_modem_os.h"

rs_capture_callback_t rs_capture_event_callback;
struct rs_capture_event rs_capture_event;

namespace {

void *rs_capture_sem;
int16_t event_data_samples[RS_CAPTURE_SAMPLES_MAX];

uint8_t u8(const uint8_t *p, size_t off) { return p[off]; }
uint16_t u16(const uint8_t *p, size_t off) { return static_cast<uint16_t>(p[off] | (p[off + 1] << 8)); }
uint32_t u32(const uint8_t *p, size_t off) { return u16(p, off) | (static_cast<uint32_t>(u16(p, off + 2)) << 16); }

bool is_response(uint16_t msg_id) { return (msg_id & 0xF00) == 0x200; }

/* Decodes a notification into event; false when it is to be dropped.
 * Callable from an interrupt. */
bool decode(const rpc_client_msg *msg, uint16_t msg_id, const void *data, rs_capture_event_param *event) {
  const uint8_t *p = msg->param.bytes;
  *event = {};
  event->param0 = msg->param.words[0];
  switch (msg_id) {
    case RS_CAPTURE_NTF_END:
      event->kind = RS_CAPTURE_EVT_END;
      return true;
    case RS_CAPTURE_NTF_REPORT:
      event->kind = RS_CAPTURE_EVT_REPORT;
      break;
    case RS_CAPTURE_NTF_SAMPLES:
      event->kind = RS_CAPTURE_EVT_SAMPLES;
      break;
    default:
      return false;
  }
  event->p4 = u8(p, 4);
  event->p5 = u8(p, 5);
  event->p6 = u8(p, 6);
  event->p7 = u32(p, 7);
  event->p11 = u16(p, 11);
  event->p13 = u16(p, 13);
  if (event->kind != RS_CAPTURE_EVT_SAMPLES) {
    return true;
  }
  event->p15 = u8(p, 15);
  event->p16 = u8(p, 16);
  event->p17 = u16(p, 17);
  const uint16_t count = u16(p, 19);
  event->p21 = u16(p, 21);
  event->p23 = u8(p, 23);
  event->p24 = u8(p, 24);
  /* Samples are 16 bits each: a payload of any other length is dropped. */
  if (!data || msg->data_len != 2u * count) {
    return false;
  }
  event->sample_count = count > RS_CAPTURE_SAMPLES_MAX ? RS_CAPTURE_SAMPLES_MAX : count;
  std::memcpy(event_data_samples, data, 2u * event->sample_count);
  event->samples = event_data_samples;
  return true;
}

}  // namespace

int rpc_rs_capture_init(void) {
  rs_capture_event_callback = nullptr;
  rs_capture_event = {};
  if (vlk_modem_os_sem_init(&rs_capture_sem, 1, 1) != 0) {
    return -ENOLCK;
  }
  return 0;
}

int rpc_rs_capture_deinit(void) { return 0; }

/* Callable from an interrupt. */
void rpc_rs_capture_event_handler(rpc_client_msg *msg, uint16_t msg_id) {
  void *data = rpc_client_msg_data(msg);
  if (is_response(msg_id)) {
    rs_capture_event.id = msg_id;
    std::memcpy(rs_capture_event.params, msg->param.bytes, sizeof(rs_capture_event.params));
    rs_capture_event.ready = true;
  } else if (rs_capture_callback_t cb = rs_capture_event_callback) {
    rs_capture_event_param event;
    if (decode(msg, msg_id, data, &event)) {
      cb(&event);
      if (event.kind == RS_CAPTURE_EVT_END) {
        rs_capture_event_callback = nullptr;
      }
    }
  }
  if (data) {
    rpc_client_msg_data_rx_free(data);
  }
}
