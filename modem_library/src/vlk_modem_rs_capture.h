/*
 * RS capture client (RPC client 13, receiving side): the modem's
 * reference-signal capture responses and notifications.
 */
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t RS_CAPTURE_NTF_END = 0x487;
inline constexpr uint16_t RS_CAPTURE_NTF_REPORT = 0x488;
inline constexpr uint16_t RS_CAPTURE_NTF_SAMPLES = 0x48B;
inline constexpr size_t RS_CAPTURE_SAMPLES_MAX = 1536;

enum rs_capture_event_kind : uint32_t {
  RS_CAPTURE_EVT_SAMPLES = 1,
  RS_CAPTURE_EVT_REPORT = 2,
  RS_CAPTURE_EVT_END = 3,
};

/* A decoded notification. The byte and word fields are those at the named
 * offsets of the notification's parameters (little-endian, unaligned);
 * the sample fields are filled for samples only. */
struct rs_capture_event_param {
  uint32_t kind;     /* rs_capture_event_kind */
  uint32_t param0;   /* parameter word 0 */
  uint8_t p4, p5, p6;
  uint8_t reserved0;
  uint32_t p7;
  uint16_t p11;
  uint16_t p13;
  uint8_t p15, p16;
  uint16_t p17;
  uint16_t sample_count; /* at most RS_CAPTURE_SAMPLES_MAX */
  uint16_t p21;
  uint8_t p23, p24;
  uint16_t reserved1;
  const int16_t *samples; /* event_data_samples, valid during the call */
};
static_assert(sizeof(void *) != 4 || sizeof(rs_capture_event_param) == 36);

/* The last response: its id, parameter words 0 to 4, and whether one came. */
struct rs_capture_event {
  uint16_t id;
  uint8_t params[20];
  bool ready;
};

/* Runs in the IPC interrupt. */
using rs_capture_callback_t = void (*)(const rs_capture_event_param *event);

/* The registered callback (none in this system); cleared at every start
 * and after the end notification. */
extern rs_capture_callback_t rs_capture_event_callback;
extern rs_capture_event rs_capture_event;
