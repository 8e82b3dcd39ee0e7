/*
 * PPP bridge: the calls CMUX uses to reserve a channel for PPP, and the
 * unit's init step.
 */
#pragma once

#include "modem/modem_pipe.h"

/* Init step (APPLICATION, before CMUX's). */
int cv_ppp_init(void);
/* Reserves pipe for PPP: takes it from its current user and keeps it when
 * PPP stops. 0 or a negative errno. */
int cv_ppp_attach(modem_pipe *pipe);
/* Stops PPP and drops the pipe reservation. */
void cv_ppp_detach(void);
/* The reserved pipe goes back to the AT host when PPP stops. */
void cv_ppp_detach_after_disconnect(void);
/* PPP runs. */
bool ppp_is_running(void);
