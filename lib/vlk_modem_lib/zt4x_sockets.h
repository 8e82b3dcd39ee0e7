/*
 * The modem socket offload: plugs the modem library's sockets into the
 * RTOS socket layer (socket family provider of priority 40, the offloaded
 * interface "zt4x_socket" with its DNS offload). Its device initialises at
 * POST_KERNEL; an image links it by naming the device `zt4x_socket`.
 */
#pragma once

#include "net/net_if.h"
#include "net/socket.h"
#include "vlk_socket.h"

/* The offloaded interface (set by its init), null before. */
net_if *zt4x_socket_iface_get(void);
