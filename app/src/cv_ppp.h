/*
 * PPP bridge: an IP link over PPP on a serial channel (the UART pipe or a
 * CMUX channel), bridged packet by packet to a packet data connection of
 * the modem ("AT#XPPP", "AT+CGDATA").
 */
#pragma once

#include "modem/modem_pipe.h"

/* Init step (APPLICATION, before CMUX's): the data thread and the PPP
 * interface. 0 or a negative errno (start-up then reports "INIT ERROR"). */
int cv_ppp_init(void);

/* Reserves pipe for PPP (taken from its current user); the reservation
 * outlives PPP stops. Returns 0. */
int cv_ppp_attach(modem_pipe *pipe);
/* Drops the reservation and automatic start; stops PPP if it runs. */
void cv_ppp_detach(void);
/* The reserved pipe goes back to the AT host when PPP stops. */
void cv_ppp_detach_after_disconnect(void);
/* True while the link is bridged. */
bool ppp_is_running(void);
/* True while pipe is reserved for PPP or carries it: it has no AT context. */
bool cv_ppp_owns_pipe(const modem_pipe *pipe);
