/*
 * modem_cmux: the 3GPP TS 27.010 multiplexer in basic mode, responding
 * side, over one modem pipe (the UART). The host is the initiator: it opens
 * the control channel (DLCI 0) and the data channels with SABM, closes them
 * with DISC, and closes the multiplexer with DISC on DLCI 0 or the CLD
 * message. Every data channel is a modem pipe of its own; it opens when the
 * host opens its DLCI.
 *
 * Frames: flag 0xF9, address (EA, C/R, DLCI), control, length (one or two
 * bytes), information, FCS, flag 0xF9. The FCS (CRC-8, reflected
 * x^8 + x^2 + x + 1) covers address, control and length for UIH frames and
 * the information field as well for the others. Received frames may be
 * split across reads in any way, and may share a flag. Frames with a bad
 * FCS or a missing closing flag are dropped; a length beyond the receive
 * buffer drops the frame and the parser hunts for the next flag.
 *
 * Control channel messages handled: multiplexer close down (CLD), test,
 * flow control on and off for all channels (FCon, FCoff), modem status
 * (MSC; its FC bit stops and restarts transmission on one channel) and
 * parameter negotiation (PN; the frame size is capped at the system's);
 * any other command is answered with the non-supported-command response.
 *
 * Flow control towards the host: when the room left in a channel's receive
 * buffer drops to the flow-control threshold plus a window of
 * MODEM_CMUX_FLOW_CONTROL_WINDOW frames of the frame size (but to no more
 * than a quarter of the buffer), the channel's MSC carries FC set, so the
 * frames a host has on their way when it hears of the stop still fit: with
 * a 4096-byte buffer, 7 frames of up to 127 bytes after the stop. Once the
 * reader has emptied half the buffer, an MSC with FC clear lets the host go
 * on. A frame that does not fit all the same is dropped and logged.
 *
 * Transmission: channel data goes out in UIH frames of at most the frame
 * size, through the transmit buffer; a channel's transmit takes as many
 * bytes as whole frames fit, and the channel's pipe raises TRANSMIT_IDLE
 * when room came back (and when everything it gave has gone to the UART).
 * A share of the buffer is kept for control frames so that the answers to
 * the host are never crowded out by data.
 *
 * Context: reception, control frames, pipe events of the channels and the
 * multiplexer's events run on the system work queue. A channel pipe may be
 * written and read from any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "modem/modem_pipe.h"
#include "rtos/kernel.h"
#include "rtos/ring_buffer.h"
#include "rtos/slist.h"

/* Largest information field this system sends, and the room margin at which
 * a channel's receiver stops the host. */
inline constexpr size_t CONFIG_MODEM_CMUX_MTU = 127;
inline constexpr size_t CONFIG_MODEM_CMUX_FLOW_CONTROL_THRESHOLD = 127;
/* Frames of the frame size a host may still send on a channel after the
 * channel's stop (MSC with FC set) that are sure to fit: the largest
 * window 27.010 knows. */
inline constexpr size_t MODEM_CMUX_FLOW_CONTROL_WINDOW = 7;
/* Frame overhead: two flags, address, control, a one-byte length, FCS. */
inline constexpr size_t MODEM_CMUX_FRAME_OVERHEAD = 6;
/* Highest DLCI address of the basic mode. */
inline constexpr uint8_t MODEM_CMUX_DLCI_ADDRESS_MAX = 63;

enum modem_cmux_event {
  MODEM_CMUX_EVENT_CONNECTED = 0,
  MODEM_CMUX_EVENT_DISCONNECTED = 1,
};

struct modem_cmux;

using modem_cmux_callback = void (*)(modem_cmux *cmux, modem_cmux_event event, void *user_data);

struct modem_cmux_config {
  modem_cmux_callback callback;
  void *user_data;
  /* Frame reception: holds one information field. */
  uint8_t *receive_buf;
  size_t receive_buf_size;
  /* Frame transmission: at least two frames of CONFIG_MODEM_CMUX_MTU. */
  uint8_t *transmit_buf;
  size_t transmit_buf_size;
  /* Power saving is not part of this stand-in: only "off" is accepted. */
  bool enable_runtime_power_management;
  bool close_pipe_on_power_down;
  k_timeout_t idle_timeout;
};

struct modem_cmux_dlci_config {
  uint8_t dlci_address; /* 1..63 */
  uint8_t *receive_buf;
  size_t receive_buf_size;
};

struct modem_cmux_dlci {
  sys_snode_t node;
  modem_cmux *cmux;
  modem_pipe pipe;
  uint8_t address;
  /* Information field size for frames to the host (PN may lower it). */
  uint16_t frame_size;
  ring_buf receive_rb;
  /* Bits of the channel's state, see modem_cmux.cpp. */
  atomic_t state;
};

struct modem_cmux {
  modem_cmux_callback callback;
  void *user_data;
  /* The pipe the multiplexer runs on while attached. */
  modem_pipe *pipe;
  sys_slist_t dlcis;
  atomic_t state;

  /* Frame reception. */
  uint8_t *receive_buf;
  size_t receive_buf_size;
  uint8_t rx_state;
  uint8_t rx_address;
  uint8_t rx_control;
  uint8_t rx_fcs;
  uint16_t rx_length;
  uint16_t rx_count;
  bool rx_fcs_ok;

  /* Frame transmission. */
  ring_buf transmit_rb;
  k_mutex transmit_lock;

  k_work receive_work;
  k_work transmit_work;
};

/* Sets the multiplexer up, released and disconnected. 0, or -EINVAL for a
 * missing callback buffer or a buffer too small, -ENOTSUP for power saving. */
int modem_cmux_init(modem_cmux *cmux, const modem_cmux_config *config);

/* Sets up (or sets up afresh) the channel of one DLCI and returns its pipe,
 * closed until the host opens the DLCI; none for a bad configuration or an
 * address already set up on another record. Call while the multiplexer is
 * released. */
modem_pipe *modem_cmux_dlci_init(modem_cmux *cmux, modem_cmux_dlci *dlci, const modem_cmux_dlci_config *config);

/* Runs the multiplexer on pipe (already open): it takes the pipe's callback
 * and waits for the host to open DLCI 0. 0, -EINVAL, or -EALREADY when
 * attached. */
int modem_cmux_attach(modem_cmux *cmux, modem_pipe *pipe);

/* Gives the pipe back: frames still queued get up to 100 ms to reach the
 * pipe, open channels close (their pipes raise CLOSED), and the pipe's
 * callback is detached. No event follows. May sleep; not from the system
 * work queue. */
void modem_cmux_release(modem_cmux *cmux);

/* True between the host's opening of DLCI 0 and the close down. */
bool modem_cmux_is_connected(modem_cmux *cmux);

/* FCS of the bytes as the sender puts it in the frame. */
uint8_t modem_cmux_fcs(const uint8_t *data, size_t len);
