/*
 * HDLC-like framing of PPP over a modem pipe (flag 0x7E, escape 0x7D,
 * FCS-16), and the PPP network interface it carries: each instance owns a
 * device, its interface and the PPP link-layer context of that interface.
 *
 * Frames go out with the address and control fields and a two-byte
 * protocol, every control character escaped; received frames may omit the
 * address and control fields and compress the protocol. Frames with a bad
 * FCS or longer than the link's MRU are dropped.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "modem/modem_pipe.h"
#include "net/net_if.h"
#include "net/ppp.h"
#include "rtos/device.h"
#include "rtos/kernel.h"

struct modem_ppp {
  net_if *iface;
  ppp_context *ctx;
  /* Raw bytes read from the pipe and encoded bytes on their way to it. */
  uint8_t *receive_buf;
  size_t receive_buf_size;
  uint8_t *transmit_buf;
  size_t transmit_buf_size;
  /* One decoded frame: address, control, protocol, information, FCS. */
  uint8_t frame[PPP_MRU + 8];
  size_t frame_len;
  bool escape;
  bool overrun;
  atomic_ptr_t pipe;
  k_work process_work;
  k_mutex tx_lock;
  size_t tx_len;
  int64_t tx_deadline; /* uptime until which the frame being sent may wait for room */
};

/* Attaches the framing to the pipe (the pipe's callback becomes the
 * framing's); attaching to the pipe already attached does nothing. 0.
 * What the pipe holds is read once the link starts (the interface runs),
 * and only until the link is dead. */
int modem_ppp_attach(modem_ppp *ppp, modem_pipe *pipe);
/* Detaches from the pipe; unread bytes and a partial frame are dropped. */
void modem_ppp_release(modem_ppp *ppp);
/* The instance's network interface. */
net_if *modem_ppp_get_iface(modem_ppp *ppp);

/* FCS-16 over len bytes, continuing from fcs (start with 0xFFFF; a frame
 * with its FCS gives 0xF0B8). */
uint16_t modem_ppp_fcs(uint16_t fcs, const uint8_t *data, size_t len);

/* Set-up of an instance by MODEM_PPP_DEFINE. */
int modem_ppp_init_internal(const device *dev);
void modem_ppp_iface_init(net_if *iface);
extern const net_if_api modem_ppp_iface_api;

/* Defines the framing instance `name` with its device ppp_net_dev_<name>
 * (initialised at POST_KERNEL), the device's interface and its PPP
 * context; the buffers hold rx_size and tx_size bytes. */
#define MODEM_PPP_DEFINE(name, rx_size, tx_size)                                                        \
  static uint8_t _modem_ppp_rx_##name[(rx_size)];                                                       \
  static uint8_t _modem_ppp_tx_##name[(tx_size)];                                                       \
  static ppp_context _modem_ppp_ctx_##name;                                                             \
  extern net_if _net_if_ppp_net_dev_##name;                                                             \
  modem_ppp name = {&_net_if_ppp_net_dev_##name, &_modem_ppp_ctx_##name, _modem_ppp_rx_##name, (rx_size), \
                    _modem_ppp_tx_##name, (tx_size), {}, 0, false, false, nullptr, {}, {}, 0, 0};        \
  DEVICE_DEFINE(ppp_net_dev_##name, "ppp_net_dev_" #name, modem_ppp_init_internal, nullptr, &name,      \
                nullptr, POST_KERNEL, 60, &modem_ppp_iface_api);                                         \
  net_if _net_if_ppp_net_dev_##name = {&_device_ppp_net_dev_##name, ATOMIC_INIT(0), PPP_MRU, false,     \
                                       nullptr, nullptr, nullptr, nullptr, {}, 0, false};                \
  static z_net_if_registrar _net_if_reg_ppp_net_dev_##name{&_net_if_ppp_net_dev_##name}
